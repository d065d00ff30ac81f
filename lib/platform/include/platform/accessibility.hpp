// The accessibility tree of an application, as far as the focused-field probe and a walk over
// an application's windows need it: the application element of a process (pid 0: the focused
// application), an element's attributes by their AX names (roles, titles, children, parent,
// the focused element, a web area's URL, a window's document), one settable switch, an action
// on an element, and the time-out of each call into the application. An element is held for
// as long as a copy of it lives. Calls block on the application: run them off the io threads.
// Where no accessibility service answers, there is no application element for any process, the
// way a computer without the permission behaves. The mapping onto this machine's service is
// written down in lib/platform/README.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

struct AxElement {
  std::shared_ptr<const void> ref;
};

// A URL value, distinct from a plain string the way the attribute "AXURL" is.
struct AxUrl {
  std::string text;
};

// An attribute's value: nothing (or a kind no caller reads), a string, an array of elements,
// one element (a parent, the focused element, the focused window), or a URL.
using AxValue = std::variant<std::monostate, std::string, std::vector<AxElement>, AxElement, AxUrl>;

struct Accessibility {
  virtual ~Accessibility() = default;
  // False when no process can have an application element here, so that a caller can spare
  // itself the work that would lead up to asking.
  virtual bool available() = 0;
  // None when the process has no accessible application; pid 0 names the application that
  // holds the keyboard focus (none when no application does).
  virtual std::optional<AxElement> application(std::int32_t pid) = 0;
  // How long each later call to this element's application may wait for it.
  virtual void set_timeout(const AxElement& app, double seconds) = 0;
  // None when the call failed.
  virtual std::optional<AxValue> attribute(const AxElement& e, std::string_view name) = 0;
  // False when the action failed.
  virtual bool perform(const AxElement& e, std::string_view action) = 0;
  // Sets a boolean attribute ("AXManualAccessibility" on an application); false when it
  // could not be set.
  virtual bool set_attribute(const AxElement& e, std::string_view name, bool value) = 0;
};

// This machine's accessibility service; every caller shares the one instance, which is safe
// to use from several threads at once.
std::shared_ptr<Accessibility> accessibility();

// Whether this machine names an accessibility bus at all (the environment, the display, or a
// session bus whose launcher would start one), without talking to any bus: quick enough for a
// permission check. Without one, every probe answers nothing.
bool accessibility_bus_named();

}  // namespace platform
