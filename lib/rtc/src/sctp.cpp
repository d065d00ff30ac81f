#include "rtc/sctp.hpp"

#include <fmt/format.h>
#include <usrsctp.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace rtc {
namespace {

using std::chrono::milliseconds;

constexpr std::uint16_t kStreams = 1024;
// usrsctp cannot say when its next timer is due; this tick is finer than its shortest timer
// (the 200 ms delayed acknowledgement) without busying the caller.
constexpr milliseconds kTick{10};
// usrsctp leaves the 12-byte common header out of an AF_CONN path's MTU.
constexpr std::size_t kSctpCommonHeader = 12;
// usrsctp refuses path MTUs far below this; a DTLS record of this size still fits any link.
constexpr std::size_t kMinPacket = 576;
constexpr int kSocketBuffer = 1024 * 1024;

// usrsctp calls conn_output for any association from whichever thread drives it (timers are
// process-wide), so the outbound queues and their registry share one lock. Associations are
// known to usrsctp by a token rather than their address: a lingering closed association must
// never reach memory that has been freed or reused.
std::mutex g_out_mutex;
std::unordered_map<std::uintptr_t, std::deque<Bytes>*> g_outbound;
std::uintptr_t g_next_token = 0x1000;

std::mutex g_clock_mutex;
std::optional<Instant> g_clock;
// A caller whose instant lags the clock by less than this raced another thread; more means a
// different time base (tests with simulated time), which becomes the new base.
constexpr std::chrono::seconds kClockRebase{1};
constexpr std::chrono::hours kMaxStep{1};

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  std::lock_guard lock(g_out_mutex);
  auto it = g_outbound.find(reinterpret_cast<std::uintptr_t>(addr));
  if (it != g_outbound.end()) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    it->second->emplace_back(bytes, bytes + length);
  }
  return 0;
}

std::uint32_t advance_clock(Instant now) {
  std::lock_guard lock(g_clock_mutex);
  if (!g_clock || now + kClockRebase < *g_clock) {
    g_clock = now;
    return 0;
  }
  if (now <= *g_clock) return 0;
  const auto step = std::min(std::chrono::duration_cast<milliseconds>(now - *g_clock),
                             std::chrono::duration_cast<milliseconds>(kMaxStep));
  *g_clock += step;
  return static_cast<std::uint32_t>(step.count());
}

std::string errno_text(int err) {
  return std::strerror(err);
}

sockaddr_conn conn_address(std::uintptr_t token, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(token);
  return a;
}

template <typename T>
bool set_option(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

std::expected<void, std::string> configure(struct socket* s, std::size_t max_packet) {
  if (usrsctp_set_non_blocking(s, 1) != 0) {
    return std::unexpected("sctp non-blocking: " + errno_text(errno));
  }
  // Closing aborts at once, so nothing of the association outlives its owner.
  const linger abort_on_close{1, 0};
  const sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  const int on = 1;
  const int buffer = kSocketBuffer;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  sctp_paddrparams path{};
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu =
      static_cast<std::uint32_t>(std::max(max_packet, kMinPacket) - kSctpCommonHeader);
  struct Option {
    const char* name;
    bool ok;
  };
  const Option options[] = {
      {"SO_LINGER", set_option(s, SOL_SOCKET, SO_LINGER, abort_on_close)},
      {"SO_RCVBUF", set_option(s, SOL_SOCKET, SO_RCVBUF, buffer)},
      {"SO_SNDBUF", set_option(s, SOL_SOCKET, SO_SNDBUF, buffer)},
      {"SCTP_ENABLE_STREAM_RESET", set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)},
      {"SCTP_RECVRCVINFO", set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on)},
      // Small messages (input, ticks) must not wait for Nagle.
      {"SCTP_NODELAY", set_option(s, IPPROTO_SCTP, SCTP_NODELAY, on)},
      {"SCTP_INITMSG", set_option(s, IPPROTO_SCTP, SCTP_INITMSG, init)},
      {"SCTP_PEER_ADDR_PARAMS", set_option(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path)},
  };
  for (const auto& option : options) {
    if (!option.ok)
      return std::unexpected(fmt::format("sctp {}: {}", option.name, errno_text(errno)));
  }
  for (const std::uint16_t type :
       {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    if (!set_option(s, IPPROTO_SCTP, SCTP_EVENT, event)) {
      return std::unexpected(fmt::format("sctp event {}: {}", type, errno_text(errno)));
    }
  }
  return {};
}

