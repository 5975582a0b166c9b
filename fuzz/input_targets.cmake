# libFuzzer target for tolvane-input's command lines.
target_compile_options(tolvane_input_lib PRIVATE -fsanitize=fuzzer-no-link)
add_executable(input_command_fuzz ${CMAKE_CURRENT_LIST_DIR}/input_command_fuzz.cpp)
target_compile_options(input_command_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(input_command_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(input_command_fuzz PRIVATE tolvane_input_lib)
