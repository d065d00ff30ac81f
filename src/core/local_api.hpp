// Where the daemon's local API listens and where its clients (the request command, the MCP
// tools, the hook) find it: loopback only, so that nothing off this machine reaches it.
#pragma once

#include <cstddef>
#include <string_view>

namespace local_api {

inline constexpr std::string_view kHost = "127.0.0.1";
inline constexpr unsigned short kPort = 8641;

namespace detail {

// "http://{kHost}:{kPort}{path}", put together at compile time so that the address stays
// written once.
struct Url {
  char chars[64]{};
  std::size_t size = 0;

  constexpr explicit Url(std::string_view path) {
    append("http://");
    append(kHost);
    append(":");
    char digits[5]{};
    std::size_t n = 0;
    for (unsigned port = kPort; port != 0 || n == 0; port /= 10)
      digits[n++] = static_cast<char>('0' + port % 10);
    while (n != 0) chars[size++] = digits[--n];
    append(path);
  }
  constexpr void append(std::string_view s) {
    for (char c : s) chars[size++] = c;
  }
  constexpr std::string_view view() const { return {chars, size}; }
};

inline constexpr Url kBaseUrl{""};
inline constexpr Url kRequestsUrl{"/v1/requests"};

}  // namespace detail

inline constexpr std::string_view kBase = detail::kBaseUrl.view();
inline constexpr std::string_view kRequests = detail::kRequestsUrl.view();

}  // namespace local_api
