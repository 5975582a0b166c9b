// The folder transfer on its own, one step per run so that each run's peak
// memory is its own:
//   gen DIR BYTES FILES   a folder of text-like and random files
//   pack DIR OUT          the archive a pull receives (digests included)
//   serve PORTFILE ARCHIVE  plain HTTP on 127.0.0.1: uploads are read and
//                         dropped, downloads answered from ARCHIVE
//   upload ORIGIN DIR     PlanUpload and Upload
//   pull ORIGIN DEST      Download into DEST
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "internal/cloud/cloud.h"
#include "internal/cryptox/cryptox.h"
#include "internal/osfs/osfs.h"
#include "internal/tarx/tarx.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds as a double, taken from the monotonic steady clock so a change to the system
// clock during a run cannot skew it.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Writes `files` files of about `total` bytes in all, spread by i % 200 over at most 200
// subfolders d0 to d199; the fixed seed 42 makes every run build the same folder, e.g. total
// 100000000 and files 1000 give per = 100000.
int gen(const std::string& dir, int64_t total, int files) {
  static const char* words[] = {"int ", "return ", "value", "(", ");\n", "if ", "else ", "for ", "const ",
                                "std::string ", "  ", "{\n", "}\n", "name", "count", "= ", "+ 1", "// note\n"};
  std::mt19937_64 rng(42);
  int64_t per = total / files;
  for (int i = 0; i < files; i++) {
    std::string sub = dir + "/d" + std::to_string(i % 200);
    if (auto err = osfs::MkdirAll(sub, 0755)) {
      std::cerr << err.Text() << "\n";
      return 1;
    }
    // Sizes from a tenth to nearly twice the mean; a quarter of the files random.
    int64_t size = per / 10 + static_cast<int64_t>(rng() % static_cast<uint64_t>(per * 18 / 10 + 1));
    std::string data;
    data.reserve(static_cast<size_t>(size));
    // Every fourth file (i % 4 == 3) is filled with raw 64-bit draws and named .bin; the rest are
    // token text named .c.
    if (i % 4 == 3) {
      while (static_cast<int64_t>(data.size()) < size) {
        uint64_t x = rng();
        // Whole 8-byte chunks can overshoot size; the resize below trims the excess.
        data.append(reinterpret_cast<const char*>(&x), 8);
      }
    } else {
      while (static_cast<int64_t>(data.size()) < size) data += words[rng() % 18];
    }
    // Cuts the last chunk or token so the file is exactly size bytes.
    data.resize(static_cast<size_t>(size));
    std::ofstream(sub + "/f" + std::to_string(i) + (i % 4 == 3 ? ".bin" : ".c"), std::ios::binary) << data;
  }
  return 0;
}

int pack(const std::string& dir, const std::string& out_path) {
  auto [plan, err] = cloud::PlanUpload(dir);
  if (err) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary);
  tarx::Writer w([&](std::string_view b) {
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    return errs::Error();
  });
  for (const auto& rel : plan.Files) {
    // The whole file is held in memory while its entry is written, so peak memory here follows the
    // largest file.
    std::string data = osfs::ReadTrusted(plan.Root + "/" + rel).value;
    tarx::Header h;
    h.name = rel;
    h.mode = 0644;
    h.size = static_cast<int64_t>(data.size());
    h.pax["TOLVANE.sha256"] = cryptox::Sha256Hex(data);
    errs::Ignore(w.WriteHeader(h));
    errs::Ignore(w.Write(data));
  }
  // Called while out is still open, because the writer's sink writes into out.
  errs::Ignore(w.Close());
  return 0;
}

int serve(const std::string& port_file, const std::string& archive) {
  httplib::Server s;
  // The body is read chunk by chunk, counted and dropped, so the server's memory does not grow
  // with the upload; every POST gets the same fixed JSON reply.
  s.Post(".*", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    size_t n = 0;
    // Returning true asks for the next chunk.
    reader([&](const char*, size_t len) {
      n += len;
      return true;
    });
    res.set_content("{\"folder\":\"bench\",\"path\":\"shared/bench\",\"files\":1}", "application/json");
  });
  // Every GET path is answered with the same archive, streamed rather than loaded.
  s.Get(".*", [archive](const httplib::Request&, httplib::Response& res) {
    // The file size from stat becomes the response length.
    struct stat st {};
    ::stat(archive.c_str(), &st);
    // Held by shared_ptr so the stream outlives this handler and stays with the provider's copies.
    auto in = std::make_shared<std::ifstream>(archive, std::ios::binary);
    res.set_content_provider(static_cast<size_t>(st.st_size), "application/gzip",
                             [in](size_t, size_t length, httplib::DataSink& sink) {
                               // Chunks of at most 1 MiB; the offset argument is ignored, so
                               // delivery relies on reading the file in order.
                               std::string buf(std::min<size_t>(length, 1 << 20), '\0');
                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               // gcount is the number of bytes actually read, which is short at
                               // the end of the file.
                               sink.write(buf.data(), static_cast<size_t>(in->gcount()));
                               return true;
                             });
  });
  // Binds to a free port on loopback and writes it to port_file before listen_after_bind blocks,
  // so the caller can find the server.
  int port = s.bind_to_any_port("127.0.0.1");
  std::ofstream(port_file) << port << "\n";
  s.listen_after_bind();
  return 0;
}

// The token callback always returns the fixed string "t", which the local server never checks.
cloud::Client client(const std::string& origin) {
  cloud::Client c;
  c.Gateway = origin;
  c.Token = [](const ctx::Context&, const std::string&) -> errs::Result<std::string> { return std::string("t"); };
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Subcommands are chosen by name and argument count; stoll and stoi throw on text that is not a
  // number.
  if (a.size() == 4 && a[0] == "gen") return gen(a[1], std::stoll(a[2]), std::stoi(a[3]));
  if (a.size() == 3 && a[0] == "pack") return pack(a[1], a[2]);
  if (a.size() == 3 && a[0] == "serve") return serve(a[1], a[2]);
  ctx::Context c = ctx::Context::Background();
  if (a.size() == 3 && a[0] == "upload") {
    auto t = Clock::now();
    auto [plan, perr] = cloud::PlanUpload(a[2]);
    if (perr) {
      std::cerr << perr.Text() << "\n";
      return 1;
    }
    int64_t sent = 0;
    // The progress callback overwrites sent each time, so it ends at the last total reported.
    auto [res, err] = client(a[1]).Upload(c, "bench", [&](int64_t n) { sent = n; }, plan);
    if (err) {
      std::cerr << err.Text() << "\n";
      return 1;
    }
    std::printf("%.2f s, %zu files, %s sent\n", since(t), plan.Files.size(), cloud::Human(sent).c_str());
    return 0;
  }
  if (a.size() == 3 && a[0] == "pull") {
    auto t = Clock::now();
    auto [p, err] = client(a[1]).Download(c, cloud::Source{.SentFolder = "bench"}, a[2], false, nullptr);
    if (err) {
      std::cerr << err.Text() << "\n";
      return 1;
    }
    std::printf("%.2f s, %lld files, %s written\n", since(t), static_cast<long long>(p.Files),
                cloud::Human(p.Bytes).c_str());
    return 0;
  }
  // Any other name or argument count ends with exit status 2.
  std::cerr << "usage: see the top of transfer_bench.cpp\n";
  return 2;
}
