#include "rtc/ice.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace rtc {

namespace {

constexpr std::uint32_t type_preference_host = 126;
constexpr std::uint32_t type_preference_peer_reflexive = 110;

void random_bytes(std::uint8_t* out, std::size_t n) {
  // RAND_bytes only fails when the system's entropy source is gone; nothing sensible remains
  // to do then but stop.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  random_bytes(b, sizeof b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

// ice-char per RFC 8839: ALPHA / DIGIT / "+" / "/".
std::string random_ice_string(std::size_t length) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> b(length);
  random_bytes(b.data(), b.size());
  std::string s;
  for (auto x : b) s.push_back(alphabet[x % alphabet.size()]);
  return s;
}

std::uint32_t candidate_priority(std::uint32_t type_preference, std::size_t index) {
  const auto local_preference =
      static_cast<std::uint32_t>(65535 - std::min<std::size_t>(index, 65535));
  return (type_preference << 24) | (local_preference << 8) | (256 - 1);
}

// RFC 8445 6.1.2.3, with the controlling agent's candidate as G.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) {
  const std::uint64_t g = controlling;
  const std::uint64_t d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

bool same_family(const SocketAddr& a, const SocketAddr& b) {
  return a.ip.is_v4() == b.ip.is_v4();
}

template <typename T>
bool parse_number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

stun::TransactionId random_transaction() {
  stun::TransactionId id{};
  random_bytes(id.data(), id.size());
  return id;
}

}  // namespace

std::string_view to_string(IceState state) {
  switch (state) {
    case IceState::fresh:
      return "new";
    case IceState::checking:
      return "checking";
    case IceState::connected:
      return "connected";
    case IceState::completed:
      return "completed";
    case IceState::disconnected:
      return "disconnected";
    case IceState::failed:
      return "failed";
  }
  return "unknown";
}

IceAgent::IceAgent(IceTimings timings)
    // RFC 8445 5.3: at least 24 bits of randomness in the ufrag, 128 in the password.
    : timings_(timings),
      local_{random_ice_string(8), random_ice_string(24)},
      tie_breaker_(random_u64()) {}

void IceAgent::set_remote_credentials(Instant now, std::string ufrag, std::string pwd) {
  remote_ = IceCredentials{std::move(ufrag), std::move(pwd)};
  if (!selected_) nomination_deadline_ = now + timings_.nomination_timeout;
}

void IceAgent::restart_nomination_wait(Instant now) {
  if (nomination_deadline_) nomination_deadline_ = now + timings_.nomination_timeout;
}

std::string IceAgent::add_local_candidate(const SocketAddr& address) {
  auto index = find_local(address);
  if (!index || locals_[*index].address != address) {
    index = locals_.size();
    locals_.push_back({address, candidate_priority(type_preference_host, locals_.size())});
    for (std::size_t r = 0; r < remotes_.size(); ++r) ensure_pair(*index, r);
  }
  const auto& local = locals_[*index];
  // One foundation per base address: candidates on the same interface share a fate.
  return fmt::format("candidate:{} 1 udp {} {} {} typ host", *index + 1, local.priority,
                     local.address.ip.to_string(), local.address.port);
}

std::expected<void, std::string> IceAgent::add_remote_candidate(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return std::unexpected("not a candidate line");
  line.remove_prefix(10);
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto space = line.find_first_of(" \t\r\n");
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (fields.size() < 8 || fields[6] != "typ") return std::unexpected("candidate line too short");
  if (fields[1] != "1") return std::unexpected("component other than 1");
  if (!iequals(fields[2], "udp")) return std::unexpected("transport other than UDP");
  std::uint32_t priority = 0;
  if (!parse_number(fields[3], priority)) return std::unexpected("bad candidate priority");
  const auto host = fields[4];
  if (host.ends_with(".local")) return std::unexpected("mDNS name cannot be resolved here");
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::unexpected(fmt::format("candidate address '{}' is not an IP literal", host));
  std::uint16_t port = 0;
  if (!parse_number(fields[5], port) || port == 0) return std::unexpected("bad candidate port");
  const SocketAddr address{ip, port};
  if (auto known = find_remote(address)) {
    // Signalling can lag behind a check that already taught us this address.
    remotes_[*known].peer_reflexive = false;
    return {};
  }
  add_remote(address, priority, false);
  return {};
}

