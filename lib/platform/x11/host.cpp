#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/host.hpp"

namespace platform {

namespace {

// machine-info is an environment-style file: KEY=VALUE, the value possibly quoted.
std::optional<std::string> pretty_hostname(const char* path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) continue;
    std::string v = line.substr(kKey.size());
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      char q = v.front();
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
        out.push_back(v[i]);
      }
      v = std::move(out);
    }
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> computer_name() {
  if (auto pretty = pretty_hostname("/etc/machine-info")) return pretty;
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return std::string(buf);
  return std::nullopt;
}

}  // namespace platform
