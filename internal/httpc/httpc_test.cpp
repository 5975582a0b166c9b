#include "internal/httpc/httpc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/httpc/curl_api.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"

namespace httpc {
namespace {

using testgateway::Route;

// A socket listening on an ephemeral loopback port; `port` is 0 when that failed.
int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 8) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  return fd;
}

// An HTTP proxy that tunnels every CONNECT to 127.0.0.1:`port`, as a
// company's proxy would tunnel to the real server.
class TunnelProxy {
 public:
  explicit TunnelProxy(int port) : target_(port) {
    listen_ = Listen(port_);
    if (port_ == 0) return;
    accepter_ = std::thread([this] {
      while (true) {
        int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) return;
        relays_.emplace_back([this, c] { Relay(c); });
      }
    });
  }
  ~TunnelProxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : relays_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Relay(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) {
        ::close(client);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      static constexpr std::string_view kOK = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (::write(client, kOK.data(), kOK.size()) == static_cast<ssize_t>(kOK.size())) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!stop_ && ::poll(fds, 2, 100) >= 0) {
          bool closed = false;
          for (int i = 0; i < 2 && !closed; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            closed = n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n;
          }
          if (closed) break;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> relays_;
};

class HttpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(gw_.Error(), "");
    env_ = std::make_unique<testgateway::EnvScope>(gw_);
  }
  void TearDown() override { env_.reset(); }

  std::string At(std::string_view path, std::string_view host = "gateway.test") {
    return gw_.Origin(host) + std::string(path);
  }
  // The gateway as failures name it.
  std::string Host() const { return "gateway.test:" + std::to_string(gw_.Port()); }

  static errs::Result<Response> Get(const Client& c, const std::string& url) {
    Request r;
    r.url = url;
    return c.Do(ctx::Context::Background(), r);
  }

  testgateway::Gateway gw_;
  std::unique_ptr<testgateway::EnvScope> env_;
  Client client_{std::chrono::seconds(30)};
};

TEST_F(HttpcTest, GetReadsStatusHeadersAndBodyAndSendsOnlyWhatWasAsked) {
  gw_.SetRoutes({{.host = "app.test", .path = "/x", .status = 203,
                  .headers = {{"X-Thing", "one"}}, .body = "hello {{port}}"}});
  Request r;
  r.url = At("/x?q=1", "app.test");
  r.headers.Add("User-Agent", "tolvane-quorlin/dev (darwin)");
  auto [resp, err] = client_.Do(ctx::Context::Background(), r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.status, 203);
  EXPECT_EQ(resp.body, "hello " + std::to_string(gw_.Port()));
  EXPECT_EQ(resp.headers.Get("x-thing"), "one");
  EXPECT_EQ(resp.headers.Get("X-THING"), "one");
  EXPECT_FALSE(resp.cut);

  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].host, "app.test");
  EXPECT_EQ(seen[0].path, "/x");
  EXPECT_EQ(seen[0].query, "q=1");
  EXPECT_EQ(seen[0].Header("User-Agent"), "tolvane-quorlin/dev (darwin)");
  EXPECT_FALSE(seen[0].HasHeader("Accept"));
}

TEST_F(HttpcTest, GatewayAnswersByQueryAndOnlyAsOftenAsTold) {
  gw_.SetRoutes({
      {.path = "/quorlin/policy", .times = 1, .status = 401, .body = "expired"},
      {.path = "/quorlin/policy", .body = "policy"},
      {.path_prefix = "/quorlin/skills", .query = "codex=1", .body = "skills"},
  });
  std::vector<std::pair<int, std::string>> got;
  for (const char* path : {"/quorlin/policy", "/quorlin/policy", "/quorlin/skills?codex=1", "/quorlin/skills"}) {
    auto [resp, err] = Get(client_, At(path));
    ASSERT_FALSE(err) << err.Text();
    got.emplace_back(resp.status, resp.body);
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {401, "expired"}, {200, "policy"}, {200, "skills"},
                     {404, "no route for GET gateway.test /quorlin/skills\n"}}));
}

