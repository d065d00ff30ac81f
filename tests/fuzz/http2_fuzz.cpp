// HTTP/2 frames come from anyone who reaches either port, before the owner check runs. Every
// input follows the connection preface, so that all of it is read as frames.
#include <string>

#include "http_harness.hpp"

namespace {

// The server writes whole frames only, and its SETTINGS first.
void check_frames(std::string_view out) {
  bool first = true;
  while (!out.empty()) {
    fuzz::require(out.size() >= 9, "the server wrote part of a frame header");
    std::size_t length = (std::size_t(std::uint8_t(out[0])) << 16) |
                         (std::size_t(std::uint8_t(out[1])) << 8) | std::uint8_t(out[2]);
    fuzz::require(out.size() >= 9 + length, "the server wrote part of a frame");
    if (first) fuzz::require(out[3] == 0x4, "the server's first frame is not SETTINGS");
    first = false;
    out.remove_prefix(9 + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  check_frames(fuzz::serve_once(input));
  return 0;
}
