#include "live/annexb.hpp"

namespace capture {

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::uint8_t kIdrSlice = 5;

void put_unit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

AnnexB avcc_to_annexb(std::span<const std::uint8_t> data, int length_size,
                      std::span<const std::vector<std::uint8_t>> parameter_sets) {
  AnnexB result;
  // A length size of 0 would read empty units forever; sizes the format cannot have give
  // nothing rather than a guess.
  if (length_size != 1 && length_size != 2 && length_size != 4) return result;
  const auto size = static_cast<std::size_t>(length_size);

  std::vector<std::span<const std::uint8_t>> units;
  std::size_t at = 0;
  while (data.size() - at >= size) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < size; ++i) length = (length << 8) | data[at + i];
    if (length > data.size() - at - size) break;
    units.push_back(data.subspan(at + size, length));
    at += size + length;
  }
  for (const auto& unit : units)
    if (!unit.empty() && (unit[0] & 0x1f) == kIdrSlice) result.keyframe = true;

  result.bytes.reserve(data.size() + 64);
  if (result.keyframe)
    for (const auto& set : parameter_sets) put_unit(result.bytes, set);
  for (const auto& unit : units) put_unit(result.bytes, unit);
  return result;
}

}  // namespace capture