TEST_F(HttpcTest, PostsAFormAndABearerToken) {
  gw_.SetRoutes({{.method = "POST", .path = "/oauth/token", .json = R"({"ok":true})"}});
  Request r;
  r.method = "POST";
  r.url = At("/oauth/token");
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  auto [name, value] = Bearer("tok-123");
  r.headers.Add(name, value);
  r.body = EncodeForm({{"grant_type", "refresh_token"}, {"client_id", "a b"}, {"a", "x&y"}});
  auto [resp, err] = client_.Do(ctx::Context::Background(), r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("content-type"), "application/json");
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "a=x%26y&client_id=a+b&grant_type=refresh_token");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
}

// The gateway records request bodies byte for byte, so uploads compare.
TEST_F(HttpcTest, GatewayRecordsBodiesExactly) {
  gw_.SetRoutes({{.method = "POST", .path = "/upload", .body = "ok"}});
  const std::string bytes("\xff\xfe\x00zip\x80\xc3", 9);
  Request r;
  r.method = "POST";
  r.url = At("/upload");
  r.body = bytes;
  auto [resp, err] = client_.Do(ctx::Context::Background(), r);
  ASSERT_FALSE(err) << err.Text();
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, bytes);
}

TEST_F(HttpcTest, UploadsFromABodySource) {
  gw_.SetRoutes({{.handler = "echo"}});
  std::string data(100000, 'z');
  size_t at = 0;
  Request r;
  r.method = "PUT";
  r.url = At("/upload");
  r.body_source = [&](char* buf, size_t n) -> errs::Result<size_t> {
    size_t k = std::min(n, data.size() - at);
    std::copy_n(data.data() + at, k, buf);
    at += k;
    return k;
  };
  auto [resp, err] = client_.Do(ctx::Context::Background(), r);
  ASSERT_FALSE(err) << err.Text();
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, data);
}

TEST_F(HttpcTest, BodyLimitFailsOrCuts) {
  gw_.SetRoutes({{.path = "/big", .fill_count = 1000}});
  const struct {
    size_t max;
    LimitMode mode;
    bool fails;
    size_t got;
  } cases[] = {
      {1000, LimitMode::kError, false, 1000},
      {999, LimitMode::kError, true, 0},
      {999, LimitMode::kCut, false, 999},
      {1000, LimitMode::kCut, false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max << " " << (c.mode == LimitMode::kCut));
    Request r;
    r.url = At("/big");
    r.max_body = c.max;
    r.limit_mode = c.mode;
    auto [resp, err] = client_.Do(ctx::Context::Background(), r);
    if (c.fails) {
      EXPECT_TRUE(err.Is(ErrBodyTooLarge)) << err.Text();
      EXPECT_EQ(resp.status, 200);  // the head had arrived
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.body.size(), c.got);
    EXPECT_EQ(resp.cut, c.got < 1000);
  }
}

TEST_F(HttpcTest, CutConnectionIsAnUnexpectedEOFAfterTheHead) {
  gw_.SetRoutes({{.path = "/cut", .body = std::string(5000, 'a'), .cut_after = 100}});
  auto [resp, err] = Get(client_, At("/cut"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrUnexpectedEOF)) << err.Text();
  EXPECT_EQ(err.Text(), "the connection to " + Host() + " was cut off");
  EXPECT_EQ(resp.status, 200);
}

