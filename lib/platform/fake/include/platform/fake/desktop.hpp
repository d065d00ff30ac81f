// A scripted desktop and accessibility tree for unit tests: windows and displays as a test
// lays them out (front to back), applications with the windows a raise chooses among, and
// trees of elements with roles and titles. Every action is recorded so a test can check what
// was done, and every field may be changed while another thread reads it (under mu).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/desktop.hpp"

namespace platform::fake {

struct Window {
  std::uint32_t id = 0;
  std::optional<std::string> title;
  std::optional<OwningApp> app;
  Rect frame;
  bool on_screen = true;
  std::int64_t layer = 0;
  std::optional<double> alpha;
};

struct Desktop final : platform::Desktop {
  std::mutex mu;
  bool granted = true;
  std::optional<std::string> content_error;  // the window system's failure text
  bool list_available = true;                // false: the on-screen list gives nothing
  std::vector<Window> windows;               // front to back
  std::vector<ContentDisplay> displays;
  std::map<std::int32_t, std::vector<AppWindow>> apps;  // what a raise sees per process
  std::set<std::uint32_t> refuse_raise;
  std::vector<std::string> actions;  // "forward PID", "raise ID"

  bool screen_capture_preflight() override;
  std::expected<ShareableContent, std::string> shareable_content() override;
  std::optional<std::vector<WindowListEntry>> window_list(bool exclude_desktop) override;
  std::optional<std::vector<AppWindow>> app_windows(std::int32_t pid) override;
  bool bring_app_forward(std::int32_t pid) override;
  bool raise_window(std::uint32_t id) override;
};

// One element of a scripted tree. Attributes it does not hold fail to read.
struct AxNode {
  std::string name;  // how the test names it in presses
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::vector<std::shared_ptr<AxNode>>, std::less<>> lists;
  std::map<std::string, std::shared_ptr<AxNode>, std::less<>> elements;  // "AXParent", ...
  std::map<std::string, std::string, std::less<>> urls;                  // "AXURL"
  bool press_fails = false;
};

struct Accessibility final : platform::Accessibility {
  std::mutex mu;
  std::map<std::int32_t, std::shared_ptr<AxNode>> applications;  // pid 0: the focused one
  std::vector<std::string> presses;  // names of the elements pressed, in order
  std::vector<std::pair<std::int32_t, double>> timeouts;
  std::vector<std::string> settings;  // "NAME ATTRIBUTE true|false", in order
  std::size_t reads = 0;              // attribute reads, for bounds on a walk

  bool available() override { return true; }
  std::optional<AxElement> application(std::int32_t pid) override;
  void set_timeout(const AxElement& app, double seconds) override;
  std::optional<AxValue> attribute(const AxElement& e, std::string_view name) override;
  bool perform(const AxElement& e, std::string_view action) override;
  bool set_attribute(const AxElement& e, std::string_view name, bool value) override;
};

}  // namespace platform::fake
