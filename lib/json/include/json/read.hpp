// The strict reader of the program's own JSON records. Parsing keeps what a record reader
// needs beyond the value itself: the keys that occur twice at the top level (a record with
// such a key is refused whole). Texts follow one style everywhere, e.g. "missing field
// `reason`", "duplicate field `reason`", "invalid type: null, expected a string".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::json;

struct Doc {
  Value value;
  // Top-level object keys seen more than once, in the order their repeat was met.
  std::vector<std::string> duplicates;
  // For a top-level array, the same for each element, so a list of records keeps the rule.
  std::vector<std::vector<std::string>> item_duplicates;
};

// Element i (in range) of a top-level array as a document of its own, for a record reader.
Doc item(const Doc& doc, std::size_t i);

// Parsing does not recurse, but copying, comparing and writing a value do, at about 200 bytes
// of stack per level in an optimised build (1.5 KB with the sanitizers): 1,000 levels stay far
// inside any thread's stack, and no message a client really sends nests that deep.
inline constexpr int kMaxDepth = 1000;

// Exactly one JSON value with nothing but whitespace after it: a NUL byte anywhere and a
// leading byte-order mark are refused like any other stray character. Nesting deeper than
// kMaxDepth levels is refused, so a hostile document cannot make readers or writers recurse
// without bound.
std::expected<Doc, std::string> parse(std::string_view text);

// How a value shows in an error text: `null`, `boolean \`true\``, `integer \`5\``,
// `string "x"`, `a sequence`, `a map`, ...
std::string describe(const Value& v);

// Reads one object as a record named `name` (e.g. "struct Request"). Duplicate top-level keys
// are refused before anything else is read. Field readers return the first error, which the
// record reader passes on unchanged.
class Record {
 public:
  static std::expected<Record, std::string> open(const Doc& doc, std::string_view name);

  // Absent key: nullptr.
  const Value* find(std::string_view key) const;

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  std::expected<bool, std::string> flag(std::string_view key, bool absent) const;
  std::expected<std::optional<std::uint32_t>, std::string> opt_u32(std::string_view key) const;
  // One of the names; the index of the match.
  std::expected<std::size_t, std::string> one_of(std::string_view key,
                                                 std::span<const std::string_view> names) const;

 private:
  explicit Record(const Value& obj) : obj_(&obj) {}
  const Value* obj_;
};

// Value conversions shared by record readers and other strict readers (field name not added).
std::expected<std::string, std::string> as_text(const Value& v);
std::expected<std::uint64_t, std::string> as_u64(const Value& v);
std::expected<bool, std::string> as_bool(const Value& v);

// Compact JSON with keys as stored; nlohmann writes every text as UTF-8 with only the quotation
// mark, the backslash and control characters escaped.
std::string compact(const Value& v);

}  // namespace json