struct Channel {
  ChannelInfo info;
  bool ours = false;
  // Until the peer acknowledges a channel we opened, messages go ordered (RFC 8832 section 6).
  bool acked = true;
  bool reset_sent = false;
};

struct Reassembly {
  Bytes bytes;
  bool discarding = false;
};

}  // namespace

struct SctpAssociation::State {
  SctpConfig config;
  std::uintptr_t token = 0;
  struct socket* listener = nullptr;
  struct socket* sock = nullptr;
  std::deque<Bytes> outbound;  // guarded by g_out_mutex
  std::deque<SctpEvent> events;
  std::map<std::uint16_t, Channel> channels;
  std::map<std::uint16_t, Reassembly> partial;
  Reassembly notification;
  std::set<std::uint16_t> pending_resets;
  bool connected = false;
  bool over = false;
  Instant last_tick;
  SctpStats stats;
  Bytes buffer = Bytes(64 * 1024);

  ~State() {
    if (sock != nullptr) usrsctp_close(sock);
    if (listener != nullptr) usrsctp_close(listener);
    if (token != 0) {
      usrsctp_deregister_address(reinterpret_cast<void*>(token));
      std::lock_guard lock(g_out_mutex);
      g_outbound.erase(token);
    }
  }

  void end(std::string reason) {
    if (over) return;
    over = true;
    events.emplace_back(SctpClosed{std::move(reason)});
  }

