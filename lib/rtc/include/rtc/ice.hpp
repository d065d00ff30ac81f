// ICE agent in the controlled role (RFC 8445) with consent freshness (RFC 7675), for a daemon
// that answers a browser's or aiortc's offer with host candidates only. Sans-IO: the caller
// feeds STUN datagrams, non-STUN traffic notices and time-outs, and drains datagrams to send,
// events and the next instant it wants handle_timeout() called.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/common.hpp"
#include "rtc/stun.hpp"

namespace rtc {

enum class IceState { fresh, checking, connected, completed, disconnected, failed };
std::string_view to_string(IceState state);

struct CandidatePair {
  SocketAddr local;
  SocketAddr remote;
  bool operator==(const CandidatePair&) const = default;
};

struct IceEvent {
  enum class Kind { state_changed, selected_pair_changed };
  Kind kind = Kind::state_changed;
  IceState state = IceState::fresh;   // for state_changed
  std::optional<CandidatePair> pair;  // for selected_pair_changed; empty once consent is lost
};

struct IceTimings {
  std::chrono::milliseconds pacing{50};  // Ta: one new check per slot
  std::chrono::milliseconds initial_rto{250};
  std::chrono::milliseconds max_rto{2000};
  int max_transmissions = 7;
  std::chrono::milliseconds consent_interval{5000};  // jittered by ±20%
  std::chrono::milliseconds consent_timeout{30000};
  std::chrono::milliseconds silence_timeout{5000};  // selected remote quiet this long: disconnected
  // No pair nominated this long after the remote credentials arrived: failed. A peer that
  // posted its offer and was never heard from again would otherwise keep us checking forever.
  std::chrono::milliseconds nomination_timeout{30000};
};

// Refused input, by cause; nothing refused ever changes the agent's state.
struct IceStats {
  std::uint64_t malformed = 0;        // not a parseable STUN Binding message
  std::uint64_t unauthenticated = 0;  // missing or wrong USERNAME / MESSAGE-INTEGRITY
  std::uint64_t unmatched = 0;        // response to no transaction of ours
  std::uint64_t not_local = 0;        // addressed to none of our candidates
  std::uint64_t role_conflicts = 0;
};

struct IceAgent {
  // Draws fresh local credentials and a tie-breaker.
  explicit IceAgent(IceTimings timings = {});

  const IceCredentials& local_credentials() const { return local_; }
  // `now` starts the wait for the peer's nomination.
  void set_remote_credentials(Instant now, std::string ufrag, std::string pwd);
  // Starts that wait afresh at `now`, while it still goes on: the peer can only check once our
  // answer reaches it, which may be well after its credentials reached us.
  void restart_nomination_wait(Instant now);

  // Returns the SDP attribute value ("candidate:1 1 udp 2130706431 10.0.0.2 4000 typ host").
  std::string add_local_candidate(const SocketAddr& address);
  // Accepts "candidate:..." with or without "a="; refuses what it cannot use, such as mDNS
  // ".local" names, TCP, or a component other than 1 (RTCP is multiplexed).
  std::expected<void, std::string> add_remote_candidate(std::string_view line);

  void handle_stun(Instant now, const Datagram& datagram);
  // Non-STUN traffic (DTLS, SRTP) from the selected remote proves the peer is still there.
  void note_traffic(Instant now, const SocketAddr& from);
  void handle_timeout(Instant now);

  std::optional<Datagram> poll_transmit();
  std::optional<IceEvent> poll_event();
  // May lie in the past, meaning "call handle_timeout now". Empty once failed.
  std::optional<Instant> poll_timeout() const;

  std::optional<CandidatePair> selected() const;
  // Whether a check of ours on a pair with this remote address has succeeded: only such an
  // address has shown that it is the peer (RFC 8445 7.2.5.3.2).
  bool validated(const SocketAddr& remote) const;
  IceState state() const { return state_; }
  const IceStats& stats() const { return stats_; }

 private:
  struct Local {
    SocketAddr address;
    std::uint32_t priority = 0;
  };
  struct Remote {
    SocketAddr address;
    std::uint32_t priority = 0;
    bool peer_reflexive = false;
  };
  enum class PairState { waiting, in_progress, succeeded, failed };
  struct Pair {
    std::size_t local = 0;
    std::size_t remote = 0;
    std::uint64_t priority = 0;
    PairState state = PairState::waiting;
    bool nominate_on_success = false;
  };
  struct Transaction {
    stun::TransactionId id{};
    std::size_t pair = 0;
    bool consent = false;
    Bytes request;
    int transmissions = 0;
    std::chrono::milliseconds rto{};
    Instant next;  // retransmission (checks) or expiry (consent)
  };

  void handle_request(Instant now, const Datagram& d, const stun::Message& m);
  void handle_response(Instant now, const Datagram& d, const stun::Message& m);
  void send_error(const Datagram& d, const stun::Message& m, int code, std::string_view reason,
                  bool authenticated);
  void send_check(Instant now, std::size_t pair, bool consent);
  std::optional<std::size_t> find_local(const SocketAddr& address) const;
  std::optional<std::size_t> find_remote(const SocketAddr& address) const;
  std::size_t add_remote(const SocketAddr& address, std::uint32_t priority, bool peer_reflexive);
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  std::size_t ensure_pair(std::size_t local, std::size_t remote);
  void trigger(std::size_t pair);
  void select(Instant now, std::size_t pair);
  void heard_from_selected(Instant now);
  void update_completion();
  void set_state(IceState state);
  std::chrono::milliseconds consent_delay();

  IceTimings timings_;
  IceCredentials local_;
  std::optional<IceCredentials> remote_;
  std::uint64_t tie_breaker_ = 0;
  std::vector<Local> locals_;
  std::vector<Remote> remotes_;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;
  std::vector<Transaction> transactions_;
  std::optional<std::size_t> selected_;
  IceState state_ = IceState::fresh;
  IceState resume_state_ = IceState::connected;  // where traffic returning from silence leads
  std::optional<Instant> nomination_deadline_;
  Instant next_check_{};
  Instant next_consent_{};
  Instant last_consent_{};
  Instant last_traffic_{};
  std::deque<Datagram> transmits_;
  std::deque<IceEvent> events_;
  IceStats stats_;
};

}  // namespace rtc
