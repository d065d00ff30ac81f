#include "rtc/srtp.hpp"

#include <srtp2/srtp.h>

#include <fmt/format.h>
#include <array>
#include <atomic>
#include <mutex>

namespace rtc {

namespace {

enum class InitState : std::uint8_t { not_run, ready };

std::mutex init_mutex;
InitState init_state = InitState::not_run;
std::atomic<bool> gcm_supported{false};

// Video reorders more than audio; a wider window than libsrtp's 128 keeps late but genuine
// packets from being counted as replays.
constexpr unsigned long replay_window = 1024;
// UDP cannot carry more; anything larger is hostile and must not reach libsrtp's int lengths.
constexpr std::size_t max_packet = 65535;
// SRTCP appends its E flag and index word after the tag.
constexpr std::size_t trailer_room = SRTP_MAX_TRAILER_LEN + 4;

void set_policy(srtp_crypto_policy_t* policy, SrtpProfile profile) {
  if (profile == SrtpProfile::aead_aes_128_gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(policy);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(policy);
  }
}

std::size_t key_length(SrtpProfile) {
  return 16;
}
std::size_t salt_length(SrtpProfile profile) {
  return profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
}

srtp_err_status_t create_context(srtp_t* out, srtp_ssrc_type_t direction, SrtpProfile profile,
                                 unsigned char* key_and_salt) {
  srtp_policy_t policy{};
  set_policy(&policy.rtp, profile);
  set_policy(&policy.rtcp, profile);
  policy.ssrc.type = direction;
  policy.key = key_and_salt;
  policy.window_size = replay_window;
  policy.allow_repeat_tx = direction == ssrc_any_outbound ? 1 : 0;
  policy.next = nullptr;
  return srtp_create(out, &policy);
}

std::string_view status_text(srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_auth_fail:
      return "authentication failed";
    case srtp_err_status_replay_fail:
      return "replayed packet";
    case srtp_err_status_replay_old:
      return "packet older than the replay window";
    case srtp_err_status_bad_param:
      return "malformed packet";
    case srtp_err_status_cipher_fail:
      return "cipher failure";
    case srtp_err_status_key_expired:
      return "key usage limit reached";
    default:
      return "libsrtp error";
  }
}

// libsrtp trusts the header's CSRC count and extension length; check them against the buffer
// so that a hostile packet cannot make it read past the end.
bool rtp_header_fits(ByteView packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return false;
  std::size_t length = 12 + 4 * static_cast<std::size_t>(packet[0] & 0x0f);
  if ((packet[0] & 0x10) != 0) {
    if (packet.size() < length + 4) return false;
    std::size_t words = (static_cast<std::size_t>(packet[length + 2]) << 8) | packet[length + 3];
    length += 4 + 4 * words;
  }
  return packet.size() >= length;
}

bool rtcp_header_fits(ByteView packet) {
  return packet.size() >= 8 && (packet[0] >> 6) == 2;
}

}  // namespace

std::expected<void, std::string> init_crypto() {
  std::lock_guard lock(init_mutex);
  if (init_state == InitState::ready) {
    return std::unexpected("crypto libraries already installed");
  }
  if (srtp_err_status_t status = srtp_init(); status != srtp_err_status_ok) {
    return std::unexpected(fmt::format("srtp_init failed ({})", static_cast<int>(status)));
  }
  // libsrtp can be built without an AEAD-capable crypto back end; find out by trying.
  std::array<unsigned char, 28> probe_key{};
  srtp_t probe = nullptr;
  bool gcm = create_context(&probe, ssrc_any_outbound, SrtpProfile::aead_aes_128_gcm,
                            probe_key.data()) == srtp_err_status_ok;
  if (probe != nullptr) srtp_dealloc(probe);
  gcm_supported.store(gcm);
  init_state = InitState::ready;
  return {};
}

namespace detail {
// Lets the constructors run the set-up when the caller did not.
std::expected<void, std::string> ensure_crypto() {
  {
    std::lock_guard lock(init_mutex);
    if (init_state == InitState::ready) return {};
  }
  auto result = init_crypto();
  std::lock_guard lock(init_mutex);
  if (init_state == InitState::ready) return {};
  return result;
}
}  // namespace detail

bool srtp_gcm_supported() {
  return gcm_supported.load();
}

std::string_view to_string(SrtpProfile profile) {
  return profile == SrtpProfile::aead_aes_128_gcm ? "SRTP_AEAD_AES_128_GCM"
                                                  : "SRTP_AES128_CM_SHA1_80";
}

struct SrtpSession::Contexts {
  srtp_t outbound = nullptr;
  srtp_t inbound = nullptr;
  Contexts() = default;
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
  ~Contexts() {
    if (outbound != nullptr) srtp_dealloc(outbound);
    if (inbound != nullptr) srtp_dealloc(inbound);
  }
};

SrtpSession::SrtpSession(std::unique_ptr<Contexts> contexts, SrtpProfile profile)
    : contexts_(std::move(contexts)), profile_(profile) {}
SrtpSession::SrtpSession(SrtpSession&&) noexcept = default;
SrtpSession& SrtpSession::operator=(SrtpSession&&) noexcept = default;
SrtpSession::~SrtpSession() = default;

