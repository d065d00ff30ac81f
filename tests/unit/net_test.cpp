// Feature flags read from a real flags file under a temporary HOME, the routing-table and
// sysfs readers behind the link description, and the marking of real sockets.
#include "core/net.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "temp_home.hpp"

#include "platform/network.hpp"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A fresh HOME per test, and the environment and working folder put back afterwards.
class FlagTest : public testing::Test {
 protected:
  TempHome home{"net_test_"};
  const fs::path& dir = home.dir;

  void SetUp() override { home.enter(); }
  void TearDown() override { home.leave(); }
  void flags(std::string_view text) { write_file(dir / ".plovrane" / "flags", text); }
};

TEST_F(FlagTest, LinesDecideByTheirRules) {
  struct Case {
    std::string text;
    std::string name;
    bool default_value;
    bool want;
  };
  for (const auto& c : {
           Case{"app_capture=1\n", "app_capture", false, true},
           Case{"app_capture=true\n", "app_capture", false, true},
           Case{"  app_capture \t=  1  \n", "app_capture", false, true},
           // Unicode whitespace around key and value is trimmed as well.
           Case{"\u00a0app_capture\u3000=\u20031\u2003\n", "app_capture", false, true},
           Case{"app_capture=TRUE\n", "app_capture", false, false},
           Case{"app_capture=True\n", "app_capture", false, false},
           Case{"app_capture=yes\n", "app_capture", false, false},
           // A present key decides even against an "on" default.
           Case{"tick=\n", "tick", true, false},
           Case{"tick=0\n", "tick", true, false},
           Case{"app_capture=0\napp_capture=1\n", "app_capture", false, false},
           Case{"app_capture=1\napp_capture=0\n", "app_capture", false, true},
           // Split at the first "=": the value keeps the second one.
           Case{"app_capture==1\n", "app_capture", true, false},
           Case{"app_capture=1=1\n", "app_capture", true, false},
           // Lines without "=" and keys with anything extra match nothing.
           Case{"app_capture\n", "app_capture", true, true},
           Case{"#app_capture=1\n", "app_capture", false, false},
           Case{"App_capture=1\n", "app_capture", false, false},
           Case{"app_capture_x=1\n", "app_capture", false, false},
           Case{"hook_idle=1\n", "app_capture", false, false},
           // CRLF line ends read like LF ones, and the last line needs no end.
           Case{"tick=0\r\napp_capture=1\r\n", "app_capture", false, true},
           Case{"tick=0\r\napp_capture=1\r\n", "tick", true, false},
           Case{"app_capture=1", "app_capture", false, true},
           // Only "\n" ends a line: a lone CR stays inside the value.
           Case{"app_capture=1\rtick=0\n", "app_capture", false, false},
           Case{"app_capture=1\rtick=0\n", "tick", true, true},
           // Text that is not UTF-8 gives every flag its default.
           Case{"app_capture=1\n\xff\n", "app_capture", false, false},
           Case{"tick=0\n\xc3\x28\n", "tick", true, true},
           Case{"", "tick", true, true},
       }) {
    flags(c.text);
    EXPECT_EQ(net::flag(c.name, c.default_value), c.want)
        << "flags " << testing::PrintToString(c.text) << " name " << c.name;
  }
}

TEST_F(FlagTest, WithoutAReadableFileEveryFlagHasItsDefault) {
  EXPECT_TRUE(net::flag("tick", true));
  EXPECT_FALSE(net::flag("app_capture", false));

  fs::create_directories(dir / ".plovrane" / "flags");  // a folder where the file should be
  EXPECT_TRUE(net::flag("tick", true));
  EXPECT_FALSE(net::flag("app_capture", false));
  fs::remove_all(dir / ".plovrane" / "flags");

  // A FIFO must not block the caller until someone writes to it.
  ASSERT_EQ(::mkfifo((dir / ".plovrane" / "flags").c_str(), 0600), 0);
  EXPECT_TRUE(net::flag("tick", true));
  EXPECT_FALSE(net::flag("app_capture", false));
}

TEST_F(FlagTest, FileChangesShowAtTheNextQuery) {
  flags("app_capture=1\n");
  EXPECT_TRUE(net::flag("app_capture", false));
  flags("app_capture=0\n");
  EXPECT_FALSE(net::flag("app_capture", false));
}

