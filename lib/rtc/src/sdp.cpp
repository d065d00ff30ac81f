#include "rtc/sdp.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <random>

#include <fmt/format.h>

namespace rtc {
namespace {

// Offers from browsers stay around 10 KiB even with every codec listed; anything far beyond
// is not an offer we can use and must not cost memory or time.
constexpr std::size_t kMaxSdpBytes = 128 * 1024;
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kMaxMediaSections = 64;
// We act on five feedback kinds; a hostile list of thousands, merged into every payload,
// would cost quadratic time.
constexpr std::size_t kMaxFeedback = 32;

constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

using Error = std::unexpected<std::string>;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Splits at the first occurrence of sep; the second part is empty when sep is missing.
std::pair<std::string_view, std::string_view> split_once(std::string_view s, char sep) {
  auto at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), s.substr(at + 1)};
}

template <typename T>
std::optional<T> number(std::string_view s, T max = std::numeric_limits<T>::max()) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// RFC 8866 token-char.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == 0x21 || (c >= 0x23 && c <= 0x27) || c == 0x2A || c == 0x2B || c == 0x2D ||
           c == 0x2E || (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5A) ||
           (c >= 0x5E && c <= 0x7E);
  });
}

// RFC 8839 ice-char, with its length bounds.
bool is_ice_text(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

std::optional<Direction> direction_named(std::string_view s) {
  if (s == "sendrecv") return Direction::sendrecv;
  if (s == "sendonly") return Direction::sendonly;
  if (s == "recvonly") return Direction::recvonly;
  if (s == "inactive") return Direction::inactive;
  return std::nullopt;
}

std::optional<Setup> setup_named(std::string_view s) {
  if (s == "actpass") return Setup::actpass;
  if (s == "active") return Setup::active;
  if (s == "passive") return Setup::passive;
  if (s == "holdconn") return Setup::holdconn;
  return std::nullopt;
}

std::string_view setup_text(Setup s) {
  switch (s) {
    case Setup::actpass:
      return "actpass";
    case Setup::active:
      return "active";
    case Setup::passive:
      return "passive";
    case Setup::holdconn:
      return "holdconn";
  }
  return "actpass";
}

std::optional<std::size_t> digest_size(std::string_view algorithm) {
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 7> sizes{{
      {"md2", 16},
      {"md5", 16},
      {"sha-1", 20},
      {"sha-224", 28},
      {"sha-256", 32},
      {"sha-384", 48},
      {"sha-512", 64},
  }};
  for (auto [name, size] : sizes)
    if (name == algorithm) return size;
  return std::nullopt;
}

bool is_rtp_proto(std::string_view proto) {
  return proto.find("RTP/") != std::string_view::npos;
}

// What a section carries while it is being read: payload slots by type so that a=fmtp and
// a=rtcp-fb may come before or after their a=rtpmap.
struct PendingSection {
  MediaSection media;
  std::map<int, RtpPayload> payloads;
  std::map<int, bool> has_rtpmap;
  std::vector<std::string> wildcard_feedback;
  bool saw_mid = false, saw_ufrag = false, saw_pwd = false, saw_setup = false,
       saw_direction = false;
};

struct SessionLevel {
  std::optional<std::string> ufrag, pwd;
  std::vector<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::optional<Direction> direction;
};

std::string normalize_feedback(std::string_view rest) {
  std::string out;
  for (auto w : words(rest)) {
    if (!out.empty()) out += ' ';
    out += to_lower(w);
  }
  return out;
}

class Parser {
 public:
  std::expected<Offer, std::string> run(std::string_view sdp);

 private:
  std::optional<std::string> line(std::string_view text);
  std::optional<std::string> attribute(std::string_view name, std::string_view value);
  std::optional<std::string> media_line(std::string_view value);
  void finish_section();

  Offer offer_;
  SessionLevel session_;
  std::optional<PendingSection> current_;
  bool saw_origin_ = false;
};

std::expected<Offer, std::string> Parser::run(std::string_view sdp) {
  auto fail = [](std::size_t n, std::string_view what) {
    return Error(fmt::format("Failed to parse SDP: line {}: {}", n, what));
  };
  if (sdp.size() > kMaxSdpBytes)
    return Error(fmt::format("Failed to parse SDP: the text is {} bytes, more than the {} allowed",
                             sdp.size(), kMaxSdpBytes));
  std::size_t n = 0;
  bool first = true;
  while (!sdp.empty()) {
    auto [text, rest] = split_once(sdp, '\n');
    bool had_newline = text.size() < sdp.size();
    sdp = had_newline ? rest : std::string_view{};
    ++n;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) continue;
    if (text.size() > kMaxLineBytes)
      return fail(n, fmt::format("longer than {} bytes", kMaxLineBytes));
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        return fail(n, fmt::format("holds the control character 0x{:02x}", c));
    }
    if (text.size() < 2 || text[1] != '=' || text[0] < 'a' || text[0] > 'z')
      return fail(n, "is not of the form <letter>=<value>");
    if (first) {
      if (text != "v=0") return fail(n, "an SDP text begins with \"v=0\"");
      first = false;
      continue;
    }
    if (auto err = line(text)) return fail(n, *err);
  }
  if (first) return Error("Failed to parse SDP: the text is empty");
  if (!saw_origin_) return Error("Failed to parse SDP: there is no o= line");
  finish_section();

  std::vector<std::string_view> mids;
  for (const auto& m : offer_.media) {
    if (m.mid.empty()) continue;
    if (std::find(mids.begin(), mids.end(), m.mid) != mids.end())
      return Error(fmt::format("Failed to parse SDP: two sections share the mid \"{}\"", m.mid));
    mids.push_back(m.mid);
  }
  for (const auto& group : offer_.bundle_groups)
    for (const auto& mid : group)
      if (std::find(mids.begin(), mids.end(), mid) == mids.end())
        return Error(
            fmt::format("Failed to parse SDP: a=group:BUNDLE names the mid \"{}\", which no "
                        "section has",
                        mid));
  return std::move(offer_);
}

