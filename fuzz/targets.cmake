include(${CMAKE_CURRENT_LIST_DIR}/input_targets.cmake)
