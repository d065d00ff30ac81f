// The X11 desktop under a real X server (Xvfb), with and without a window manager (openbox),
// and windows made by a real X client (tests/x/xclient.py) in another process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "live/window.hpp"
#include "live/window_ops.hpp"
#include "live/window_track.hpp"
#include "x_client.hpp"
#include "xvfb_server.hpp"

namespace {

using nlohmann::json;
using xtest::end;
using xtest::manager_running;
using xtest::spawn;
using xtest::XClient;

const platform::ContentWindow* find(const platform::ShareableContent& c, std::uint32_t id) {
  for (const auto& w : c.windows)
    if (w.id == id) return &w;
  return nullptr;
}

const platform::WindowListEntry* find(const std::vector<platform::WindowListEntry>& l,
                                      std::uint32_t id) {
  for (const auto& e : l)
    if (e.number == id) return &e;
  return nullptr;
}

std::size_t index_of(const std::vector<platform::WindowListEntry>& l, std::uint32_t id) {
  for (std::size_t i = 0; i < l.size(); ++i)
    if (l[i].number == id) return i;
  return l.size();
}

class X11Desktop : public testing::TestWithParam<bool> {
 protected:
  XvfbServer server;
  pid_t wm = -1;
  std::shared_ptr<platform::Desktop> desk = platform::desktop();

  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(server.start("1280x800x24")) << "Xvfb did not start";
    if (GetParam()) {
      if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
      wm = spawn({"/usr/bin/openbox", "--sm-disable"});
      // A loaded machine (the whole suite in parallel) can take seconds to bring openbox up.
      for (int i = 0; i < 400 && !manager_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(manager_running()) << "openbox did not start";
    }
  }
  void TearDown() override {
    end(wm);
    server.stop();
    server.restore_display();
  }
  platform::ShareableContent content() {
    auto c = desk->shareable_content();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : platform::ShareableContent{};
  }
  std::vector<platform::WindowListEntry> list(bool exclude_desktop = true) {
    return desk->window_list(exclude_desktop).value_or(std::vector<platform::WindowListEntry>{});
  }
};

TEST_P(X11Desktop, ListsWindowsWithTheirProperties) {
  XClient x(XCLIENT);
  auto plain = x.create({{"title", "Plain"},
                         {"class", {"plain", "Plain"}},
                         {"pid", 4242},
                         {"x", 10},
                         {"y", 30},
                         {"w", 640},
                         {"h", 480}});
  auto uni = x.create({{"title", "\u00dcn\u00efc\u00f8d\u00e9 \u2713"},
                       {"class", {"uni", "Uni"}},
                       {"pid", 4243},
                       {"x", 100},
                       {"y", 100},
                       {"w", 400},
                       {"h", 300}});
  auto latin = x.create({{"title", "caf\u00e9"}, {"name_only", true}, {"w", 500}, {"h", 400}});
  auto broken = x.create({{"title_bytes", "41ff42c3"}, {"w", 500}, {"h", 400}});
  auto c = content();
  const auto* p = find(c, plain);
  const auto* u = find(c, uni);
  ASSERT_TRUE(p && u);
  EXPECT_EQ(p->title, "Plain");
  ASSERT_TRUE(p->app);
  EXPECT_EQ(p->app->name, "Plain");
  EXPECT_EQ(p->app->pid, 4242);
  EXPECT_EQ(p->frame.width, 640);
  EXPECT_EQ(p->frame.height, 480);
  if (!GetParam()) {
    EXPECT_EQ(p->frame, (platform::Rect{10, 30, 640, 480}));
  }
  EXPECT_TRUE(p->on_screen);
  EXPECT_EQ(p->layer, 0);
  EXPECT_EQ(u->title, "\u00dcn\u00efc\u00f8d\u00e9 \u2713");
  EXPECT_EQ(u->frame.width, 400);
  EXPECT_EQ(find(c, latin)->title, "caf\u00e9");  // WM_NAME in Latin-1
  EXPECT_EQ(find(c, broken)->title,
            "A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD");
  // A window that names no process: the X server knows the client's.
  ASSERT_TRUE(find(c, latin)->app);
  EXPECT_EQ(find(c, latin)->app->pid, x.pid);
  // Front to back: the last one made is in front.
  auto l = list();
  EXPECT_LT(index_of(l, broken), index_of(l, plain));
  EXPECT_LT(index_of(l, uni), index_of(l, plain));
  ASSERT_EQ(c.displays.size(), 1u);
  EXPECT_EQ(c.displays[0].frame, (platform::Rect{0, 0, 1280, 800}));
  EXPECT_EQ(c.displays[0].width, 1280u);
  EXPECT_TRUE(desk->screen_capture_preflight());
}

TEST_P(X11Desktop, LayersPopupsAndOwners) {
  XClient x(XCLIENT), other(XCLIENT);
  auto main = x.create({{"title", "Main"}, {"pid", 50}, {"w", 800}, {"h", 600}});
  auto menu = x.create(
      {{"title", "menu"}, {"override", true}, {"x", 20}, {"y", 20}, {"w", 120}, {"h", 200}});
  auto foreign = other.create({{"override", true}, {"x", 40}, {"y", 40}, {"w", 90}, {"h", 90}});
  auto dialog = x.create({{"title", "Save?"}, {"type", "DIALOG"}, {"w", 300}, {"h", 200}});
  auto dock = x.create({{"type", "DOCK"}, {"w", 1280}, {"h", 30}});
  auto tip = x.create({{"type", "TOOLTIP"}, {"override", true}, {"w", 50}, {"h", 20}});
  auto above = x.create({{"title", "Pinned"}, {"above", true}, {"w", 200}, {"h", 200}});
  auto desktop = x.create({{"type", "DESKTOP"}, {"w", 1280}, {"h", 800}});
  auto faded = x.create({{"title", "Faded"}, {"opacity", 0.5}, {"w", 200}, {"h", 200}});
  auto l = list();
  auto layer = [&](std::uint32_t id) {
    const auto* e = find(l, id);
    return e ? e->layer : -1;
  };
  EXPECT_EQ(layer(main), 0);
  EXPECT_EQ(layer(menu), 101);
  EXPECT_EQ(layer(dialog), 0);
  EXPECT_EQ(layer(dock), 20);
  EXPECT_EQ(layer(tip), 102);
  EXPECT_EQ(layer(above), 3);
  EXPECT_EQ(find(l, desktop), nullptr);
  auto all = list(false);
  ASSERT_NE(find(all, desktop), nullptr);
  EXPECT_EQ(find(all, desktop)->layer, platform::kDesktopLayer);
  EXPECT_EQ(find(l, menu)->pid, x.pid);
  EXPECT_EQ(find(l, foreign)->pid, other.pid);
  EXPECT_EQ(find(l, main)->alpha, std::nullopt);
  ASSERT_TRUE(find(l, faded)->alpha);
  EXPECT_NEAR(*find(l, faded)->alpha, 0.5, 1e-6);
  // The window list's own rules on top of it: the menu and the other process's popup lie in
  // front of the main window; the same menu is a resident overlay once noted.
  auto c = content();
  auto target = window::describe(*find(c, main));
  auto popups = window::popups(target, {});
  bool saw_menu = false, saw_foreign = false;
  for (const auto& p : popups) {
    saw_menu |= p.frame == find(l, menu)->bounds;
    saw_foreign |= p.frame == find(l, foreign)->bounds;
  }
  EXPECT_TRUE(saw_menu && saw_foreign);
  EXPECT_TRUE(window::resident_overlays().contains(menu));
}

TEST_P(X11Desktop, UnmappedCoveredAndMovedWindows) {
  XClient x(XCLIENT);
  auto covered = x.create({{"title", "Covered"}, {"w", 500}, {"h", 400}});
  auto cover = x.create({{"title", "Cover"}, {"w", 900}, {"h", 700}});
  // Never mapped on a bare server; minimized (the manager unmaps it) under a manager, which
  // does not take windows that were never mapped.
  auto hidden = x.create({{"title", "Hidden"}, {"w", 500}, {"h", 400}, {"map", GetParam()}});
  if (GetParam()) x.call({{"op", "iconify"}, {"id", hidden}});
  auto c = content();
  ASSERT_TRUE(find(c, covered) && find(c, cover) && find(c, hidden));
  EXPECT_TRUE(find(c, covered)->on_screen);
  EXPECT_FALSE(find(c, hidden)->on_screen);
  EXPECT_EQ(find(list(), hidden), nullptr);
  // Known but off screen: it still has a frame.
  EXPECT_EQ(window::current_frame(hidden)->width, 500);
  auto real = window::real_windows();
  ASSERT_TRUE(real);
  EXPECT_EQ(real->front().id, cover);
  x.call({{"op", "move"}, {"id", covered}, {"x", 200}, {"y", 150}, {"w", 610}, {"h", 410}});
  std::optional<window::Rect> moved;
  for (int i = 0; i < 50; ++i) {
    moved = window::current_frame(covered);
    if (moved && moved->width == 610) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->width, 610);
  EXPECT_EQ(moved->height, 410);
  // Off the display entirely: listed, not on screen (a manager keeps windows on the screen).
  if (GetParam()) return;
  x.call({{"op", "move"}, {"id", covered}, {"x", 3000}, {"y", 3000}, {"w", 610}, {"h", 410}});
  for (int i = 0; i < 50 && find(content(), covered)->on_screen; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(find(content(), covered)->on_screen);
}

TEST_P(X11Desktop, RaiseBringsTheChosenWindowToTheFront) {
  XClient x(XCLIENT);
  auto back = x.create({{"title", "Back"}, {"pid", 77}, {"w", 600}, {"h", 500}});
  auto front =
      x.create({{"title", "Front"}, {"pid", 77}, {"x", 300}, {"y", 200}, {"w", 700}, {"h", 500}});
  auto l = list();
  ASSERT_LT(index_of(l, front), index_of(l, back));
  auto c = content();
  auto target = window::describe(*find(c, back));
  ASSERT_TRUE(window::raise(target)) << window::raise(target).error();
  bool raised = false;
  for (int i = 0; i < 100 && !raised; ++i) {
    l = list();
    raised = index_of(l, back) < index_of(l, front);
    if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(raised);
  // Gone: the title no longer names one of the application's windows.
  x.call({{"op", "destroy"}, {"id", back}});
  auto again = window::raise(target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "window \"Back\" not found via Accessibility");
  EXPECT_FALSE(desk->raise_window(back));
  auto nobody = target;
  nobody.pid = 999999;
  auto no_app = window::raise(nobody);
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error(), "no accessibility element for app");
}

TEST_P(X11Desktop, WindowsThatComeAndGoMidWalk) {
  XClient x(XCLIENT);
  auto steady = x.create({{"title", "Steady"}, {"w", 600}, {"h", 500}});
  x.call({{"op", "churn"}, {"seconds", 2}});
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int lists = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto c = desk->shareable_content();
    ASSERT_TRUE(c) << c.error();
    ASSERT_NE(find(*c, steady), nullptr);
    ++lists;
  }
  EXPECT_GT(lists, 5);
}

TEST_P(X11Desktop, AHugeClientListOnTheRootWindow) {
  XClient x(XCLIENT);
  auto w = x.create({{"title", "Real"}, {"w", 600}, {"h", 500}});
  // A client may write anything there: hundreds of thousands of windows that do not exist.
  std::vector<std::uint32_t> bogus(300000);
  for (std::size_t i = 0; i < bogus.size(); ++i) bogus[i] = 0x7000000 + i;
  x.call({{"op", "set_root"}, {"name", "_NET_CLIENT_LIST_STACKING"}, {"windows", bogus}});
  auto c = content();
  ASSERT_NE(find(c, w), nullptr);
  EXPECT_EQ(find(c, w)->title, "Real");
  EXPECT_LT(c.windows.size(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Window, X11Desktop, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "bare"; });

TEST(X11DesktopGone, NoDisplayAnswersNotAllowedNeverACrash) {
  if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer server;
  ASSERT_TRUE(server.start("1280x800x24"));
  auto desk = platform::desktop();
  {
    XClient x(XCLIENT);
    x.create({{"title", "Soon gone"}, {"w", 600}, {"h", 500}});
    ASSERT_TRUE(window::real_windows());
    server.stop();  // the X server goes away under a connected client
  }
  EXPECT_FALSE(desk->screen_capture_preflight());
  EXPECT_EQ(desk->shareable_content().error(), "the X display cannot be opened");
  EXPECT_FALSE(desk->window_list(true));
  EXPECT_EQ(window::real_windows().error(), window::kNotAllowed);
  EXPECT_TRUE(window::window_order().empty());
  EXPECT_TRUE(window::shown_windows().empty());
  EXPECT_FALSE(desk->raise_window(1));
  server.restore_display();
}

}  // namespace
