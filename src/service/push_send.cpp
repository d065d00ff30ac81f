// Delivering one alert per paired phone: the provider token, the APNs and relay calls, and
// what each answer means for the phone.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rt/out.hpp"
#include "rt/runtime.hpp"
#include "rt/state_dir.hpp"
#include "rt/text.hpp"
#include "service/push.hpp"

namespace push {

namespace {

constexpr std::uint64_t kExpirySeconds = 600;
constexpr std::size_t kRelayBodyShown = 200;

std::uint64_t unix_now() {
  return rt::now_ms() / 1000;
}

// The oldest error OpenSSL queued on this thread, and an empty queue afterwards: the queue is
// per thread and curl's TLS on the same io thread must not find our leftovers.
std::string openssl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return fmt::format("{} ({})", what, buf.data());
}

// A key file protected by a passphrase is refused instead of prompting on the terminal.
int no_passphrase(char*, int, int, void*) {
  return -1;
}

// Everything but the unreserved characters is percent-encoded, so a token can only ever name
// one path segment.
std::string path_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool success(long status) {
  return status >= 200 && status < 300;
}

}  // namespace

std::expected<SigningKey, std::string> signing_key_from_pem(std::string_view pem) {
  constexpr std::string_view kNotEc = "not an EC private key in PEM form";
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(openssl_error(kNotEc));
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, &no_passphrase, nullptr);
  BIO_free(bio);
  if (raw == nullptr) return std::unexpected(openssl_error(kNotEc));
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  if (EVP_PKEY_is_a(raw, "EC") == 0) {
    ERR_clear_error();
    return std::unexpected(fmt::format("{} (a {} key)", kNotEc, EVP_PKEY_get0_type_name(raw)));
  }
  std::array<char, 80> group{};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                     &len) == 0) {
    return std::unexpected(openssl_error("the EC key names no curve"));
  }
  if (std::string_view(group.data(), len) != "prime256v1") {
    return std::unexpected(
        fmt::format("the EC key is on the curve {}; ES256 needs P-256", group.data()));
  }
  return SigningKey{std::move(key)};
}

std::string base64url(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::expected<std::string, std::string> sign_token(const SigningKey& key, const ApnsConfig& config,
                                                   std::uint64_t iat) {
  nlohmann::ordered_json header;
  header["typ"] = "JWT";
  header["alg"] = "ES256";
  header["kid"] = config.key_id;
  nlohmann::ordered_json claims;
  claims["iss"] = config.team_id;
  claims["iat"] = iat;
  auto dump = [](const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  std::string input = base64url(dump(header)) + "." + base64url(dump(claims));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t der_len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, data, input.size()) != 1) {
    return std::unexpected(openssl_error("cannot sign with the APNs key"));
  }
  std::vector<unsigned char> der(der_len);
  if (EVP_DigestSign(ctx.get(), der.data(), &der_len, data, input.size()) != 1)
    return std::unexpected(openssl_error("cannot sign with the APNs key"));

  // OpenSSL gives the DER sequence of r and s; JWS wants both as fixed 32-byte numbers.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)), ECDSA_SIG_free);
  if (!sig) return std::unexpected(openssl_error("cannot read the ECDSA signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::array<unsigned char, 64> raw{};
  if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32)
    return std::unexpected(openssl_error("the ECDSA signature does not fit ES256"));
  return input + "." + base64url({reinterpret_cast<const char*>(raw.data()), raw.size()});
}

std::optional<std::string> provider_token(Direct& direct, std::chrono::steady_clock::time_point now,
                                          std::uint64_t unix_now) {
  // Held from the check to the store, so that concurrent alerts sign at most once between them.
  std::lock_guard g(direct.cache->mu);
  auto& cached = direct.cache->token;
  if (cached && std::chrono::duration_cast<std::chrono::seconds>(now - cached->first).count() <=
                    kTokenMaxAgeSeconds) {
    return cached->second;
  }
  auto token = sign_token(direct.key, direct.config, unix_now);
  if (!token) {
    rt::log("[push] signing failed: {}", token.error());
    return std::nullopt;
  }
  cached.emplace(now, *token);
  return std::move(*token);
}

std::string apns_body(const protocol::Request& r) {
  // nlohmann::json keeps keys sorted, as the APNs body is written.
  nlohmann::json body;
  body["aps"]["alert"]["title"] = "Plovrane";
  body["aps"]["alert"]["body"] = "An agent needs you";
  body["aps"]["interruption-level"] = "time-sensitive";
  body["aps"]["sound"] = "default";
  body["aps"]["thread-id"] = "plovrane";
  body["request_id"] = r.id;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

rt::HttpCall apns_call(const ApnsConfig& config, std::string_view device_token,
                       protocol::ApnsEnvironment environment, std::string_view provider_token,
                       const protocol::Request& r, std::uint64_t unix_now) {
  auto base =
      environment == protocol::ApnsEnvironment::Production ? kApnsProduction : kApnsDevelopment;
  rt::HttpCall call;
  call.method = "POST";
  call.url = fmt::format("{}/3/device/{}", base, path_segment(device_token));
  call.headers = {
      {"authorization", fmt::format("Bearer {}", provider_token)},
      {"apns-topic", config.topic},
      {"apns-push-type", "alert"},
      {"apns-priority", "10"},
      {"apns-expiration", std::to_string(unix_now + kExpirySeconds)},
      {"content-type", "application/json"},
  };
  call.body = apns_body(r);
  return call;
}

rt::HttpCall relay_call(std::string_view address, std::string_view handle,
                        const protocol::Request& r) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  nlohmann::json body;
  body["push_handle"] = handle;
  body["request_id"] = r.id;
  rt::HttpCall call;
  call.method = "POST";
  call.url = fmt::format("{}/v1/push", address);
  call.headers = {{"content-type", "application/json"}};
  call.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return call;
}

std::string status_line(long status) {
  namespace bh = boost::beast::http;
  if (status < 0 || status > 999) return std::to_string(status);
  auto s = bh::int_to_status(static_cast<unsigned>(status));
  if (s == bh::status::unknown) return std::to_string(status);
  auto reason = bh::obsolete_reason(s);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::string retry_after(const rt::HttpAnswer& answer) {
  auto v = answer.header("retry-after");
  if (!v) return "?";
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "?";
  }
  return *v;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
    ++i;
  }
  return std::string(text.substr(0, i));
}

std::optional<std::string> Push::provider_token() {
  auto* d = std::get_if<Direct>(&mode);
  if (d == nullptr) return std::nullopt;
  return push::provider_token(*d, std::chrono::steady_clock::now(), unix_now());
}

rt::awaitable<std::expected<rt::HttpAnswer, std::string>> Push::send(rt::HttpCall call) {
  if (!client.http) co_return std::unexpected(std::string("the HTTP client could not be built"));
  call.http2_only = client.http2_only;
  call.timeout = client.timeout;
  try {
    co_return co_await client.http->send(std::move(call));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

rt::awaitable<Outcome> Push::direct(std::string token, protocol::ApnsEnvironment environment,
                                    protocol::Request r) {
  auto jwt = provider_token();
  if (!jwt) co_return Outcome::Failed;
  // Built now, so that each phone's expiration counts from its own attempt.
  auto call = apns_call(std::get<Direct>(mode).config, token, environment, *jwt, r, unix_now());
  auto answer = co_await send(std::move(call));
  if (!answer) {
    rt::log("[push] send failed: {}", answer.error());
    co_return Outcome::Failed;
  }
  if (success(answer->status)) {
    rt::log("[push] sent {} to \u2026{}", r.id, tail(token));
    co_return Outcome::Sent;
  }
  rt::log("[push] APNs {} for \u2026{}: {}", status_line(answer->status), tail(token),
          rt::lossy_utf8(answer->body));
  co_return answer->status == 410 ? Outcome::Gone : Outcome::Failed;
}

rt::awaitable<Outcome> Push::via_relay(std::string address, std::string handle,
                                       protocol::Request r) {
  auto answer = co_await send(relay_call(address, handle, r));
  if (!answer) {
    rt::log("[push] relay unreachable: {}", answer.error());
    co_return Outcome::Failed;
  }
  if (success(answer->status)) {
    rt::log("[push] sent {} via relay to \u2026{}", r.id, tail(handle));
    co_return Outcome::Sent;
  }
  if (answer->status == 429) {
    rt::log("[push] relay rate limit for \u2026{} (retry after {} s)", tail(handle),
            retry_after(*answer));
    co_return Outcome::Failed;
  }
  // The dropped line at the end of the delivery says it.
  if (answer->status == 410) co_return Outcome::Gone;
  rt::log("[push] relay {} for \u2026{}: {}", status_line(answer->status), tail(handle),
          first_chars(rt::lossy_utf8(answer->body), kRelayBodyShown));
  co_return Outcome::Failed;
}

rt::awaitable<void> Push::notify(protocol::Request r) {
  std::vector<protocol::Device> list;
  {
    std::lock_guard g(devices_mu);
    list = devices;
  }
  if (std::holds_alternative<Off>(mode)) co_return;
  std::vector<protocol::Device> gone;
  for (const auto& d : list) {
    Outcome outcome;
    if (const auto* relay = std::get_if<Relay>(&mode)) {
      if (!d.push_handle) {
        rt::log("[push] {} has no push handle (update the app); skipped", d.name);
        continue;
      }
      outcome = co_await via_relay(relay->address, *d.push_handle, r);
    } else {
      if (!d.apns_token) {
        rt::log("[push] {} has no APNs token for direct mode; skipped", d.name);
        continue;
      }
      outcome = co_await direct(*d.apns_token, d.environment, r);
    }
    if (outcome == Outcome::Gone) gone.push_back(d);
  }
  if (!gone.empty()) co_await rt::blocking([this, &gone] { drop(gone); });
}

}  // namespace push