TEST_F(HttpcTest, Redirects) {
  gw_.SetRoutes({
      {.path = "/old", .redirect = "{{origin}}/new"},
      {.path = "/new", .body = "arrived"},
      {.path = "/ftp", .redirect = "ftp://other.test/file"},
      {.path = "/loop", .redirect = "/loop"},
  });
  {
    auto [resp, err] = Get(client_, At("/old"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "arrived");
  }
  {
    Request r;
    r.url = At("/old");
    r.follow_redirects = false;
    auto [resp, err] = client_.Do(ctx::Context::Background(), r);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.status, 302);
    EXPECT_EQ(resp.headers.Get("Location"), At("/new"));
  }
  {
    auto [resp, err] = Get(client_, At("/ftp"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), R"(Get "ftp://other.test/file": unsupported protocol scheme "ftp")");
    EXPECT_EQ(resp.status, 0);
  }
  {
    auto [resp, err] = Get(client_, At("/loop"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Get \"" + At("/loop") + "\": stopped after 10 redirects");
  }
}

TEST_F(HttpcTest, ClientTimeLimitCoversTheExchange) {
  gw_.SetRoutes({{.path = "/slow", .delay_ms = 1000}, {.path = "/drip", .chunks = {{"a\n", 0}, {"b\n", 30000}}}});
  Client quick(std::chrono::milliseconds(200));
  auto [resp, err] = Get(quick, At("/slow"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ctx::DeadlineExceeded));
  EXPECT_TRUE(err.Is(ErrNoAnswer));
  EXPECT_EQ(err.Text(), Host() + " did not answer within 200 ms");
  // The head arrived, the rest of the body did not.
  auto [part, perr] = Get(quick.WithTimeout(std::chrono::seconds(2)), At("/drip"));
  EXPECT_EQ(part.status, 200);
  EXPECT_TRUE(perr.Is(ctx::DeadlineExceeded));
  EXPECT_EQ(perr.Text(), Host() + " did not finish its answer within 2 seconds");
  // The same shared client without a limit of its own gets the answer.
  auto [resp2, err2] = Get(quick.WithTimeout(std::chrono::milliseconds(0)), At("/slow"));
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(resp2.status, 200);
}

TEST_F(HttpcTest, ContextDeadlineAndCancellationEndTheTransfer) {
  gw_.SetRoutes({{.path = "/slow", .delay_ms = 30000},
                 {.path = "/drip", .chunks = {{"a\n", 0}, {"b\n", 30000}}}});
  {
    auto [c, cancel] = ctx::Context::Background().WithTimeout(std::chrono::milliseconds(200));
    Request r;
    r.url = At("/slow");
    auto [resp, err] = Client().Do(c, r);
    ASSERT_TRUE(err);
    // The limit is the time the deadline left the request: 200 ms, less
    // what passed before it started.
    const std::string prefix = Host() + " did not answer within ";
    ASSERT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
    const int ms = std::stoi(err.Text().substr(prefix.size()));
    EXPECT_GT(ms, 150) << err.Text();
    EXPECT_LE(ms, 200) << err.Text();
    EXPECT_EQ(err.Text().substr(err.Text().size() - 3), " ms");
    EXPECT_TRUE(err.Is(ctx::DeadlineExceeded));
    // A deadline already past sends nothing and says so.
    auto [late, lerr] = Client().Do(c, r);
    EXPECT_EQ(lerr.Text(), Host() + " did not answer in time");
    EXPECT_TRUE(lerr.Is(ctx::DeadlineExceeded));
  }
  {
    // Cancelled from another thread while the body is arriving: the bare
    // cause, with the head already known.
    auto [c, cancel] = ctx::Context::Background().WithCancel();
    gw_.ClearRequests();
    std::thread canceller([this, cancel = cancel] {
      // Once the gateway has the request its head follows at once.
      while (gw_.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel();
    });
    Request r;
    r.url = At("/drip");
    auto [resp, err] = Client().Do(c, r);
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ctx::Canceled)) << err.Text();
    EXPECT_EQ(err.Text(), "context canceled");
    EXPECT_EQ(resp.status, 200);
  }
  {
    gw_.ClearRequests();
    auto [c, cancel] = ctx::Context::Background().WithCancel();
    cancel();
    auto [resp, err] = Client().Do(c, Request{.url = At("/slow")});
    EXPECT_EQ(err.Text(), "Get \"" + At("/slow") + "\": context canceled");
    EXPECT_TRUE(gw_.Requests().empty());
  }
}

TEST_F(HttpcTest, StreamsLines) {
  gw_.SetRoutes({
      {.path = "/events",
       .chunks = {{"data: one\r\n", 0}, {"data: t", 50}, {"wo\n\n", 50}, {"tail", 0}}},
      {.path = "/denied", .status = 403, .body = "no\nway"},
  });
  {
    std::vector<std::string> lines;
    StreamHandler h;
    h.on_line = [&](std::string_view l) {
      lines.emplace_back(l);
      return true;
    };
    auto [resp, err] = Client().DoStream(ctx::Context::Background(), Request{.url = At("/events")}, h);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.status, 200);
    EXPECT_FALSE(resp.stopped);
    EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "data: two", "", "tail"}));
  }
  {
    std::vector<std::string> lines;
    StreamHandler h;
    h.on_line = [&](std::string_view l) {
      lines.emplace_back(l);
      return false;
    };
    auto [resp, err] = Client().DoStream(ctx::Context::Background(), Request{.url = At("/events")}, h);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(resp.stopped);
    EXPECT_EQ(lines, std::vector<std::string>{"data: one"});
  }
  {
    int lines = 0;
    StreamHandler h;
    h.on_head = [](const Response& head) { return head.status == 200; };
    h.on_line = [&](std::string_view) { return ++lines > 0; };
    auto [resp, err] = Client().DoStream(ctx::Context::Background(), Request{.url = At("/denied")}, h);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, "no\nway");
    EXPECT_EQ(lines, 0);
  }
}

