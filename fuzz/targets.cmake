# The packages each fuzz target links: one line per fuzz/NAME.cpp.
set(tolvane_fuzz_deps_jsonx_parse_fuzz tolvane::jsonx)
set(tolvane_fuzz_deps_flags_parse_fuzz tolvane::flags)