std::optional<std::size_t> IceAgent::find_local(const SocketAddr& address) const {
  for (std::size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].address == address) return i;
  // A socket bound to a wildcard address reports the wildcard, not the interface the datagram
  // came in on; match it by port and family.
  if (address.ip.is_unspecified()) {
    for (std::size_t i = 0; i < locals_.size(); ++i)
      if (locals_[i].address.port == address.port && same_family(locals_[i].address, address))
        return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::find_remote(const SocketAddr& address) const {
  for (std::size_t i = 0; i < remotes_.size(); ++i)
    if (remotes_[i].address == address) return i;
  return std::nullopt;
}

std::size_t IceAgent::add_remote(const SocketAddr& address, std::uint32_t priority,
                                 bool peer_reflexive) {
  const auto index = remotes_.size();
  remotes_.push_back({address, priority, peer_reflexive});
  for (std::size_t l = 0; l < locals_.size(); ++l) ensure_pair(l, index);
  return index;
}

std::optional<std::size_t> IceAgent::find_pair(std::size_t local, std::size_t remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  return std::nullopt;
}

std::size_t IceAgent::ensure_pair(std::size_t local, std::size_t remote) {
  if (auto existing = find_pair(local, remote)) return *existing;
  if (!same_family(locals_[local].address, remotes_[remote].address)) return pairs_.size();
  pairs_.push_back(
      {local, remote, pair_priority(remotes_[remote].priority, locals_[local].priority)});
  return pairs_.size() - 1;
}

void IceAgent::trigger(std::size_t pair) {
  auto& p = pairs_[pair];
  if (p.state == PairState::in_progress || p.state == PairState::succeeded) return;
  p.state = PairState::waiting;
  if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end())
    triggered_.push_back(pair);
}

void IceAgent::handle_stun(Instant now, const Datagram& d) {
  if (state_ == IceState::failed) return;
  auto m = stun::parse(d.bytes);
  if (!m || m->method != stun::binding) {
    ++stats_.malformed;
    return;
  }
  switch (m->cls) {
    case stun::Class::request:
      handle_request(now, d, *m);
      break;
    case stun::Class::success:
    case stun::Class::error:
      handle_response(now, d, *m);
      break;
    case stun::Class::indication:
      // Binding indications are unauthenticated keepalives; they prove nothing.
      break;
  }
}

void IceAgent::send_error(const Datagram& d, const stun::Message& m, int code,
                          std::string_view reason, bool authenticated) {
  stun::Builder b(stun::Class::error, stun::binding, m.transaction);
  b.error_code(code, reason);
  if (code == 420) b.unknown_attributes(m.unknown_required);
  if (authenticated) b.integrity(local_.pwd);
  b.fingerprint();
  transmits_.push_back({d.destination, d.source, std::move(b.bytes)});
}

void IceAgent::handle_request(Instant now, const Datagram& d, const stun::Message& m) {
  if (!m.integrity_offset || !m.username) {
    ++stats_.unauthenticated;
    send_error(d, m, 400, "Bad Request", false);
    return;
  }
  const std::string_view username = *m.username;
  const auto colon = username.find(':');
  if (colon == std::string_view::npos || username.substr(0, colon) != local_.ufrag ||
      !stun::verify_integrity(d.bytes, m, local_.pwd)) {
    ++stats_.unauthenticated;
    send_error(d, m, 401, "Unauthorized", false);
    return;
  }
  if (!m.unknown_required.empty()) {
    send_error(d, m, 420, "Unknown Attribute", true);
    return;
  }
  if (!m.priority) {
    ++stats_.malformed;
    send_error(d, m, 400, "Bad Request", true);
    return;
  }
  if (m.ice_controlled) {
    // Both sides think they are controlled. We always answer an offer, so we keep our role and
    // ask the peer to switch rather than taking control ourselves.
    ++stats_.role_conflicts;
    send_error(d, m, 487, "Role Conflict", true);
    return;
  }
  const auto local = find_local(d.destination);
  if (!local) {
    ++stats_.not_local;
    return;
  }

  stun::Builder b(stun::Class::success, stun::binding, m.transaction);
  b.xor_mapped_address(d.source).integrity(local_.pwd).fingerprint();
  transmits_.push_back({locals_[*local].address, d.source, std::move(b.bytes)});

  auto remote = find_remote(d.source);
  // Browsers hide their host addresses behind mDNS names; the check itself is how we learn
  // where they are.
  if (!remote) remote = add_remote(d.source, *m.priority, true);
  const auto pair = ensure_pair(*local, *remote);
  if (pair == pairs_.size()) return;
  if (state_ == IceState::fresh) set_state(IceState::checking);
  if (selected_ && pairs_[*selected_].remote == *remote) heard_from_selected(now);

  if (m.use_candidate) {
    if (pairs_[pair].state == PairState::succeeded) {
      select(now, pair);
    } else {
      pairs_[pair].nominate_on_success = true;
    }
  }
  trigger(pair);
  update_completion();
}