const errs::Error kStopHere{errs::kSentinel, "stop here"};
const errs::Error kBoom{errs::kSentinel, "boom"};

// A stream the caller stops may still be read to its end for a while, so
// that its connection carries the next request; one that does not end in
// time, or a caller that asks for no wait, closes the connection.
TEST_F(HttpcTest, AStoppedStreamKeepsItsConnectionWhenItEndsInTime) {
  gw_.SetRoutes({
      {.path = "/ends", .chunks = {{"data: one\n\n", 0}, {"data: two\n\n", 100}, {"tail\n", 0}}},
      {.path = "/endless", .chunks = {{"data: one\n\n", 0}, {"more\n", 30000}}},
      {.path = "/next", .body = "ok"},
  });
  struct Case {
    std::string path;
    int finish_ms;
    bool chunks;  // on_chunk instead of on_line
    bool same_connection;
  } cases[] = {
      {"/ends", 0, false, false},        {"/ends", 5000, false, true},    {"/ends", 5000, true, true},
      {"/endless", 300, false, false},   {"/endless", 300, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.finish_ms << (c.chunks ? " chunks" : " lines"));
    gw_.ClearRequests();
    Client client;  // no limit: only the wait after the stop ends "/endless"
    int calls = 0;
    StreamHandler h;
    h.finish_within = std::chrono::milliseconds(c.finish_ms);
    if (c.chunks) {
      h.on_chunk = [&](std::string_view) -> errs::Error {
        ++calls;
        return kStopHere;
      };
    } else {
      h.on_line = [&](std::string_view) {
        ++calls;
        return false;
      };
    }
    auto [resp, err] = client.DoStream(ctx::Context::Background(), Request{.url = At(c.path)}, h);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(calls, 1);  // nothing handed over after the stop
    if (c.chunks) {
      EXPECT_TRUE(err.Is(kStopHere)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(resp.stopped);
    }
    auto [next, nerr] = Get(client, At("/next"));
    ASSERT_FALSE(nerr) << nerr.Text();
    EXPECT_EQ(next.body, "ok");
    auto seen = gw_.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].peer_port == seen[1].peer_port, c.same_connection);
  }
}

