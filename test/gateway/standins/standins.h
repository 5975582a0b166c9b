// Stand-ins for the macOS `defaults` and `sw_vers` tools, placed where a
// test build started with TOLVANE_TEST_ROOT=root looks for them.
#pragma once

#include <string>

namespace testgateway {

// root + "/usr/bin/defaults". It logs its calls to defaults-calls.log in its
// own folder unless TOLVANE_STANDIN_STATE names another.
void InstallDefaults(const std::string& root);
// The lines of the log InstallDefaults(root) gives, one per call.
std::string DefaultsCalls(const std::string& root);

// A managed-preference file: root + "/Library/Managed Preferences/" +
// (user + "/" when user is not empty) + domain + ".plist", holding `dict_body`
// (the XML between <dict> and </dict>).
void WriteManagedPlist(const std::string& root, const std::string& user, const std::string& domain,
                       const std::string& dict_body);

// root + "/usr/bin/sw_vers". `out` is what -productVersion prints,
// `sleep_ms` how long it waits first and `exit_code` its status.
void InstallSwVers(const std::string& root, const std::string& out = "14.5\n", int sleep_ms = 0,
                   int exit_code = 0);

}  // namespace testgateway
