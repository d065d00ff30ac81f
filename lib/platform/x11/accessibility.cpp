#include "platform/accessibility.hpp"

namespace platform {

namespace {

// No accessibility bus is spoken to yet: no process has an application element, so every
// walk ends before its first call.
struct NoAccessibility final : Accessibility {
  bool available() override { return false; }
  std::optional<AxElement> application(std::int32_t) override { return std::nullopt; }
  void set_timeout(const AxElement&, double) override {}
  std::optional<AxValue> attribute(const AxElement&, std::string_view) override {
    return std::nullopt;
  }
  bool perform(const AxElement&, std::string_view) override { return false; }
};

}  // namespace

std::shared_ptr<Accessibility> accessibility() {
  static const auto instance = std::make_shared<NoAccessibility>();
  return instance;
}

}  // namespace platform
