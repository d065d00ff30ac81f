#include "live/messages.hpp"

#include <gtest/gtest.h>

namespace {

using protocol::InputMessage;
using M = InputMessage;

struct ReadCase {
  const char* name;
  std::string payload;
  std::optional<InputMessage> want;  // none: refused
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadInput : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadInput, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto got = protocol::read_input(c.payload);
  if (c.want) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, *c.want);
  } else {
    EXPECT_FALSE(got.has_value()) << c.payload;
    if (!got) {
      EXPECT_FALSE(got.error().empty());
    }
  }
}

using protocol::Button;
using protocol::Key;
using protocol::Modifier;
using protocol::PointerPhase;
using protocol::ScrollPhase;

INSTANTIATE_TEST_SUITE_P(
    Table, ReadInput,
    testing::Values(
        ReadCase{"left_press", R"({"t":"pointer","phase":"down","x":0.5,"y":0.25})",
                 M{M::Pointer{PointerPhase::Down, 0.5, 0.25, Button::Left}}},
        ReadCase{"right_press",
                 R"({"t":"pointer","phase":"down","x":0.5,"y":0.25,"button":"right"})",
                 M{M::Pointer{PointerPhase::Down, 0.5, 0.25, Button::Right}}},
        ReadCase{"integers_and_out_of_range", R"({"t":"pointer","phase":"up","x":2,"y":-1})",
                 M{M::Pointer{PointerPhase::Up, 2, -1, Button::Left}}},
        ReadCase{"key_without_mods", R"({"t":"key","k":"tab"})", M{M::KeyPress{Key::Tab, {}}}},
        ReadCase{"same_mod_twice", R"({"t":"key","k":"a","mods":["cmd","cmd"]})",
                 M{M::KeyPress{Key::A, {Modifier::Cmd, Modifier::Cmd}}}},
        ReadCase{"scroll_null_phase", R"({"t":"scroll","x":0,"y":0,"dx":0,"dy":0.1,"phase":null})",
                 M{M::Scroll{0, 0, 0, 0.1, std::nullopt}}},
        ReadCase{"scroll_no_phase", R"({"t":"scroll","x":0,"y":0,"dx":0,"dy":0.1})",
                 M{M::Scroll{0, 0, 0, 0.1, std::nullopt}}},
        ReadCase{"scroll_momentum",
                 R"({"t":"scroll","x":1,"y":1,"dx":-0.5,"dy":0,"phase":"momentum_began"})",
                 M{M::Scroll{1, 1, -0.5, 0, ScrollPhase::MomentumBegan}}},
        ReadCase{"t_last_and_extra_key", R"({"s":"hi","t":"text","extra":true})", M{M::Text{"hi"}}},
        ReadCase{"empty_text", R"({"t":"text","s":""})", M{M::Text{""}}},
        ReadCase{"empty_paste", R"({"t":"paste","s":""})", M{M::Paste{""}}},
        ReadCase{"empty_fill", R"({"t":"fill","s":"","field":"password"})",
                 M{M::Fill{"", focus::Field::Password}}},
        ReadCase{"login", R"({"t":"login","user":"ann","s":"pw \"q\""})",
                 M{M::Login{"ann", "pw \"q\""}}},
        ReadCase{"binary_whitespace_around", " \n{\"t\":\"text\",\"s\":\"\\u00e9\"}\t",
                 M{M::Text{"\xC3\xA9"}}},
        ReadCase{"kind_in_capitals", R"({"t":"Pointer","phase":"down","x":0,"y":0})", std::nullopt},
        ReadCase{"key_in_capitals", R"({"t":"key","k":"A"})", std::nullopt},
        ReadCase{"text_without_s", R"({"t":"text"})", std::nullopt},
        ReadCase{"button_null", R"({"t":"pointer","phase":"down","x":0,"y":0,"button":null})",
                 std::nullopt},
        ReadCase{"mods_null", R"({"t":"key","k":"a","mods":null})", std::nullopt},
        ReadCase{"duplicate_s", R"({"t":"text","s":"a","s":"b"})", std::nullopt},
        ReadCase{"duplicate_t", R"({"t":"text","t":"paste","s":"a"})", std::nullopt},
        ReadCase{"array_of_messages", R"([{"t":"text","s":"a"}])", std::nullopt},
        ReadCase{"two_values", R"({"t":"text","s":"a"}{"t":"text","s":"b"})", std::nullopt},
        ReadCase{"missing_t", R"({"s":"a"})", std::nullopt},
        ReadCase{"unknown_t", R"({"t":"mouse"})", std::nullopt},
        ReadCase{"t_not_string", R"({"t":1})", std::nullopt},
        ReadCase{"x_as_string", R"({"t":"pointer","phase":"down","x":"0","y":0})", std::nullopt},
        ReadCase{"x_as_bool", R"({"t":"pointer","phase":"down","x":true,"y":0})", std::nullopt},
        ReadCase{"missing_y", R"({"t":"pointer","phase":"down","x":0})", std::nullopt},
        ReadCase{"unknown_phase", R"({"t":"pointer","phase":"drag","x":0,"y":0})", std::nullopt},
        ReadCase{"unknown_scroll_phase",
                 R"({"t":"scroll","x":0,"y":0,"dx":0,"dy":0,"phase":"begun"})", std::nullopt},
        ReadCase{"unknown_modifier", R"({"t":"key","k":"a","mods":["super"]})", std::nullopt},
        ReadCase{"unknown_field", R"({"t":"fill","s":"x","field":"email"})", std::nullopt},
        ReadCase{"login_without_user", R"({"t":"login","s":"x"})", std::nullopt},
        ReadCase{"s_null", R"({"t":"paste","s":null})", std::nullopt},
        ReadCase{"not_json", "t=text", std::nullopt},
        ReadCase{"nul_byte", std::string("{\"t\":\"text\",\"s\":\"a\"}\0", 21), std::nullopt},
        ReadCase{"over_the_size_bound",
                 R"({"t":"text","s":")" + std::string(protocol::kMaxInputPayload, 'a') + R"("})",
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadInput, LargestTextUnderTheBoundIsRead) {
  std::string s(protocol::kMaxInputPayload - 32, 'x');
  auto got = protocol::read_input(R"({"t":"text","s":")" + s + R"("})");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(std::get<M::Text>(got->v).s.size(), s.size());
}

