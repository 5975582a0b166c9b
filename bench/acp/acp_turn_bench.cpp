// A turn of 10,000 cloud events (text chunks, tool calls with results,
// plans) handed to the editor agent's turn one by one, as Follow hands
// them, with the updates written to a pipe that another thread drains.
// Prints the median and p99 time per event.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <streambuf>
#include <thread>
#include <vector>

#include "bench/acp/fdbuf.h"
#include "internal/acpagent/acp.h"

namespace {

using Clock = std::chrono::steady_clock;

// Repeats a group of four events (chunk, tool call request, tool call result, plan update) whose
// ids are their positions. The request and the result in a group share one request_id. The final
// resize trims the last group; for n=10, three groups give 12 events, cut to 10.
std::vector<cloud::Event> events(int n) {
  std::vector<cloud::Event> out;
  for (int i = 0; out.size() < static_cast<size_t>(n); i++) {
    std::string id = "t" + std::to_string(i);
    out.push_back({std::to_string(out.size()), "chunk", R"("Some streamed text of a typical length, with a few words.")"});
    out.push_back({std::to_string(out.size()), "tool_call_request",
                   R"({"request_id":")" + id + R"(","tool_name":"Bash","payload":{"command":"ls -la src"}})"});
    out.push_back({std::to_string(out.size()), "tool_call_result",
                   R"({"request_id":")" + id + R"(","result":")" + std::string(2000, 'r') + "\"}"});
    out.push_back({std::to_string(out.size()), "plan_updated",
                   R"({"tasks":[{"title":"read","completed":true},{"title":"change"},{"title":"test"}]})"});
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

int main() {
  int p[2];
  if (::pipe(p) != 0) return 1;
  // Reads and discards until the write end is closed, so the writer never blocks on a full pipe.
  std::thread drain([&] {
    char buf[65536];
    while (::read(p[0], buf, sizeof buf) > 0) {
    }
  });
  bench::FdBuf buf(p[1]);
  std::ostream out(&buf);
  // A stream with a null buffer discards everything written to it.
  std::ostream log(nullptr);
  acpagent::acpAgent agent(cmdenv::Env{}, log);
  // The input is empty and there is no handler; the connection only carries updates to out. It
  // must be set on agent before the turn is built.
  acp::Conn conn(osfs::Input::FromText(""), out, nullptr);
  agent.conn = &conn;
  auto s = std::make_shared<acpagent::acpSession>();
  s->id = "tv-0123456789abcdef0123456789abcdef";
  std::vector<cloud::Event> evs = events(10000);
  std::vector<double> us;
  us.reserve(evs.size());
  auto start = Clock::now();
  {
    // The turn lives in this block, so its destruction falls within total but not within any
    // per-event time.
    acpagent::acpTurn turn(agent, s, cloud::Client{}, ctx::Context::Background(), false, "conv-1");
    for (const auto& e : evs) {
      auto t0 = Clock::now();
      errs::Ignore(turn.event(e));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(p[1]);
  drain.join();
  std::sort(us.begin(), us.end());
  // For 10000 events the median and p99 are indices 5000 and 9900.
  std::printf("10,000-event turn: %.3f s, per event median %.1f us, p99 %.1f us\n", total, us[us.size() / 2],
              us[us.size() * 99 / 100]);
  return 0;
}
