// "release_feed" answers a release feed folder: "latest.json" (the envelope
// with the manifest signed by the repository's test release key) and the
// archive it names. Params (all optional):
//   "program": a program file to put in the archive, stamped with "version"
//              (default: a small script);
//   "version" (default "2099.01.01.1"), "flavor" (default "prod"),
//   "asset" (default "darwin_amd64"), "format": "tar.gz" (default) or "zip",
//   "file": the archive's name in the manifest,
//   "entry_name" (default "tolvane-quorlin/tolvane-quorlin"),
//   "entry": "file" (default), "dir", "symlink", "none", or "oversized" (a
//            program of 100 MiB and one byte, compressed);
//   "upper_digest": true for the digest in capitals,
//   "tamper": "archive" (served with a byte changed after its digest was
//             taken), "manifest" (changed after signing), or
//             "urlsafe_signature" (the signature in URL-safe base64).
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <openssl/sha.h>

#include "test/gateway/signed_handlers.h"
#include "test/gateway/testkit.h"

namespace testgateway {
namespace {

struct Release {
  std::string file;
  std::string archive;
  std::string sha256;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Release Build(const nlohmann::json& p) {
  std::string version = p.value("version", "2099.01.01.1");
  std::string program = "#!/bin/sh\necho tolvane-quorlin " + version + "\n";
  if (p.contains("program")) program = testkit::StampVersion(ReadAll(p["program"].get<std::string>()), version);
  std::string format = p.value("format", "tar.gz");
  std::string name = p.value("entry_name", "tolvane-quorlin/tolvane-quorlin");
  std::string kind = p.value("entry", "file");

  std::vector<testkit::Entry> entries = {
      {.name = "tolvane-quorlin/", .type = testkit::EntryType::kDir},
      {.name = "tolvane-quorlin/README.txt", .data = "release notes\n", .mode = 0644},
  };
  if (kind == "file") {
    entries.push_back({.name = name, .data = program});
  } else if (kind == "dir") {
    entries.push_back({.name = name + "/", .type = testkit::EntryType::kDir});
  } else if (kind == "symlink") {
    entries.push_back({.name = name, .type = testkit::EntryType::kSymlink, .data = "/bin/sh"});
  } else if (kind == "oversized") {
    entries.push_back({.name = name, .zero_fill = (size_t{100} << 20) + 1});
  }
  Release r;
  r.file = p.value("file", "tolvane-quorlin-darwin-amd64." + format);
  r.archive = format == "zip" ? testkit::BuildZip(entries) : testkit::BuildTarGz(entries);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(r.archive.data()), r.archive.size(), digest);
  r.sha256 = Hex(digest, sizeof digest);
  if (p.value("upper_digest", false)) {
    for (char& c : r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (p.value("tamper", "") == "archive") r.archive[r.archive.size() / 2] ^= 0x5a;
  return r;
}

// Archives take a moment to build; each set of params builds once.
const Release& ReleaseFor(const nlohmann::json& p) {
  static std::mutex mu;
  static std::map<std::string, Release> built;
  std::lock_guard<std::mutex> lock(mu);
  std::string key = p.dump();
  auto it = built.find(key);
  if (it == built.end()) it = built.emplace(key, Build(p)).first;
  return it->second;
}

std::string Envelope(const nlohmann::json& p, const Release& r) {
  static const testkit::Ed25519Key key = testkit::Ed25519Key::FromPEMFile(testkit::ReleaseKeyFile());
  std::string tamper = p.value("tamper", "");
  nlohmann::json assets = {{p.value("asset", "darwin_amd64"), {{"file", r.file}, {"sha256", r.sha256}}}};
  for (int n = 0;; ++n) {
    nlohmann::json manifest = {
        {"flavor", p.value("flavor", "prod")}, {"version", p.value("version", "2099.01.01.1")}, {"assets", assets}};
    if (n > 0) manifest["build"] = n;
    std::string text = manifest.dump();
    std::string sig = testkit::B64Std(key.Sign(text));
    if (tamper == "urlsafe_signature") {
      // Only a signature with "+" or "/" reads differently in the URL-safe
      // alphabet; vary the manifest until it has one.
      if (sig.find_first_of("+/") == std::string::npos) continue;
      for (char& c : sig) c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    if (tamper == "manifest") text.insert(text.size() - 1, R"(,"extra":true)");
    return nlohmann::json{{"manifest", text}, {"signature", sig}}.dump();
  }
}

}  // namespace

void ReleaseFeedHandler(const httplib::Request& req, httplib::Response& res, const nlohmann::json& route,
                        State&) {
  nlohmann::json p = route.value("params", nlohmann::json::object());
  std::string path = req.path;
  std::string name = path.substr(path.rfind('/') + 1);
  const Release& r = ReleaseFor(p);
  if (name == "latest.json") {
    res.status = 200;
    res.set_content(Envelope(p, r), "application/json");
    return;
  }
  if (name == r.file) {
    res.status = 200;
    res.set_content(r.archive, "application/octet-stream");
    return;
  }
  res.status = 404;
  res.set_content("no such release file\n", "text/plain");
}

}  // namespace testgateway
