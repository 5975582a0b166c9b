/*
 * Installs test versions of the macOS `defaults` and `sw_vers` programs under a test root, writes
 * managed-preference plists there and reads back the `defaults` call log. Programs are copied from
 * the paths given by the TOLVANE_*_STANDIN macros into root/usr/bin. `sw_vers` is steered through
 * side files written next to it. Both helpers create any missing parent folders, so a fresh, empty
 * root works. Repeated installs overwrite earlier content.
 */
#include "test/gateway/standins/standins.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testgateway {
namespace {

namespace fs = std::filesystem;

// The file is opened in binary mode and truncated, so it holds exactly `data` with no newline
// translation and nothing left from an earlier write.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

void Place(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Sets the copy to 0755 so it can be run, whatever mode the copy received.
  chmod(to.c_str(), 0755);
}

}  // namespace

void InstallDefaults(const std::string& root) { Place(TOLVANE_DEFAULTS_STANDIN, root + "/usr/bin/defaults"); }

std::string DefaultsCalls(const std::string& root) {
  // If nothing has logged a call yet, the file fails to open and nothing is read into `ss`, so the
  // result is an empty string.
  std::ifstream in(root + "/usr/bin/defaults-calls.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteManagedPlist(const std::string& root, const std::string& user, const std::string& domain,
                       const std::string& dict_body) {
  // An empty `user` puts the plist in the computer-wide folder rather than a per-user one.
  std::string dir = root + "/Library/Managed Preferences" + (user.empty() ? "" : "/" + user);
  Write(dir + "/" + domain + ".plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n" +
            dict_body + "\n</dict>\n</plist>\n");
}

void InstallSwVers(const std::string& root, const std::string& out, int sleep_ms, int exit_code) {
  std::string bin = root + "/usr/bin";
  Place(TOLVANE_SW_VERS_STANDIN, bin + "/sw_vers");
  Write(bin + "/sw_vers.out", out);
  std::error_code ec;
  // Clears sleep and exit files from an earlier install, so a later call with the defaults does
  // not keep the old delay or status. The error_code overload keeps a missing file from throwing.
  fs::remove(bin + "/sw_vers.sleep", ec);
  fs::remove(bin + "/sw_vers.exit", ec);
  // The files are written only for non-default values, because `sw_vers` treats a missing file as
  // no sleep and status 0.
  if (sleep_ms > 0) Write(bin + "/sw_vers.sleep", std::to_string(sleep_ms));
  if (exit_code != 0) Write(bin + "/sw_vers.exit", std::to_string(exit_code));
}

}  // namespace testgateway