std::optional<std::string> Parser::line(std::string_view text) {
  char type = text[0];
  std::string_view value = text.substr(2);
  switch (type) {
    case 'v':
      return "a second v= line";
    case 'o': {
      if (current_) return "o= belongs before the first m= line";
      auto w = words(value);
      if (w.size() != 6)
        return "o= has six fields: username, session id, version, IN, IP4/6, address";
      offer_.origin_session_id = std::string(w[1]);
      saw_origin_ = true;
      return std::nullopt;
    }
    case 'm':
      return media_line(value);
    case 'a': {
      auto [name, val] = split_once(value, ':');
      return attribute(name, val);
    }
    case 's':
    case 'i':
    case 'u':
    case 'e':
    case 'p':
    case 'c':
    case 'b':
    case 't':
    case 'r':
    case 'z':
    case 'k':
      return std::nullopt;
    default:
      return fmt::format("\"{}=\" is not an SDP line type", type);
  }
}

std::optional<std::string> Parser::media_line(std::string_view value) {
  finish_section();
  if (offer_.media.size() >= kMaxMediaSections)
    return fmt::format("more than {} m= sections", kMaxMediaSections);
  auto w = words(value);
  if (w.size() < 4) return "m= needs a media type, a port, a protocol and at least one format";
  PendingSection p;
  p.media.kind = std::string(w[0]);
  auto port = number<std::uint16_t>(split_once(w[1], '/').first);
  if (!port) return fmt::format("the m= port \"{}\" is not a port number", w[1]);
  p.media.port = *port;
  p.media.proto = std::string(w[2]);
  for (std::size_t i = 3; i < w.size(); ++i) {
    if (is_rtp_proto(p.media.proto)) {
      auto pt = number<int>(w[i], 127);
      if (!pt)
        return fmt::format("the RTP payload type \"{}\" is not a number from 0 to 127", w[i]);
      if (p.payloads.contains(*pt)) return fmt::format("payload type {} listed twice", *pt);
      p.payloads[*pt].type = static_cast<std::uint8_t>(*pt);
    }
    p.media.formats.emplace_back(w[i]);
  }
  if (session_.direction) p.media.direction = *session_.direction;
  current_ = std::move(p);
  return std::nullopt;
}

void Parser::finish_section() {
  if (!current_) return;
  PendingSection& p = *current_;
  MediaSection& m = p.media;
  for (const auto& fmt_text : m.formats) {
    if (!is_rtp_proto(m.proto)) break;
    int pt = *number<int>(fmt_text, 127);
    if (!p.has_rtpmap[pt]) continue;
    RtpPayload payload = std::move(p.payloads[pt]);
    for (const auto& fb : p.wildcard_feedback)
      if (payload.feedback.size() < kMaxFeedback &&
          std::find(payload.feedback.begin(), payload.feedback.end(), fb) == payload.feedback.end())
        payload.feedback.push_back(fb);
    m.payloads.push_back(std::move(payload));
  }
  if (!m.ice && (session_.ufrag || session_.pwd)) m.ice.emplace();
  if (m.ice && m.ice->ufrag.empty() && session_.ufrag) m.ice->ufrag = *session_.ufrag;
  if (m.ice && m.ice->pwd.empty() && session_.pwd) m.ice->pwd = *session_.pwd;
  if (m.ice_options.empty()) m.ice_options = session_.ice_options;
  if (m.fingerprints.empty()) m.fingerprints = session_.fingerprints;
  if (!m.setup) m.setup = session_.setup;
  offer_.media.push_back(std::move(m));
  current_.reset();
}

