#include "rtc/h264.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace rtc::h264 {

std::uint8_t nal_type(ByteView nal) {
  return nal.empty() ? 0 : nal[0] & 0x1f;
}

std::vector<ByteView> split_annexb(ByteView stream) {
  std::vector<ByteView> nals;
  const std::size_t n = stream.size();
  auto start_code_at = [&](std::size_t i) {
    return i + 2 < n && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1;
  };
  std::size_t i = 0;
  while (i < n && !start_code_at(i)) ++i;
  while (i < n) {
    const std::size_t begin = i + 3;
    std::size_t end = begin;
    while (end < n && !start_code_at(end)) ++end;
    i = end;
    // The zero that makes a 4-byte start code, and trailing_zero_8bits, sit before the next
    // 00 00 01; a NAL unit itself never ends in a zero byte.
    while (end > begin && stream[end - 1] == 0) --end;
    if (end > begin) nals.push_back(stream.subspan(begin, end - begin));
  }
  return nals;
}

bool is_keyframe(ByteView access_unit) {
  auto nals = split_annexb(access_unit);
  return std::any_of(nals.begin(), nals.end(), [](ByteView n) { return nal_type(n) == kNalIdr; });
}

namespace {

void fragment(ByteView nal, std::size_t max_payload, std::vector<Bytes>& out) {
  const std::uint8_t indicator = (nal[0] & 0xe0) | kNalFuA;
  const std::uint8_t type = nal[0] & 0x1f;
  const std::size_t chunk = max_payload - 2;
  ByteView rest = nal.subspan(1);
  bool first = true;
  while (!rest.empty()) {
    const std::size_t take = std::min(chunk, rest.size());
    const bool last = take == rest.size();
    Bytes p;
    p.reserve(take + 2);
    p.push_back(indicator);
    p.push_back(static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
    p.insert(p.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    out.push_back(std::move(p));
    rest = rest.subspan(take);
    first = false;
  }
}

bool is_parameter_set(ByteView nal) {
  auto t = nal_type(nal);
  return t == kNalSps || t == kNalPps;
}

}  // namespace

std::expected<std::vector<Bytes>, std::string> Packetizer::packetize(ByteView access_unit) {
  // FU-A needs two header bytes and at least one byte of the NAL unit.
  if (max_payload < 3)
    return std::unexpected(fmt::format("payload budget {} too small", max_payload));
  auto nals = split_annexb(access_unit);
  if (nals.empty()) return std::unexpected("access unit holds no NAL unit");

  // Copies, so that views into them survive this access unit replacing the stored sets.
  const Bytes previous_sps = sps;
  const Bytes previous_pps = pps;
  std::vector<ByteView> order;
  order.reserve(nals.size() + 2);
  bool have_sps = false;
  bool have_pps = false;
  bool idr_seen = false;
  for (ByteView nal : nals) {
    if (nal[0] & 0x80) return std::unexpected("NAL unit with the forbidden bit set");
    const std::uint8_t type = nal_type(nal);
    if (type == 0 || type >= kNalStapA) {
      return std::unexpected(fmt::format("NAL unit type {} cannot be sent as is", type));
    }
    if (type == kNalSps) {
      sps.assign(nal.begin(), nal.end());
      have_sps = true;
    } else if (type == kNalPps) {
      pps.assign(nal.begin(), nal.end());
      have_pps = true;
    } else if (type == kNalIdr && !idr_seen) {
      idr_seen = true;
      if (!have_sps && !previous_sps.empty()) order.push_back(previous_sps);
      if (!have_pps && !previous_pps.empty()) order.push_back(previous_pps);
    }
    order.push_back(nal);
  }

  std::vector<Bytes> out;
  for (std::size_t i = 0; i < order.size();) {
    // A run of parameter sets travels in one STAP-A so that losing one packet cannot leave
    // the receiver with an SPS and no PPS.
    std::size_t j = i;
    std::size_t stap_size = 1;
    while (j < order.size() && is_parameter_set(order[j]) && order[j].size() <= 0xffff &&
           stap_size + 2 + order[j].size() <= max_payload) {
      stap_size += 2 + order[j].size();
      ++j;
    }
    if (j - i >= 2) {
      Bytes p;
      p.reserve(stap_size);
      std::uint8_t nri = 0;
      for (std::size_t k = i; k < j; ++k) nri = std::max<std::uint8_t>(nri, order[k][0] & 0x60);
      p.push_back(nri | kNalStapA);
      for (std::size_t k = i; k < j; ++k) {
        p.push_back(static_cast<std::uint8_t>(order[k].size() >> 8));
        p.push_back(static_cast<std::uint8_t>(order[k].size()));
        p.insert(p.end(), order[k].begin(), order[k].end());
      }
      out.push_back(std::move(p));
      i = j;
      continue;
    }
    ByteView nal = order[i++];
    if (nal.size() <= max_payload) {
      out.emplace_back(nal.begin(), nal.end());
    } else {
      fragment(nal, max_payload, out);
    }
  }
  return out;
}

}  // namespace rtc::h264
