// Round trips through the pipe to a build of tolvane-input (against its
// simulated desktop, whose virtual clock takes the fixed 8 ms pauses at
// no cost), and the in-process cost of decoding, guarding and running one
// command. The "virtual_ms" counters are the pauses a real desktop would
// add on top. Captures measure the whole command: drawing the simulated
// display, PNG, base64 and the encoded reply line; the catalogue listing
// reads a few hundred bundles from a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "input-helper/loop.h"
#include "input-helper/simdesktop.h"

namespace {

// The click at (300,300) falls only inside window 2, TextEdit's; Vault's window 1 spans x 100 to
// 200 and window 3 starts at x 600.
const char* kScenario = R"({
  "apps": [{"pid": 100, "bundleId": "com.apple.TextEdit", "name": "TextEdit", "active": true},
           {"pid": 200, "bundleId": "com.bank.Vault", "name": "Vault"}],
  "windows": [{"id": 1, "pid": 200, "layer": 8, "x": 100, "y": 100, "width": 100, "height": 100},
              {"id": 2, "pid": 100, "x": 0, "y": 50, "width": 800, "height": 600},
              {"id": 3, "pid": 200, "x": 600, "y": 100, "width": 600, "height": 600}]})";

// The click names Vault's bundle to deny and TextEdit to allow.
const char* kClick = R"({"op":"click","x":300,"y":300,"denyBundles":["com.bank.Vault"],"allowApps":["TextEdit"]})";

// One running helper with both pipe ends held.
class Helper {
 public:
  explicit Helper(bool logEvents) {
    dir_ = "/tmp/input_bench_XXXXXX";
    mkdtemp(dir_.data());
    scenario_ = dir_ + "/scenario.json";
    events_ = dir_ + "/events.jsonl";
    std::ofstream(scenario_) << kScenario;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    std::string envScenario = "TOLVANE_INPUT_SCENARIO=" + scenario_;
    std::string envEvents = "TOLVANE_INPUT_EVENTS=" + events_;
    // When logEvents is false the null in the second slot ends the environment, so only the
    // scenario variable reaches the helper.
    char* envp[] = {envScenario.data(), logEvents ? envEvents.data() : nullptr, nullptr};
    char* argv[] = {const_cast<char*>(TOLVANE_INPUT_BIN), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      // The pipe ends become stdin and stdout, and all four originals are closed so the helper
      // sees end of input once the parent closes its write end.
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      execve(TOLVANE_INPUT_BIN, argv, envp);
      _exit(127);
    }
    // Closing the ends the parent does not use lets reads from the helper return 0 once it exits.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  // Closing to_ first gives the helper end of input, so waitpid can return; only then are the
  // scenario, events file and folder removed.
  ~Helper() {
    close(to_);
    close(from_);
    int status;
    waitpid(pid_, &status, 0);
    std::remove(scenario_.c_str());
    std::remove(events_.c_str());
    rmdir(dir_.c_str());
  }

  void send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      // write may send only part of the text, so the loop resumes at done; an error aborts.
      ssize_t n = write(to_, text.data() + done, text.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }

  // Reads until n more line feeds have arrived.
  void awaitLines(size_t n) {
    // Only line feeds are counted and the reply content is ignored; one read can hold several
    // replies.
    char buf[65536];
    while (n > 0) {
      ssize_t got = read(from_, buf, sizeof buf);
      if (got <= 0) std::abort();
      for (ssize_t i = 0; i < got; i++) {
        if (buf[i] == '\n') n--;
      }
    }
  }

  // The virtual time after the last logged event and its pause, in ms.
  double virtualMillis() {
    // The last line of the events log holds the latest virtual time after "t":, and the final 8 ms
    // pause is added, so "t":16 gives 24.
    std::ifstream in(events_);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    size_t at = last.find("\"t\":");
    // No logged event, or no time field, gives 0.
    if (at == std::string::npos) return 0;
    return std::strtod(last.c_str() + at + 4, nullptr) + 8;
  }

 private:
  std::string dir_, scenario_, events_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

void BM_PositionRoundTrip(benchmark::State& state) {
  Helper h(false);
  for (auto _ : state) {
    // Real time is measured because the work happens in the helper process, not in this one.
    h.send("{\"op\":\"position\"}\n");
    h.awaitLines(1);
  }
}
BENCHMARK(BM_PositionRoundTrip)->UseRealTime();

void BM_QueryStream(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string batch;
  const char* queries[] = {R"({"op":"position"})", R"({"op":"frontmost"})", R"({"op":"trusted"})",
                           R"({"op":"windows","count":5})"};
  for (size_t i = 0; i < n; i++) batch += std::string(queries[i % 4]) + "\n";
  Helper h(false);
  for (auto _ : state) {
    // Writing from a second thread while this one reads stops both pipes from filling up and
    // blocking each side on the other.
    std::thread writer([&] { h.send(batch); });
    h.awaitLines(n);
    writer.join();
  }
  // Each query counts as one item.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_QueryStream)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClickRoundTrip(benchmark::State& state) {
  // Event logging is on so the virtual clock can be read from the log afterwards and averaged over
  // the clicks.
  Helper h(true);
  int64_t clicks = 0;
  for (auto _ : state) {
    h.send(std::string(kClick) + "\n");
    h.awaitLines(1);
    clicks++;
  }
  state.counters["virtual_ms"] = h.virtualMillis() / static_cast<double>(clicks);
}
BENCHMARK(BM_ClickRoundTrip)->UseRealTime();

// The same click handled in process: decoding, the guard's three window
// list reads and the three posted events, without pipes or logging.
void BM_ClickInProcess(benchmark::State& state) {
  std::string error;
  auto desktop = input::SimDesktop::FromJson(kScenario, error);
  input::Output out(-1);
  input::Context ctx = input::Start(*desktop, out);
  for (auto _ : state) benchmark::DoNotOptimize(input::handleLine(ctx, kClick));
  // The simulated desktop's clock, in microseconds, turned into milliseconds per iteration.
  state.counters["virtual_ms"] =
      static_cast<double>(desktop->nowMicros()) / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClickInProcess);

void BM_DecodeCommand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(input::DecodeCommand(kClick));
}
BENCHMARK(BM_DecodeCommand);

}  // namespace

