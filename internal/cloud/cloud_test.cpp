/*
 * Tests the cloud client in layers. The first layer covers id segments, URL building, link
 * templates and the event parser. The second runs full calls against a test gateway. The
 * CloudGateway fixture builds clients whose token function numbers tokens t1, t2, ... by call
 * count and records each refused token. Its Sleep function records each requested wait and returns
 * at once, so retries and backoff can be asserted exactly. Each test sets routes on the gateway,
 * makes calls, and then inspects the requests the gateway saw. The Follow tests script chunked
 * streams, cut-offs and failing statuses to check resume ids, waits, and which errors end
 * following.
 */
#include "internal/cloud/cloud.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/store/store.h"
#include "test/gateway/fixture.h"

namespace cloud {
namespace {

using testgateway::Route;

// Each id breaks one rule of segment: empty, the dot forms, '/', '%', ';', a tab, '\', '?', '#', a
// NUL byte and DEL.
TEST(CloudSegment, RefusesPathBreakers) {
  // The three-argument constructor is needed because a plain literal would stop at the NUL byte.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a%2e", "a;b", "a\tb", "a\\b", "a?b",
                                                      "a#b", std::string("a\0b", 3), "a\x7f"}) {
    auto [seg, err] = segment(id);
    ASSERT_TRUE(err) << id;
    EXPECT_EQ(err.Text(), format::Sprintf("%q is not a conversation or approval id", id));
  }
  EXPECT_EQ(segment("abc-123").value, "abc-123");
  // An accepted id is escaped: a space becomes %20, and the two UTF-8 bytes of ü become %C3%BC.
  EXPECT_EQ(segment("a b").value, "a%20b");
  EXPECT_EQ(segment("ü").value, "%C3%BC");
}

TEST(CloudURL, TrailingSlashesAndQuery) {
  Client cl;
  // Both trailing slashes are stripped.
  cl.Gateway = "https://gw.example//";
  EXPECT_EQ(cl.url("/quorlin/cloud/session"), "https://gw.example/quorlin/cloud/session");
  // The query keys come out sorted ("b" before "name"), and a space is form-encoded as "+".
  EXPECT_EQ(cl.url("/x", {{"name", "a b"}, {"b", "1"}}), "https://gw.example/x?b=1&name=a+b");
}

TEST(CloudLinks, TemplateReplacesEveryPlaceholder) {
  // Both placeholders are replaced; an empty template yields an empty link.
  Session s{.ConversationURL = "https://app/c/{conversation_id}?again={conversation_id}"};
  EXPECT_EQ(s.Link("c1"), "https://app/c/c1?again=c1");
  EXPECT_EQ(Session{}.Link("c1"), "");
}

// Feeds lines through a parser and collects what it dispatches.
struct Parsed {
  std::vector<Event> events;
  errs::Error err;
};
// Stops at the first parser error and keeps the events dispatched before it.
Parsed parseLines(const std::vector<std::string>& lines) {
  EventParser p;
  Parsed out;
  for (const auto& l : lines) {
    auto [ev, err] = p.Line(l);
    if (err) {
      out.err = err;
      break;
    }
    if (ev) out.events.push_back(*ev);
  }
  return out;
}

