// What every layer of the WebRTC stack shares. The stack is sans-IO: it never touches a
// socket, a clock or a thread; callers hand it datagrams and instants and drain what it wants
// sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace rtc {

using Instant = std::chrono::steady_clock::time_point;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct SocketAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
};

// Which end of the DTLS handshake we are: the client sends the ClientHello. SDP negotiates it,
// DTLS and SRTP key by it.
enum class DtlsRole : std::uint8_t { client, server };

// ICE short-term credentials: SDP carries them, the ICE agent checks with them.
struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const IceCredentials&) const = default;
};

struct Datagram {
  SocketAddr source;
  SocketAddr destination;
  Bytes bytes;
};

}  // namespace rtc
