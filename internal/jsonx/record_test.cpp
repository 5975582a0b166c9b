/*
 * Checks that one field list per record drives both Marshal and Unmarshal. Settings covers the
 * field types record.h lists, and Server is nested in it singly, in a list and in a map. The tests
 * check the written text byte for byte, including key order, the omit options and numbers kept as
 * written. They also check that a round trip gives the same text, and that Unmarshal errors name
 * the record and field while the other keys are still read.
 */
#include "internal/jsonx/record.h"

#include <gtest/gtest.h>

namespace recordtest {

// Args and Env are OmitEmpty, so an unset Server writes only "command", as in "z":{"command":"z"}.
struct Server {
  static constexpr std::string_view kJSONName = "recordtest.Server";
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};

template <class V>
void Fields(V& v, Server& s) {
  v("command", s.Command);
  v("args", s.Args, jsonx::OmitEmpty);
  v("env", s.Env, jsonx::OmitEmpty);
}

struct Settings {
  static constexpr std::string_view kJSONName = "recordtest.Settings";
  std::string Name;
  std::string Note;
  bool Enabled = false;
  int Retries = 0;
  int64_t Big = 0;
  uint64_t Size = 0;
  double Ratio = 0;
  timeutil::Time Seen;
  // Left at its zero value so that OmitZero drops it unless a test sets it.
  timeutil::Time Never;
  jsonx::Number Timeout;
  nlohmann::json Extra;
  std::optional<std::string> Team;
  // An optional without OmitEmpty is written as null when it holds nothing.
  std::optional<std::string> Absent;
  Server Main;
  std::vector<Server> Others;
  std::map<std::string, Server> ByName;
  // Tags has no option, so an empty list is written as null; Kept is NonNil, so it is written as
  // [].
  std::vector<std::string> Tags;
  std::vector<std::string> Kept;
};

template <class V>
void Fields(V& v, Settings& s) {
  v("name", s.Name);
  v("note", s.Note, jsonx::OmitEmpty);
  v("enabled", s.Enabled);
  v("retries", s.Retries, jsonx::OmitEmpty);
  v("big", s.Big);
  v("size", s.Size);
  v("ratio", s.Ratio);
  v("seen", s.Seen);
  v("never", s.Never, jsonx::OmitZero);
  v("timeout", s.Timeout, jsonx::OmitEmpty);
  v("extra", s.Extra, jsonx::OmitEmpty);
  v("team", s.Team, jsonx::OmitEmpty);
  v("absent", s.Absent);
  v("main", s.Main);
  v("others", s.Others, jsonx::OmitEmpty);
  v("by_name", s.ByName);
  v("tags", s.Tags);
  v("kept", s.Kept, jsonx::NonNil);
}

}  // namespace recordtest

