#include "rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <ctime>
#include <deque>

namespace rtc {

namespace {

constexpr std::string_view exporter_label = "EXTRACTOR-dtls_srtp";
// UDP's ceiling; a bigger "datagram" cannot be genuine.
constexpr std::size_t max_datagram = 65535;
// One DTLS record's plaintext ceiling (RFC 6347 §4.1, 2^14).
constexpr std::size_t max_record_plaintext = 16384;
// Forward-secret suites only. Ours is a P-256 certificate, which browsers expect; when we are
// the DTLS client, the suite follows the viewer's certificate, and some viewers (GStreamer's
// webrtcbin among them) serve an RSA one.
constexpr const char* cipher_list =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA";

std::string openssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> line{};
    ERR_error_string_n(code, line.data(), line.size());
    if (!text.empty()) text += "; ";
    text += line.data();
  }
  return text.empty() ? std::string("unknown OpenSSL error") : text;
}

std::string hex_with_colons(const unsigned char* data, std::size_t length) {
  std::string out;
  out.reserve(length * 3);
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) out += ':';
    out += fmt::format("{:02X}", data[i]);
  }
  return out;
}

struct Fingerprint {
  const EVP_MD* digest = nullptr;
  Bytes value;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::expected<Fingerprint, std::string> parse_fingerprint(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) {
    return std::unexpected("remote fingerprint lacks its hash name");
  }
  const std::string name = lower(text.substr(0, space));
  Fingerprint fp;
  if (name == "sha-1") {
    fp.digest = EVP_sha1();
  } else if (name == "sha-224") {
    fp.digest = EVP_sha224();
  } else if (name == "sha-256") {
    fp.digest = EVP_sha256();
  } else if (name == "sha-384") {
    fp.digest = EVP_sha384();
  } else if (name == "sha-512") {
    fp.digest = EVP_sha512();
  } else {
    return std::unexpected(fmt::format("unsupported fingerprint hash \"{}\"", name));
  }
  std::string_view hex = text.substr(space + 1);
  while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
  while (!hex.empty() && hex.back() == ' ') hex.remove_suffix(1);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    if (i + 2 > hex.size() || (i + 2 < hex.size() && hex[i + 2] != ':')) {
      return std::unexpected("remote fingerprint is not colon-separated hex");
    }
    int high = nibble(hex[i]);
    int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::unexpected("remote fingerprint is not hex");
    fp.value.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  if (fp.value.size() != static_cast<std::size_t>(EVP_MD_get_size(fp.digest))) {
    return std::unexpected("remote fingerprint has the wrong length for its hash");
  }
  return fp;
}

bool certificate_matches(X509* certificate, const Fingerprint& expected) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(certificate, expected.digest, digest.data(), &length) != 1) return false;
  return length == expected.value.size() &&
         CRYPTO_memcmp(digest.data(), expected.value.data(), length) == 0;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Datagram boundaries matter to DTLS, which a plain memory BIO would lose by concatenating a
// flight's records; this BIO keeps one queue entry per datagram in each direction.
struct DatagramQueues {
  std::deque<Bytes> inbound;
  std::deque<Bytes> outbound;
};

int bio_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto* queues = static_cast<DatagramQueues*>(BIO_get_data(bio));
  if (queues == nullptr || length < 0) return -1;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  queues->outbound.emplace_back(bytes, bytes + length);
  return length;
}