// A source of known size: small ones are read before the request goes out,
// large ones as it goes; a source that ends early or fails fails the request.
TEST_F(HttpcTest, BodySourcesOfKnownSize) {
  gw_.SetRoutes({{.handler = "echo"}});
  struct Case {
    size_t size;       // the size declared
    size_t available;  // what the source has
    bool fails;
    std::string error;
  } cases[] = {
      {5, 5, false, ""},
      {0, 0, false, ""},
      {200000, 200000, false, ""},
      {10, 5, false, "http: ContentLength=10 with Body length 5"},
      {10, 10, true, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.available);
    gw_.ClearRequests();
    const std::string data(c.available, 'q');
    size_t at = 0;
    Request r;
    r.method = "POST";
    r.url = At("/up");
    r.body_size = static_cast<int64_t>(c.size);
    r.body_source = [&](char* buf, size_t n) -> errs::Result<size_t> {
      if (c.fails) return kBoom;
      size_t k = std::min(n, data.size() - at);
      std::copy_n(data.data() + at, k, buf);
      at += k;
      return k;
    };
    auto [resp, err] = client_.Do(ctx::Context::Background(), r);
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "Post \"" + At("/up") + "\": " + c.error);
      if (c.fails) {
        EXPECT_TRUE(err.Is(kBoom));
      }
      EXPECT_TRUE(gw_.Requests().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto seen = gw_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, data);
  }
}

// A download in chunks: every byte reaches the sink in order, the body
// limit counts the bytes handed over, and a sink's failure ends the exchange
// with that failure.
TEST_F(HttpcTest, StreamsChunksToASinkWithinTheLimit) {
  gw_.SetRoutes({{.path = "/big", .fill_count = 300000, .fill_byte = 'z'},
                 {.path = "/denied", .status = 403, .body = "no"}});
  const struct {
    size_t max;
    LimitMode mode;
    bool fails;
    size_t got;
  } cases[] = {
      {0, LimitMode::kError, false, 300000},
      {300000, LimitMode::kError, false, 300000},
      {299999, LimitMode::kError, true, 0},
      {1000, LimitMode::kCut, false, 1000},
      {300000, LimitMode::kCut, false, 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max << " " << (c.mode == LimitMode::kCut));
    std::string got;
    int pieces = 0;
    StreamHandler h;
    h.on_chunk = [&](std::string_view chunk) {
      got.append(chunk);
      ++pieces;
      return errs::Error();
    };
    Request r{.url = At("/big"), .max_body = c.max, .limit_mode = c.mode};
    auto [resp, err] = Client().DoStream(ctx::Context::Background(), r, h);
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body.empty());
    if (c.fails) {
      EXPECT_TRUE(err.Is(ErrBodyTooLarge)) << err.Text();
      EXPECT_LE(got.size(), c.max);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got, std::string(c.got, 'z'));
    EXPECT_EQ(resp.cut, c.got < 300000);
    if (c.max == 0) {
      EXPECT_GT(pieces, 1) << "a large body arrives in several pieces";
    }
  }
  {
    const errs::Error full = errs::Error::New("write /tmp/x: no space left on device");
    StreamHandler h;
    h.on_chunk = [&](std::string_view) { return full; };
    auto [resp, err] = Client().DoStream(ctx::Context::Background(), Request{.url = At("/big")}, h);
    EXPECT_TRUE(err.Is(full)) << err.Text();
    EXPECT_EQ(resp.status, 200);
  }
  {
    // An error answer refused by on_head is collected whole instead.
    bool called = false;
    StreamHandler h;
    h.on_head = [](const Response& head) { return head.status == 200; };
    h.on_chunk = [&](std::string_view) {
      called = true;
      return errs::Error();
    };
    auto [resp, err] = Client().DoStream(ctx::Context::Background(), Request{.url = At("/denied")}, h);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.body, "no");
    EXPECT_FALSE(called);
  }
}

