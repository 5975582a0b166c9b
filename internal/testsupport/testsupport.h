// Helpers for tests: temporary folders and home, environment changes that
// undo themselves, small file helpers, and the stand-ins for system tools.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets and unsets environment variables; restores every one it touched at
// destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A TempDir that is $HOME for its lifetime.
class TempHome : public TempDir {
 public:
  TempHome();

 private:
  EnvGuard env_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Whether path exists (without following a final symbolic link).
bool Exists(const std::string& path);
// Writes data to path with mode, creating missing parent folders; aborts the
// test program on failure.
void WriteFile(const std::string& path, const std::string& data, int mode = 0644);
// Creates the folder and its parents.
void MakeDirs(const std::string& path);

// The built stand-in programs (test/standins/). Each Install function below
// places one where a test build looks for it.
std::string SecurityStandin();
std::string OpenStandin();

// Places the security stand-in at root + "/usr/bin/security", where a test
// build started with TOLVANE_TEST_ROOT=root looks for the tool, and creates
// the default keychain file. Its state lives in the folder named by
// TOLVANE_STANDIN_STATE, else beside the path it was started as
// (root + "/usr/bin"):
//   security-store.json  {"items": [{"service", "account", "secret"}, ...]}
//   security-calls.log   per call "argv" and each argument, joined by tabs;
//                        for -i also "stdin", a tab and each line read
//   login.keychain-db    the path default-keychain prints (also when the
//                        file is gone, so a test can remove it)
//   no-keychain          exists: default-keychain fails
//   fail-add             exists: add-generic-password fails with exit 1
void InstallSecurity(const std::string& root);
// The state folder InstallSecurity(root) gives when TOLVANE_STANDIN_STATE
// is unset.
std::string SecurityState(const std::string& root);

// The secret the security stand-in keeps in state_dir for service and
// account, or nullopt.
std::optional<std::string> SecurityItem(const std::string& state_dir, const std::string& service,
                                        const std::string& account);
// Stores (or replaces) an item as add-generic-password -U would.
void PutSecurityItem(const std::string& state_dir, const std::string& service,
                     const std::string& account, const std::string& secret);

// Places an `open` stand-in into bin_dir (root + "/usr/bin" for the program,
// which runs it at its real path). It
// appends each call's arguments, joined by tabs, as one line to the file
// named by TOLVANE_STANDIN_OPEN_LOG, else bin_dir + "/open-calls.log".
void InstallOpen(const std::string& bin_dir);

// Places the `defaults` stand-in at root + "/usr/bin/defaults". It reads the
// managed-preference files below root and logs its calls to
// defaults-calls.log in its own folder unless TOLVANE_STANDIN_STATE names
// another.
void InstallDefaults(const std::string& root);
// The lines of the log InstallDefaults(root) gives, one per call.
std::string DefaultsCalls(const std::string& root);

// A managed-preference file: root + "/Library/Managed Preferences/" +
// (user + "/" when user is not empty) + domain + ".plist", holding `dict_body`
// (the XML between <dict> and </dict>).
void WriteManagedPlist(const std::string& root, const std::string& user, const std::string& domain,
                       const std::string& dict_body);

// Places the `sw_vers` stand-in at root + "/usr/bin/sw_vers". `out` is what
// -productVersion prints, `sleep_ms` how long it waits first and `exit_code`
// its status.
void InstallSwVers(const std::string& root, const std::string& out = "14.5\n", int sleep_ms = 0,
                   int exit_code = 0);

// Places the launchctl stand-in at root + "/bin/launchctl" (see
// test/standins/launchctl.cpp). It keeps its state beside itself unless
// TOLVANE_STANDIN_STATE names another folder: launchctl-calls.log (each
// call's arguments, tab-separated), launchctl-jobs.json (the loaded jobs)
// and launchctl-script.json (answers per subcommand, used before acting).
std::string LaunchctlStandin();
void InstallLaunchctl(const std::string& root);

// Runs fn in a forked child (for what a process may do only once, such as
// opening a library) and returns the text it returned; nullopt when the
// child did not exit normally.
std::optional<std::string> TextFromChild(const std::function<std::string()>& fn);

// TextFromChild with the child acting as the person who owns the folder
// `dir`, so that permission bits (a mode-000 file) stop it as they stop a
// person. As root that person is nobody: `dir` and all in it become
// nobody's for the call (root's again after it), and the folders from `top`
// down to it are opened for reaching it. Without root the child runs as the
// running user. A child that hangs is ended after 20 seconds.
std::optional<std::string> TextAsPerson(const std::string& top, const std::string& dir,
                                        const std::function<std::string()>& fn);

}  // namespace testsupport
