#include "live/messages.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "json/read.hpp"

namespace protocol {

namespace {

using json::Value;

constexpr std::array<std::string_view, 7> kKinds = {"pointer", "scroll", "text", "paste",
                                                    "fill",    "login",  "key"};
constexpr std::array<std::string_view, 3> kPointerPhases = {"down", "move", "up"};
constexpr std::array<std::string_view, 2> kButtons = {"left", "right"};
constexpr std::array<std::string_view, 6> kScrollPhases = {
    "began", "changed", "ended", "momentum_began", "momentum", "momentum_ended"};
constexpr std::array<std::string_view, 10> kKeys = {"enter", "backspace", "tab",  "escape", "left",
                                                    "right", "up",        "down", "a",      "c"};
constexpr std::array<std::string_view, 4> kModifiers = {"cmd", "shift", "alt", "ctrl"};
constexpr std::array<std::string_view, 2> kFields = {"password", "text"};

using Err = std::unexpected<std::string>;

std::string type_error(std::string_view key, const Value& v, std::string_view expected) {
  return fmt::format("{}: invalid type: {}, expected {}", key, json::describe(v), expected);
}

// The object's keys, each checked for a value of the right type when the reader asks for it.
struct Fields {
  const Value& obj;

  const Value* find(std::string_view key) const {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  std::expected<const Value*, std::string> required(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return Err(fmt::format("missing field `{}`", key));
    return v;
  }
  std::expected<double, std::string> number(std::string_view key) const {
    auto v = required(key);
    if (!v) return Err(v.error());
    if (!(*v)->is_number()) return Err(type_error(key, **v, "a number"));
    return (*v)->get<double>();
  }
  std::expected<std::string, std::string> text(std::string_view key) const {
    auto v = required(key);
    if (!v) return Err(v.error());
    if (!(*v)->is_string()) return Err(type_error(key, **v, "a string"));
    return (*v)->get<std::string>();
  }
};

template <std::size_t N>
std::expected<std::size_t, std::string> enum_value(std::string_view key, const Value& v,
                                                   const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return Err(type_error(key, v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (s == names[i]) return i;
  std::string list;
  for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return Err(fmt::format("{}: unknown variant `{}`, expected one of {}", key, s, list));
}

template <std::size_t N>
std::expected<std::size_t, std::string> required_enum(
    const Fields& f, std::string_view key, const std::array<std::string_view, N>& names) {
  auto v = f.required(key);
  if (!v) return Err(v.error());
  return enum_value(key, **v, names);
}

std::expected<InputMessage, std::string> read_kind(std::size_t kind, const Fields& f) {
  switch (kind) {
    case 0: {
      InputMessage::Pointer p;
      auto phase = required_enum(f, "phase", kPointerPhases);
      if (!phase) return Err(phase.error());
      p.phase = static_cast<PointerPhase>(*phase);
      auto x = f.number("x");
      if (!x) return Err(x.error());
      auto y = f.number("y");
      if (!y) return Err(y.error());
      p.x = *x;
      p.y = *y;
      if (const Value* b = f.find("button")) {
        auto button = enum_value("button", *b, kButtons);
        if (!button) return Err(button.error());
        p.button = static_cast<Button>(*button);
      }
      return InputMessage{p};
    }
    case 1: {
      InputMessage::Scroll s;
      for (auto [key, out] : {std::pair{"x", &s.x}, {"y", &s.y}, {"dx", &s.dx}, {"dy", &s.dy}}) {
        auto n = f.number(key);
        if (!n) return Err(n.error());
        *out = *n;
      }
      if (const Value* p = f.find("phase"); p != nullptr && !p->is_null()) {
        auto phase = enum_value("phase", *p, kScrollPhases);
        if (!phase) return Err(phase.error());
        s.phase = static_cast<ScrollPhase>(*phase);
      }
      return InputMessage{s};
    }
    case 2:
    case 3: {
      auto s = f.text("s");
      if (!s) return Err(s.error());
      if (kind == 2) return InputMessage{InputMessage::Text{std::move(*s)}};
      return InputMessage{InputMessage::Paste{std::move(*s)}};
    }
    case 4: {
      auto s = f.text("s");
      if (!s) return Err(s.error());
      auto field = required_enum(f, "field", kFields);
      if (!field) return Err(field.error());
      return InputMessage{InputMessage::Fill{std::move(*s), static_cast<focus::Field>(*field)}};
    }
    case 5: {
      auto user = f.text("user");
      if (!user) return Err(user.error());
      auto s = f.text("s");
      if (!s) return Err(s.error());
      return InputMessage{InputMessage::Login{std::move(*user), std::move(*s)}};
    }
    default: {
      InputMessage::KeyPress k;
      auto key = required_enum(f, "k", kKeys);
      if (!key) return Err(key.error());
      k.k = static_cast<Key>(*key);
      if (const Value* m = f.find("mods")) {
        if (!m->is_array()) return Err(type_error("mods", *m, "a sequence"));
        for (const auto& e : *m) {
          auto mod = enum_value("mods", e, kModifiers);
          if (!mod) return Err(mod.error());
          k.mods.push_back(static_cast<Modifier>(*mod));
        }
      }
      return InputMessage{std::move(k)};
    }
  }
}

}  // namespace

std::string_view log_name(PointerPhase p) {
  constexpr std::array<std::string_view, 3> names = {"Down", "Move", "Up"};
  return names[static_cast<std::size_t>(p)];
}
std::string_view log_name(Button b) {
  return b == Button::Left ? "Left" : "Right";
}
std::string_view log_name(Key k) {
  constexpr std::array<std::string_view, 10> names = {
      "Enter", "Backspace", "Tab", "Escape", "Left", "Right", "Up", "Down", "A", "C"};
  return names[static_cast<std::size_t>(k)];
}
std::string_view log_name(focus::Field f) {
  return f == focus::Field::Password ? "Password" : "Text";
}

std::expected<InputMessage, std::string> read_input(std::string_view payload) {
  if (payload.size() > kMaxInputPayload)
    return Err(fmt::format("message of {} bytes is over the {} byte limit", payload.size(),
                           kMaxInputPayload));
  auto doc = json::parse(payload);
  if (!doc) return Err(doc.error());
  const Value& v = doc->value;
  if (!v.is_object())
    return Err(fmt::format("invalid type: {}, expected an input message", json::describe(v)));
  // Any key twice is refused: "t" twice leaves the kind in doubt, and a variant key twice
  // leaves its value in doubt.
  if (!doc->duplicates.empty())
    return Err(fmt::format("duplicate field `{}`", doc->duplicates.front()));
  auto t = v.find("t");
  if (t == v.end()) return Err(std::string("missing field `t`"));
  auto kind = enum_value("t", *t, kKinds);
  if (!kind) return Err(kind.error());
  return read_kind(*kind, Fields{v});
}

std::string clipboard_message(std::uint64_t len) {
  return fmt::format("{{\"t\":\"clipboard\",\"len\":{}}}", len);
}

// nlohmann's default object keeps its keys in ascending byte order.
std::string notice_message(std::string_view text) {
  return json::compact(Value{{"t", "notice"}, {"text", text}});
}

std::string filled_message(bool password) {
  return json::compact(Value{{"t", "filled"}, {"password", password}});
}

std::string focus_message(const focus::Focus& f) {
  Value v{{"t", "focus"}, {"field", nullptr}, {"site", nullptr}};
  if (f.field) v["field"] = *f.field == focus::Field::Password ? "password" : "text";
  if (f.host) v["site"] = *f.host;
  return json::compact(v);
}

}  // namespace protocol
