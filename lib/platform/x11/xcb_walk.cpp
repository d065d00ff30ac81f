#include "xcb_walk.hpp"

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "rt/text.hpp"

namespace platform::x11 {

namespace {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Replies are taken with their errors, which are freed unread: a window that went away
// between two requests answers BadWindow, and that only means "no such window".
#define XCB_TAKE(kind, conn, cookie) \
  Reply<xcb_##kind##_reply_t>(xcb_##kind##_reply((conn), (cookie), nullptr))

enum AtomId : std::size_t {
  kNetWmName,
  kUtf8String,
  kNetWmPid,
  kNetWmWindowOpacity,
  kNetWmWindowType,
  kNetWmState,
  kNetWmStateAbove,
  kNetClientListStacking,
  kNetClientList,
  kNetSupportingWmCheck,
  kWmState,
  kTypeDesktop,
  kTypeDock,
  kTypeMenu,
  kTypeDropdownMenu,
  kTypePopupMenu,
  kTypeCombo,
  kTypeDnd,
  kTypeTooltip,
  kTypeNotification,
  kAtomCount
};

constexpr std::array<const char*, kAtomCount> kAtomNames{
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_ABOVE",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_SUPPORTING_WM_CHECK",
    "WM_STATE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
};

using Atoms = std::array<xcb_atom_t, kAtomCount>;

Atoms intern_atoms(xcb_connection_t* c) {
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
  for (std::size_t i = 0; i < kAtomCount; ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])),
                                 kAtomNames[i]);
  Atoms atoms{};
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    auto r = XCB_TAKE(intern_atom, c, cookies[i]);
    atoms[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  return atoms;
}

// Texts (titles, classes) longer than this are read in part; lists of windows hold at most
// this many 32-bit items. A client can put anything in a property, a list of millions of
// windows included.
constexpr std::uint32_t kMaxTextWords = 4096;
constexpr std::uint32_t kMaxListItems = 1 << 16;

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                                       std::uint32_t words) {
  return xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
}

std::optional<std::vector<std::uint32_t>> cardinals(const xcb_get_property_reply_t* r,
                                                    xcb_atom_t type) {
  if (r == nullptr || r->format != 32 || r->type != type) return std::nullopt;
  const auto* p = static_cast<const std::uint32_t*>(
      xcb_get_property_value(const_cast<xcb_get_property_reply_t*>(r)));
  auto n = static_cast<std::size_t>(
      xcb_get_property_value_length(const_cast<xcb_get_property_reply_t*>(r)) / 4);
  return std::vector<std::uint32_t>(p, p + n);
}

