# The packages each fuzz target links: one line per fuzz/NAME.cpp.
set(tolvane_fuzz_deps_jsonx_parse_fuzz tolvane::jsonx)
set(tolvane_fuzz_deps_flags_parse_fuzz tolvane::flags)
set(tolvane_fuzz_deps_input_command_fuzz tolvane_input_lib)
set(tolvane_fuzz_deps_url_normalize_fuzz tolvane::config tolvane::httpc)
set(tolvane_fuzz_deps_codex_toml_fuzz tolvane::clients)
set(tolvane_fuzz_deps_clients_jsonc_fuzz tolvane::clients)

# tolvane-input lives outside internal/: give its library coverage feedback too.
target_compile_options(tolvane_input_lib PRIVATE
  -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
set(tolvane_fuzz_deps_secrets_find_fuzz tolvane::secrets)
set(tolvane_fuzz_deps_hook_event_fuzz tolvane::cli)
set(tolvane_fuzz_deps_policy_jws_fuzz tolvane::policy)
set(tolvane_fuzz_deps_update_archive_fuzz tolvane::update)
set(tolvane_fuzz_deps_mcpbridge_events_fuzz tolvane::mcpbridge)
set(tolvane_fuzz_deps_mcpbridge_ids_fuzz tolvane::mcpbridge)
set(tolvane_fuzz_deps_mcpbridge_line_fuzz tolvane::mcpbridge tolvane::jsonx)
set(tolvane_fuzz_deps_acp_conn_fuzz tolvane::acp)
set(tolvane_fuzz_deps_agent_state_fuzz tolvane::agent)
set(tolvane_fuzz_deps_tarx_read_fuzz tolvane::tarx)
set(tolvane_fuzz_deps_cloud_events_fuzz tolvane::cloud)
set(tolvane_fuzz_deps_cloud_extract_fuzz tolvane::cloud)
set(tolvane_fuzz_deps_shell_split_fuzz tolvane::localskills)