  std::expected<void, std::string> send_message(std::uint16_t sid, std::uint32_t ppid_value,
                                                ByteView payload, const Channel* channel) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = sid;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid_value);
    if (channel != nullptr && channel->acked) {
      if (!channel->info.ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
      if (channel->info.reliability != Reliability::reliable) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = channel->info.reliability == Reliability::max_retransmits
                                         ? SCTP_PR_SCTP_RTX
                                         : SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = channel->info.reliability_param;
      }
    }
    const ssize_t sent = usrsctp_sendv(sock, payload.data(), payload.size(), nullptr, 0, &spa,
                                       sizeof spa, SCTP_SENDV_SPA, 0);
    if (sent < 0) {
      const int err = errno;
      if (err == EWOULDBLOCK || err == EAGAIN) {
        return std::unexpected(std::string("sctp send buffer full"));
      }
      return std::unexpected("sctp send: " + errno_text(err));
    }
    return {};
  }

  void flush_resets() {
    if (pending_resets.empty() || sock == nullptr || !connected) return;
    const std::size_t size =
        sizeof(sctp_reset_streams) + pending_resets.size() * sizeof(std::uint16_t);
    std::vector<std::uint8_t> raw(size);
    sctp_reset_streams head{};
    head.srs_assoc_id = SCTP_ALL_ASSOC;
    head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
    head.srs_number_streams = static_cast<std::uint16_t>(pending_resets.size());
    std::memcpy(raw.data(), &head, sizeof head);
    std::size_t at = sizeof head;
    for (const std::uint16_t sid : pending_resets) {
      std::memcpy(raw.data() + at, &sid, sizeof sid);
      at += sizeof sid;
    }
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw.data(),
                           static_cast<socklen_t>(size)) == 0) {
      pending_resets.clear();
      return;
    }
    // Only one reset request may be outstanding; the rest wait for its outcome.
    if (errno != EALREADY && errno != EBUSY && errno != EINPROGRESS) pending_resets.clear();
  }

  void handle_dcep(std::uint16_t sid, ByteView bytes) {
    auto message = parse_dcep(bytes);
    if (!message) {
      ++stats.malformed_dcep;
      return;
    }
    if (const auto* open = std::get_if<DcepOpen>(&*message)) {
      // A stream already carrying a channel cannot be opened again.
      if (channels.contains(sid) || sid >= kStreams) {
        ++stats.malformed_dcep;
        return;
      }
      Channel channel;
      channel.info = ChannelInfo{sid,           open->label,       open->protocol,
                                 open->ordered, open->reliability, open->reliability_param,
                                 open->priority};
      const Bytes ack = encode_dcep_ack();
      if (!send_message(sid, ppid::dcep, ack, nullptr)) return;
      events.emplace_back(ChannelOpen{channel.info});
      channels.emplace(sid, std::move(channel));
      return;
    }
    auto it = channels.find(sid);
    if (it == channels.end() || !it->second.ours || it->second.acked) {
      ++stats.malformed_dcep;
      return;
    }
    it->second.acked = true;
  }

  void deliver(std::uint16_t sid, std::uint32_t ppid_value, Bytes bytes) {
    if (ppid_value == ppid::dcep) {
      handle_dcep(sid, bytes);
      return;
    }
    const bool text = ppid_value == ppid::text || ppid_value == ppid::text_empty;
    const bool empty = ppid_value == ppid::text_empty || ppid_value == ppid::binary_empty;
    if (!text && !empty && ppid_value != ppid::binary) {
      ++stats.unknown_ppid;
      return;
    }
    if (!channels.contains(sid)) {
      ++stats.unknown_stream;
      return;
    }
    // Empty messages carry one filler byte because SCTP cannot send zero (RFC 8831 section 6.6).
    if (empty) bytes.clear();
    events.emplace_back(ChannelData{sid, text, std::move(bytes)});
  }

  void handle_notification(ByteView raw) {
    sctp_notification::sctp_tlv header{};
    if (raw.size() < sizeof header) return;
    std::memcpy(&header, raw.data(), sizeof header);
    switch (header.sn_type) {
      case SCTP_ASSOC_CHANGE: {
        sctp_assoc_change change{};
        if (raw.size() < sizeof change) return;
        std::memcpy(&change, raw.data(), sizeof change);
        if (change.sac_state == SCTP_COMM_UP) {
          if (!connected) {
            connected = true;
            events.emplace_back(SctpConnected{});
          }
        } else if (change.sac_state == SCTP_COMM_LOST) {
          end("sctp association lost");
        } else if (change.sac_state == SCTP_SHUTDOWN_COMP) {
          end("sctp association shut down");
        } else if (change.sac_state == SCTP_CANT_STR_ASSOC) {
          end("sctp association could not start");
        }
        return;
      }
      case SCTP_SHUTDOWN_EVENT:
        end("sctp peer shut down");
        return;
      case SCTP_STREAM_RESET_EVENT: {
        sctp_stream_reset_event reset{};
        if (raw.size() < sizeof reset) return;
        std::memcpy(&reset, raw.data(), sizeof reset);
        if ((reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) {
          return;
        }
        if ((reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0) return;
        const std::size_t end_at = std::min<std::size_t>(raw.size(), reset.strreset_length);
        for (std::size_t at = sizeof reset; at + 2 <= end_at; at += 2) {
          std::uint16_t sid = 0;
          std::memcpy(&sid, raw.data() + at, sizeof sid);
          auto it = channels.find(sid);
          if (it == channels.end()) continue;
          // The peer closed its side; closing ours completes the close (RFC 8831 section 6.7).
          if (!it->second.reset_sent) pending_resets.insert(sid);
          partial.erase(sid);
          channels.erase(it);
          events.emplace_back(ChannelClosed{sid});
        }
        return;
      }
      default:
        return;
    }
  }

  // Appends one piece of a message; gives the whole message once its last piece is in.
  std::optional<Bytes> reassemble(Reassembly& r, ByteView piece, bool last) {
    if (!r.discarding && r.bytes.size() + piece.size() > config.max_message_size) {
      r.discarding = true;
      r.bytes.clear();
      ++stats.oversized;
    }
    if (!r.discarding) r.bytes.insert(r.bytes.end(), piece.begin(), piece.end());
    if (!last) return std::nullopt;
    const bool keep = !r.discarding;
    r.discarding = false;
    Bytes whole = std::move(r.bytes);
    r.bytes.clear();
    if (!keep) return std::nullopt;
    return whole;
  }

  void accept() {
    if (listener == nullptr || sock != nullptr) return;
    struct socket* accepted = usrsctp_accept(listener, nullptr, nullptr);
    if (accepted == nullptr) return;
    sock = accepted;
    usrsctp_close(listener);
    listener = nullptr;
    // Accepted sockets inherit the listener's options; setting them again makes sure the
    // association itself carries them. A failure leaves the inherited value, so it is ignored.
    (void)configure(sock, config.max_packet);
  }

  void read() {
    if (sock == nullptr) return;
    for (;;) {
      sctp_rcvinfo info{};
      socklen_t info_len = sizeof info;
      unsigned int info_type = SCTP_RECVV_NOINFO;
      int flags = 0;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          usrsctp_recvv(sock, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from),
                        &from_len, &info, &info_len, &info_type, &flags);
      if (n < 0) {
        const int err = errno;
        if (err != EWOULDBLOCK && err != EAGAIN) end("sctp receive: " + errno_text(err));
        return;
      }
      if (n == 0) {
        end("sctp association closed");
        return;
      }
      const ByteView piece(buffer.data(), static_cast<std::size_t>(n));
      const bool last = (flags & MSG_EOR) != 0;
      if ((flags & MSG_NOTIFICATION) != 0) {
        if (auto whole = reassemble(notification, piece, last)) handle_notification(*whole);
        continue;
      }
      if (info_type != SCTP_RECVV_RCVINFO) continue;
      if (auto whole = reassemble(partial[info.rcv_sid], piece, last)) {
        deliver(info.rcv_sid, ntohl(info.rcv_ppid), std::move(*whole));
      }
    }
  }

  void pump() {
    accept();
    read();
    flush_resets();
  }
};