TEST_F(FlagTest, WithoutHomeTheFileIsSoughtInTheWorkingFolder) {
  write_file(dir / "cwd" / ".plovrane" / "flags", "app_capture=1\n");
  flags("app_capture=0\n");
  fs::current_path(dir / "cwd");
  for (bool unset : {true, false}) {
    if (unset)
      ::unsetenv("HOME");
    else
      ::setenv("HOME", "", 1);
    EXPECT_TRUE(net::flag("app_capture", false)) << (unset ? "unset" : "empty");
  }
}

TEST(DefaultRoute, TheUpDefaultRouteOfLowestMetricWins) {
  constexpr std::string_view kHeader =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string rows;
    std::optional<std::string> want;
  };
  for (const auto& c : {
           Case{"", std::nullopt},
           Case{"eth0\t0010A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
           Case{"eth0\t0010A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
                "wlan0"},
           Case{"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
                "eth0"},
           // A default route that is not up is not used.
           Case{"eth0\t00000000\t0100000A\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"
                "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
                "wlan0"},
           // A route to 0.0.0.0 with a mask is not the default route.
           Case{"eth0\t00000000\t0100000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n", std::nullopt},
           Case{"eth0\t00000000\t0100000A\n", std::nullopt},
           Case{"eth0\tzz\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
       }) {
    EXPECT_EQ(platform::default_route_in(std::string(kHeader) + c.rows), c.want) << c.rows;
  }
}

TEST(HardwarePort, KindComesFromTheInterfaceEntry) {
  auto root = fs::temp_directory_path() / ("class_net_" + std::to_string(::getpid()));
  fs::remove_all(root);
  write_file(root / "wlp2s0" / "type", "1\n");
  fs::create_directories(root / "wlp2s0" / "wireless");
  write_file(root / "wlan1" / "type", "1\n");
  fs::create_directories(root / "wlan1" / "phy80211");
  write_file(root / "enp3s0" / "type", "1\n");
  write_file(root / "enp3s0" / "uevent", "INTERFACE=enp3s0\nIFINDEX=2\n");
  write_file(root / "bnep0" / "type", "1\n");
  write_file(root / "bnep0" / "uevent", "DEVTYPE=bluetooth\nINTERFACE=bnep0\n");
  write_file(root / "lo" / "type", "772\n");
  write_file(root / "tun0" / "type", "65534\n");
  write_file(root / "wg0" / "type", "65534\n");
  fs::create_directories(root / "broken");
  struct Case {
    std::string interface;
    std::optional<std::string> want;
  };
  for (const auto& c : {
           Case{"wlp2s0", "Wi-Fi"},
           Case{"wlan1", "Wi-Fi"},
           Case{"enp3s0", "Ethernet"},
           Case{"bnep0", "Bluetooth PAN"},
           Case{"lo", "Loopback"},
           Case{"tun0", std::nullopt},
           Case{"wg0", std::nullopt},
           Case{"broken", std::nullopt},
           Case{"missing", std::nullopt},
           Case{"", std::nullopt},
           Case{".", std::nullopt},
           Case{"..", std::nullopt},
           Case{"../" + root.filename().string() + "/enp3s0", std::nullopt},
       }) {
    EXPECT_EQ(platform::hardware_port_in(root, c.interface), c.want) << c.interface;
  }
  fs::remove_all(root);
}

TEST(DescribeLink, ReadsAsOneLineOfItsForm) {
  EXPECT_TRUE(std::regex_match(net::describe_link(),
                               std::regex(R"(default route via [^ ]+ \([^()]+\); AWDL off)")))
      << net::describe_link();
}

TEST(MarkInteractiveVideo, SetsTheVideoClassOnBothFamilies) {
  int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(v4, 0);
  testing::internal::CaptureStdout();
  net::mark_interactive_video(v4);
  if (v6 >= 0) net::mark_interactive_video(v6);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  auto get = [](int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
  };
  EXPECT_EQ(get(v4, IPPROTO_IP, IP_TOS), 0x88);
  EXPECT_EQ(get(v4, SOL_SOCKET, SO_PRIORITY), 5);
  if (v6 >= 0) {
    EXPECT_EQ(get(v6, IPPROTO_IPV6, IPV6_TCLASS), 0x88);
    EXPECT_EQ(get(v6, SOL_SOCKET, SO_PRIORITY), 5);
    ::close(v6);
  }
  ::close(v4);
}

TEST(MarkInteractiveVideo, AFailureIsLoggedWithTheSystemsMessage) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  testing::internal::CaptureStdout();
  net::mark_interactive_video(fds[0]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[net] could not mark socket as interactive video: Socket operation on non-socket "
            "(os error 88)\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