std::optional<std::string_view> bytes(const xcb_get_property_reply_t* r) {
  if (r == nullptr || r->format != 8 || r->type == XCB_ATOM_NONE) return std::nullopt;
  auto* rr = const_cast<xcb_get_property_reply_t*>(r);
  return std::string_view(static_cast<const char*>(xcb_get_property_value(rr)),
                          static_cast<std::size_t>(xcb_get_property_value_length(rr)));
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> title_of(const xcb_get_property_reply_t* net_name,
                                    const xcb_get_property_reply_t* wm_name, xcb_atom_t utf8) {
  if (auto b = bytes(net_name); b && net_name->type == utf8) return rt::lossy_utf8(*b);
  auto b = bytes(wm_name);
  if (!b) return std::nullopt;
  // WM_NAME is Latin-1 (STRING) unless it says UTF-8; compound text is read as Latin-1 too,
  // which is right for its ASCII and Latin-1 parts.
  if (wm_name->type == utf8) return rt::lossy_utf8(*b);
  return latin1_to_utf8(*b);
}

std::optional<std::string> class_of(const xcb_get_property_reply_t* r) {
  auto b = bytes(r);
  if (!b) return std::nullopt;
  // "instance\0class\0"
  auto nul = b->find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  auto rest = b->substr(nul + 1);
  auto end = rest.find('\0');
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rt::lossy_utf8(rest);
}

std::int64_t layer_of(const std::optional<std::vector<std::uint32_t>>& types,
                      const std::optional<std::vector<std::uint32_t>>& state,
                      bool override_redirect, const Atoms& a) {
  // The first type the window names that this table knows decides.
  if (types) {
    for (auto t : *types) {
      if (t == a[kTypeDesktop]) return kDesktopLayer;
      if (t == a[kTypeDock]) return 20;
      if (t == a[kTypeNotification]) return 23;
      if (t == a[kTypeMenu] || t == a[kTypeDropdownMenu] || t == a[kTypePopupMenu] ||
          t == a[kTypeCombo] || t == a[kTypeDnd])
        return 101;
      if (t == a[kTypeTooltip]) return 102;
    }
  }
  if (override_redirect) return 101;
  if (state && std::find(state->begin(), state->end(), a[kNetWmStateAbove]) != state->end())
    return 3;
  return 0;
}

bool intersects(const Rect& r, const Rect& d) {
  return r.width > 0 && r.height > 0 && r.x < d.x + d.width && r.x + r.width > d.x &&
         r.y < d.y + d.height && r.y + r.height > d.y;
}

std::vector<ContentDisplay> displays_of(const xcb_randr_get_monitors_reply_t* mons,
                                        const xcb_screen_t* screen) {
  std::vector<ContentDisplay> out;
  if (mons != nullptr) {
    std::uint32_t index = 0;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(mons); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      const auto* m = it.data;
      ++index;
      if (m->width == 0 || m->height == 0) continue;
      ContentDisplay d{index,
                       {double(m->x), double(m->y), double(m->width), double(m->height)},
                       m->width,
                       m->height};
      if (m->primary)
        out.insert(out.begin(), d);
      else
        out.push_back(d);
    }
  }
  if (out.empty()) {
    out.push_back({1,
                   {0, 0, double(screen->width_in_pixels), double(screen->height_in_pixels)},
                   screen->width_in_pixels,
                   screen->height_in_pixels});
  }
  return out;
}

std::vector<xcb_window_t> children_of(const xcb_query_tree_reply_t* r) {
  if (r == nullptr) return {};
  auto* rr = const_cast<xcb_query_tree_reply_t*>(r);
  const xcb_window_t* p = xcb_query_tree_children(rr);
  return {p, p + xcb_query_tree_children_length(rr)};
}

// The window that a window manager names on the root window as its own; it runs while that
// window names itself too. A manager that died leaves its lists on the root window, naming
// windows long gone.
std::optional<xcb_window_t> claimed_manager(const xcb_get_property_reply_t* root_check) {
  auto w = cardinals(root_check, XCB_ATOM_WINDOW);
  if (!w || w->size() != 1) return std::nullopt;
  return w->front();
}

bool names_itself(const xcb_get_property_reply_t* check, xcb_window_t w) {
  auto self = cardinals(check, XCB_ATOM_WINDOW);
  return self && self->size() == 1 && self->front() == w;
}

Atoms atoms_of(const XcbConnection& x) {
  Atoms a{};
  std::copy_n(x.atoms.begin(), std::min(x.atoms.size(), a.size()), a.begin());
  return a;
}

// What one window is asked, all at once.
struct Asks {
  xcb_window_t w = 0;
  bool in_frame = false;  // its position is its parent's business: translate to the root
  xcb_get_window_attributes_cookie_t attr;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t net_name, name, wm_class, pid, opacity, type, state;
};

Asks ask(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, bool in_frame, const Atoms& a) {
  Asks k;
  k.w = w;
  k.in_frame = in_frame;
  k.attr = xcb_get_window_attributes(c, w);
  k.geometry = xcb_get_geometry(c, w);
  if (in_frame) k.origin = xcb_translate_coordinates(c, w, root, 0, 0);
  k.net_name = ask_property(c, w, a[kNetWmName], kMaxTextWords);
  k.name = ask_property(c, w, XCB_ATOM_WM_NAME, kMaxTextWords);
  k.wm_class = ask_property(c, w, XCB_ATOM_WM_CLASS, kMaxTextWords);
  k.pid = ask_property(c, w, a[kNetWmPid], 1);
  k.opacity = ask_property(c, w, a[kNetWmWindowOpacity], 1);
  k.type = ask_property(c, w, a[kNetWmWindowType], 32);
  k.state = ask_property(c, w, a[kNetWmState], 32);
  return k;
}

