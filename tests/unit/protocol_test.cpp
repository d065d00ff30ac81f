#include "core/protocol.hpp"

#include <gtest/gtest.h>

namespace {

using protocol::Status;

template <class Reader>
auto read(Reader reader, std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return reader(*doc);
}

TEST(RequestJson, WritesElevenKeysInFieldOrderWithNulls) {
  protocol::Request r;
  r.id = "r_1";
  r.status = Status::Declined;
  r.reason = "say \"hi\"\n";
  r.app = "Safari";
  r.created_at = 5;
  r.updated_at = 7;
  r.answer = "é";
  EXPECT_EQ(protocol::to_json(r),
            R"({"id":"r_1","status":"declined","reason":"say \"hi\"\n","app":"Safari",)"
            R"("title":null,"agent":null,"created_at":5,"updated_at":7,"note":null,)"
            R"("ask":null,"answer":"é"})");
  auto back = protocol::parse_request(protocol::to_json(r));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(RequestJson, ListIsArrayInGivenOrder) {
  EXPECT_EQ(protocol::to_json(std::vector<protocol::Request>{}), "[]");
  protocol::Request a, b;
  a.id = "a";
  b.id = "b";
  auto text = protocol::to_json(std::vector{b, a});
  EXPECT_LT(text.find("\"b\""), text.find("\"a\""));
}

struct Refusal {
  const char* name;
  const char* text;
  const char* message;  // expected error text, in full
};

void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class RequestRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(RequestRefusals, RefusedWithMessage) {
  auto r = protocol::parse_request(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().message);
}

#define BASE R"("id":"r_1","reason":"x","created_at":1,"updated_at":2)"
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRefusals,
    testing::Values(
        Refusal{"status_capitalised",
                R"({"id":"r","status":"Pending","reason":"x","created_at":1,"updated_at":1})",
                "status: unknown variant `Pending`, expected one of `pending`, `resolved`, "
                "`declined`, `cancelled`"},
        Refusal{"duplicate_created_at", "{" BASE R"(,"status":"pending","created_at":1.7e12})",
                "duplicate field `created_at`"},
        Refusal{"fractional_time",
                R"({"id":"r","status":"pending","reason":"x","created_at":1.7e12,"updated_at":1})",
                "created_at: invalid type: floating point `1700000000000.0`, expected u64"},
        Refusal{"negative_time",
                R"({"id":"r","status":"pending","reason":"x","created_at":-1,"updated_at":1})",
                "created_at: invalid value: integer `-1`, expected u64"},
        Refusal{"time_as_string",
                R"({"id":"r","status":"pending","reason":"x","created_at":"1","updated_at":1})",
                "created_at: invalid type: string \"1\", expected u64"},
        Refusal{
            "time_past_u64",
            R"({"id":"r","status":"pending","reason":"x","created_at":18446744073709551616,"updated_at":1})",
            "created_at: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        Refusal{"null_reason",
                R"({"id":"r","status":"pending","reason":null,"created_at":1,"updated_at":1})",
                "reason: invalid type: null, expected a string"},
        Refusal{"missing_reason", R"({"id":"r","status":"pending","created_at":1,"updated_at":1})",
                "missing field `reason`"},
        Refusal{"string_document", R"("just text")",
                "invalid type: string \"just text\", expected struct Request"},
        Refusal{"array_document", R"([1])", "invalid type: a sequence, expected struct Request"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef BASE

TEST(RequestJson, ReadsHistoryStyleLineWithUnknownKeys) {
  auto r = protocol::parse_request(
      R"({"id":"r_a","status":"cancelled","reason":"","app":null,"extra":{"deep":[1,{"k":2}]},)"
      R"("created_at":18446744073709551615,"updated_at":0})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, Status::Cancelled);
  EXPECT_EQ(r->reason, "");
  EXPECT_EQ(r->created_at, 18446744073709551615ULL);
  EXPECT_FALSE(r->app.has_value());
}

TEST(CreateBody, DefaultsAndStrictness) {
  auto only = read(protocol::read_create, R"({"reason":"sign in"})");
  ASSERT_TRUE(only.has_value());
  EXPECT_FALSE(only->app || only->title || only->agent || only->ask);
  EXPECT_FALSE(only->silent);

  auto extra = read(protocol::read_create, R"({"x":{"a":[1,2,{"b":null}]},"reason":"r","app":""})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->app, std::optional<std::string>(""));

  struct Case {
    const char* body;
    const char* error;
  };
  for (auto c :
       {Case{R"({"reason":"r","silent":null})", "silent: invalid type: null, expected a boolean"},
        Case{R"({"app":"x"})", "missing field `reason`"},
        Case{R"({"reason":"r","reason":"r"})", "duplicate field `reason`"},
        Case{R"({"reason":"r","app":5})", "app: invalid type: integer `5`, expected a string"},
        Case{R"(null)", "invalid type: null, expected struct CreateRequest"}}) {
    auto r = read(protocol::read_create, c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

TEST(SmallBodies, FinishAndTargetChoice) {
  auto f = read(protocol::read_finish, "{}");
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->note || f->answer);
  auto t = read(protocol::read_target, "{}");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->window.has_value());
  EXPECT_FALSE(t->screen);

  auto max = read(protocol::read_target, R"({"window":4294967295,"screen":true})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->window, 4294967295u);
  for (auto body : {R"({"window":4294967296})", R"({"window":-1})", R"({"window":1.5})",
                    R"({"screen":null})", "[]"}) {
    EXPECT_FALSE(read(protocol::read_target, body).has_value()) << body;
  }
  auto err = read(protocol::read_finish, "7");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "invalid type: integer `7`, expected struct Finish");
}

TEST(Parse, RefusesTrailingDataAndDeepNesting) {
  EXPECT_FALSE(json::parse(R"({"a":1} x)").has_value());
  EXPECT_TRUE(json::parse(" {\"a\":1} \n\t").has_value());
  EXPECT_FALSE(json::parse("").has_value());
  std::string deep(100000, '[');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("recursion limit"), std::string::npos);
  EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')).has_value());
  // Invalid UTF-8 inside a string is not JSON text.
  EXPECT_FALSE(json::parse("\"\xff\"").has_value());
}

std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(static_cast<std::size_t>(levels), '}');
  return s;
}

struct ParseCase {
  const char* name;
  std::string text;
  bool accepted;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseText : public testing::TestWithParam<ParseCase> {};

// One reader serves request bodies, history lines and MCP lines: what it lets through, all
// three let through.
TEST_P(ParseText, OnlyOneValueAndWhitespace) {
  auto doc = json::parse(GetParam().text);
  EXPECT_EQ(doc.has_value(), GetParam().accepted) << (doc ? "accepted" : doc.error());
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseText,
    testing::Values(
        ParseCase{"TrailingWhitespace", "{\"reason\":\"x\"} \r\n\t", true},
        ParseCase{"NulThenGarbageAfterTheValue", "{\"reason\":\"x\"}\0garbage"s, false},
        ParseCase{"NulAloneAfterTheValue", "{\"reason\":\"x\"}\0"s, false},
        ParseCase{"NulBetweenTokens", "{\"reason\":\0\"x\"}"s, false},
        ParseCase{"NulInsideAString", "{\"reason\":\"x\0y\"}"s, false},
        ParseCase{"EscapedNulInsideAString", R"({"reason":"x\u0000y"})", true},
        // JSON whitespace is four ASCII characters; a byte-order mark is none of them.
        ParseCase{"ByteOrderMarkBeforeTheValue", "\xEF\xBB\xBF{\"reason\":\"x\"}", false},
        ParseCase{"ByteOrderMarkAfterTheValue", "{\"reason\":\"x\"}\xEF\xBB\xBF", false},
        ParseCase{"ByteOrderMarkInsideAString", "{\"reason\":\"\xEF\xBB\xBFx\"}", true},
        ParseCase{"TwoHundredLevels", nested(200), true},
        ParseCase{"AtTheDepthLimit", nested(json::kMaxDepth), true},
        ParseCase{"OneLevelPastTheDepthLimit", nested(json::kMaxDepth + 1), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parse, ErrorsSayWhatWasFound) {
  auto nul = json::parse("{}\0x"s);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), "a NUL byte is not JSON text (at byte 2)");
  auto bom = json::parse("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom.has_value());
  EXPECT_EQ(bom.error(), "a byte-order mark is not JSON text (at byte 0)");
  auto deep = json::parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded: more than 1000 nested levels");
}

TEST(Parse, HistoryLineWithNulAndGarbageIsSkipped) {
  protocol::Request r;
  r.id = "r_1";
  r.reason = "x";
  EXPECT_TRUE(protocol::parse_request(protocol::to_json(r)).has_value());
  EXPECT_FALSE(protocol::parse_request(protocol::to_json(r) + "\0{"s).has_value());
}

}  // namespace