std::optional<std::string> Parser::attribute(std::string_view name, std::string_view value) {
  PendingSection* p = current_ ? &*current_ : nullptr;
  MediaSection* m = p ? &p->media : nullptr;
  auto once = [](bool& seen, std::string_view what) -> std::optional<std::string> {
    if (seen) return fmt::format("a second a={} in the same section", what);
    seen = true;
    return std::nullopt;
  };
  // Payload-type attributes name a type of the m= line; others are ignored as RFC 8866 says
  // for formats not listed.
  auto slot = [&](std::string_view pt_text) -> RtpPayload* {
    if (!p || !is_rtp_proto(m->proto)) return nullptr;
    auto pt = number<int>(pt_text, 127);
    if (!pt || !p->payloads.contains(*pt)) return nullptr;
    return &p->payloads[*pt];
  };

  if (name == "group") {
    auto w = words(value);
    if (!w.empty() && w[0] == "BUNDLE") {
      std::vector<std::string> mids(w.begin() + 1, w.end());
      offer_.bundle_groups.push_back(std::move(mids));
    }
    return std::nullopt;
  }
  if (name == "ice-lite") {
    offer_.ice_lite = true;
    return std::nullopt;
  }
  if (name == "ice-ufrag" || name == "ice-pwd") {
    bool ufrag = name == "ice-ufrag";
    if (!is_ice_text(value, ufrag ? 4 : 22, 256))
      return fmt::format("a={} must be {} to 256 letters, digits, '+' or '/'", name,
                         ufrag ? 4 : 22);
    if (!m) {
      (ufrag ? session_.ufrag : session_.pwd) = std::string(value);
      return std::nullopt;
    }
    if (auto err = once(ufrag ? p->saw_ufrag : p->saw_pwd, name)) return err;
    if (!m->ice) m->ice.emplace();
    (ufrag ? m->ice->ufrag : m->ice->pwd) = std::string(value);
    return std::nullopt;
  }
  if (name == "ice-options") {
    auto& list = m ? m->ice_options : session_.ice_options;
    for (auto w : words(value)) list.emplace_back(w);
    return std::nullopt;
  }
  if (name == "fingerprint") {
    auto fp = parse_fingerprint(value);
    if (!fp) return fp.error();
    (m ? m->fingerprints : session_.fingerprints).push_back(std::move(*fp));
    return std::nullopt;
  }
  if (name == "setup") {
    auto s = setup_named(value);
    if (!s) return fmt::format("a=setup:{} is not actpass, active, passive or holdconn", value);
    if (!m) {
      session_.setup = s;
      return std::nullopt;
    }
    if (auto err = once(p->saw_setup, "setup")) return err;
    m->setup = s;
    return std::nullopt;
  }
  if (auto d = direction_named(name)) {
    if (!m) {
      session_.direction = d;
      return std::nullopt;
    }
    if (auto err = once(p->saw_direction, "direction")) return err;
    m->direction = *d;
    return std::nullopt;
  }
  if (!m) return std::nullopt;  // other session-level attributes are of no use to us

  if (name == "mid") {
    if (!is_token(value) || value.size() > 64)
      return "a=mid must be 1 to 64 visible characters without blanks";
    if (auto err = once(p->saw_mid, "mid")) return err;
    m->mid = std::string(value);
  } else if (name == "rtcp-mux") {
    m->rtcp_mux = true;
  } else if (name == "rtcp-rsize") {
    m->rtcp_rsize = true;
  } else if (name == "bundle-only") {
    m->bundle_only = true;
  } else if (name == "end-of-candidates") {
    m->end_of_candidates = true;
  } else if (name == "candidate") {
    m->candidates.push_back(fmt::format("candidate:{}", value));
  } else if (name == "rtpmap") {
    auto [pt_text, rest] = split_once(value, ' ');
    RtpPayload* payload = slot(pt_text);
    if (!payload) return std::nullopt;
    auto parts = trim(rest);
    auto [codec, clock_and_channels] = split_once(parts, '/');
    auto [clock, channels] = split_once(clock_and_channels, '/');
    auto rate = number<std::uint32_t>(clock);
    if (codec.empty() || !rate)
      return fmt::format("a=rtpmap:{} is not <codec>/<clock rate>", value);
    std::optional<std::uint16_t> ch =
        channels.empty() ? std::optional<std::uint16_t>(0) : number<std::uint16_t>(channels);
    if (!ch) return fmt::format("a=rtpmap:{} has a bad channel count", value);
    bool& seen = p->has_rtpmap[payload->type];
    if (seen) return fmt::format("a second a=rtpmap for payload type {}", payload->type);
    seen = true;
    payload->codec = std::string(codec);
    payload->clock_rate = *rate;
    payload->channels = *ch;
  } else if (name == "fmtp") {
    auto [pt_text, rest] = split_once(value, ' ');
    RtpPayload* payload = slot(pt_text);
    if (!payload) return std::nullopt;
    std::string_view params = rest;
    while (!params.empty()) {
      auto [one, more] = split_once(params, ';');
      params = more;
      one = trim(one);
      if (one.empty()) continue;
      auto [key, val] = split_once(one, '=');
      payload->fmtp.emplace_back(to_lower(trim(key)), std::string(trim(val)));
    }
  } else if (name == "rtcp-fb") {
    auto [pt_text, rest] = split_once(value, ' ');
    std::string fb = normalize_feedback(rest);
    if (fb.empty()) return std::nullopt;
    std::vector<std::string>* list = nullptr;
    if (pt_text == "*") {
      list = &p->wildcard_feedback;
    } else if (RtpPayload* payload = slot(pt_text)) {
      list = &payload->feedback;
    }
    if (list && list->size() < kMaxFeedback &&
        std::find(list->begin(), list->end(), fb) == list->end())
      list->push_back(std::move(fb));
  } else if (name == "extmap") {
    auto w = words(value);
    if (w.size() < 2) return fmt::format("a=extmap:{} is not <id> <uri>", value);
    auto [id_text, dir_text] = split_once(w[0], '/');
    auto id = number<std::uint16_t>(id_text, 4095);
    if (!id || *id == 0) return fmt::format("a=extmap id \"{}\" is not a number from 1", w[0]);
    Extmap e{*id, std::nullopt, std::string(w[1]), {}};
    if (!dir_text.empty()) {
      e.direction = direction_named(dir_text);
      if (!e.direction) return fmt::format("a=extmap direction \"{}\" is unknown", dir_text);
    }
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (!e.attributes.empty()) e.attributes += ' ';
      e.attributes += w[i];
    }
    m->extmaps.push_back(std::move(e));
  } else if (name == "sctp-port") {
    auto port = number<std::uint16_t>(value);
    if (!port) return fmt::format("a=sctp-port:{} is not a port number", value);
    m->sctp_port = port;
  } else if (name == "sctpmap") {
    auto w = words(value);
    auto port = w.empty() ? std::nullopt : number<std::uint16_t>(w[0]);
    if (!port) return fmt::format("a=sctpmap:{} does not begin with a port number", value);
    if (w.size() >= 2 && w[1] == "webrtc-datachannel" && !m->sctp_port) m->sctp_port = port;
  } else if (name == "max-message-size") {
    auto size = number<std::uint64_t>(value);
    if (!size) return fmt::format("a=max-message-size:{} is not a number", value);
    m->max_message_size = size;
  }
  return std::nullopt;
}