// Every reply is taken, so none is left behind on the connection; none when the window went
// away meanwhile.
std::optional<XWindow> answer(xcb_connection_t* c, Asks& k, const Atoms& a) {
  auto attr = XCB_TAKE(get_window_attributes, c, k.attr);
  auto geometry = XCB_TAKE(get_geometry, c, k.geometry);
  Reply<xcb_translate_coordinates_reply_t> origin;
  if (k.in_frame) origin = XCB_TAKE(translate_coordinates, c, k.origin);
  auto net_name = XCB_TAKE(get_property, c, k.net_name);
  auto name = XCB_TAKE(get_property, c, k.name);
  auto wm_class = XCB_TAKE(get_property, c, k.wm_class);
  auto pid = XCB_TAKE(get_property, c, k.pid);
  auto opacity = XCB_TAKE(get_property, c, k.opacity);
  auto type = XCB_TAKE(get_property, c, k.type);
  auto state = XCB_TAKE(get_property, c, k.state);
  if (!attr || !geometry || (k.in_frame && !origin)) return std::nullopt;
  if (attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;
  XWindow w;
  w.id = k.w;
  w.top = k.w;
  w.override_redirect = attr->override_redirect != 0;
  w.viewable = attr->map_state == XCB_MAP_STATE_VIEWABLE;
  w.title = title_of(net_name.get(), name.get(), a[kUtf8String]);
  w.app = class_of(wm_class.get());
  if (auto p = cardinals(pid.get(), XCB_ATOM_CARDINAL);
      p && p->size() == 1 && p->front() != 0 && p->front() <= 0x7FFFFFFF)
    w.pid = static_cast<std::int32_t>(p->front());
  if (auto o = cardinals(opacity.get(), XCB_ATOM_CARDINAL); o && o->size() == 1)
    w.alpha = double(o->front()) / 4294967295.0;
  w.layer = layer_of(cardinals(type.get(), XCB_ATOM_ATOM), cardinals(state.get(), XCB_ATOM_ATOM),
                     w.override_redirect, a);
  // A window's own area, inside its border.
  double bw = geometry->border_width;
  if (k.in_frame)
    w.frame = {double(origin->dst_x), double(origin->dst_y), double(geometry->width),
               double(geometry->height)};
  else
    w.frame = {geometry->x + bw, geometry->y + bw, double(geometry->width),
               double(geometry->height)};
  return w;
}

// For each (key, frame): the first window a level or two below the frame that carries the
// WM_STATE every manager puts on the windows it manages.
std::vector<std::pair<std::size_t, xcb_window_t>> managed_below(
    xcb_connection_t* c, std::vector<std::pair<std::size_t, xcb_window_t>> level,
    xcb_atom_t wm_state) {
  std::vector<std::pair<std::size_t, xcb_window_t>> out;
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    for (const auto& [_, w] : level) cookies.push_back(xcb_query_tree(c, w));
    std::vector<std::pair<std::size_t, xcb_window_t>> children;
    for (std::size_t k = 0; k < level.size(); ++k) {
      auto r = XCB_TAKE(query_tree, c, cookies[k]);
      for (auto child : children_of(r.get())) children.push_back({level[k].first, child});
    }
    std::vector<xcb_get_property_cookie_t> states;
    for (const auto& [_, child] : children) states.push_back(ask_property(c, child, wm_state, 1));
    std::unordered_set<std::size_t> found;
    std::vector<std::pair<std::size_t, xcb_window_t>> next;
    for (std::size_t k = 0; k < children.size(); ++k) {
      auto r = XCB_TAKE(get_property, c, states[k]);
      auto [i, child] = children[k];
      if (found.contains(i)) continue;
      if (r && r->type != XCB_ATOM_NONE) {
        found.insert(i);
        out.push_back({i, child});
      } else {
        next.push_back({i, child});
      }
    }
    std::erase_if(next, [&](const auto& p) { return found.contains(p.first); });
    level = std::move(next);
  }
  return out;
}