void IceAgent::handle_response(Instant now, const Datagram& d, const stun::Message& m) {
  const auto it = std::find_if(transactions_.begin(), transactions_.end(),
                               [&](const Transaction& t) { return t.id == m.transaction; });
  if (it == transactions_.end()) {
    ++stats_.unmatched;
    return;
  }
  if (!remote_ || !stun::verify_integrity(d.bytes, m, remote_->pwd)) {
    ++stats_.unauthenticated;
    return;
  }
  const Transaction t = *it;
  transactions_.erase(it);
  auto& pair = pairs_[t.pair];
  const bool symmetric = remotes_[pair.remote].address == d.source &&
                         find_local(d.destination) == std::optional<std::size_t>(pair.local);
  const bool ok = symmetric && m.cls == stun::Class::success;
  if (m.cls == stun::Class::error && m.error && m.error->code == 487) ++stats_.role_conflicts;

  if (t.consent) {
    if (ok && selected_ == t.pair) {
      last_consent_ = now;
      heard_from_selected(now);
    }
    return;
  }
  if (!ok) {
    pair.state = PairState::failed;
    update_completion();
    return;
  }
  pair.state = PairState::succeeded;
  if (selected_ == t.pair) {
    last_consent_ = now;
    heard_from_selected(now);
  }
  if (pair.nominate_on_success) select(now, t.pair);
  update_completion();
}

void IceAgent::note_traffic(Instant now, const SocketAddr& from) {
  if (state_ == IceState::failed || !selected_) return;
  if (remotes_[pairs_[*selected_].remote].address == from) heard_from_selected(now);
}

void IceAgent::heard_from_selected(Instant now) {
  last_traffic_ = now;
  if (state_ == IceState::disconnected) set_state(resume_state_);
}

void IceAgent::select(Instant now, std::size_t pair) {
  pairs_[pair].nominate_on_success = false;
  // The controlling agent may nominate again later (browsers move to a better pair); the
  // latest nomination is the pair it is sending on, so follow it.
  if (selected_ != pair) {
    const bool first = !selected_;
    selected_ = pair;
    nomination_deadline_.reset();
    events_.push_back({IceEvent::Kind::selected_pair_changed, state_,
                       CandidatePair{locals_[pairs_[pair].local].address,
                                     remotes_[pairs_[pair].remote].address}});
    // A check on this pair just succeeded, which is consent in itself.
    last_consent_ = now;
    if (first) next_consent_ = now + consent_delay();
  }
  last_traffic_ = now;
  if (state_ == IceState::fresh || state_ == IceState::checking || state_ == IceState::disconnected)
    set_state(IceState::connected);
}

void IceAgent::update_completion() {
  if (state_ != IceState::connected || !triggered_.empty()) return;
  const bool checks_pending = std::any_of(transactions_.begin(), transactions_.end(),
                                          [](const Transaction& t) { return !t.consent; });
  if (!checks_pending) set_state(IceState::completed);
}

void IceAgent::set_state(IceState state) {
  if (state == state_) return;
  if (state == IceState::disconnected) resume_state_ = state_;
  state_ = state;
  events_.push_back({IceEvent::Kind::state_changed, state, std::nullopt});
}

std::chrono::milliseconds IceAgent::consent_delay() {
  // RFC 7675 5.1: uniformly within 0.8 to 1.2 times the interval, so peers do not lock step.
  std::uint8_t b[2];
  random_bytes(b, sizeof b);
  const double unit = static_cast<double>((b[0] << 8) | b[1]) / 65535.0;
  const auto base = static_cast<double>(timings_.consent_interval.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(base * (0.8 + 0.4 * unit)));
}

