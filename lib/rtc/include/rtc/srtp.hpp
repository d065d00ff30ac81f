// SRTP and SRTCP (RFC 3711, AES-GCM per RFC 7714) on libsrtp2, keyed from DTLS-SRTP (RFC 5764),
// plus the first-byte demultiplexing of one UDP flow (RFC 7983, RFC 5761).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "rtc/common.hpp"

namespace rtc {

// Runs the process-wide set-up of the crypto libraries (libsrtp's srtp_init; OpenSSL initialises
// itself). Call once at start-up; a second call after a success returns an "already installed"
// error that callers may ignore. The DTLS and SRTP constructors run it themselves when nobody
// has, so forgetting it costs nothing but the early error report.
std::expected<void, std::string> init_crypto();

// Whether the installed libsrtp can do AEAD_AES_128_GCM; DTLS offers it first only then.
// Meaningful after init_crypto() succeeded.
bool srtp_gcm_supported();

namespace detail {
// Runs init_crypto() unless it already succeeded; for the layers' constructors.
std::expected<void, std::string> ensure_crypto();
}  // namespace detail

// The DTLS-SRTP protection profiles we offer (RFC 5764 §4.1.2, RFC 7714 §14.2).
enum class SrtpProfile : std::uint8_t { aes128_cm_sha1_80, aead_aes_128_gcm };

std::string_view to_string(SrtpProfile profile);

// Master keys and salts as exported from the DTLS handshake, already split (RFC 5764 §4.2).
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::aes128_cm_sha1_80;
  Bytes client_key;
  Bytes client_salt;
  Bytes server_key;
  Bytes server_salt;
  bool operator==(const SrtpKeys&) const = default;
};

struct SrtpStats {
  std::uint64_t rtp_protected = 0;
  std::uint64_t rtcp_protected = 0;
  std::uint64_t rtp_unprotected = 0;
  std::uint64_t rtcp_unprotected = 0;
  std::uint64_t auth_failures = 0;
  std::uint64_t replays = 0;
  // Too short, too long, or otherwise refused by libsrtp before authentication.
  std::uint64_t malformed = 0;
};

// One direction pair of SRTP contexts: outbound keyed with our side's write key, inbound with
// the peer's. Outbound retransmissions of an already protected sequence number are allowed so
// that NACK answers may reuse the original SSRC.
struct SrtpSession {
  struct Contexts;

  static std::expected<SrtpSession, std::string> create(const SrtpKeys& keys, DtlsRole local_role);

  SrtpSession(SrtpSession&&) noexcept;
  SrtpSession& operator=(SrtpSession&&) noexcept;
  ~SrtpSession();

  std::expected<Bytes, std::string> protect_rtp(ByteView rtp);
  std::expected<Bytes, std::string> protect_rtcp(ByteView rtcp);
  std::expected<Bytes, std::string> unprotect_rtp(ByteView srtp);
  std::expected<Bytes, std::string> unprotect_rtcp(ByteView srtcp);

  const SrtpStats& stats() const { return stats_; }
  SrtpProfile profile() const { return profile_; }

 private:
  explicit SrtpSession(std::unique_ptr<Contexts> contexts, SrtpProfile profile);

  std::unique_ptr<Contexts> contexts_;
  SrtpProfile profile_;
  SrtpStats stats_;
};

// First-byte demultiplexing of the single ICE flow (RFC 7983 §7).
bool is_rtp_or_rtcp(ByteView packet);
// RTCP within the RTP range: second byte (marker bit and payload type) in 192..223 (RFC 5761 §4).
bool is_rtcp(ByteView packet);

}  // namespace rtc