int bio_read(BIO* bio, char* out, int capacity) {
  BIO_clear_retry_flags(bio);
  auto* queues = static_cast<DatagramQueues*>(BIO_get_data(bio));
  if (queues == nullptr || capacity < 0) return -1;
  if (queues->inbound.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  Bytes datagram = std::move(queues->inbound.front());
  queues->inbound.pop_front();
  // Like a UDP socket, a short read truncates; the record layer then drops what is cut off.
  const std::size_t n = std::min(datagram.size(), static_cast<std::size_t>(capacity));
  std::copy_n(datagram.begin(), n, out);
  return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  auto* queues = static_cast<DatagramQueues*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return queues == nullptr || queues->inbound.empty()
                 ? 0
                 : static_cast<long>(queues->inbound.front().size());
    case BIO_CTRL_WPENDING:
      return 0;
    // The link MTU is the caller's to give; OpenSSL must not subtract IP/UDP headers from it.
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* datagram_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "plovrane datagram queue");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

std::string to_pem(auto write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

bool is_dtls(ByteView packet) {
  return !packet.empty() && packet[0] >= 20 && packet[0] <= 63;
}

struct DtlsCertificate::Material {
  PkeyPtr key;
  X509Ptr certificate;
};

std::expected<DtlsCertificate, std::string> DtlsCertificate::generate(
    std::chrono::system_clock::time_point now) {
  ERR_clear_error();
  auto material = std::make_shared<Material>();
  material->key.reset(EVP_EC_gen("P-256"));
  if (!material->key) return std::unexpected("cannot generate a P-256 key: " + openssl_errors());
  material->certificate.reset(X509_new());
  X509* cert = material->certificate.get();
  if (cert == nullptr) return std::unexpected("X509_new: " + openssl_errors());

  // Peers identify us by fingerprint, not by name or chain; the serial only has to differ
  // between our certificates, and must be positive.
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return std::unexpected("RAND_bytes: " + openssl_errors());
  }
  serial &= 0x7fffffffffffffffULL;
  std::time_t at = std::chrono::system_clock::to_time_t(now);
  X509_NAME* name = X509_get_subject_name(cert);
  // A day's slack before now tolerates a peer whose clock is behind ours.
  if (X509_set_version(cert, 2) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial | 1) != 1 ||
      X509_time_adj_ex(X509_getm_notBefore(cert), -1, 0, &at) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert), 30, 0, &at) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("plovrane"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, material->key.get()) != 1 ||
      X509_sign(cert, material->key.get(), EVP_sha256()) <= 0) {
    return std::unexpected("cannot build the certificate: " + openssl_errors());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest.data(), &length) != 1) {
    return std::unexpected("cannot digest the certificate: " + openssl_errors());
  }
  DtlsCertificate out;
  out.fingerprint_ = "sha-256 " + hex_with_colons(digest.data(), length);
  out.material_ = std::move(material);
  return out;
}

std::string DtlsCertificate::certificate_pem() const {
  if (!material_) return {};
  return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, material_->certificate.get()); });
}

std::string DtlsCertificate::private_key_pem() const {
  if (!material_) return {};
  return to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, material_->key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
}

struct DtlsEndpoint::Impl {
  DtlsConfig config;
  Fingerprint remote;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  DatagramQueues queues;
  std::deque<DtlsEvent> events;
  DtlsState state = DtlsState::handshaking;
  Instant handshake_deadline;
  std::optional<Instant> retransmit_at;
  // Bumped by OpenSSL's timer callback whenever it arms a new retransmission period.
  unsigned timer_generation = 0;
  unsigned seen_generation = 0;
  unsigned timer_duration_us = 0;
  std::string verify_failure;
  std::string alert;
  Bytes read_buffer = Bytes(max_record_plaintext + 2048);

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  bool terminal() const { return state == DtlsState::closed || state == DtlsState::failed; }

  void fail(std::string reason) {
    if (terminal()) return;
    state = DtlsState::failed;
    retransmit_at.reset();
    events.emplace_back(DtlsFailed{std::move(reason)});
  }

  std::string describe_failure() {
    if (!verify_failure.empty()) {
      ERR_clear_error();
      return verify_failure;
    }
    std::string errors = openssl_errors();
    return alert.empty() ? errors : alert + " (" + errors + ")";
  }

  void sync_timer(Instant now) {
    timeval left{};
    if (terminal() || DTLSv1_get_timeout(ssl, &left) != 1) {
      retransmit_at.reset();
      return;
    }
    if (!retransmit_at || seen_generation != timer_generation) {
      seen_generation = timer_generation;
      retransmit_at = now + std::chrono::microseconds(timer_duration_us);
    }
  }