void IceAgent::send_check(Instant now, std::size_t pair, bool consent) {
  const auto& p = pairs_[pair];
  Transaction t;
  t.id = random_transaction();
  t.pair = pair;
  t.consent = consent;
  stun::Builder b(stun::Class::request, stun::binding, t.id);
  b.username(remote_->ufrag + ":" + local_.ufrag)
      .priority(candidate_priority(type_preference_peer_reflexive, p.local))
      .ice_controlled(tie_breaker_)
      .integrity(remote_->pwd)
      .fingerprint();
  t.request = std::move(b.bytes);
  t.transmissions = 1;
  t.rto = timings_.initial_rto;
  t.next = now + (consent ? timings_.consent_timeout : t.rto);
  transmits_.push_back({locals_[p.local].address, remotes_[p.remote].address, t.request});
  if (!consent) pairs_[pair].state = PairState::in_progress;
  transactions_.push_back(std::move(t));
}

void IceAgent::handle_timeout(Instant now) {
  if (state_ == IceState::failed) return;

  if (nomination_deadline_ && now >= *nomination_deadline_) {
    // Nothing more will be sent: a peer that never chose a path is not waited for again.
    nomination_deadline_.reset();
    transactions_.clear();
    triggered_.clear();
    transmits_.clear();
    set_state(IceState::failed);
    return;
  }

  for (auto it = transactions_.begin(); it != transactions_.end();) {
    if (it->next > now) {
      ++it;
      continue;
    }
    // Consent requests are never retransmitted: a fresh one goes out every interval instead.
    if (it->consent || it->transmissions >= timings_.max_transmissions) {
      if (!it->consent) pairs_[it->pair].state = PairState::failed;
      it = transactions_.erase(it);
      continue;
    }
    const auto& p = pairs_[it->pair];
    transmits_.push_back({locals_[p.local].address, remotes_[p.remote].address, it->request});
    ++it->transmissions;
    it->rto = std::min(it->rto * 2, timings_.max_rto);
    it->next = now + it->rto;
    ++it;
  }

  if (remote_ && next_check_ <= now) {
    std::optional<std::size_t> next;
    while (!triggered_.empty() && !next) {
      const auto candidate = triggered_.front();
      triggered_.pop_front();
      if (pairs_[candidate].state == PairState::waiting) next = candidate;
    }
    // Ordinary checks stop once the controlling agent has nominated: the pair is chosen.
    if (!next && !selected_) {
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].state != PairState::waiting) continue;
        if (!next || pairs_[i].priority > pairs_[*next].priority) next = i;
      }
    }
    if (next) {
      send_check(now, *next, false);
      next_check_ = now + timings_.pacing;
      if (state_ == IceState::fresh) set_state(IceState::checking);
    }
  }

  if (selected_) {
    if (now - last_consent_ >= timings_.consent_timeout) {
      // RFC 7675 5.1: without consent we must stop sending to this peer altogether.
      selected_.reset();
      transactions_.clear();
      triggered_.clear();
      transmits_.clear();
      events_.push_back({IceEvent::Kind::selected_pair_changed, state_, std::nullopt});
      set_state(IceState::failed);
      return;
    }
    if (remote_ && next_consent_ <= now) {
      send_check(now, *selected_, true);
      next_consent_ = now + consent_delay();
    }
    if ((state_ == IceState::connected || state_ == IceState::completed) &&
        now - last_traffic_ >= timings_.silence_timeout)
      set_state(IceState::disconnected);
  }
  update_completion();
}

std::optional<Datagram> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto d = std::move(transmits_.front());
  transmits_.pop_front();
  return d;
}

std::optional<IceEvent> IceAgent::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Instant> IceAgent::poll_timeout() const {
  if (state_ == IceState::failed) return std::nullopt;
  std::optional<Instant> earliest;
  const auto consider = [&](Instant at) {
    if (!earliest || at < *earliest) earliest = at;
  };
  for (const auto& t : transactions_) consider(t.next);
  if (remote_) {
    const bool work = !triggered_.empty() ||
                      (!selected_ && std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
                        return p.state == PairState::waiting;
                      }));
    if (work) consider(next_check_);
  }
  if (nomination_deadline_) consider(*nomination_deadline_);
  if (selected_) {
    if (remote_) consider(next_consent_);
    consider(last_consent_ + timings_.consent_timeout);
    if (state_ == IceState::connected || state_ == IceState::completed)
      consider(last_traffic_ + timings_.silence_timeout);
  }
  return earliest;
}

bool IceAgent::validated(const SocketAddr& remote) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return p.state == PairState::succeeded && remotes_[p.remote].address == remote;
  });
}

std::optional<CandidatePair> IceAgent::selected() const {
  if (!selected_) return std::nullopt;
  const auto& p = pairs_[*selected_];
  return CandidatePair{locals_[p.local].address, remotes_[p.remote].address};
}

}  // namespace rtc
