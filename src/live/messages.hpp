// What travels on the session's two data channels: the phone's input messages as they are
// read from "input", and the small JSON messages and the keep-alive byte that go back. Reading
// is strict (a message that fails is dropped whole, nothing of it reaches the injector);
// writing gives the exact bytes the phone parses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live/focus.hpp"

namespace protocol {

enum class PointerPhase { Down, Move, Up };
enum class Button { Left, Right };
enum class ScrollPhase { Began, Changed, Ended, MomentumBegan, Momentum, MomentumEnded };
enum class Key { Enter, Backspace, Tab, Escape, Left, Right, Up, Down, A, C };
enum class Modifier { Cmd, Shift, Alt, Ctrl };

struct InputMessage {
  struct Pointer {
    PointerPhase phase = PointerPhase::Move;
    double x = 0;
    double y = 0;
    Button button = Button::Left;
    bool operator==(const Pointer&) const = default;
  };
  struct Scroll {
    double x = 0;
    double y = 0;
    double dx = 0;
    double dy = 0;
    std::optional<ScrollPhase> phase;
    bool operator==(const Scroll&) const = default;
  };
  struct Text {
    std::string s;
    bool operator==(const Text&) const = default;
  };
  struct Paste {
    std::string s;
    bool operator==(const Paste&) const = default;
  };
  struct Fill {
    std::string s;
    focus::Field field = focus::Field::Text;
    bool operator==(const Fill&) const = default;
  };
  struct Login {
    std::string user;
    std::string s;
    bool operator==(const Login&) const = default;
  };
  struct KeyPress {
    Key k = Key::Enter;
    std::vector<Modifier> mods;
    bool operator==(const KeyPress&) const = default;
  };
  std::variant<Pointer, Scroll, Text, Paste, Fill, Login, KeyPress> v;
  bool operator==(const InputMessage&) const = default;
};

// Names in log lines ("Down", "Left", "Enter", "Password", ...).
std::string_view log_name(PointerPhase p);
std::string_view log_name(Button b);
std::string_view log_name(Key k);
std::string_view log_name(focus::Field f);

// The largest input message read. Typing runs at about 250 characters a second, so a longer
// text would hold the injector for minutes; the bound also caps what one message can cost in
// memory before it is read.
inline constexpr std::size_t kMaxInputPayload = 64 * 1024;

// One message from "input", text or binary payload alike. The error only reaches the log.
std::expected<InputMessage, std::string> read_input(std::string_view payload);

// The messages to the phone, compact, as sent on "input".
std::string clipboard_message(std::uint64_t len);
std::string notice_message(std::string_view text);
std::string filled_message(bool password);
std::string focus_message(const focus::Focus& f);

// The payload of one keep-alive on "tick".
inline constexpr std::string_view kTick{"\0", 1};

}  // namespace protocol