bool has_feedback(const RtpPayload& p, std::string_view fb) {
  return std::find(p.feedback.begin(), p.feedback.end(), fb) != p.feedback.end();
}

std::optional<std::size_t> preference_rank(const std::vector<H264Profile>& order, H264Profile p) {
  auto it = std::find(order.begin(), order.end(), p);
  if (it == order.end()) return std::nullopt;
  return static_cast<std::size_t>(it - order.begin());
}

struct H264Pick {
  const RtpPayload* payload = nullptr;
  ProfileLevelId profile;
};

std::optional<H264Pick> pick_h264(const MediaSection& m, const std::vector<H264Profile>& order) {
  std::optional<H264Pick> best;
  std::size_t best_rank = 0;
  for (const auto& p : m.payloads) {
    if (!iequals(p.codec, "H264") || p.clock_rate != 90000) continue;
    if (p.param("packetization-mode").value_or("0") != "1") continue;
    // RFC 6184: without profile-level-id the offer means Baseline at level 1.
    auto pli = parse_profile_level_id(p.param("profile-level-id").value_or("42000a"));
    if (!pli) continue;
    auto rank = preference_rank(order, pli->profile);
    if (!rank) continue;
    if (!best || *rank < best_rank) {
      best = H264Pick{&p, *pli};
      best_rank = *rank;
    }
  }
  return best;
}