TEST(CloudEvents, ParserTable) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> want;  // id, type
    std::string data0;                                      // Data of the first event
  };
  // These cases pin down the parser's rules. Two data lines are joined by a line feed into one
  // JSON object. A lone id followed by an empty line dispatches nothing and does not carry over to
  // the next event. The stream id wins over an "id" inside the data. "id:  9 " is read as "9". An
  // id with a control byte or DEL is dropped, and an earlier id is kept.
  const std::vector<Case> cases = {
      {"one event", {"id: 5", R"(data: {"type":"chunk","data":"hi"})", ""}, {{"5", "chunk"}}, R"("hi")"},
      {"split data joined by a line feed",
       {R"(data: {"type":"chunk",)", R"(data: "data":{"a":1}})", ""},
       {{"", "chunk"}},
       R"({"a":1})"},
      {"no space after colon kept whole", {R"(data:{"type":"x","data":" a"})", ""}, {{"", "x"}}, R"(" a")"},
      {"id only is not dispatched", {"id: 7", "", R"(data: {"type":"y"})", ""}, {{"", "y"}}, ""},
      {"comments, names and retries ignored",
       {": keep-alive", "event: message", "retry: 10", R"(data: {"type":"z","id":"inner"})", "id:  9 ", ""},
       {{"9", "z"}},
       ""},
      {"id with a control byte dropped", {"id: a\x01" "b", R"(data: {"type":"c"})", ""}, {{"", "c"}}, ""},
      {"id with DEL dropped, earlier id kept", {"id: 4", "id: x\x7f", R"(data: {"type":"c"})", ""}, {{"4", "c"}}, ""},
      {"empty lines alone", {"", "", ""}, {}, ""},
  };
  for (const auto& tc : cases) {
    Parsed got = parseLines(tc.lines);
    ASSERT_FALSE(got.err) << tc.name << ": " << got.err.Text();
    ASSERT_EQ(got.events.size(), tc.want.size()) << tc.name;
    for (size_t i = 0; i < tc.want.size(); ++i) {
      EXPECT_EQ(got.events[i].ID, tc.want[i].first) << tc.name;
      EXPECT_EQ(got.events[i].Type, tc.want[i].second) << tc.name;
    }
    // An empty data0 means the case does not check Data.
    if (!tc.data0.empty()) {
      EXPECT_EQ(got.events[0].Data, tc.data0) << tc.name;
    }
  }
}

// There are three kinds of failure: malformed JSON, an array instead of an object, and a "type"
// that is not a string.
TEST(CloudEvents, UnreadableDataIsAnError) {
  for (std::vector<std::string> lines : {std::vector<std::string>{"data: {oops", ""},
                                         std::vector<std::string>{"data: [1,2]", ""},
                                         std::vector<std::string>{R"(data: {"type":5})", ""}}) {
    Parsed got = parseLines(lines);
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.Text().find("the cloud sent an event this version of"), std::string::npos) << got.err.Text();
  }
}

// A client against the test gateway whose tokens are "t1", "t2", ...; it
// records the refused token of each call.
class CloudGateway : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(gw_.Error(), ""); }

  Client client() {
    Client cl;
    // The trailing "/" checks that url strips it.
    cl.Gateway = gw_.Origin("gateway.test") + "/";
    cl.HTTP = httpc::Client(std::chrono::seconds(30));
    cl.UA = "ua-test";
    // The mutex guards against the token function being called concurrently. The token is "t" plus
    // the number of calls so far, so the first call gets t1 and a retry gets t2.
    cl.Token = [this](const ctx::Context&, const std::string& refused) -> errs::Result<std::string> {
      std::lock_guard<std::mutex> lock(mu_);
      refused_.push_back(refused);
      // While token_err_ is set, every token call fails with it.
      if (token_err_) return token_err_;
      return "t" + std::to_string(refused_.size());
    };
    // Records the wait in milliseconds instead of sleeping, so backoff is checked without delay.
    cl.Sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d.count());
    };
    return cl;
  }

  ctx::Context c_ = ctx::Context::Background();
  testgateway::Gateway gw_;
  testgateway::EnvScope env_{gw_};
  std::mutex mu_;
  std::vector<std::string> refused_;
  std::vector<int64_t> sleeps_;
  errs::Error token_err_;
};