  void finish_handshake() {
    X509Ptr peer(SSL_get1_peer_certificate(ssl));
    if (!peer) return fail("peer presented no certificate");
    if (!certificate_matches(peer.get(), remote)) {
      return fail("peer certificate does not match the remote fingerprint");
    }
    const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl);
    if (selected == nullptr) return fail("peer agreed to no SRTP protection profile");
    SrtpKeys keys;
    if (selected->id == SRTP_AEAD_AES_128_GCM) {
      keys.profile = SrtpProfile::aead_aes_128_gcm;
    } else if (selected->id == SRTP_AES128_CM_SHA1_80) {
      keys.profile = SrtpProfile::aes128_cm_sha1_80;
    } else {
      return fail(fmt::format("peer selected SRTP profile {} that we did not offer", selected->id));
    }
    const std::size_t key_len = 16;
    const std::size_t salt_len = keys.profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
    Bytes material(2 * (key_len + salt_len));
    if (SSL_export_keying_material(ssl, material.data(), material.size(), exporter_label.data(),
                                   exporter_label.size(), nullptr, 0, 0) != 1) {
      return fail("cannot export the SRTP keying material: " + openssl_errors());
    }
    // RFC 5764 §4.2: client key, server key, client salt, server salt.
    auto at = material.begin();
    auto take = [&at](std::size_t n) {
      Bytes part(at, at + static_cast<std::ptrdiff_t>(n));
      at += static_cast<std::ptrdiff_t>(n);
      return part;
    };
    keys.client_key = take(key_len);
    keys.server_key = take(key_len);
    keys.client_salt = take(salt_len);
    keys.server_salt = take(salt_len);
    state = DtlsState::connected;
    events.emplace_back(DtlsConnected{std::move(keys)});
  }

  void read_application() {
    while (state == DtlsState::connected) {
      ERR_clear_error();
      int n = SSL_read(ssl, read_buffer.data(), static_cast<int>(read_buffer.size()));
      if (n > 0) {
        auto begin = read_buffer.begin();
        events.emplace_back(DtlsApplicationData{Bytes(begin, begin + n)});
        continue;
      }
      int error = SSL_get_error(ssl, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
      if (error == SSL_ERROR_ZERO_RETURN) {
        // Answer with our own close_notify (RFC 5246 §7.2.1) before forgetting the session.
        ERR_clear_error();
        SSL_shutdown(ssl);
        ERR_clear_error();
        state = DtlsState::closed;
        retransmit_at.reset();
        events.emplace_back(DtlsClosed{"peer sent close_notify"});
        return;
      }
      return fail(describe_failure());
    }
  }

  // OpenSSL 3.0 answers a protected AEAD record too short to hold its nonce and tag with a
  // fatal internal_error instead of discarding it (RFC 6347 §4.1.2.7 wants it dropped), which
  // would let anyone who can reach the port kill the session. Such records, and any framing
  // that overruns the datagram, are dropped here.
  Bytes sound_records(ByteView datagram) const {
    std::size_t shortest_protected = 24;  // AES-GCM: 8-byte explicit nonce, 16-byte tag
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
        cipher != nullptr && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305) {
      shortest_protected = 16;
    }
    constexpr std::size_t header = 13;
    Bytes kept;
    kept.reserve(datagram.size());
    std::size_t at = 0;
    while (at + header <= datagram.size()) {
      const std::size_t length = (std::size_t{datagram[at + 11]} << 8) | datagram[at + 12];
      if (at + header + length > datagram.size()) break;
      const bool protected_record = datagram[at + 3] != 0 || datagram[at + 4] != 0;
      if (!protected_record || length >= shortest_protected) {
        kept.insert(kept.end(), datagram.begin() + static_cast<std::ptrdiff_t>(at),
                    datagram.begin() + static_cast<std::ptrdiff_t>(at + header + length));
      }
      at += header + length;
    }
    return kept;
  }

  void pump(Instant now) {
    if (state == DtlsState::handshaking) {
      ERR_clear_error();
      int result = SSL_do_handshake(ssl);
      if (result == 1) {
        finish_handshake();
      } else {
        int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          fail(describe_failure());
        }
      }
    }
    // A datagram may carry application records right behind the peer's Finished.
    if (state == DtlsState::connected) read_application();
    sync_timer(now);
  }
};