bool sends_to_viewer(Direction d) {
  return d == Direction::recvonly || d == Direction::sendrecv;
}

bool in_use(const MediaSection& m) {
  return m.port != 0 || m.bundle_only;
}

bool is_data_channel_section(const MediaSection& m) {
  if (m.kind != "application" || !in_use(m)) return false;
  if (m.proto == "UDP/DTLS/SCTP")
    return std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end();
  return m.proto == "DTLS/SCTP" && m.sctp_port.has_value();
}

// Text the caller hands us goes verbatim into the answer: refuse anything that could end a
// line or smuggle another attribute in.
std::optional<std::string> check_token_param(std::string_view what, std::string_view v) {
  if (!is_token(v) || v.size() > 256)
    return fmt::format("the answer's {} \"{}\" must be 1 to 256 visible characters without blanks",
                       what, v);
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> local_candidates(
    const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (std::string_view c : given) {
    while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.remove_suffix(1);
    if (c.starts_with("a=")) c.remove_prefix(2);
    bool clean = std::all_of(c.begin(), c.end(), [](char ch) {
      auto u = static_cast<unsigned char>(ch);
      return u >= 0x20 && u != 0x7F;
    });
    if (!c.starts_with("candidate:") || !clean || c.size() > kMaxLineBytes)
      return Error(fmt::format("our ICE candidate \"{}\" is not one \"candidate:...\" line", c));
    out.emplace_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> RtpPayload::param(std::string_view key) const {
  for (const auto& [k, v] : fmtp)
    if (iequals(k, key)) return std::string_view(v);
  return std::nullopt;
}

std::expected<Offer, std::string> parse_offer(std::string_view sdp) {
  return Parser{}.run(sdp);
}

std::optional<ProfileLevelId> parse_profile_level_id(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  std::array<std::uint8_t, 3> b{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, b[i], 16);
    if (ec != std::errc{} || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  ProfileLevelId out{H264Profile::baseline, b[0], b[1], b[2]};
  const std::uint8_t iop = b[1];
  const bool set0 = iop & 0x80, set1 = iop & 0x40, set2 = iop & 0x20, set3 = iop & 0x10;
  // The low four bits are constraint_set4/5 and reserved zeros; RFC 6184 Table 5 leaves them
  // zero for every profile it lists, so only Constrained High may carry set4/set5.
  switch (b[0]) {
    case 0x42:
      if (iop & 0x0F) return std::nullopt;
      out.profile = set1 ? H264Profile::constrained_baseline : H264Profile::baseline;
      return out;
    case 0x4D:
      if (iop & 0x0F) return std::nullopt;
      out.profile = set0 ? H264Profile::constrained_baseline : H264Profile::main;
      return out;
    case 0x58:
      if (iop & 0x0F) return std::nullopt;
      if (set0 && set1)
        out.profile = H264Profile::constrained_baseline;
      else if (set0)
        out.profile = H264Profile::baseline;
      else
        out.profile = H264Profile::extended;
      return out;
    case 0x64:
      if (set0 || set1 || set2 || set3) return std::nullopt;
      if ((iop & 0x0F) == 0)
        out.profile = H264Profile::high;
      else if ((iop & 0x0F) == 0x0C)
        out.profile = H264Profile::constrained_high;
      else
        return std::nullopt;
      return out;
    default:
      return std::nullopt;
  }
}

std::expected<Fingerprint, std::string> parse_fingerprint(std::string_view text) {
  auto w = words(text);
  if (w.size() != 2)
    return Error(fmt::format("a=fingerprint:{} is not <hash function> <hex bytes>", text));
  Fingerprint fp{to_lower(w[0]), {}};
  if (!is_token(fp.algorithm))
    return Error(fmt::format("a=fingerprint hash \"{}\" is not a name", w[0]));
  std::string_view hex = w[1];
  while (!hex.empty()) {
    auto [pair, rest] = split_once(hex, ':');
    std::uint8_t byte = 0;
    auto [end, ec] = std::from_chars(pair.data(), pair.data() + pair.size(), byte, 16);
    if (pair.size() != 2 || ec != std::errc{} || end != pair.data() + 2 ||
        (rest.empty() && hex.size() > 2))
      return Error(fmt::format("a=fingerprint value \"{}\" is not hex pairs joined by ':'", w[1]));
    fp.value.push_back(byte);
    if (fp.value.size() > 64)
      return Error(fmt::format("a=fingerprint value \"{}\" is longer than 64 bytes", w[1]));
    hex = rest;
  }
  auto expected = digest_size(fp.algorithm);
  if (expected && *expected != fp.value.size())
    return Error(fmt::format("a=fingerprint {} value has {} bytes instead of {}", fp.algorithm,
                             fp.value.size(), *expected));
  return fp;
}

std::string format_fingerprint(const Fingerprint& fp) {
  std::string out = fp.algorithm;
  out += ' ';
  for (std::size_t i = 0; i < fp.value.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", fp.value[i]);
  }
  return out;
}

std::expected<Answer, std::string> answer(const Offer& offer, const AnswerParams& params) {
  // Our own side first: a bad parameter is our bug, but it must not become a broken answer.
  if (!is_ice_text(params.ice.ufrag, 4, 256) || !is_ice_text(params.ice.pwd, 22, 256))
    return Error("our ICE credentials are malformed (ufrag 4-256, pwd 22-256 ice-chars)");
  if (!is_token(params.fingerprint.algorithm) || params.fingerprint.value.empty())
    return Error("our DTLS fingerprint is missing");
  for (auto [what, v] : {std::pair<std::string_view, std::string_view>{"cname", params.cname},
                         {"stream id", params.stream_id},
                         {"track id", params.track_id}})
    if (auto err = check_token_param(what, v)) return Error(*err);
  auto ours = local_candidates(params.candidates);
  if (!ours) return Error(ours.error());

  if (offer.media.empty()) return Error("the viewer's offer has no media sections");

  // The video section: the first one the viewer can receive on that carries usable H.264.
  const MediaSection* video = nullptr;
  std::optional<H264Pick> h264;
  bool any_receivable_video = false;
  for (const auto& m : offer.media) {
    if (m.kind != "video" || !in_use(m) || !is_rtp_proto(m.proto) || !sends_to_viewer(m.direction))
      continue;
    any_receivable_video = true;
    if (auto pick = pick_h264(m, params.h264_profiles)) {
      video = &m;
      h264 = pick;
      break;
    }
  }
  if (!any_receivable_video)
    return Error("the viewer's offer has no video section it can receive (recvonly or sendrecv)");
  if (!video) return Error("viewer offered no H.264 packetization-mode=1");

  const MediaSection* app = nullptr;
  for (const auto& m : offer.media)
    if (is_data_channel_section(m)) {
      app = &m;
      break;
    }

  // One transport carries everything, so the accepted sections must be bundled together.
  const std::vector<std::string>* group = nullptr;
  for (const auto& g : offer.bundle_groups)
    if (!video->mid.empty() && std::find(g.begin(), g.end(), video->mid) != g.end()) {
      group = &g;
      break;
    }
  if (app) {
    bool app_bundled = group && !app->mid.empty() &&
                       std::find(group->begin(), group->end(), app->mid) != group->end();
    if (!app_bundled)
      return Error(
          "the viewer's offer does not bundle its video and data channels (a=group:BUNDLE); "
          "Plovrane sends both over one connection");
  }

  // The transport is the one of the first accepted section in the group's order (RFC 8843:
  // the offerer-tagged section when we accept it).
  const MediaSection* tagged = video;
  if (group) {
    for (const auto& mid : *group) {
      if (mid == video->mid) break;
      if (app && mid == app->mid) {
        tagged = app;
        break;
      }
    }
  }
  if (!tagged->ice || tagged->ice->ufrag.empty() || tagged->ice->pwd.empty())
    return Error("the viewer's offer has no ICE credentials (a=ice-ufrag and a=ice-pwd)");
  if (tagged->fingerprints.empty())
    return Error("the viewer's offer has no DTLS fingerprint (a=fingerprint)");
  bool known_digest = std::any_of(tagged->fingerprints.begin(), tagged->fingerprints.end(),
                                  [](const Fingerprint& f) { return digest_size(f.algorithm); });
  if (!known_digest)
    return Error("the viewer's offer has no DTLS fingerprint with a hash function we know");
  if (!video->rtcp_mux)
    return Error("the viewer's offer does not multiplex RTCP with RTP (a=rtcp-mux)");

  Answer out;
  out.remote.ice = *tagged->ice;
  out.remote.ice_options = tagged->ice_options;
  out.remote.ice_lite = offer.ice_lite;
  out.remote.fingerprints = tagged->fingerprints;
  // RFC 4145: an offer without a=setup means the offerer is active.
  out.remote.setup = tagged->setup.value_or(Setup::active);
  out.remote.candidates = tagged->candidates;
  out.remote.end_of_candidates = tagged->end_of_candidates;
  switch (out.remote.setup) {
    case Setup::actpass:
    case Setup::passive:
      out.local_setup = Setup::active;
      out.dtls_role = DtlsRole::client;
      break;
    case Setup::active:
      out.local_setup = Setup::passive;
      out.dtls_role = DtlsRole::server;
      break;
    case Setup::holdconn:
      return Error("the viewer's offer holds the DTLS connection (a=setup:holdconn)");
  }

  // The negotiated video payload.
  const RtpPayload& chosen = *h264->payload;
  H264Payload& pay = out.video.payload;
  pay.payload_type = chosen.type;
  pay.codec = chosen.codec;
  pay.profile_level_id = std::string(chosen.param("profile-level-id").value_or(""));
  pay.profile = h264->profile;
  if (params.h264_level) {
    pay.profile.level_idc = *params.h264_level;
    // With Baseline, Main and Extended, constraint_set3 beside level_idc 11 means level 1b;
    // at any other level it must be clear.
    pay.profile.profile_iop &= static_cast<std::uint8_t>(~0x10);
    if (!pay.profile_level_id.empty())
      pay.profile_level_id = fmt::format("{:02x}{:02x}{:02x}", pay.profile.profile_idc,
                                         pay.profile.profile_iop, pay.profile.level_idc);
  }
  pay.level_asymmetry_allowed = chosen.param("level-asymmetry-allowed").value_or("0") == "1";
  for (const auto& p : video->payloads)
    if (iequals(p.codec, "rtx") && p.clock_rate == 90000 &&
        p.param("apt") == std::to_string(chosen.type)) {
      pay.rtx_payload_type = p.type;
      break;
    }
  for (const auto& e : video->extmaps)
    if (e.uri == kTransportCcUri && e.id <= 255) {
      out.video.transport_cc_extension = e.id;
      break;
    }
  pay.feedback.nack = has_feedback(chosen, "nack");
  pay.feedback.pli = has_feedback(chosen, "nack pli");
  pay.feedback.fir = has_feedback(chosen, "ccm fir");
  pay.feedback.transport_cc =
      has_feedback(chosen, "transport-cc") && out.video.transport_cc_extension.has_value();
  out.video.mid = video->mid;
  out.video.ssrc = params.ssrc;
  if (pay.rtx_payload_type) out.video.rtx_ssrc = params.rtx_ssrc;
  if (pay.rtx_payload_type && !params.rtx_ssrc)
    return Error("our answer needs an RTX SSRC for the offered retransmission payload");
  out.video.rtcp_rsize = video->rtcp_rsize;

  if (app) {
    ApplicationAnswer a;
    a.mid = app->mid;
    a.local_sctp_port = params.sctp_port;
    a.remote_sctp_port = app->sctp_port.value_or(5000);
    a.local_max_message_size = params.max_message_size;
    a.remote_max_message_size = app->max_message_size.value_or(65536);
    out.application = a;
  }

  for (const auto& m : offer.media)
    if ((&m == video || &m == app) && !m.mid.empty() && group) out.bundle.push_back(m.mid);

  // The text.
  std::string s;
  auto add = [&s](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  std::uint64_t session_id = params.session_id;
  if (session_id == 0) {
    std::random_device rd;
    // JSEP asks for at most 63 bits; keep it positive in any signed reading.
    session_id = ((std::uint64_t{rd()} << 32) | rd()) >> 2;
    if (session_id == 0) session_id = 1;
  }
  add("v=0");
  add(fmt::format("o=- {} 2 IN IP4 127.0.0.1", session_id));
  add("s=-");
  add("t=0 0");
  if (!out.bundle.empty()) add(fmt::format("a=group:BUNDLE {}", fmt::join(out.bundle, " ")));
  if (params.ice_lite) add("a=ice-lite");
  add(fmt::format("a=msid-semantic:WMS {}", params.stream_id));

  const std::string fingerprint = format_fingerprint(params.fingerprint);
  auto transport = [&] {
    add("c=IN IP4 0.0.0.0");
    add(fmt::format("a=ice-ufrag:{}", params.ice.ufrag));
    add(fmt::format("a=ice-pwd:{}", params.ice.pwd));
    add(fmt::format("a=fingerprint:{}", fingerprint));
    add(fmt::format("a=setup:{}", setup_text(out.local_setup)));
  };
  // With BUNDLE only the answerer-tagged section needs them (RFC 8843); one copy keeps peers
  // from pairing the same candidate twice.
  bool candidates_written = false;
  auto candidates = [&] {
    if (candidates_written) return;
    candidates_written = true;
    for (const auto& c : *ours) add(fmt::format("a={}", c));
    add("a=end-of-candidates");
  };

  for (const auto& m : offer.media) {
    if (&m == video) {
      std::string fmts = std::to_string(pay.payload_type);
      if (pay.rtx_payload_type) fmts += fmt::format(" {}", *pay.rtx_payload_type);
      add(fmt::format("m=video 9 {} {}", m.proto, fmts));
      transport();
      if (!m.mid.empty()) add(fmt::format("a=mid:{}", m.mid));
      if (out.video.transport_cc_extension)
        add(fmt::format("a=extmap:{} {}", *out.video.transport_cc_extension, kTransportCcUri));
      add("a=sendonly");
      add(fmt::format("a=msid:{} {}", params.stream_id, params.track_id));
      add("a=rtcp-mux");
      if (m.rtcp_rsize) add("a=rtcp-rsize");
      add(fmt::format("a=rtpmap:{} {}/90000", pay.payload_type, pay.codec));
      const std::uint8_t pt = pay.payload_type;
      if (pay.feedback.nack) add(fmt::format("a=rtcp-fb:{} nack", pt));
      if (pay.feedback.pli) add(fmt::format("a=rtcp-fb:{} nack pli", pt));
      if (pay.feedback.fir) add(fmt::format("a=rtcp-fb:{} ccm fir", pt));
      if (pay.feedback.transport_cc) add(fmt::format("a=rtcp-fb:{} transport-cc", pt));
      std::vector<std::string> fmtp;
      if (pay.level_asymmetry_allowed) fmtp.emplace_back("level-asymmetry-allowed=1");
      fmtp.emplace_back("packetization-mode=1");
      if (!pay.profile_level_id.empty())
        fmtp.push_back(fmt::format("profile-level-id={}", pay.profile_level_id));
      add(fmt::format("a=fmtp:{} {}", pt, fmt::join(fmtp, ";")));
      if (pay.rtx_payload_type) {
        add(fmt::format("a=rtpmap:{} rtx/90000", *pay.rtx_payload_type));
        add(fmt::format("a=fmtp:{} apt={}", *pay.rtx_payload_type, pt));
        add(fmt::format("a=ssrc-group:FID {} {}", params.ssrc, *out.video.rtx_ssrc));
      }
      std::vector<std::uint32_t> ssrcs{params.ssrc};
      if (out.video.rtx_ssrc) ssrcs.push_back(*out.video.rtx_ssrc);
      for (auto ssrc : ssrcs) {
        add(fmt::format("a=ssrc:{} cname:{}", ssrc, params.cname));
        add(fmt::format("a=ssrc:{} msid:{} {}", ssrc, params.stream_id, params.track_id));
      }
      if (&m == tagged) candidates();
    } else if (&m == app) {
      if (m.proto == "DTLS/SCTP") {
        add(fmt::format("m=application 9 DTLS/SCTP {}", params.sctp_port));
      } else {
        add(fmt::format("m=application 9 {} webrtc-datachannel", m.proto));
      }
      transport();
      if (!m.mid.empty()) add(fmt::format("a=mid:{}", m.mid));
      if (m.proto == "DTLS/SCTP") {
        add(fmt::format("a=sctpmap:{} webrtc-datachannel 65535", params.sctp_port));
      } else {
        add(fmt::format("a=sctp-port:{}", params.sctp_port));
      }
      add(fmt::format("a=max-message-size:{}", params.max_message_size));
      if (&m == tagged) candidates();
    } else {
      // Rejected (JSEP 5.3.1): port 0, the same protocol, one offered format, the mid.
      // A payload with its rtpmap, where the offer gave one: aiortc reads even rejected
      // sections' codecs.
      const RtpPayload* first = m.payloads.empty() ? nullptr : &m.payloads.front();
      add(fmt::format("m={} 0 {} {}", m.kind, m.proto,
                      first ? std::to_string(first->type) : m.formats.front()));
      // Transport attributes and rtcp-mux mean nothing here, but some peers (aiortc) refuse a
      // section without them even when it is rejected.
      transport();
      if (!m.mid.empty()) add(fmt::format("a=mid:{}", m.mid));
      if (is_rtp_proto(m.proto)) {
        add("a=inactive");
        add("a=rtcp-mux");
        if (first) {
          std::string channels = first->channels ? fmt::format("/{}", first->channels) : "";
          add(fmt::format("a=rtpmap:{} {}/{}{}", first->type, first->codec, first->clock_rate,
                          channels));
        }
      }
    }
  }
  out.sdp = std::move(s);
  return out;
}

}  // namespace rtc
