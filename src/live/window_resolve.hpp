// Target resolution: a query (the request's hints with the recently changed windows, a window
// chosen on the phone, or the screen) becomes a capture source and its target. When the
// hinted title belongs to a browser tab that is not showing, the tab is selected first
// through accessibility. Blocks up to a few seconds: run it on the blocking pool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "live/window.hpp"

namespace window {

struct Resolved {
  Source source;
  Target target;
};

// Failures: the texts of shareable_content, "no display", "that window is gone",
// "no capturable window on screen".
std::expected<Resolved, std::string> resolve_source(const TargetQuery& q,
                                                    const Desk& d = system_desk());

// A tab the walk found: its title lowercased, and its element (held while the tab lives).
struct Tab {
  std::string title;
  platform::AxElement element;
};

// Appends the tabs below an element (the element itself at `depth`), never walking into a
// tab, into web content, or below depth 12.
void collect_tabs(const platform::AxElement& e, std::size_t depth, std::vector<Tab>& tabs,
                  const Desk& d = system_desk());
// The elements of an attribute; empty on any failure.
std::vector<platform::AxElement> ax_children(const platform::AxElement& e, std::string_view attr,
                                             const Desk& d = system_desk());
// A string attribute; none on any failure.
std::optional<std::string> ax_string(const platform::AxElement& e, std::string_view attr,
                                     const Desk& d = system_desk());

// Text lowercased by Unicode's case mapping.
std::string lowercase(std::string_view s);
// A hint as the log lines write it: between double quotes, with backslash, double quote and
// control characters escaped.
std::string quoted(std::string_view s);
// An optional hint: Some("...") or None.
std::string quoted_optional(const std::optional<std::string>& s);
// The first n characters (Unicode scalar values) of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace window
