// DTLS 1.2 (RFC 6347) with the DTLS-SRTP extension (RFC 5764) on OpenSSL, sans-IO: fed
// datagrams and instants, it hands back datagrams to send, events and its next time-out.
//
// OpenSSL 3.0 measures its handshake retransmission timer against the wall clock itself, so a
// retransmission happens only once both the caller's instant has reached poll_timeout() and
// that much real time has passed; with a steady clock as the caller's source the two agree.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rtc/common.hpp"
#include "rtc/srtp.hpp"

namespace rtc {

// Any DTLS record, first byte 20..63 (RFC 7983 §7).
bool is_dtls(ByteView packet);

// ECDSA P-256 key with a self-signed certificate. The daemon makes a fresh one per session;
// copies share the key.
struct DtlsCertificate {
  struct Material;

  static std::expected<DtlsCertificate, std::string> generate(
      std::chrono::system_clock::time_point now);

  // "sha-256 AB:CD:..." as an SDP a=fingerprint value (RFC 8122).
  const std::string& fingerprint() const { return fingerprint_; }
  // PEM of the certificate and of the private key, for handing to foreign tools in tests.
  std::string certificate_pem() const;
  std::string private_key_pem() const;

  const Material* material() const { return material_.get(); }

 private:
  std::shared_ptr<const Material> material_;
  std::string fingerprint_;
};

struct DtlsConfig {
  DtlsRole role = DtlsRole::client;
  DtlsCertificate certificate;
  // The peer's a=fingerprint: "sha-256 AB:CD:..."; sha-1, sha-224, sha-384 and sha-512 are
  // accepted too. Hex case and the hash name's case do not matter.
  std::string remote_fingerprint;
  // Largest datagram we emit.
  std::size_t mtu = 1200;
  // First handshake retransmission; doubles per time-out up to max_retransmit (RFC 6347
  // §4.2.4.1).
  std::chrono::milliseconds initial_retransmit{1000};
  std::chrono::milliseconds max_retransmit{60000};
  // The whole handshake gives up after this long, counted in the caller's instants.
  std::chrono::milliseconds handshake_timeout{30000};
};

struct DtlsConnected {
  SrtpKeys keys;
};
// One DTLS record's payload: for WebRTC, one SCTP packet.
struct DtlsApplicationData {
  Bytes bytes;
};
// The peer ended the association with close_notify.
struct DtlsClosed {
  std::string reason;
};
struct DtlsFailed {
  std::string reason;
};
using DtlsEvent = std::variant<DtlsConnected, DtlsApplicationData, DtlsClosed, DtlsFailed>;

enum class DtlsState : std::uint8_t { handshaking, connected, closed, failed };

struct DtlsEndpoint {
  struct Impl;

  // A client sends its ClientHello at once (drain poll_transmit); a server waits for one.
  static std::expected<DtlsEndpoint, std::string> create(const DtlsConfig& config, Instant now);

  DtlsEndpoint(DtlsEndpoint&&) noexcept;
  DtlsEndpoint& operator=(DtlsEndpoint&&) noexcept;
  ~DtlsEndpoint();

  void handle_datagram(Instant now, ByteView datagram);
  void handle_timeout(Instant now);
  std::optional<Instant> poll_timeout() const;
  // One datagram per call, in order.
  std::optional<Bytes> poll_transmit();
  std::optional<DtlsEvent> poll_event();

  // Sealed into one record; only once connected.
  std::expected<void, std::string> send_application(ByteView payload);
  // Sends close_notify; the endpoint is closed afterwards.
  void close();

  DtlsState state() const;

 private:
  explicit DtlsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc
