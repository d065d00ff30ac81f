// The paired phones and how an alert reaches them: straight to Apple's push service with the
// owner's own signing key (apns.json), through a push relay (push.json), or not at all. The
// configuration is read once at start; the device list lives here and in devices.json.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/protocol.hpp"
#include "json/read.hpp"
#include "rt/http_client.hpp"

namespace push {

// Used when push.json is missing or names no relay; "/v1/push" is appended.
inline constexpr std::string_view kDefaultRelay = "https://relay.plovrane.app";
// The APNs provider API; "/3/device/{token}" is appended.
inline constexpr std::string_view kApnsProduction = "https://api.push.apple.com";
inline constexpr std::string_view kApnsDevelopment = "https://api.sandbox.push.apple.com";

inline constexpr std::chrono::seconds kRelayTimeout{10};
// APNs refuses provider tokens older than an hour; a fresh one is made well before that.
inline constexpr std::int64_t kTokenMaxAgeSeconds = 2699;

// apns.json.
struct ApnsConfig {
  std::string key_id;
  std::string team_id;
  std::string topic;
  std::string key_path;
};

// push.json.
struct PushConfig {
  std::optional<std::string> relay;
};

// A missing key is reported in the order key_id, team_id, topic, key_path.
std::expected<ApnsConfig, std::string> read_apns_config(const json::Doc& doc);
std::expected<PushConfig, std::string> read_push_config(const json::Doc& doc);

// An EC private key on P-256, ready to sign ES256.
struct SigningKey {
  std::shared_ptr<EVP_PKEY> pkey;
};

// PKCS#8 ("PRIVATE KEY", as Apple hands out .p8 files) or SEC1 ("EC PRIVATE KEY") PEM.
std::expected<SigningKey, std::string> signing_key_from_pem(std::string_view pem);

struct TokenCache {
  std::mutex mu;
  // Monotonic creation time and the token text.
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> token;
};

struct Direct {
  ApnsConfig config;
  SigningKey key;
  std::unique_ptr<TokenCache> cache = std::make_unique<TokenCache>();
};

struct Relay {
  std::string address;  // trimmed
};

struct Off {};

using Mode = std::variant<Direct, Relay, Off>;

// "direct", "relay" or "off", as the status route reports it.
std::string_view mode_name(const Mode& mode);

enum class Outcome { Sent, Gone, Failed };

// The HTTP engine and the settings that every call of the chosen mode carries.
struct Client {
  // Absent only when the engine could not be built; every send then fails.
  std::optional<rt::HttpClient> http;
  bool http2_only = false;
  std::optional<std::chrono::milliseconds> timeout;
};

struct Push {
  Mode mode = Off{};
  Client client;
  std::mutex devices_mu;  // guards devices and every write of devices.json
  std::vector<protocol::Device> devices;
  std::filesystem::path devices_path;

  // Reads apns.json, push.json and devices.json from the state folder and logs the mode;
  // never fails. Needs the runtime (for the HTTP engine); does file I/O.
  static std::unique_ptr<Push> load();

  // Adds or replaces a phone (same name, same token or same handle) and saves the list.
  // False, with nothing changed, when it has neither a handle nor a token. Does file I/O.
  bool register_device(protocol::Device d);
  // Writes devices.json; the caller holds devices_mu. Failures are ignored.
  void save(const std::vector<protocol::Device>& list) const;
  std::size_t device_count();

  // One alert per paired phone, one after the other, then drops the phones reported gone.
  rt::awaitable<void> notify(protocol::Request r);
  rt::awaitable<Outcome> direct(std::string token, protocol::ApnsEnvironment environment,
                                protocol::Request r);
  rt::awaitable<Outcome> via_relay(std::string address, std::string handle, protocol::Request r);
  // The cached or a newly signed provider token; none outside direct mode or when signing
  // failed (logged).
  std::optional<std::string> provider_token();
  // Removes the stored phones that equal a gone one in name, handle and token (a phone that
  // registered anew meanwhile stays), logs each, saves. Does file I/O.
  void drop(const std::vector<protocol::Device>& gone);

 private:
  rt::awaitable<std::expected<rt::HttpAnswer, std::string>> send(rt::HttpCall call);
};

// The last 6 characters of a token or handle (all of it when shorter): the only part of one
// that ever reaches a log line.
std::string tail(std::string_view s);

// --- Building blocks of a delivery, each a pure function of its inputs. ---

std::string base64url(std::string_view bytes);

// The compact JWT: header {"typ":"JWT","alg":"ES256","kid":key_id}, claims
// {"iss":team_id,"iat":iat}, signature r‖s (64 bytes), each part base64url without padding.
std::expected<std::string, std::string> sign_token(const SigningKey& key, const ApnsConfig& config,
                                                   std::uint64_t iat);

// The token cached in `direct` when it is at most 2699 s old at `now`, else a new one signed
// with `unix_now` as its time (and cached); none when signing fails (logged, cache unchanged).
std::optional<std::string> provider_token(Direct& direct, std::chrono::steady_clock::time_point now,
                                          std::uint64_t unix_now);

std::string apns_body(const protocol::Request& r);
rt::HttpCall apns_call(const ApnsConfig& config, std::string_view device_token,
                       protocol::ApnsEnvironment environment, std::string_view provider_token,
                       const protocol::Request& r, std::uint64_t unix_now);
rt::HttpCall relay_call(std::string_view address, std::string_view handle,
                        const protocol::Request& r);

// "410 Gone"; the number alone for a status without a standard reason phrase.
std::string status_line(long status);
// The retry-after header as text, or "?" when it is absent or holds anything but visible ASCII
// and tabs.
std::string retry_after(const rt::HttpAnswer& answer);
// The first n characters (Unicode scalar values) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace push