void init_sctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    // Data channels use neither ECN nor address reconfiguration, and AUTH only serves the
    // latter; leaving them out keeps INIT small and the peer's choices simple.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
  });
}

std::expected<SctpAssociation, std::string> SctpAssociation::create(const SctpConfig& config,
                                                                    Instant now) {
  init_sctp();
  auto state = std::make_unique<State>();
  state->config = config;
  state->last_tick = now;
  {
    std::lock_guard lock(g_out_mutex);
    state->token = g_next_token++;
    g_outbound.emplace(state->token, &state->outbound);
  }
  usrsctp_register_address(reinterpret_cast<void*>(state->token));
  advance_clock(now);

  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (s == nullptr) return std::unexpected("sctp socket: " + errno_text(errno));
  if (config.we_connect) {
    state->sock = s;
  } else {
    state->listener = s;
  }
  if (auto ok = configure(s, config.max_packet); !ok) return std::unexpected(ok.error());
  auto local = conn_address(state->token, config.local_port);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected("sctp bind: " + errno_text(errno));
  }
  if (config.we_connect) {
    auto remote = conn_address(state->token, config.remote_port);
    if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS) {
      return std::unexpected("sctp connect: " + errno_text(errno));
    }
  } else if (usrsctp_listen(s, 1) != 0) {
    return std::unexpected("sctp listen: " + errno_text(errno));
  }
  return SctpAssociation(std::move(state));
}

SctpAssociation::SctpAssociation(std::unique_ptr<State> state) : state_(std::move(state)) {}
SctpAssociation::SctpAssociation(SctpAssociation&&) noexcept = default;
SctpAssociation& SctpAssociation::operator=(SctpAssociation&&) noexcept = default;
SctpAssociation::~SctpAssociation() = default;