TEST(PhoneMessages, ByteForByte) {
  EXPECT_EQ(protocol::clipboard_message(42), R"({"t":"clipboard","len":42})");
  EXPECT_EQ(
      protocol::notice_message(
          "Not typed: no text field has focus on the shed. Tap the username field first."),
      R"({"t":"notice","text":"Not typed: no text field has focus on the shed. Tap the username field first."})");
  EXPECT_EQ(protocol::notice_message("say \"hi\"\n\x01 é"),
            "{\"t\":\"notice\",\"text\":\"say \\\"hi\\\"\\n\\u0001 \xC3\xA9\"}");
  EXPECT_EQ(protocol::filled_message(true), R"({"password":true,"t":"filled"})");
  EXPECT_EQ(protocol::filled_message(false), R"({"password":false,"t":"filled"})");
  EXPECT_EQ(protocol::focus_message({}), R"({"field":null,"site":null,"t":"focus"})");
  EXPECT_EQ(protocol::focus_message({std::string("example.org"), focus::Field::Password}),
            R"({"field":"password","site":"example.org","t":"focus"})");
  EXPECT_EQ(protocol::focus_message({std::nullopt, focus::Field::Text}),
            R"({"field":"text","site":null,"t":"focus"})");
  EXPECT_EQ(protocol::kTick.size(), 1u);
  EXPECT_EQ(protocol::kTick[0], '\0');
}

TEST(PhoneMessages, LogNames) {
  EXPECT_EQ(protocol::log_name(PointerPhase::Move), "Move");
  EXPECT_EQ(protocol::log_name(Button::Right), "Right");
  EXPECT_EQ(protocol::log_name(Key::Backspace), "Backspace");
  EXPECT_EQ(protocol::log_name(Key::C), "C");
  EXPECT_EQ(protocol::log_name(focus::Field::Password), "Password");
}

}  // namespace