namespace jsonx {
namespace {

using recordtest::Server;
using recordtest::Settings;

TEST(RecordTest, MarshalFollowsTheFieldList) {
  Settings s;
  s.Name = "a<b";
  s.Enabled = true;
  s.Big = -5;
  // The largest uint64_t must come out in full, with no rounding through double.
  s.Size = 18446744073709551615u;
  s.Ratio = 0.5;
  // 5000 nanoseconds appear as ".000005" in the RFC 3339 text.
  s.Seen = timeutil::FromUnix(1700000000, 5000);
  s.Timeout = Number::FromText("1.50").value;
  // An optional holding "" is not empty for OmitEmpty, so "team":"" is written.
  s.Team = "";
  s.Main.Command = "npx";
  s.Main.Args = {"-y", "srv"};
  // "z" is inserted first, but std::map writes "a" before it.
  s.ByName["z"].Command = "z";
  s.ByName["a"].Env = {{"K", "V"}};
  auto [text, err] = Marshal(s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(text,
            R"({"name":"a\u003cb","enabled":true,"big":-5,"size":18446744073709551615,"ratio":0.5,)"
            R"("seen":"2023-11-14T22:13:20.000005Z","timeout":1.50,"team":"","absent":null,)"
            R"("main":{"command":"npx","args":["-y","srv"]},)"
            R"("by_name":{"a":{"command":"","env":{"K":"V"}},"z":{"command":"z"}},"tags":null,"kept":[]})");
}

TEST(RecordTest, RoundTripFromOneFieldList) {
  // -9007199254740993 lies beyond 2^53 and 1e400 beyond double range; ParseKeepNumbers keeps both
  // as written.
  const std::string text =
      R"({"name":"n","note":"x","enabled":true,"retries":3,"big":-9007199254740993,"size":7,"ratio":2.25,)"
      R"("seen":"2024-02-29T12:00:00.123456789+02:00","never":"2001-01-01T00:00:00Z","timeout":12345678901234567890123,)"
      R"("extra":{"b":[1.0,1e400],"a":null},"team":"core","absent":"here",)"
      R"("main":{"command":"c","args":["1"],"env":{"A":"1"}},"others":[{"command":"o1"},{"command":"o2"}],)"
      R"("by_name":{"k":{"command":"kc"}},"tags":["t"],"kept":["k"]})";
  Settings s;
  ASSERT_FALSE(Unmarshal(text, s));
  EXPECT_EQ(s.Big, -9007199254740993);
  // The +02:00 offset is kept as 7200 seconds.
  EXPECT_EQ(s.Seen.offset, 7200);
  EXPECT_EQ(s.Timeout.Text(), "12345678901234567890123");
  ASSERT_TRUE(s.Team);
  EXPECT_EQ(*s.Team, "core");
  ASSERT_EQ(s.Others.size(), 2u);
  EXPECT_EQ(s.Others[1].Command, "o2");
  EXPECT_EQ(s.ByName["k"].Command, "kc");
  auto [again, err] = Marshal(s);
  ASSERT_FALSE(err) << err.Text();
  // Same fields, same order; the raw value keeps its numbers as written.
  EXPECT_EQ(again, R"({"name":"n","note":"x","enabled":true,"retries":3,"big":-9007199254740993,"size":7,"ratio":2.25,)"
                   R"("seen":"2024-02-29T12:00:00.123456789+02:00","never":"2001-01-01T00:00:00Z","timeout":12345678901234567890123,)"
                   R"("extra":{"a":null,"b":[1.0,1e400]},"team":"core","absent":"here",)"
                   R"("main":{"command":"c","args":["1"],"env":{"A":"1"}},"others":[{"command":"o1"},{"command":"o2"}],)"
                   R"("by_name":{"k":{"command":"kc"}},"tags":["t"],"kept":["k"]})");
  Settings back;
  ASSERT_FALSE(Unmarshal(again, back));
  EXPECT_EQ(Marshal(back).value, again);
}

TEST(RecordTest, UnmarshalErrorsNameTheFieldAndReadTheRest) {
  Settings s;
  s.Team = "old";
  // "NAME" matches "name" only because the match ignores case. "retries" fails first, so its error
  // is the one returned, even though "timeout" and later keys also fail.
  errs::Error err = Unmarshal(
      R"({"NAME":"case","retries":"3","timeout":"x","team":null,"main":{"args":[1]},"others":[{"command":2}]})", s);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field Settings.retries (a 32-bit integer)");
  EXPECT_EQ(s.Name, "case");
  EXPECT_FALSE(s.Team);  // null clears an optional
  Settings t;
  // The field path starts from the inner record's name, Server, not from Settings.
  EXPECT_EQ(Unmarshal(R"({"main":{"args":[1]}})", t).Text(),
            "json: cannot unmarshal number into field Server.main.args (a string)");
  EXPECT_EQ(Unmarshal(R"({"timeout":"1"})", t).Text(),
            "json: cannot unmarshal string into field Settings.timeout (a number)");
  EXPECT_EQ(Unmarshal(R"({"others":[{"command":2}]})", t).Text(),
            "json: cannot unmarshal number into field Server.others.command (a string)");
  // A top-level array reads no fields at all.
  EXPECT_EQ(Unmarshal("[1]", t).Text(), "json: cannot unmarshal array into Settings (an object)");
  // Truncated text fails in parsing, before any field is read.
  EXPECT_EQ(Unmarshal("{", t).Text(), "unexpected end of JSON input");
}

TEST(RecordTest, OmitZeroWritesASetTime) {
  Settings s;
  // The Unix epoch is a set time, not the zero time, so OmitZero still writes it.
  s.Never = timeutil::FromUnix(0);
  EXPECT_NE(Marshal(s).value.find(R"("never":"1970-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_EQ(Marshal(Settings{}).value.find("never"), std::string::npos);
}

}  // namespace
}  // namespace jsonx
