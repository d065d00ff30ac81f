// Choosing the delivery mode, the device list and devices.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "rt/out.hpp"
#include "rt/state_dir.hpp"
#include "rt/text.hpp"
#include "service/push.hpp"

namespace push {

namespace {

std::string os_message(int err) {
  return std::generic_category().message(err);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_message(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_message(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (bytes && !rt::valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = rt::trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<Direct, std::string> direct_from(const std::filesystem::path& apns_json) {
  auto text = read_text(apns_json);
  if (!text) return std::unexpected(text.error());
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(doc.error());
  auto config = read_apns_config(*doc);
  if (!config) return std::unexpected(config.error());
  auto pem = read_file(config->key_path);
  if (!pem) return std::unexpected(fmt::format("{}: {}", config->key_path, pem.error()));
  auto key = signing_key_from_pem(*pem);
  if (!key) return std::unexpected(key.error());
  return Direct{std::move(*config), std::move(*key)};
}

Mode choose_mode(const std::filesystem::path& dir) {
  auto apns_json = dir / "apns.json";
  struct stat st {};
  if (::stat(apns_json.c_str(), &st) == 0) {
    auto direct = direct_from(apns_json);
    if (direct) return std::move(*direct);
    rt::log("[push] apns.json unusable ({}); pushes off. Remove it to use the relay.",
            direct.error());
    return Off{};
  }
  auto text = read_text(dir / "push.json");
  if (!text) return Relay{std::string(kDefaultRelay)};
  auto doc = json::parse(*text);
  auto config = doc ? read_push_config(*doc) : std::unexpected(doc.error());
  if (!config) {
    rt::log("[push] push.json unreadable ({}); using the default relay", config.error());
    return Relay{std::string(kDefaultRelay)};
  }
  if (!config->relay) return Relay{std::string(kDefaultRelay)};
  auto address = rt::trim_unicode(*config->relay);
  if (address.empty()) return Off{};
  return Relay{std::string(address)};
}

std::vector<protocol::Device> read_device_list(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return {};
  auto doc = json::parse(*text);
  auto list = doc ? protocol::read_devices(*doc) : std::unexpected(doc.error());
  if (!list) {
    rt::log("[push] ignoring unreadable {}: {}", path.string(), list.error());
    return {};
  }
  return std::move(*list);
}

}  // namespace

std::expected<ApnsConfig, std::string> read_apns_config(const json::Doc& doc) {
  auto rec = json::Record::open(doc, "struct ApnsConfig");
  if (!rec) return std::unexpected(rec.error());
  ApnsConfig c;
  for (auto [key, field] : {std::pair{"key_id", &c.key_id},
                            {"team_id", &c.team_id},
                            {"topic", &c.topic},
                            {"key_path", &c.key_path}}) {
    auto v = rec->text(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return c;
}

std::expected<PushConfig, std::string> read_push_config(const json::Doc& doc) {
  auto rec = json::Record::open(doc, "struct PushConfig");
  if (!rec) return std::unexpected(rec.error());
  auto relay = rec->opt_text("relay");
  if (!relay) return std::unexpected(relay.error());
  return PushConfig{std::move(*relay)};
}

std::string_view mode_name(const Mode& mode) {
  static constexpr std::string_view kNames[] = {"direct", "relay", "off"};
  return kNames[mode.index()];
}

std::unique_ptr<Push> Push::load() {
  auto dir = rt::state_dir();
  auto p = std::make_unique<Push>();
  p->mode = choose_mode(dir);
  if (std::holds_alternative<Direct>(p->mode)) {
    // Apple's provider API speaks HTTP/2 only and keeps the connection for many alerts.
    p->client.http2_only = true;
  } else {
    p->client.timeout = kRelayTimeout;
  }
  try {
    p->client.http.emplace();
  } catch (const std::exception&) {
    // Nothing can be sent then; each attempt reports it.
  }
  if (const auto* d = std::get_if<Direct>(&p->mode)) {
    rt::log("[push] direct to APNs (key {})", d->config.key_id);
  } else if (const auto* r = std::get_if<Relay>(&p->mode)) {
    rt::log("[push] via relay {}", r->address);
  } else {
    rt::log("[push] off");
  }
  p->devices_path = dir / "devices.json";
  p->devices = read_device_list(p->devices_path);
  return p;
}

bool Push::register_device(protocol::Device d) {
  d.push_handle = trimmed(d.push_handle);
  d.apns_token = trimmed(d.apns_token);
  if (!d.push_handle && !d.apns_token) return false;
  std::lock_guard g(devices_mu);
  std::erase_if(devices, [&](const protocol::Device& o) {
    return o.name == d.name || (d.apns_token && o.apns_token == d.apns_token) ||
           (d.push_handle && o.push_handle == d.push_handle);
  });
  rt::log("[push] registered {} ({}{}{})", d.name, protocol::log_name(d.environment),
          d.push_handle ? fmt::format(", handle \u2026{}", tail(*d.push_handle)) : "",
          d.apns_token ? fmt::format(", token \u2026{}", tail(*d.apns_token)) : "");
  devices.push_back(std::move(d));
  save(devices);
  return true;
}

void Push::save(const std::vector<protocol::Device>& list) const {
  std::error_code ec;
  std::filesystem::create_directories(devices_path.parent_path(), ec);
  auto text = protocol::to_pretty_json(list);
  // Written beside and renamed over, so a crash or a full disk mid-write never leaves a
  // truncated list that the next start would throw away.
  auto tmp = devices_path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), devices_path.c_str()) != 0) ::unlink(tmp.c_str());
}

std::size_t Push::device_count() {
  std::lock_guard g(devices_mu);
  return devices.size();
}

void Push::drop(const std::vector<protocol::Device>& gone) {
  std::lock_guard g(devices_mu);
  std::erase_if(devices, [&](const protocol::Device& o) {
    return std::any_of(gone.begin(), gone.end(), [&](const protocol::Device& x) {
      return o.name == x.name && o.push_handle == x.push_handle && o.apns_token == x.apns_token;
    });
  });
  for (const auto& x : gone) rt::log("[push] dropped {}: its token is no longer valid", x.name);
  save(devices);
}

std::string tail(std::string_view s) {
  std::size_t i = s.size();
  int chars = 0;
  while (i > 0 && chars < 6) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++chars;
  }
  return std::string(s.substr(i));
}

}  // namespace push