TEST_F(HttpcTest, RefusesBadRequestsBeforeSending) {
  const struct {
    Request req;
    std::string err;
  } cases[] = {
      {{.url = At("/x"), .headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}}},
       "Get \"" + At("/x") + "\": net/http: invalid header field value for \"Authorization\""},
      {{.url = At("/x"), .headers = {{"Authorization", "Bearer a\nb"}}},
       "Get \"" + At("/x") + "\": net/http: invalid header field value for \"Authorization\""},
      {{.url = At("/x"), .headers = {{"Bad Name", "v"}}},
       "Get \"" + At("/x") + "\": net/http: invalid header field name \"Bad Name\""},
      {{.url = "ftp://gateway.test/x"}, R"(Get "ftp://gateway.test/x": unsupported protocol scheme "ftp")"},
      {{.url = "https:///x"}, R"(Get "https:///x": http: no Host in request URL)"},
      {{.url = "https://a b/"}, R"(parse "https://a b/": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    auto [resp, err] = client_.Do(ctx::Context::Background(), c.req);
    EXPECT_EQ(err.Text(), c.err);
  }
  EXPECT_TRUE(gw_.Requests().empty());
}

// A loopback listener that does one thing with each connection it takes.
class RawListener {
 public:
  explicit RawListener(std::function<void(int)> each) : each_(std::move(each)) {
    listen_ = Listen(port_);
    if (port_ == 0) return;
    accepter_ = std::thread([this] {
      while (true) {
        int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) return;
        each_(c);
        ::close(c);
      }
    });
  }
  ~RawListener() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (accepter_.joinable()) accepter_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> each_;
  int listen_ = -1;
  int port_ = 0;
  std::thread accepter_;
};

// What befalls the connection reads as one plain sentence that names the
// host, with nothing of the transport's own words, and is marked as no
// answer; a password in the address is never repeated.
TEST_F(HttpcTest, ConnectionFailuresNameTheHostInPlainWords) {
  gw_.SetRoutes({{.path = "/x"}});
  // Reads the request, then closes without a word.
  RawListener silent([](int fd) {
    char buf[4096];
    [[maybe_unused]] ssize_t n = ::read(fd, buf, sizeof buf);
  });
  // Closes at once, in the middle of the secure handshake.
  RawListener hangup([](int) {});
  struct Case {
    std::string name, url;
    bool trusted;
    std::string want;
  } cases[] = {
      {"untrusted", At("/x"), false,
       "the certificate of gateway.test is not trusted: it is signed by an unknown authority"},
      {"refused", "https://127.0.0.1:1/x", true, "127.0.0.1:1 refused the connection"},
      {"refused, password", "https://ana:secret@127.0.0.1:1/x?k=v@w", true, "127.0.0.1:1 refused the connection"},
      {"unresolvable", "https://nowhere.invalid/x", true, "the name nowhere.invalid was not found"},
      {"no answer", "http://" + silent.Host() + "/x", true,
       silent.Host() + " closed the connection without answering"},
      {"cut in the handshake", "https://" + hangup.Host() + "/x", true,
       "the connection to " + hangup.Host() + " was cut off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EnvGuard env;
    if (!c.trusted) env.Set("TOLVANE_TEST_CA", "");
    auto [resp, err] = Get(Client(std::chrono::seconds(10)), c.url);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(err.Is(ErrNoAnswer));
    EXPECT_EQ(resp.status, 0);
  }
}

TEST_F(HttpcTest, ClientCopiesServeManyThreadsAtOnce) {
  gw_.SetRoutes({{.path = "/n", .handler = "echo"}});
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i, c = client_] {
      for (int k = 0; k < 5; ++k) {
        Request r;
        r.method = "POST";
        r.url = At("/n");
        r.body = std::to_string(i);
        auto [resp, err] = c.Do(ctx::Context::Background(), r);
        if (err || resp.status != 200) return;
      }
      got[i] = "ok";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, std::vector<std::string>(8, "ok"));
  EXPECT_EQ(gw_.Requests().size(), 40u);
}