// A full-display capture: the display's size in points, a few windows.
void BM_CaptureDisplay(benchmark::State& state) {
  // The display takes the benchmark's two arguments; window 3 is a bar across the full width and
  // window 2 sits on a higher layer.
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::string scenario = R"({"displays":[{"id":1,"width":)" + std::to_string(w) + R"(,"height":)" +
                         std::to_string(h) + R"(}],"apps":[{"pid":1,"bundleId":"com.ex.a","name":"A"}],"windows":[
    {"id":1,"pid":1,"x":100,"y":80,"width":1200,"height":800,"color":[250,250,250]},
    {"id":2,"pid":1,"layer":101,"x":1100,"y":300,"width":300,"height":400,"color":[40,40,40]},
    {"id":3,"pid":1,"x":0,"y":0,"width":)" + std::to_string(w) + R"(,"height":28,"color":[230,230,230]},
    {"id":4,"pid":1,"x":600,"y":500,"width":1600,"height":900,"color":[20,90,160]}]})";
  std::string error;
  auto desktop = input::SimDesktop::FromJson(scenario, error);
  input::Output out(-1);
  input::Context ctx = input::Start(*desktop, out);
  size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration encodes the whole reply line, and a line under 100 bytes is taken as a failed
    // capture.
    std::string line = input::EncodeLine(input::handleLine(ctx, R"({"op":"capture","displayId":1})"));
    if (line.size() < 100) state.SkipWithError("capture failed");
    bytes = line.size();
  }
  // Reports the size of the last reply line.
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CaptureDisplay)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// "apps" over a few hundred bundles in the application folders.
void BM_AppsListing(benchmark::State& state) {
  // n bundles go round-robin into four application folders under a temporary root, each with a
  // minimal Info.plist whose identifier is com.bench.app followed by its number.
  const int n = static_cast<int>(state.range(0));
  std::string root = "/tmp/input_bench_apps_XXXXXX";
  mkdtemp(root.data());
  const char* folders[] = {"/Applications", "/Applications/Utilities", "/System/Applications",
                           "/Users/person/Applications"};
  for (int i = 0; i < n; i++) {
    std::string name = "App " + std::to_string(i);
    std::string dir = root + folders[i % 4] + "/" + name + ".app/Contents";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                          "<key>CFBundleIdentifier</key><string>com.bench.app"
                                       << i << "</string><key>CFBundleName</key><string>" << name
                                       << "</string><key>LSMinimumSystemVersion</key><string>12.0</string>"
                                          "<key>CFBundleVersion</key><string>1</string></dict></plist>\n";
  }
  std::string error;
  // root points the simulated desktop at the temporary tree; two apps are running, one of which is
  // App 7.
  auto desktop = input::SimDesktop::FromJson(R"({"root":")" + root + R"(","apps":[
    {"pid":1,"bundleId":"com.bench.app7","name":"App 7"},{"pid":2,"bundleId":"com.other","name":"Other"}]})", error);
  input::Output out(-1);
  input::Context ctx = input::Start(*desktop, out);
  for (auto _ : state) {
    input::Reply r = input::handleLine(ctx, R"({"op":"apps"})");
    // For this scenario the listing must have exactly n + 1 entries; any other count fails the
    // run.
    if (r["apps"].size() != static_cast<size_t>(n + 1)) state.SkipWithError("wrong listing");
  }
  state.SetItemsProcessed(state.iterations() * n);
  // The temporary tree is removed only after all iterations have finished.
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_AppsListing)->Arg(300)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