void SctpAssociation::handle_packet(ByteView packet) {
  if (state_->over) return;
  if (packet.size() < kSctpCommonHeader) {
    ++state_->stats.short_packets;
    return;
  }
  usrsctp_conninput(reinterpret_cast<void*>(state_->token), packet.data(), packet.size(), 0);
  state_->pump();
}

std::optional<Bytes> SctpAssociation::poll_transmit() {
  std::lock_guard lock(g_out_mutex);
  if (state_->outbound.empty()) return std::nullopt;
  Bytes packet = std::move(state_->outbound.front());
  state_->outbound.pop_front();
  return packet;
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
  if (state_->events.empty()) return std::nullopt;
  SctpEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

std::optional<Instant> SctpAssociation::poll_timeout() const {
  if (state_->over) return std::nullopt;
  return state_->last_tick + kTick;
}

void SctpAssociation::handle_timeout(Instant now) {
  if (state_->over) return;
  if (now < state_->last_tick + kTick) return;
  state_->last_tick = now;
  if (const std::uint32_t elapsed = advance_clock(now); elapsed > 0) {
    usrsctp_handle_timers(elapsed);
  }
  state_->pump();
}

std::expected<void, std::string> SctpAssociation::send(std::uint16_t id, bool text,
                                                       ByteView payload) {
  State& s = *state_;
  if (s.over || !s.connected) return std::unexpected(std::string("sctp not connected"));
  auto it = s.channels.find(id);
  if (it == s.channels.end() || it->second.reset_sent) {
    return std::unexpected(fmt::format("no open data channel {}", id));
  }
  if (payload.size() > s.config.max_message_size) {
    return std::unexpected(fmt::format("message of {} bytes exceeds the {} byte limit",
                                       payload.size(), s.config.max_message_size));
  }
  static constexpr std::uint8_t filler[] = {0};
  if (payload.empty()) {
    return s.send_message(id, text ? ppid::text_empty : ppid::binary_empty, filler, &it->second);
  }
  return s.send_message(id, text ? ppid::text : ppid::binary, payload, &it->second);
}

std::expected<std::uint16_t, std::string> SctpAssociation::open_channel(const DcepOpen& open) {
  State& s = *state_;
  if (s.over || !s.connected) return std::unexpected(std::string("sctp not connected"));
  auto message = encode_dcep_open(open);
  if (!message) return std::unexpected(message.error());
  std::uint16_t id = s.config.we_connect ? 0 : 1;
  while (id < kStreams && s.channels.contains(id)) id += 2;
  if (id >= kStreams) return std::unexpected(std::string("no free sctp stream for a channel"));
  Channel channel;
  channel.info = ChannelInfo{id,           open.label,       open.protocol,
                             open.ordered, open.reliability, open.reliability_param,
                             open.priority};
  channel.ours = true;
  channel.acked = false;
  if (auto sent = s.send_message(id, ppid::dcep, *message, &channel); !sent) {
    return std::unexpected(sent.error());
  }
  s.channels.emplace(id, std::move(channel));
  return id;
}

std::expected<void, std::string> SctpAssociation::close_channel(std::uint16_t id) {
  State& s = *state_;
  auto it = s.channels.find(id);
  if (s.over || it == s.channels.end()) {
    return std::unexpected(fmt::format("no open data channel {}", id));
  }
  if (!it->second.reset_sent) {
    it->second.reset_sent = true;
    s.pending_resets.insert(id);
    s.flush_resets();
  }
  return {};
}

void SctpAssociation::close() {
  State& s = *state_;
  if (s.sock != nullptr) usrsctp_close(s.sock);
  if (s.listener != nullptr) usrsctp_close(s.listener);
  s.sock = nullptr;
  s.listener = nullptr;
  s.end("sctp association closed locally");
}

bool SctpAssociation::connected() const {
  return state_->connected && !state_->over;
}

const SctpStats& SctpAssociation::stats() const {
  return state_->stats;
}

}  // namespace rtc
