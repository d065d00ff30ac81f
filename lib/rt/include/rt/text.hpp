// Small text helpers that several parts share.
#pragma once

#include <string>
#include <string_view>

namespace rt {

bool valid_utf8(std::string_view s);

// Valid UTF-8 kept; each invalid sequence becomes one U+FFFD (a maximal prefix of a valid
// sequence counts as one, a stray byte as one).
std::string lossy_utf8(std::string_view s);

// Removes leading and trailing Unicode White_Space (the full property, not only ASCII).
// The text must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// Removes leading and trailing ASCII whitespace.
std::string_view trim_ascii(std::string_view s);

}  // namespace rt
