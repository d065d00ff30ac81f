#include "json/read.hpp"

#include <set>

#include <fmt/format.h>

namespace json {

namespace {

struct TooDeep {};

std::string strip_prefix(std::string what) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

std::string field_error(std::string_view key, const std::string& msg) {
  return fmt::format("{}: {}", key, msg);
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace

std::expected<Doc, std::string> parse(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input, so whatever follows one would
  // pass unseen; and it skips a leading byte-order mark. Neither is JSON text (a NUL is not
  // even allowed raw inside a string), so both are refused before the library sees them.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(fmt::format("a NUL byte is not JSON text (at byte {})", nul));
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("a byte-order mark is not JSON text (at byte 0)"));
  Doc doc;
  std::set<std::string, std::less<>> top_keys;
  // Elements of a top-level array start at depth 1; their own keys sit at depth 2.
  bool top_array = false;
  std::set<std::string, std::less<>> item_keys;
  auto cb = [&](int depth, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
      case Value::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        if (depth == 0) top_array = event == Value::parse_event_t::array_start;
        if (depth == 1 && top_array) {
          doc.item_duplicates.emplace_back();
          item_keys.clear();
        }
        break;
      case Value::parse_event_t::value:
        if (depth == 1 && top_array) doc.item_duplicates.emplace_back();
        break;
      case Value::parse_event_t::key:
        if (depth == 1) {
          const auto& k = parsed.get_ref<const std::string&>();
          if (!top_keys.insert(k).second) doc.duplicates.push_back(k);
        } else if (depth == 2 && top_array) {
          const auto& k = parsed.get_ref<const std::string&>();
          if (!item_keys.insert(k).second) doc.item_duplicates.back().push_back(k);
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    doc.value = Value::parse(text.begin(), text.end(), cb);
  } catch (const TooDeep&) {
    return std::unexpected(
        fmt::format("recursion limit exceeded: more than {} nested levels", kMaxDepth));
  } catch (const Value::exception& e) {
    return std::unexpected(strip_prefix(e.what()));
  }
  return doc;
}

Doc item(const Doc& doc, std::size_t i) {
  Doc out;
  out.value = doc.value.at(i);
  if (i < doc.item_duplicates.size()) out.duplicates = doc.item_duplicates[i];
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Value::value_t::string:
      return fmt::format("string {}", compact(v));
    case Value::value_t::array:
      return "a sequence";
    case Value::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

std::expected<std::string, std::string> as_text(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::uint64_t, std::string> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer())
    return std::unexpected(fmt::format("invalid value: {}, expected u64", describe(v)));
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<bool, std::string> as_bool(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<Record, std::string> Record::open(const Doc& doc, std::string_view name) {
  if (!doc.value.is_object()) return std::unexpected(invalid_type(doc.value, name));
  if (!doc.duplicates.empty())
    return std::unexpected(fmt::format("duplicate field `{}`", doc.duplicates.front()));
  return Record(doc.value);
}

const Value* Record::find(std::string_view key) const {
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

std::expected<std::string, std::string> Record::text(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  auto r = as_text(*v);
  if (!r) return std::unexpected(field_error(key, r.error()));
  return r;
}

std::expected<std::optional<std::string>, std::string> Record::opt_text(
    std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto r = as_text(*v);
  if (!r) return std::unexpected(field_error(key, r.error()));
  return std::optional<std::string>(std::move(*r));
}

std::expected<std::uint64_t, std::string> Record::u64(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  auto r = as_u64(*v);
  if (!r) return std::unexpected(field_error(key, r.error()));
  return r;
}

std::expected<bool, std::string> Record::flag(std::string_view key, bool absent) const {
  const Value* v = find(key);
  if (v == nullptr) return absent;
  auto r = as_bool(*v);
  if (!r) return std::unexpected(field_error(key, r.error()));
  return r;
}

std::expected<std::optional<std::uint32_t>, std::string> Record::opt_u32(
    std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>{};
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xffffffffULL)
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
  if (v->is_number_integer())
    return std::unexpected(
        field_error(key, fmt::format("invalid value: {}, expected u32", describe(*v))));
  return std::unexpected(field_error(key, invalid_type(*v, "u32")));
}

std::expected<std::size_t, std::string> Record::one_of(
    std::string_view key, std::span<const std::string_view> names) const {
  const Value* v = find(key);
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!v->is_string())
    return std::unexpected(field_error(key, invalid_type(*v, "a string variant")));
  const auto& s = v->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (s == names[i]) return i;
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i)
    list += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return std::unexpected(
      field_error(key, fmt::format("unknown variant `{}`, expected one of {}", s, list)));
}

std::string compact(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace json
