#include "platform/process.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <limits.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "quiet_display.hpp"

namespace platform {

namespace {

// Items of a 32-bit property, which Xlib hands out as longs whatever the server's word size.
std::optional<std::vector<unsigned long>> long_property(Display* dpy, Window w, Atom property,
                                                        Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Enough for any client list a desktop has; a longer one is read in part.
  constexpr long kMaxItems = 1 << 16;
  if (XGetWindowProperty(dpy, w, property, 0, kMaxItems, False, type, &actual_type, &actual_format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::vector<unsigned long>> items;
  if (data != nullptr && actual_type == type && actual_format == 32) {
    const auto* p = reinterpret_cast<const unsigned long*>(data);
    items.emplace(p, p + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

// With a window manager the windows the user sees are its clients (the root's children are
// then the manager's frames, which name no process); without one, the root's children.
std::vector<Window> top_level_windows(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    Atom list = XInternAtom(dpy, name, True);
    if (list == None) continue;
    if (auto items = long_property(dpy, root, list, XA_WINDOW); items && !items->empty()) {
      return {items->begin(), items->end()};
    }
  }
  Window root_back = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, root, &root_back, &parent, &children, &count) != 0 && children != nullptr) {
    out.assign(children, children + count);
  }
  if (children != nullptr) XFree(children);
  return out;
}

// A process id is only meaningful on the host that names it: a window of a client on another
// machine (forwarded over ssh, say) may carry the number of an unrelated local process.
bool from_other_host(Display* dpy, Window w, std::string_view host) {
  XTextProperty machine{};
  if (XGetWMClientMachine(dpy, w, &machine) == 0) return false;
  bool other = false;
  if (machine.value != nullptr) {
    std::string_view name(reinterpret_cast<const char*>(machine.value), machine.nitems);
    other = machine.format == 8 && name != host;
    XFree(machine.value);
  }
  return other;
}

}  // namespace

std::vector<WindowOwner> window_owners() {
  std::vector<WindowOwner> owners;
  auto c = x11::open_quiet_display();
  if (!c) return owners;
  Atom pid_atom = XInternAtom(c->dpy, "_NET_WM_PID", True);
  if (pid_atom == None) return owners;
  char host_buf[HOST_NAME_MAX + 1] = {};
  std::string_view host;
  if (::gethostname(host_buf, sizeof host_buf - 1) == 0) host = host_buf;
  for (Window w : top_level_windows(c->dpy)) {
    if (c->broken) break;
    auto pid = long_property(c->dpy, w, pid_atom, XA_CARDINAL);
    if (!pid || pid->size() != 1 || pid->front() == 0) continue;
    XClassHint hint{};
    if (XGetClassHint(c->dpy, w, &hint) == 0) continue;
    std::optional<std::string> app;
    if (hint.res_class != nullptr) app = hint.res_class;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    if (!app || from_other_host(c->dpy, w, host)) continue;
    owners.push_back({static_cast<std::uint32_t>(pid->front() & 0xFFFFFFFFUL), std::move(*app)});
  }
  return owners;
}

}  // namespace platform
