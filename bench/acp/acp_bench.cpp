// Round trips through acp::Conn over a pair of pipes with a handler that
// does nothing: one request in flight at a time (latency: median and p99)
// and 64 in flight (throughput). Prints one line per measure.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench/acp/fdbuf.h"
#include "internal/acp/conn.h"

namespace {

using Clock = std::chrono::steady_clock;

// Loops because write may take fewer bytes than asked. Any error or zero-byte write aborts the
// run, so a broken pipe cannot show up as a fast result.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
}

// Reads answers line by line from fd.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Waits for the next whole line.
  void Line() {
    for (;;) {
      // The search starts at pos_, so lines already consumed are not scanned again. The line's
      // content is never looked at; only its end matters.
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        pos_ = nl + 1;
        // The consumed prefix is erased only once more than 65536 bytes have been passed, so the
        // copying cost is spread over many lines rather than paid on each one.
        if (pos_ > (1 << 16)) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // End of stream or a read error aborts, because every call here expects an answer still to
      // come.
      if (n <= 0) std::abort();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
  bench::FdBuf buf(out[1]);
  std::ostream os(&buf);
  // Requests are read from in[0], and answers go through buf to out[1]. The handler returns an
  // empty JSON value for every method.
  acp::Conn conn(std::make_shared<osfs::Input>(in[0]), os,
                 [](const ctx::Context&, const std::string&, const std::string&) {
                   return errs::Result<nlohmann::ordered_json>(nlohmann::ordered_json());
                 });
  // Serve runs on its own thread until in[1] is closed at the end. Its result is discarded.
  std::thread served([&] { errs::Ignore(conn.Serve(ctx::Context::Background())); });
  Reader reader(out[0]);
  // The id is the loop index, and each request is one line ending in a newline.
  auto request = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"session/noop","params":{"sessionId":"tv-0123456789abcdef0123456789abcdef"}})" "\n";
  };

  // Sequential: latency of one round trip.
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    writeAll(in[1], request(i));
    reader.Line();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double seq_s = std::chrono::duration<double>(Clock::now() - start).count();
  // After sorting, the median is element n/2 and p99 is element n*99/100; for n=20000 these are
  // indices 10000 and 19800.
  std::sort(us.begin(), us.end());
  std::printf("sequential round trips: %d in %.3f s = %.0f/s, median %.1f us, p99 %.1f us\n", n, seq_s,
              n / seq_s, us[us.size() / 2], us[us.size() * 99 / 100]);

  // Pipelined: 64 requests in flight.
  constexpr int kWindow = 64;
  std::atomic<int> answered{0};
  // During the pipelined phase only this thread reads answers, so the main thread only writes and
  // never touches reader at the same time.
  std::thread drain([&] {
    for (int i = 0; i < n; i++) {
      reader.Line();
      answered.fetch_add(1, std::memory_order_release);
    }
  });
  start = Clock::now();
  for (int i = 0; i < n; i++) {
    while (i - answered.load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
    writeAll(in[1], request(i));
  }
  // Timing stops only after every one of the n answers has been read.
  drain.join();
  double pipe_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("pipelined round trips (%d in flight): %d in %.3f s = %.0f/s\n", kWindow, n, pipe_s, n / pipe_s);

  ::close(in[1]);
  // The earlier close of in[1] ends Serve's input, which lets this join return.
  served.join();
  return 0;
}
