// Moving folders to and from the cloud agent: claude upload, claude pull,
// --upload, /upload and /pull.
#include <ostream>

#include "internal/cli/claude.h"
#include "internal/cli/term.h"

namespace cli {
namespace {

const char* const kNoTransfer = "Sending and pulling folders is not available in this build.";

}  // namespace

// Until the folder transfer lands: the last element of the path with every
// character outside letters, digits, ".", "_" and "-" made "-".
std::string sentFolderName(const std::string& folder) {
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (size_t slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  std::string out;
  for (char ch : base) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '.' || ch == '_' || ch == '-';
    out.push_back(keep ? ch : '-');
  }
  while (!out.empty() && out.front() == '.') out.erase(0, 1);
  while (!out.empty() && out.back() == '.') out.pop_back();
  if (out.size() > 64) out.resize(64);
  return out.empty() ? "project" : out;
}

int runner::upload(const ctx::Context&, const std::string&, const std::string&) {
  t.errorLine(kNoTransfer);
  return 1;
}

int runner::pull(const ctx::Context&, const std::string&) {
  t.printf("  %s\n\n", std::string(kNoTransfer));
  return 1;
}

int claudeUploadCmd(const ctx::Context&, const std::vector<std::string>&, std::ostream&, std::ostream& err, Env) {
  err << kNoTransfer << "\n";
  return 1;
}

int claudePullCmd(const ctx::Context&, const std::vector<std::string>&, std::ostream&, std::ostream& err, Env) {
  err << kNoTransfer << "\n";
  return 1;
}

}  // namespace cli