TEST_F(CloudGateway, OpenSendsTokenAndAgent) {
  // The unknown "x" key in the answer must not make decoding fail.
  gw_.SetRoutes({{.method = "POST",
                  .path = "/quorlin/cloud/session",
                  .json = R"({"agent_id":"ag","agent_name":"Ann's agent","app_url":"https://app","x":1})"}});
  auto [s, err] = client().Open(c_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.AgentID, "ag");
  EXPECT_EQ(s.AgentName, "Ann's agent");
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer t1");
  EXPECT_EQ(seen[0].Header("User-Agent"), "ua-test");
}

TEST_F(CloudGateway, MessageBody) {
  gw_.SetRoutes({{.path = "/quorlin/cloud/messages",
                  .json = R"({"conversation_id":"c9","cursor":"41","conversation_url":"https://app/c9"})"}});
  Client cl = client();
  cl.Program = "acp";
  // SendTo fills every optional key. The second call uses a fresh client without Program and
  // passes an empty conversation, so only text and mode are sent.
  auto [sent, err] = cl.SendTo(c_, "ag", "c9", "fix it", true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sent.Cursor, "41");
  auto [sent2, err2] = client().Send(c_, "", "hello", false);
  ASSERT_FALSE(err2) << err2.Text();
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body),
            nlohmann::json::parse(
                R"({"text":"fix it","mode":"steer","agent_id":"ag","client":"acp","conversation_id":"c9"})"));
  EXPECT_EQ(nlohmann::json::parse(seen[1].body), nlohmann::json::parse(R"({"text":"hello","mode":"auto"})"));
}

TEST_F(CloudGateway, BadIdsSendNothing) {
  Client cl = client();
  // Each bad id must be refused by all four calls before anything reaches the gateway; the check
  // after the loop expects zero requests.
  for (std::string id : {"", "..", "a/b", "a%b", "a;b", "a\tb"}) {
    EXPECT_TRUE(cl.GetConversation(c_, id).err) << id;
    EXPECT_TRUE(cl.Stop(c_, id)) << id;
    EXPECT_TRUE(cl.Approve(c_, "c1", id, true, false)) << id;
    EXPECT_TRUE(cl.Follow(c_, id, "", nullptr, nullptr).err) << id;
  }
  EXPECT_TRUE(gw_.Requests().empty());
  gw_.SetRoutes({{.path_prefix = "/quorlin/cloud/conversations/", .json = R"({"status":"idle"})"}});
  // The gateway sees "a b-1" escaped as "a%20b-1".
  auto [conv, err] = cl.GetConversation(c_, "a b-1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(conv.Status, "idle");
  ASSERT_FALSE(cl.Approve(c_, "c1", "ap 1", true, true));
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // seen[1] is the Approve call, whose approval "ap 1" is escaped to "ap%201".
  EXPECT_EQ(seen[1].path, "/quorlin/cloud/conversations/c1/approvals/ap%201");
  EXPECT_EQ(nlohmann::json::parse(seen[1].body), nlohmann::json::parse(R"({"approved":true,"always":true})"));
}

TEST_F(CloudGateway, OneRetryAfter401NamesTheRefusedToken) {
  // The first route answers 401 once (times = 1); the retry then reaches the second route.
  gw_.SetRoutes({{.path = "/quorlin/cloud/session", .times = 1, .status = 401, .json = R"({})"},
                 {.path = "/quorlin/cloud/session", .json = R"({"agent_id":"ag"})"}});
  auto [s, err] = client().Open(c_);
  ASSERT_FALSE(err) << err.Text();
  // The token function sees "" on the first attempt and the refused "t1" on the retry, which then
  // carries "Bearer t2".
  EXPECT_EQ(refused_, (std::vector<std::string>{"", "t1"}));
  EXPECT_EQ(gw_.Requests().size(), 2u);
  EXPECT_EQ(gw_.Requests()[1].Header("Authorization"), "Bearer t2");
}

TEST_F(CloudGateway, RefusalTexts) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::string reason;
  };
  // Cases: a body message always wins; an empty body gets the default sentence for its status; a
  // non-JSON body falls back to the default; and a reason is kept even when there is no message.
  const std::vector<Case> cases = {
      {401, "", "This computer's tolvane sign-in is no longer valid. Run tolvane-quorlin login.", ""},
      {401, R"({"message":"Ask your admin."})", "Ask your admin.", ""},
      {404, "", "Cloud Claude Code is not available on your organization's AI Gateway yet.", ""},
      {503, R"({"message":"Busy right now."})", "Busy right now.", ""},
      {503, "", "Cloud Claude Code answered 503. Try again in a moment.", ""},
      {403, R"({"reason":"no_seat","error":{"x":1}})", "Cloud Claude Code answered 403. Try again in a moment.",
       "no_seat"},
      {500, "<html>not json</html>", "Cloud Claude Code answered 500. Try again in a moment.", ""},
  };
  for (const auto& tc : cases) {
    gw_.SetRoutes({{.path = "/quorlin/cloud/session", .status = tc.status, .body = tc.body}});
    gw_.ClearRequests();
    auto [s, err] = client().Open(c_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.text) << tc.status;
    const Refused* r = AsRefused(err);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Status, tc.status);
    EXPECT_EQ(r->Reason, tc.reason);
    // A 401 route without a times limit refuses the retry as well, so 401 costs two requests and
    // other statuses one.
    EXPECT_EQ(gw_.Requests().size(), tc.status == 401 ? 2u : 1u);
  }
}

TEST_F(CloudGateway, CommandsAnd404) {
  // The first route answers once; the second call gets the 404 and must map to ErrNoCommands.
  gw_.SetRoutes({{.path = "/quorlin/cloud/commands", .times = 1,
                  .json = R"({"commands":[{"command":"/plan","args":"<goal>","kind":"builtin","available":true}],
                             "mcp_servers":["gh"],"tools":["a","b"],"agent_url":"https://app/a"})"},
                 {.path = "/quorlin/cloud/commands", .status = 404, .body = ""}});
  auto [cmds, err] = client().ListCommands(c_);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(cmds.List.size(), 1u);
  EXPECT_EQ(cmds.List[0].Name, "/plan");
  EXPECT_TRUE(cmds.List[0].Available);
  EXPECT_EQ(cmds.Tools.size(), 2u);
  auto [none, err2] = client().ListCommands(c_);
  EXPECT_TRUE(err2.Is(ErrNoCommands));
}

TEST_F(CloudGateway, OversizedOrBadAnswerFails) {
  // The body starts a string that is never closed and is grown by fill_count past the 1 MiB cap,
  // so decoding its first 1 MiB fails.
  gw_.SetRoutes({{.path = "/quorlin/cloud/session", .body = R"({"agent_id":")", .fill_count = (1 << 20) + 10}});
  EXPECT_TRUE(client().Open(c_).err);
  gw_.SetRoutes({{.path = "/quorlin/cloud/session", .body = "not json"}});
  EXPECT_TRUE(client().Open(c_).err);
}

TEST_F(CloudGateway, TransportErrorsAreMarked) {
  Client cl = client();
  // Nothing is expected to listen on port 1, so the failure comes from the HTTP client: it must be
  // marked ErrNetwork and carry no Refused.
  cl.Gateway = "https://127.0.0.1:1";
  auto [s, err] = cl.Open(c_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrNetwork));
  EXPECT_EQ(AsRefused(err), nullptr);
}

// Builds one event: an "id:" line when an id is given, then a data line holding
// {"type":...,"data":...}, and a blank line that ends the event.
std::string sse(const std::string& id, const std::string& type, const std::string& data = "null") {
  std::string out;
  if (!id.empty()) out += "id: " + id + "\n";
  return out + "data: {\"type\":\"" + type + "\",\"data\":" + data + "}\n\n";
}

// A route for conversation c1's event stream, sent in the given chunks; times and status of 0 are
// passed as they are.
Route stream(std::vector<testgateway::Chunk> chunks, int times = 0, int status = 0) {
  Route r{.path = "/quorlin/cloud/conversations/c1/events", .times = times, .status = status};
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunks = std::move(chunks);
  return r;
}

TEST_F(CloudGateway, FollowResumesAfterCutsWithBackoff) {
  // The first stream delivers events 5 and 6 and then ends without a finishing event. Five streams
  // follow that carry only a comment. The last one uses CRLF line ends, splits event 7 across
  // chunks, and then sends turn_finished.
  std::vector<Route> routes = {stream({{sse("5", "chunk", R"("a")")}, {sse("6", "chunk", R"("b")")}}, 1)};
  for (int i = 0; i < 5; ++i) routes.push_back(stream({{": nothing yet\n\n"}}, 1));
  routes.push_back(stream({{"id: 7\r\ndata: {\"type\":\"chunk\",\r\n"}, {"data: \"data\":\"c\"}\r\n\r\n"},
                           {sse("8", "turn_finished", R"({"status":"done"})")}}));
  gw_.SetRoutes(routes);
  std::vector<std::string> seen;
  int retries = 0;
  auto [last, err] = client().Follow(
      c_, "c1", "4",
      [&](const Event& e) {
        seen.push_back(e.ID + ":" + e.Type + ":" + e.Data);
        return errs::Error();
      },
      [&](const errs::Error& e) {
        ++retries;
        EXPECT_TRUE(e.Is(httpc::ErrUnexpectedEOF)) << e.Text();
      });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(last, "8");
  EXPECT_EQ(seen, (std::vector<std::string>{"5:chunk:\"a\"", "6:chunk:\"b\"", "7:chunk:\"c\"",
                                            "8:turn_finished:{\"status\":\"done\"}"}));
  // Each of the six streams that ended early, without a finishing event, reports ErrUnexpectedEOF
  // to on_retry.
  EXPECT_EQ(retries, 6);
  // The wait doubles from 1000 ms and stays at 16000: 1000, 2000, 4000, 8000, 16000, 16000.
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 16000}));
  auto reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  // The first request resumes from the start id "4". Every later one resumes from "6", because the
  // comment-only streams carry no id.
  EXPECT_EQ(reqs[0].Header("Last-Event-ID"), "4");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].Header("Last-Event-ID"), "6") << i;
}