std::expected<SrtpSession, std::string> SrtpSession::create(const SrtpKeys& keys,
                                                            DtlsRole local_role) {
  if (auto ready = detail::ensure_crypto(); !ready) return std::unexpected(ready.error());
  const std::size_t key_len = key_length(keys.profile);
  const std::size_t salt_len = salt_length(keys.profile);
  if (keys.client_key.size() != key_len || keys.server_key.size() != key_len ||
      keys.client_salt.size() != salt_len || keys.server_salt.size() != salt_len) {
    return std::unexpected(
        fmt::format("SRTP key material has the wrong length for {}", to_string(keys.profile)));
  }
  if (keys.profile == SrtpProfile::aead_aes_128_gcm && !srtp_gcm_supported()) {
    return std::unexpected("libsrtp was built without AES-GCM");
  }
  auto joined = [](const Bytes& key, const Bytes& salt) {
    Bytes out(key);
    out.insert(out.end(), salt.begin(), salt.end());
    return out;
  };
  const bool client = local_role == DtlsRole::client;
  Bytes local = client ? joined(keys.client_key, keys.client_salt)
                       : joined(keys.server_key, keys.server_salt);
  Bytes remote = client ? joined(keys.server_key, keys.server_salt)
                        : joined(keys.client_key, keys.client_salt);

  auto contexts = std::make_unique<Contexts>();
  if (auto status =
          create_context(&contexts->outbound, ssrc_any_outbound, keys.profile, local.data());
      status != srtp_err_status_ok) {
    return std::unexpected(
        fmt::format("cannot create the outbound SRTP context ({})", static_cast<int>(status)));
  }
  if (auto status =
          create_context(&contexts->inbound, ssrc_any_inbound, keys.profile, remote.data());
      status != srtp_err_status_ok) {
    return std::unexpected(
        fmt::format("cannot create the inbound SRTP context ({})", static_cast<int>(status)));
  }
  return SrtpSession(std::move(contexts), keys.profile);
}

namespace {

enum class Op : std::uint8_t { protect_rtp, protect_rtcp, unprotect_rtp, unprotect_rtcp };

std::expected<Bytes, std::string> run(srtp_t context, Op op, ByteView packet, SrtpStats& stats) {
  const bool rtp = op == Op::protect_rtp || op == Op::unprotect_rtp;
  if (context == nullptr) return std::unexpected("SRTP session was moved from");
  if (packet.size() > max_packet || (rtp ? !rtp_header_fits(packet) : !rtcp_header_fits(packet))) {
    ++stats.malformed;
    return std::unexpected(rtp ? "not an RTP packet" : "not an RTCP packet");
  }
  Bytes buffer;
  buffer.reserve(packet.size() + trailer_room);
  buffer.assign(packet.begin(), packet.end());
  buffer.resize(packet.size() + trailer_room);
  int length = static_cast<int>(packet.size());
  srtp_err_status_t status = srtp_err_status_fail;
  switch (op) {
    case Op::protect_rtp:
      status = srtp_protect(context, buffer.data(), &length);
      break;
    case Op::protect_rtcp:
      status = srtp_protect_rtcp(context, buffer.data(), &length);
      break;
    case Op::unprotect_rtp:
      status = srtp_unprotect(context, buffer.data(), &length);
      break;
    case Op::unprotect_rtcp:
      status = srtp_unprotect_rtcp(context, buffer.data(), &length);
      break;
  }
  if (status != srtp_err_status_ok) {
    if (status == srtp_err_status_auth_fail) {
      ++stats.auth_failures;
    } else if (status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old) {
      ++stats.replays;
    } else {
      ++stats.malformed;
    }
    return std::unexpected(std::string(status_text(status)));
  }
  if (length < 0 || static_cast<std::size_t>(length) > buffer.size()) {
    ++stats.malformed;
    return std::unexpected("libsrtp returned an impossible length");
  }
  buffer.resize(static_cast<std::size_t>(length));
  switch (op) {
    case Op::protect_rtp:
      ++stats.rtp_protected;
      break;
    case Op::protect_rtcp:
      ++stats.rtcp_protected;
      break;
    case Op::unprotect_rtp:
      ++stats.rtp_unprotected;
      break;
    case Op::unprotect_rtcp:
      ++stats.rtcp_unprotected;
      break;
  }
  return buffer;
}

}  // namespace

std::expected<Bytes, std::string> SrtpSession::protect_rtp(ByteView rtp) {
  return run(contexts_ ? contexts_->outbound : nullptr, Op::protect_rtp, rtp, stats_);
}
std::expected<Bytes, std::string> SrtpSession::protect_rtcp(ByteView rtcp) {
  return run(contexts_ ? contexts_->outbound : nullptr, Op::protect_rtcp, rtcp, stats_);
}
std::expected<Bytes, std::string> SrtpSession::unprotect_rtp(ByteView srtp) {
  return run(contexts_ ? contexts_->inbound : nullptr, Op::unprotect_rtp, srtp, stats_);
}
std::expected<Bytes, std::string> SrtpSession::unprotect_rtcp(ByteView srtcp) {
  return run(contexts_ ? contexts_->inbound : nullptr, Op::unprotect_rtcp, srtcp, stats_);
}

bool is_rtp_or_rtcp(ByteView packet) {
  return !packet.empty() && packet[0] >= 128 && packet[0] <= 191;
}

bool is_rtcp(ByteView packet) {
  return packet.size() >= 2 && is_rtp_or_rtcp(packet) && packet[1] >= 192 && packet[1] <= 223;
}

}  // namespace rtc
