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

// An outside value as it may stand in a one-line log record: every character that could end
// the line or pass for a line break is escaped, so that the value can never start a line that
// looks like one of the program's own. Escaped are the C0 controls and DEL ("\n", "\r", "\t",
// "\0" by name, the others in the form "\u{1b}"), the C1 controls U+0080 to U+009F ("\u{85}")
// and the line and paragraph separators ("\u{2028}", "\u{2029}"). Everything else, a
// backslash included, stays as it is; so does a byte that is not UTF-8.
std::string one_line(std::string_view s);

// The same inside double quotes, with the quotation mark and the backslash escaped too: the
// debug notation of a text.
std::string quoted(std::string_view s);

}  // namespace rt