TEST_F(CloudGateway, FollowGatewayFailures) {
  // 502 then 200: retried; 500: ends at once.
  gw_.SetRoutes({stream({}, 1, 502), stream({{sse("1", "task_finished")}})});
  auto [last, err] = client().Follow(c_, "c1", "", nullptr, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(last, "1");
  EXPECT_EQ(sleeps_.size(), 1u);

  gw_.SetRoutes({stream({}, 0, 500)});
  gw_.ClearRequests();
  auto [last2, err2] = client().Follow(c_, "c1", "3", nullptr, nullptr);
  ASSERT_TRUE(err2);
  ASSERT_NE(AsRefused(err2), nullptr);
  EXPECT_EQ(AsRefused(err2)->Status, 500);
  EXPECT_EQ(last2, "3");
  EXPECT_EQ(gw_.Requests().size(), 1u);
}

TEST_F(CloudGateway, FollowEndsOnUnreadableEventAndHandlerError) {
  // The second event is unreadable: following ends with an error mentioning "cannot read", without
  // a retry, and the last id stays "1".
  gw_.SetRoutes({stream({{sse("1", "chunk", R"("a")")}, {"id: 2\ndata: {nope\n\n"}})});
  auto [last, err] = client().Follow(c_, "c1", "", nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("cannot read"), std::string::npos);
  EXPECT_EQ(last, "1");
  EXPECT_EQ(gw_.Requests().size(), 1u);

  gw_.SetRoutes({stream({{sse("1", "chunk", R"("a")")}, {sse("2", "chunk", R"("b")")}})});
  const errs::Error mine = errs::Error::New("handler says no");
  auto [last2, err2] = client().Follow(
      c_, "c1", "", [&](const Event& e) { return e.ID == "2" ? mine : errs::Error(); }, nullptr);
  EXPECT_TRUE(err2.Is(mine));
  EXPECT_EQ(last2, "1");
}

TEST_F(CloudGateway, FollowEndsWhenSignedOut) {
  // A token error that wraps being signed out ends Follow at once, without a wait, and returns the
  // start id "9".
  for (const errs::Error& gone : {store::ErrNotSignedIn, auth::ErrSignedOut}) {
    token_err_ = errs::Errorf("token: %w", gone);
    sleeps_.clear();
    auto [last, err] = client().Follow(c_, "c1", "9", nullptr, nullptr);
    EXPECT_TRUE(err.Is(gone));
    EXPECT_EQ(last, "9");
    EXPECT_TRUE(sleeps_.empty());
  }
  // Any other token failure is retried.
  token_err_ = errs::Error::New("keychain busy");
  int tries = 0;
  gw_.SetRoutes({stream({{sse("1", "task_finished")}})});
  // Any other token failure is retried. on_retry clears the error on the second failure, so the
  // third attempt streams and exactly two failures are reported.
  auto [last, err] = client().Follow(c_, "c1", "", nullptr, [&](const errs::Error&) {
    if (++tries == 2) {
      // Locked because the token function reads token_err_ under the same mutex.
      std::lock_guard<std::mutex> lock(mu_);
      token_err_ = errs::Error();
    }
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(tries, 2);
}

TEST_F(CloudGateway, FollowCancelledDuringWait) {
  gw_.SetRoutes({stream({}, 0, 503)});
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  Client cl = client();
  // The 503 would be retried without end; cancelling during the wait makes Follow stop with
  // ctx::Canceled.
  cl.Sleep = [&](std::chrono::milliseconds) { cancel(); };
  auto [last, err] = cl.Follow(c, "c1", "", nullptr, nullptr);
  EXPECT_TRUE(err.Is(ctx::Canceled)) << err.Text();
}

}  // namespace
}  // namespace cloud
