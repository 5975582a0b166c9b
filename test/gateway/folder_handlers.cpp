/*
 * Serves two folder-transfer routes as gzip-compressed tar archives using the program's own tarx
 * reader and writer. An upload streams its body through tarx::Reader into a Recorder, which lists
 * each entry's header with a SHA-256 of its content and keeps that content; the result is appended
 * to uploads.jsonl and saved in state.store["uploaded"][NAME], both under state.mu. A download
 * builds a whole archive in memory with build(), from the "files" param or from such a saved
 * upload, and can leave out its end, cut its trailer, declare an oversized entry or drop the
 * connection as the params ask.
 */
#include "test/gateway/folder_handlers.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "internal/tarx/tarx.h"

namespace testgateway {
namespace {

using nlohmann::json;

// One-shot digest of the whole input, turned into text with Hex.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// The reader calls Entry, then any number of Data pieces, then EntryEnd for each member; one EVP
// context is restarted per entry, so digests grow piece by piece. entries and data stay
// index-aligned, which the upload handler relies on.
class Recorder : public tarx::Visitor {
 public:
  Recorder() : md_(EVP_MD_CTX_new()) {}
  ~Recorder() override { EVP_MD_CTX_free(md_); }
  json entries = json::array();
  std::vector<std::string> data;  // each entry's content, for "uploaded"

  errs::Error Entry(const tarx::Header& h) override {
    json pax = json::object();
    for (const auto& [k, v] : h.pax) pax[k] = v;
    // A NUL type byte, the old tar form of a regular file, is reported as "0", so both count as
    // files later.
    entries.push_back({{"name", h.name}, {"type", std::string(1, h.type == '\0' ? '0' : h.type)},
                       {"size", h.size}, {"mode", h.mode}, {"pax", pax}});
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
    data.emplace_back();
    return {};
  }
  errs::Error Data(std::string_view piece) override {
    EVP_DigestUpdate(md_, piece.data(), piece.size());
    data.back().append(piece);
    return {};
  }
  errs::Error EntryEnd() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finishes the digest of the data fed since the matching Entry and attaches it to the latest
    // entry.
    EVP_DigestFinal_ex(md_, md, &n);
    entries.back()["sha256"] = Hex(md, n);
    return {};
  }