// Clients that do not name their process: the X server knows the process of a local client.
void add_server_pids(xcb_connection_t* c, std::vector<std::optional<XWindow>>& windows) {
  std::vector<std::pair<std::size_t, xcb_res_query_client_ids_cookie_t>> pids;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!windows[i] || windows[i]->pid) continue;
    xcb_res_client_id_spec_t spec{windows[i]->id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    pids.push_back({i, xcb_res_query_client_ids(c, 1, &spec)});
  }
  for (auto& [i, cookie] : pids) {
    auto r = XCB_TAKE(res_query_client_ids, c, cookie);
    if (!r) continue;
    for (auto id = xcb_res_query_client_ids_ids_iterator(r.get()); id.rem;
         xcb_res_client_id_value_next(&id)) {
      if ((id.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
      if (xcb_res_client_id_value_value_length(id.data) != 1) continue;
      std::uint32_t p = *xcb_res_client_id_value_value(id.data);
      if (p != 0 && p <= 0x7FFFFFFF) windows[i]->pid = static_cast<std::int32_t>(p);
    }
  }
}

}  // namespace

std::shared_ptr<XcbConnection> connect() {
  auto x = std::make_shared<XcbConnection>();
  int screen_number = 0;
  x->c = xcb_connect(nullptr, &screen_number);
  if (x->c == nullptr || x->broken()) return nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return nullptr;
  x->root = it.data->root;
  auto atoms = intern_atoms(x->c);
  x->atoms.assign(atoms.begin(), atoms.end());
  if (const auto* ext = xcb_get_extension_data(x->c, &xcb_randr_id); ext && ext->present) {
    auto v = XCB_TAKE(randr_query_version, x->c, xcb_randr_query_version(x->c, 1, 5));
    x->monitors = v && (v->major_version > 1 || v->minor_version >= 5);
  }
  const auto* res = xcb_get_extension_data(x->c, &xcb_res_id);
  x->res = res != nullptr && res->present;
  if (x->broken()) return nullptr;
  return x;
}

