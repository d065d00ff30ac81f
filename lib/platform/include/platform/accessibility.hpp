// The accessibility tree of an application, only as far as a walk over its windows needs it:
// the application element of a process, an element's attributes (roles, titles, children),
// an action on an element, and the time-out of each call into the application. An element is
// held for as long as a copy of it lives. Calls block on the application: run them off the io
// threads. Where no accessibility service answers, there is no application element for any
// process, the way a computer without the permission behaves.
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

// An attribute's value: nothing (or a kind the walk does not read), a string, or an array
// of elements.
using AxValue = std::variant<std::monostate, std::string, std::vector<AxElement>>;

struct Accessibility {
  virtual ~Accessibility() = default;
  // False when no process can have an application element here, so that a caller can spare
  // itself the work that would lead up to asking.
  virtual bool available() = 0;
  // None when the process has no accessible application.
  virtual std::optional<AxElement> application(std::int32_t pid) = 0;
  // How long each later call to this element's application may wait for it.
  virtual void set_timeout(const AxElement& app, double seconds) = 0;
  // None when the call failed.
  virtual std::optional<AxValue> attribute(const AxElement& e, std::string_view name) = 0;
  // False when the action failed.
  virtual bool perform(const AxElement& e, std::string_view action) = 0;
};

// This machine's accessibility service; every caller shares the one instance.
std::shared_ptr<Accessibility> accessibility();

}  // namespace platform
