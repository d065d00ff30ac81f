// The accessibility service of this machine with no bus to reach: no session bus, no
// accessibility bus, a display that announces none. libatspi ends the whole process when it
// is started that way, so this runs in a process of its own where it was never started.
#include <gtest/gtest.h>
#include <unistd.h>

#include "live/focus.hpp"
#include "platform/accessibility.hpp"
#include "platform/permissions.hpp"
#include "xvfb_server.hpp"

namespace {

using focus::Focus;

TEST(AccessibilityWithoutBus, EveryProbeAnswersNothing) {
  XvfbServer x;
  if (!XvfbServer::installed() || !x.start()) GTEST_SKIP() << "no Xvfb";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(focus::read(0), Focus{});
  EXPECT_EQ(focus::read(::getpid()), Focus{});
  EXPECT_FALSE(platform::accessibility()->application(::getpid()).has_value());
  // Events could be posted (the display has XTest), but no field can be read: the status
  // reports the permission as missing.
  EXPECT_FALSE(platform::accessibility_trusted());
  x.stop();
  x.restore_display();
}

}  // namespace