std::expected<Snapshot, std::string> snapshot(XcbConnection& x) {
  xcb_connection_t* c = x.c;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  while (it.rem && it.data->root != x.root) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected("the X display has no screen");
  const xcb_screen_t* screen = it.data;
  const Atoms a = atoms_of(x);

  // Round one: the root's children, the manager's claim and lists, the monitors.
  auto tree_cookie = xcb_query_tree(c, x.root);
  auto check_cookie = ask_property(c, x.root, a[kNetSupportingWmCheck], 1);
  auto stacking_cookie = ask_property(c, x.root, a[kNetClientListStacking], kMaxListItems);
  auto list_cookie = ask_property(c, x.root, a[kNetClientList], kMaxListItems);
  std::optional<xcb_randr_get_monitors_cookie_t> monitors_cookie;
  if (x.monitors) monitors_cookie = xcb_randr_get_monitors(c, x.root, 1);
  auto tree = XCB_TAKE(query_tree, c, tree_cookie);
  auto check = XCB_TAKE(get_property, c, check_cookie);
  auto stacking = XCB_TAKE(get_property, c, stacking_cookie);
  auto list = XCB_TAKE(get_property, c, list_cookie);
  Reply<xcb_randr_get_monitors_reply_t> monitors;
  if (monitors_cookie) monitors = XCB_TAKE(randr_get_monitors, c, *monitors_cookie);
  if (!tree || x.broken()) return std::unexpected("the X server does not answer");

  Snapshot snap;
  snap.displays = displays_of(monitors.get(), screen);
  // The root's children, bottom to top: the true stacking order of the manager's frames and
  // of the windows no manager handles (menus, tooltips), which its client lists leave out.
  const std::vector<xcb_window_t> tops = children_of(tree.get());
  std::unordered_map<xcb_window_t, std::size_t> top_index;
  for (std::size_t i = 0; i < tops.size(); ++i) top_index.emplace(tops[i], i);
  std::vector<std::optional<XWindow>> at_top(tops.size());  // what each top shows
  auto claim = claimed_manager(check.get());

  // Round two. Under a manager the windows are its clients, each inside a frame; the
  // frames' attributes tell the windows no manager handles. A list longer than the root has
  // children names windows that are not there (a client may write anything on the root
  // window) and is not followed. Without a manager the windows are the root's children.
  std::vector<xcb_window_t> clients;
  if (claim) {
    std::unordered_set<xcb_window_t> seen;
    for (const auto* r : {stacking.get(), list.get()})
      if (auto items = cardinals(r, XCB_ATOM_WINDOW))
        for (auto w : *items)
          if (seen.insert(w).second) clients.push_back(w);
    if (clients.size() > tops.size()) clients.clear();
  }
  std::optional<xcb_get_property_cookie_t> self_check;
  if (claim) self_check = ask_property(c, *claim, a[kNetSupportingWmCheck], 1);
  std::vector<xcb_get_window_attributes_cookie_t> top_attr;
  std::vector<xcb_query_tree_cookie_t> parent_of;
  std::vector<Asks> asks;
  if (claim) {
    top_attr.reserve(tops.size());
    for (auto t : tops) top_attr.push_back(xcb_get_window_attributes(c, t));
    for (auto w : clients) {
      parent_of.push_back(xcb_query_tree(c, w));
      asks.push_back(ask(c, x.root, w, !top_index.contains(w), a));
    }
  } else {
    for (auto t : tops) asks.push_back(ask(c, x.root, t, false, a));
  }
  if (self_check) {
    auto r = XCB_TAKE(get_property, c, *self_check);
    snap.window_manager = names_itself(r.get(), *claim);
  }
  std::vector<bool> override_top(tops.size(), false);
  std::vector<bool> shown_top(tops.size(), false);
  for (std::size_t i = 0; i < top_attr.size(); ++i) {
    auto r = XCB_TAKE(get_window_attributes, c, top_attr[i]);
    shown_top[i] = r && r->_class != XCB_WINDOW_CLASS_INPUT_ONLY;
    override_top[i] = r && r->override_redirect != 0;
  }
  std::vector<xcb_window_t> parents(parent_of.size(), XCB_WINDOW_NONE);
  for (std::size_t i = 0; i < parent_of.size(); ++i) {
    auto r = XCB_TAKE(query_tree, c, parent_of[i]);
    if (r) parents[i] = r->parent;
  }
  std::vector<std::optional<XWindow>> answered;
  answered.reserve(asks.size());
  for (auto& k : asks) answered.push_back(answer(c, k, a));
  if (x.broken()) return std::unexpected("the X server went away");

  if (!claim || !snap.window_manager) {
    if (claim) {
      // A dead manager's claim: the root's children are the windows after all.
      std::vector<Asks> again;
      for (auto t : tops) again.push_back(ask(c, x.root, t, false, a));
      answered.clear();
      for (auto& k : again) answered.push_back(answer(c, k, a));
    }
    for (std::size_t i = 0; i < tops.size(); ++i) at_top[i] = std::move(answered[i]);
  } else {
    // Each client belongs to the root's child that holds it: its parent, or an ancestor a
    // level or two further up.
    std::vector<std::pair<std::size_t, xcb_window_t>> walk;  // client index, window on the way
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!answered[i]) continue;
      if (top_index.contains(clients[i])) {
        walk.push_back({i, clients[i]});
        continue;
      }
      walk.push_back({i, parents[i]});
    }
    for (int depth = 0; depth < 4 && !walk.empty(); ++depth) {
      std::vector<std::pair<std::size_t, xcb_query_tree_cookie_t>> up;
      std::vector<std::pair<std::size_t, xcb_window_t>> next;
      for (auto [i, w] : walk) {
        if (auto t = top_index.find(w); t != top_index.end()) {
          if (!at_top[t->second]) {
            answered[i]->top = w;
            at_top[t->second] = std::move(answered[i]);
          }
        } else if (w != XCB_WINDOW_NONE && w != x.root) {
          up.push_back({i, xcb_query_tree(c, w)});
        }
      }
      for (auto& [i, cookie] : up) {
        auto r = XCB_TAKE(query_tree, c, cookie);
        if (r) next.push_back({i, r->parent});
      }
      walk = std::move(next);
    }
    // Root children with no client: the windows no manager handles are windows of their
    // own; a frame whose client the lists did not name holds the window that carries the
    // WM_STATE every manager puts on the windows it manages, a level or two down.
    std::vector<std::pair<std::size_t, xcb_window_t>> own;  // top index, window
    std::vector<std::pair<std::size_t, xcb_window_t>> level;
    for (std::size_t i = 0; i < tops.size(); ++i) {
      if (at_top[i] || !shown_top[i]) continue;
      if (override_top[i])
        own.push_back({i, tops[i]});
      else
        level.push_back({i, tops[i]});
    }
    for (auto found : managed_below(c, std::move(level), a[kWmState])) own.push_back(found);
    std::vector<std::pair<std::size_t, Asks>> more;
    for (auto [i, w] : own) more.push_back({i, ask(c, x.root, w, w != tops[i], a)});
    for (auto& [i, k] : more) {
      at_top[i] = answer(c, k, a);
      if (at_top[i]) {
        at_top[i]->top = tops[i];
        at_top[i]->override_redirect = override_top[i];
      }
    }
  }

  if (x.res) add_server_pids(c, at_top);
  if (x.broken()) return std::unexpected("the X server went away");
  for (auto w = at_top.rbegin(); w != at_top.rend(); ++w) {
    if (!*w) continue;
    (*w)->on_screen = (*w)->viewable &&
                      std::any_of(snap.displays.begin(), snap.displays.end(),
                                  [&](const auto& d) { return intersects((*w)->frame, d.frame); });
    snap.windows.push_back(std::move(**w));
  }
  return snap;
}

