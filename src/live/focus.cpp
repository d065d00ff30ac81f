#include "live/focus.hpp"

#include <variant>

namespace focus {

namespace {

// Long enough for a busy application to answer, short enough that a hung one never stalls the
// peer loop's 300 ms focus poll for long.
constexpr double kTimeoutSeconds = 0.25;
// The focused element and its ancestors looked at for a web area: deeper pages fall back to
// the window's document.
constexpr int kAncestors = 64;

std::optional<platform::AxElement> element(platform::Accessibility& ax,
                                           const platform::AxElement& e, std::string_view name) {
  auto v = ax.attribute(e, name);
  if (!v) return std::nullopt;
  if (auto* el = std::get_if<platform::AxElement>(&*v)) return *el;
  return std::nullopt;
}

std::optional<Field> classify(platform::Accessibility& ax, const platform::AxElement& e) {
  auto role = string(ax, e, "AXRole");
  auto subrole = string(ax, e, "AXSubrole");
  if (subrole == "AXSecureTextField") return Field::Password;
  if (role == "AXTextField") return Field::Text;
  if (role == "AXSecureTextField") return Field::Password;
  if (role == "AXTextArea" || role == "AXComboBox") return Field::Text;
  return std::nullopt;
}

// The host of the nearest web area among the element and its ancestors; the nearest one
// decides even when its URL gives no host.
std::optional<std::string> page_host(platform::Accessibility& ax, platform::AxElement e) {
  for (int i = 0; i < kAncestors; ++i) {
    if (string(ax, e, "AXRole") == "AXWebArea") {
      auto url = ax.attribute(e, "AXURL");
      if (!url) return std::nullopt;
      auto* u = std::get_if<platform::AxUrl>(&*url);
      if (u == nullptr) return std::nullopt;
      return host(u->text);
    }
    if (i + 1 == kAncestors) break;
    auto parent = element(ax, e, "AXParent");
    if (!parent) return std::nullopt;
    e = std::move(*parent);
  }
  return std::nullopt;
}

std::optional<std::string> document_host(platform::Accessibility& ax,
                                         const platform::AxElement& app) {
  auto window = element(ax, app, "AXFocusedWindow");
  if (!window) return std::nullopt;
  auto document = string(ax, *window, "AXDocument");
  if (!document) return std::nullopt;
  return host(*document);
}

bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

Focus read(std::int32_t pid) {
  return read(*platform::accessibility(), pid);
}

Focus read(platform::Accessibility& ax, std::int32_t pid) {
  auto app = ax.application(pid);
  if (!app) return {};
  ax.set_timeout(*app, kTimeoutSeconds);
  ax.set_attribute(*app, "AXManualAccessibility", true);
  auto focused = element(ax, *app, "AXFocusedUIElement");
  if (!focused) return {};
  auto field = classify(ax, *focused);
  if (!field) return {};
  auto found = page_host(ax, *focused);
  if (!found) found = document_host(ax, *app);
  return Focus{std::move(found), field};
}

std::optional<std::string> string(platform::Accessibility& ax, const platform::AxElement& e,
                                  std::string_view name) {
  auto v = ax.attribute(e, name);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

std::optional<std::string> host(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (url.starts_with("http://"))
    rest = url.substr(7);
  else
    return std::nullopt;
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  authority = authority.substr(0, authority.find(':'));
  while (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);
  if (authority.empty()) return std::nullopt;
  std::string out(authority);
  for (auto& c : out)
    if (ascii_alpha(c)) c = static_cast<char>(c | 0x20);
  return out;
}

}  // namespace focus