 private:
  EVP_MD_CTX* md_;
};

void refuse(httplib::Response& res, int status) {
  res.status = status;
  res.set_content(json{{"message", "refused"}}.dump(), "application/json");
}

// Unknown or missing names fall back to a regular file; 'Z' has no tarx constant.
char typeOf(const std::string& t) {
  if (t == "dir") return tarx::kDir;
  if (t == "symlink") return tarx::kSymlink;
  if (t == "hardlink") return tarx::kHardLink;
  if (t == "fifo") return tarx::kFifo;
  if (t == "char") return tarx::kChar;
  if (t == "block") return tarx::kBlockDev;
  if (t == "other") return 'Z';
  return tarx::kRegular;
}

std::string build(const json& p, State& state) {
  std::string out;
  // Every piece the writer emits is appended to out, so the archive is complete in memory before
  // any byte is sent.
  tarx::Writer w([&out](std::string_view b) {
    out.append(b);
    return errs::Error();
  });
  auto add = [&w](tarx::Header h, std::string_view data) {
    errs::Ignore(w.WriteHeader(h));
    errs::Ignore(w.Write(data));
  };
  json files = p.value("files", json::array());
  // "uploaded" replaces "files" entirely; an unknown name gives an empty list and so an archive of
  // end blocks only. The lock is needed because uploads write the same store.
  if (p.contains("uploaded")) {
    std::lock_guard<std::mutex> lock(state.mu);
    files = state.store["uploaded"].value(p["uploaded"].get<std::string>(), json::array());
  }
  for (const auto& f : files) {
    tarx::Header h;
    h.name = f.value("name", "");
    h.type = typeOf(f.value("type", "file"));
    h.mode = f.value("mode", 0644);
    h.linkname = f.value("link", "");
    std::string data = f.contains("data") ? f["data"].get<std::string>() : "";
    // "fill" overrides "data": "fill": 3 gives "xxx".
    if (f.contains("fill")) data.assign(f["fill"].get<size_t>(), 'x');
    if (h.IsRegular()) {
      h.size = static_cast<int64_t>(data.size());
      // A given digest is sent as it stands, otherwise the content's real one; "none" drops the
      // record, and "upper" turns the hex letters into capitals.
      std::string digest = f.value("digest", sha256(data));
      if (f.value("upper", false)) {
        for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      if (digest != "none") h.pax["TOLVANE.sha256"] = digest;
    } else if (h.type == 'Z') {
      h.size = static_cast<int64_t>(data.size());  // a type readers pass over, with data
    } else {
      // Other types are written with no data at all.
      data.clear();
    }
    add(h, data);
  }
  for (int i = 0; i < p.value("links", 0); i++) {
    tarx::Header h;
    h.name = "l" + std::to_string(i);
    h.type = tarx::kSymlink;
    h.linkname = "/etc/passwd";
    add(h, "");
  }
  // The header declares N bytes but only 4096 follow, and Flush without Close leaves no end
  // blocks; the digest is of empty content, so it cannot match. The early return means "end" and
  // "trailer" do not apply.
  if (p.contains("huge")) {
    tarx::Header h;
    h.name = "huge.bin";
    h.size = p["huge"].get<int64_t>();
    h.type = p.value("huge_type", "0")[0];
    h.pax["TOLVANE.sha256"] = sha256("");
    errs::Ignore(w.WriteHeader(h));
    errs::Ignore(w.Write(std::string(4096, 'h')));
    errs::Ignore(w.Flush());
    return out;
  }
  // Flush sends what is buffered but writes neither tar end blocks nor the gzip trailer.
  if (!p.value("end", true)) {
    errs::Ignore(w.Flush());
    return out;
  }
  errs::Ignore(w.Close());
  // The last 8 bytes of a gzip stream are its trailer (CRC-32 and length), so this keeps the end
  // blocks but leaves the gzip stream unfinished.
  if (!p.value("trailer", true)) out.resize(out.size() - 8);
  return out;
}

}  // namespace

void FolderUploadHandler(const httplib::Request& req, httplib::Response& res, const json& route, State& state,
                         const httplib::ContentReader& reader) {
  json p = route.value("params", json::object());
  Recorder rec;
  tarx::Reader tar(rec);
  errs::Error err;
  int64_t total = 0;
  // Returning true drains the whole body even after a read error; total counts compressed bytes,
  // and once an error is set no more pieces reach the reader.
  reader([&](const char* data, size_t n) {
    total += static_cast<int64_t>(n);
    if (!err) err = tar.Feed(std::string_view(data, n));
    return true;
  });
  if (!err) err = tar.Finish();
  // NAME is the last path segment: "/up/docs" gives "docs".
  std::string name = req.path.substr(req.path.rfind('/') + 1);
  {
    std::lock_guard<std::mutex> lock(state.mu);
    std::ofstream out(state.dir + "/uploads.jsonl", std::ios::app | std::ios::binary);
    json line = {{"path", req.path}, {"bytes", total}, {"entries", rec.entries}, {"error", err.Text()}};
    // The replace handler turns invalid UTF-8 in names into replacement characters instead of
    // letting dump throw.
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    // Kept for a later download with "uploaded": NAME.
    json kept = json::array();
    for (size_t i = 0; i < rec.entries.size(); i++) {
      const json& e = rec.entries[i];
      // Only "5" and "0" keep their kind; everything else becomes "other", which build() writes as
      // type 'Z' with its data, and link targets are not kept.
      std::string type = e["type"] == "5" ? "dir" : e["type"] == "0" ? "file" : "other";
      kept.push_back({{"name", e["name"]}, {"mode", e["mode"]}, {"type", type}, {"data", rec.data[i]}});
    }
    state.store["uploaded"][name] = kept;
  }
  // The upload was recorded above even when it is refused here or its archive failed to read.
  int status = p.value("status", 200);
  if (status != 200) return refuse(res, status);
  if (err) {
    res.status = 400;
    res.set_content(json{{"message", "the archive did not read: " + err.Text()}}.dump(), "application/json");
    return;
  }
  int64_t files = 0;
  for (const auto& e : rec.entries) files += e["type"] == "0" ? 1 : 0;
  res.set_content(json{{"folder", name}, {"path", "shared/" + name}, {"files", files}, {"imported", false}}.dump(),
                  "application/json");
}

void FolderDownloadHandler(const httplib::Request&, httplib::Response& res, const json& route, State& state) {
  json p = route.value("params", json::object());
  if (int status = p.value("status", 200); status != 200) return refuse(res, status);
  // Built per request, so an "uploaded" download reflects the latest upload of that name.
  auto body = std::make_shared<std::string>(build(p, state));
  if (p.contains("cut_after")) {
    // The full length is announced, but the provider writes only up to cut and returns false at
    // the next offset, ending the connection: for a 1000-byte body and cut_after 300, offset 0
    // writes 300 bytes, then offset 300 returns false.
    size_t cut = std::min(p["cut_after"].get<size_t>(), body->size());
    res.set_content_provider(body->size(), "application/gzip",
                             [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < cut) {
                                 sink.write(body->data() + offset, cut - offset);
                                 return true;
                               }
                               return false;
                             });
    return;
  }
  res.set_content(*body, "application/gzip");
}

}  // namespace testgateway