bool manager_runs(XcbConnection& x) {
  const Atoms a = atoms_of(x);
  auto check = XCB_TAKE(get_property, x.c, ask_property(x.c, x.root, a[kNetSupportingWmCheck], 1));
  auto claim = claimed_manager(check.get());
  if (!claim) return false;
  auto self = XCB_TAKE(get_property, x.c, ask_property(x.c, *claim, a[kNetSupportingWmCheck], 1));
  return names_itself(self.get(), *claim);
}

bool activate(XcbConnection& x, std::uint32_t window, bool window_manager) {
  xcb_connection_t* c = x.c;
  auto attr = XCB_TAKE(get_window_attributes, c, xcb_get_window_attributes(c, window));
  if (!attr) return false;
  if (window_manager) {
    auto atom = XCB_TAKE(intern_atom, c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"));
    if (!atom) return false;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atom->atom;
    ev.data.data32[0] = 2;  // a pager: the user asked for it, so no focus-stealing rule applies
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, x.root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  }
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  auto raised = xcb_configure_window_checked(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  if (Reply<xcb_generic_error_t> e(xcb_request_check(c, raised)); e) return false;
  // Without a manager nobody else hands out the focus; an unviewable window cannot have it.
  if (!window_manager && attr->map_state == XCB_MAP_STATE_VIEWABLE) {
    auto focus = xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    if (Reply<xcb_generic_error_t> e(xcb_request_check(c, focus)); e) return false;
  }
  return !x.broken();
}

}  // namespace platform::x11