namespace {

DtlsEndpoint::Impl* impl_of(const SSL* ssl) {
  return static_cast<DtlsEndpoint::Impl*>(SSL_get_app_data(ssl));
}

unsigned int retransmit_timer(SSL* ssl, unsigned int previous_us) {
  DtlsEndpoint::Impl* self = impl_of(ssl);
  const auto initial =
      static_cast<unsigned>(std::chrono::microseconds(self->config.initial_retransmit).count());
  const auto ceiling =
      static_cast<unsigned>(std::chrono::microseconds(self->config.max_retransmit).count());
  unsigned next = previous_us == 0 ? initial : std::min(ceiling, previous_us * 2);
  self->timer_duration_us = std::max(next, 1000u);
  ++self->timer_generation;
  return self->timer_duration_us;
}

// Self-signed certificates never chain to a trust anchor; the remote SDP's fingerprint is what
// authenticates the peer (RFC 5763 §5).
int verify_peer(int, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  DtlsEndpoint::Impl* self = impl_of(ssl);
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (leaf == nullptr || !certificate_matches(leaf, self->remote)) {
    self->verify_failure = "peer certificate does not match the remote fingerprint";
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

void note_alert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
  DtlsEndpoint::Impl* self = impl_of(ssl);
  if (self == nullptr || !self->alert.empty()) return;
  self->alert = fmt::format("{} fatal alert: {}", (where & SSL_CB_READ) ? "peer sent" : "we sent",
                            SSL_alert_desc_string_long(value));
}

std::string srtp_profiles() {
  return srtp_gcm_supported() ? "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80"
                              : "SRTP_AES128_CM_SHA1_80";
}

}  // namespace

DtlsEndpoint::DtlsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsEndpoint::DtlsEndpoint(DtlsEndpoint&&) noexcept = default;
DtlsEndpoint& DtlsEndpoint::operator=(DtlsEndpoint&&) noexcept = default;
DtlsEndpoint::~DtlsEndpoint() = default;

std::expected<DtlsEndpoint, std::string> DtlsEndpoint::create(const DtlsConfig& config,
                                                              Instant now) {
  if (auto ready = detail::ensure_crypto(); !ready) return std::unexpected(ready.error());
  const DtlsCertificate::Material* material = config.certificate.material();
  if (material == nullptr) return std::unexpected("DTLS endpoint needs a certificate");
  auto remote = parse_fingerprint(config.remote_fingerprint);
  if (!remote) return std::unexpected(remote.error());
  if (config.mtu < 256 || config.mtu > max_datagram) {
    return std::unexpected("DTLS MTU must lie between 256 and 65535");
  }
  if (config.initial_retransmit.count() <= 0 || config.max_retransmit < config.initial_retransmit ||
      std::chrono::microseconds(config.max_retransmit).count() > INT_MAX) {
    return std::unexpected("DTLS retransmission times are out of range");
  }

  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->remote = std::move(*remote);
  impl->handshake_deadline = now + config.handshake_timeout;
  auto setup_error = [](std::string_view what) {
    return std::unexpected(fmt::format("{}: {}", what, openssl_errors()));
  };

  impl->ctx = SSL_CTX_new(DTLS_method());
  SSL_CTX* ctx = impl->ctx;
  if (ctx == nullptr) return setup_error("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1) {
    return setup_error("cannot pin DTLS 1.2");
  }
  if (SSL_CTX_set_cipher_list(ctx, cipher_list) != 1) return setup_error("cipher list");
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) return setup_error("groups");
  if (SSL_CTX_use_certificate(ctx, material->certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, material->key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return setup_error("certificate");
  }
  // Unlike every other setter here, this one returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, srtp_profiles().c_str()) != 0) {
    return setup_error("SRTP profiles");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  // The MTU is ours to set; renegotiation would re-key SRTP behind our back; resumption is
  // pointless with one fresh certificate per session.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_info_callback(ctx, note_alert);

  impl->ssl = SSL_new(ctx);
  SSL* ssl = impl->ssl;
  if (ssl == nullptr) return setup_error("SSL_new");
  SSL_set_app_data(ssl, impl.get());
  const BIO_METHOD* method = datagram_bio_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return setup_error("datagram BIO");
  BIO_set_data(bio, &impl->queues);
  SSL_set_bio(ssl, bio, bio);
  // Answers the MTU it took, or 0 when the value is below its floor.
  if (SSL_set_mtu(ssl, static_cast<long>(config.mtu)) <= 0) return setup_error("MTU");
  DTLS_set_timer_cb(ssl, retransmit_timer);
  if (config.role == DtlsRole::client) {
    SSL_set_connect_state(ssl);
    impl->pump(now);
  } else {
    SSL_set_accept_state(ssl);
  }
  return DtlsEndpoint(std::move(impl));
}

void DtlsEndpoint::handle_datagram(Instant now, ByteView datagram) {
  Impl& self = *impl_;
  if (self.terminal() || datagram.empty() || datagram.size() > max_datagram) return;
  Bytes records = self.sound_records(datagram);
  if (records.empty()) return;
  self.queues.inbound.clear();
  self.queues.inbound.push_back(std::move(records));
  self.pump(now);
  self.queues.inbound.clear();
}

void DtlsEndpoint::handle_timeout(Instant now) {
  Impl& self = *impl_;
  if (self.terminal()) return;
  if (self.state == DtlsState::handshaking && now >= self.handshake_deadline) {
    return self.fail("DTLS handshake timed out");
  }
  if (!self.retransmit_at || now < *self.retransmit_at) return;
  ERR_clear_error();
  int result = DTLSv1_handle_timeout(self.ssl);
  if (result < 0) return self.fail("DTLS retransmissions exhausted: " + self.describe_failure());
  if (result == 0) {
    // OpenSSL's own clock has not reached the deadline yet; wait out what it says remains.
    timeval left{};
    if (DTLSv1_get_timeout(self.ssl, &left) == 1) {
      auto remaining = std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
      self.retransmit_at =
          now + std::max<std::chrono::microseconds>(remaining, std::chrono::milliseconds(1));
    } else {
      self.retransmit_at.reset();
    }
    return;
  }
  self.sync_timer(now);
}

std::optional<Instant> DtlsEndpoint::poll_timeout() const {
  const Impl& self = *impl_;
  if (self.terminal()) return std::nullopt;
  std::optional<Instant> next = self.retransmit_at;
  if (self.state == DtlsState::handshaking) {
    next = next ? std::min(*next, self.handshake_deadline) : self.handshake_deadline;
  }
  return next;
}

std::optional<Bytes> DtlsEndpoint::poll_transmit() {
  auto& outbound = impl_->queues.outbound;
  if (outbound.empty()) return std::nullopt;
  Bytes datagram = std::move(outbound.front());
  outbound.pop_front();
  return datagram;
}

std::optional<DtlsEvent> DtlsEndpoint::poll_event() {
  auto& events = impl_->events;
  if (events.empty()) return std::nullopt;
  DtlsEvent event = std::move(events.front());
  events.pop_front();
  return event;
}

std::expected<void, std::string> DtlsEndpoint::send_application(ByteView payload) {
  Impl& self = *impl_;
  if (self.state != DtlsState::connected) return std::unexpected("DTLS is not connected");
  if (payload.empty() || payload.size() > max_record_plaintext) {
    return std::unexpected("application payload must be 1..16384 bytes");
  }
  ERR_clear_error();
  int written = SSL_write(self.ssl, payload.data(), static_cast<int>(payload.size()));
  if (written != static_cast<int>(payload.size())) {
    return std::unexpected("SSL_write failed: " + openssl_errors());
  }
  return {};
}

void DtlsEndpoint::close() {
  Impl& self = *impl_;
  if (self.terminal()) return;
  if (self.state == DtlsState::connected) {
    ERR_clear_error();
    SSL_shutdown(self.ssl);
    ERR_clear_error();
  }
  self.state = DtlsState::closed;
  self.retransmit_at.reset();
}

DtlsState DtlsEndpoint::state() const {
  return impl_->state;
}

}  // namespace rtc