TEST(Helpers, EncodeFormSortsByNameAndKeepsRepeats) {
  EXPECT_EQ(EncodeForm({{"b", "2"}, {"a", "x y"}, {"b", "1"}, {"c", "é/&="}}),
            "a=x+y&b=2&b=1&c=%C3%A9%2F%26%3D");
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(Helpers, CheckStatus) {
  EXPECT_FALSE(CheckStatus("https://g/quorlin/report", 204, {200, 204}));
  EXPECT_EQ(CheckStatus("https://g/quorlin/policy", 500).Text(), "https://g/quorlin/policy answered 500");
  EXPECT_TRUE(CheckStatus("https://g/x", 304));
  EXPECT_EQ(Bearer("t").second, "Bearer t");
}

TEST(Helpers, HeadersIgnoreCase) {
  Headers h{{"A", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(h.Get("a"), "1");
  EXPECT_EQ(h.Values("A"), (std::vector<std::string>{"1", "3"}));
  h.Set("A", "9");
  EXPECT_EQ(h.Values("a"), std::vector<std::string>{"9"});
  h.Del("B");
  EXPECT_FALSE(h.Has("b"));
}


TEST_F(HttpcTest, AProxysTunnelIsNotTheAnswer) {
  gw_.SetRoutes({{.path = "/x", .body = "through"}});
  TunnelProxy proxy(gw_.Port());
  struct ProxyEnv {
    explicit ProxyEnv(const std::string& url) { setenv("https_proxy", url.c_str(), 1); }
    ~ProxyEnv() { unsetenv("https_proxy"); }
  } proxy_env(proxy.URL());
  {
    auto [resp, err] = Get(Client(), At("/x"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "through");
  }
  {
    // The tunnel opens with a 200, then the server's certificate is refused:
    // nothing was answered, and the failure names the address.
    setenv("TOLVANE_TEST_CA", "", 1);
    auto [resp, err] = Get(Client(), At("/x"));
    EXPECT_EQ(err.Text(), "the certificate of gateway.test is not trusted: it is signed by an unknown authority");
    EXPECT_EQ(resp.status, 0);
  }
}

}  // namespace
}  // namespace httpc

namespace httpc {
namespace {

TEST(CurlVersion, OlderThanTheOldestNeededIsRefusedByName) {
  EXPECT_FALSE(detail::CheckVersion(0x074200, "7.66.0"));
  EXPECT_FALSE(detail::CheckVersion(0x085800, "8.88.0"));
  EXPECT_EQ(detail::CheckVersion(0x074100, "7.65.3").Text(),
            "libcurl 7.65.3 is too old: 7.66 or newer is needed");
  EXPECT_EQ(detail::CheckVersion(0, nullptr).Text(),
            "libcurl unknown is too old: 7.66 or newer is needed");
}

// With libcurl out of reach a request (and loading it beforehand) fails with
// a clear error instead of crashing. The library is opened once per
// process, so the request runs in a child that has not opened it yet.
TEST(CurlVersion, RequestWithLibcurlHiddenSaysWhy) {
  if (detail::CurlLoadStarted()) GTEST_SKIP() << "libcurl already opened in this process";
  auto text = testsupport::TextFromChild([] {
    ::setenv("TOLVANE_TEST_LIBCURL", "/nonexistent/libcurl.so.4", 1);
    errs::Error loaded = Client().Load();
    auto [resp, err] = Client().Do(ctx::Context::Background(), Request{.url = "https://127.0.0.1:9/x"});
    return loaded.Text() + "|" + err.Text();
  });
  ASSERT_TRUE(text) << "the child crashed";
  const std::string loaded = text->substr(0, text->find('|')), got = text->substr(text->find('|') + 1);
  EXPECT_EQ(loaded.rfind("cannot load libcurl (7.66 or newer is needed): ", 0), 0u) << loaded;
  EXPECT_EQ(got.rfind("Get \"https://127.0.0.1:9/x\": cannot load libcurl (7.66 or newer is needed): ", 0), 0u)
      << got;
  EXPECT_NE(got.find("/nonexistent/libcurl.so.4"), std::string::npos) << got;
}

}  // namespace
}  // namespace httpc
