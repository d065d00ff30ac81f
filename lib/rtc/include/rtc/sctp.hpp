// One SCTP association carrying WebRTC data channels (RFC 8831, 8832, 8261), on usrsctp in its
// no-threads mode. Sans-IO: SCTP packets come in and go out as bytes (they ride in DTLS
// application data), and the caller's clock drives the timers.
//
// usrsctp keeps process-wide state and one timer wheel for every association, so the clock is
// process-wide too: each handle_timeout(now) advances it to the latest instant seen by any
// association. Use one steady clock for all associations of a process. One association must not
// be used from two threads at once; different associations may live on different threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rtc/common.hpp"
#include "rtc/datachannel.hpp"

namespace rtc {

// Starts usrsctp once per process; later calls do nothing. SctpAssociation::create calls it.
void init_sctp();

struct SctpConfig {
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  // The DTLS client starts the association and opens channels on even stream ids; the DTLS
  // server accepts it and uses odd ids (RFC 8832 section 6).
  bool we_connect = true;
  std::size_t max_message_size = 256 * 1024;
  // Largest SCTP packet emitted. Each packet travels as one DTLS record, so a transport with a
  // 1200-byte datagram budget must leave room for the record's header, nonce, tag or padding.
  std::size_t max_packet = 1200;
};

struct ChannelInfo {
  std::uint16_t id = 0;  // the SCTP stream id
  std::string label;
  std::string protocol;
  bool ordered = true;
  Reliability reliability = Reliability::reliable;
  std::uint32_t reliability_param = 0;
  std::uint16_t priority = 0;
};

struct SctpConnected {};
// Raised for channels the peer opens; ours are usable as soon as open_channel returns.
struct ChannelOpen {
  ChannelInfo channel;
};
struct ChannelData {
  std::uint16_t id = 0;
  bool text = false;
  Bytes bytes;
};
// The peer reset its outgoing stream: the channel is gone in both directions.
struct ChannelClosed {
  std::uint16_t id = 0;
};
// The association ended (shut down, aborted or lost); nothing more will happen.
struct SctpClosed {
  std::string reason;
};
using SctpEvent = std::variant<SctpConnected, ChannelOpen, ChannelData, ChannelClosed, SctpClosed>;

// What was received and thrown away, for diagnostics.
struct SctpStats {
  std::uint64_t malformed_dcep = 0;  // DCEP messages refused
  std::uint64_t unknown_stream = 0;  // data on a stream without a channel
  std::uint64_t unknown_ppid = 0;    // messages with a payload identifier we do not speak
  std::uint64_t oversized = 0;       // messages above max_message_size
  std::uint64_t short_packets = 0;   // inputs too short to be an SCTP packet
};

struct SctpAssociation {
  static std::expected<SctpAssociation, std::string> create(const SctpConfig& config, Instant now);

  SctpAssociation(SctpAssociation&&) noexcept;
  SctpAssociation& operator=(SctpAssociation&&) noexcept;
  ~SctpAssociation();

  // One SCTP packet taken out of DTLS application data.
  void handle_packet(ByteView packet);
  // One SCTP packet to send as DTLS application data; at most config.max_packet bytes.
  std::optional<Bytes> poll_transmit();
  std::optional<SctpEvent> poll_event();
  // Empty once the association is over.
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);

  std::expected<void, std::string> send(std::uint16_t id, bool text, ByteView payload);
  // Opens a channel on the next free stream id of our parity and returns that id.
  std::expected<std::uint16_t, std::string> open_channel(const DcepOpen& open);
  // Resets our outgoing stream; ChannelClosed follows once the peer resets its own.
  std::expected<void, std::string> close_channel(std::uint16_t id);
  // Aborts the association; drain poll_transmit to tell the peer.
  void close();

  bool connected() const;
  const SctpStats& stats() const;

  struct State;

 private:
  explicit SctpAssociation(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace rtc
