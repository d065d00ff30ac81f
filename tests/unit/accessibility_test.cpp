// The accessibility service of this machine (AT-SPI 2) against real clients: a GTK 3
// application on a private X display with its own session and accessibility buses. The
// focused-field probe classifies each focused widget; the notebook's page tabs are found as
// tab buttons with their titles and pressed; an application that stops answering costs the
// probe no more than its time-out.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "a11y_desktop.hpp"
#include "live/focus.hpp"
#include "platform/accessibility.hpp"
#include "platform/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using focus::Field;
using focus::Focus;

class GtkApp : public ::testing::Test {
 protected:
  static inline A11yDesktop desktop;
  static inline LineChild app;
  static inline std::string skip;

  static void SetUpTestSuite() {
    if (!desktop.start(skip)) return;
    if (!app.start({"/usr/bin/python3", GTK_FIELDS_APP}) || !app.expect("ready", 20s))
      skip = "the GTK test application did not start (python3-gi, gir1.2-gtk-3.0)";
  }

  static void TearDownTestSuite() {
    app.stop();
    desktop.stop();
  }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
  }

  void focus_on(const std::string& widget) {
    app.say("focus " + widget);
    ASSERT_TRUE(app.expect("focused " + widget, 5s));
  }
};

TEST_F(GtkApp, ProbeClassifiesEachFocusedWidget) {
  struct Case {
    std::string widget;
    std::optional<Field> field;
  };
  const std::vector<Case> cases = {
      {"entry", Field::Text}, {"password", Field::Password}, {"textview", Field::Text},
      {"combo", Field::Text}, {"button", std::nullopt},      {"password", Field::Password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widget);
    focus_on(c.widget);
    // A native window has no page: a field comes without a host.
    EXPECT_EQ(focus::read(app.pid), (Focus{std::nullopt, c.field}));
  }
}

TEST_F(GtkApp, ProcessZeroProbesTheApplicationWithTheKeyboard) {
  focus_on("password");
  EXPECT_EQ(focus::read(0), (Focus{std::nullopt, Field::Password}));
}

TEST_F(GtkApp, NotebookTabsAreTabButtonsThatAPressSelects) {
  auto ax = platform::accessibility();
  auto application = ax->application(app.pid);
  ASSERT_TRUE(application);
  ax->set_timeout(*application, 1.0);

  auto string = [&](const platform::AxElement& e, std::string_view name) {
    return focus::string(*ax, e, name);
  };
  auto list = [&](const platform::AxElement& e, std::string_view name) {
    auto v = ax->attribute(e, name);
    auto* items = v ? std::get_if<std::vector<platform::AxElement>>(&*v) : nullptr;
    return items ? *items : std::vector<platform::AxElement>{};
  };
  std::vector<std::pair<std::string, platform::AxElement>> tabs;
  std::function<void(const platform::AxElement&, int)> walk = [&](const auto& e, int depth) {
    if (string(e, "AXRole") == "AXRadioButton" && string(e, "AXSubrole") == "AXTabButton") {
      tabs.emplace_back(string(e, "AXTitle").value_or(""), e);
      return;
    }
    if (depth > 11) return;
    for (const auto& child : list(e, "AXChildren")) walk(child, depth + 1);
  };
  for (const auto& window : list(*application, "AXWindows")) walk(window, 0);

  std::vector<std::string> titles;
  for (const auto& [title, _] : tabs) titles.push_back(title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Sign in", "Billing settings", "Account security"}));
  ASSERT_EQ(tabs.size(), 3u);

  ASSERT_TRUE(ax->perform(tabs[2].second, "AXPress"));
  EXPECT_TRUE(app.expect("switched 2", 5s));
  app.say("page");
  EXPECT_TRUE(app.expect("page 2", 5s));

  // The window list, which chooses the session's window, sees the title the tab brought.
  auto content = platform::desktop()->shareable_content();
  ASSERT_TRUE(content.has_value()) << content.error();
  bool seen = false;
  for (const auto& w : content->windows)
    seen = seen || (w.app && w.app->pid == app.pid && w.title == "Account security - Fields");
  EXPECT_TRUE(seen);
  // An action the element does not offer fails.
  EXPECT_FALSE(ax->perform(tabs[0].second, "AXRaise"));
}

TEST_F(GtkApp, AnApplicationThatStopsAnsweringCostsNoMoreThanTheTimeOut) {
  focus_on("password");
  ASSERT_EQ(focus::read(app.pid).field, Field::Password);
  app.say("hang 3");
  ASSERT_TRUE(app.expect("hanging", 5s));
  auto t0 = std::chrono::steady_clock::now();
  auto got = focus::read(app.pid);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got, Focus{});
  // The first call into the application gives up within its 0.25 s; libatspi's own default
  // is 0.8 s (15 s for an application it has just met), and its wait on a direct connection
  // can run to twice the time-out it is given.
  EXPECT_LT(took, 400ms);
}

}  // namespace
