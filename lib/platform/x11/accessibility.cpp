// Accessibility through AT-SPI 2 (libatspi). The attribute names and roles of the seam are the
// AX vocabulary; lib/platform/README.md has the table that maps them onto AT-SPI.
//
// libatspi is single-threaded and keeps process-wide state (its bus connection, its per-call
// time-out, its table of known objects), so every call into it runs under one lock. It also
// ends the whole process when it is first used and finds no accessibility bus, so the bus is
// looked for here first, and libatspi is only ever started on the address found.
#include "platform/accessibility.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "quiet_display.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Guards every libatspi call. Recursive because an element may be released (and unref'd)
// while the lock is already held by the call that dropped it.
std::recursive_mutex atspi_mu;

// Calls to the registry and the bus daemon, and to an application nobody set a time-out for.
constexpr int kDefaultTimeoutMs = 1000;
// A missing bus is looked for again after this long, so a desktop whose accessibility bus
// starts after the daemon is found without a restart.
constexpr auto kRetryBus = std::chrono::seconds(2);

struct AppState {
  std::atomic<int> timeout_ms{kDefaultTimeoutMs};
};

struct Node {
  AtspiAccessible* obj = nullptr;  // one reference, ours
  std::shared_ptr<AppState> app;
  // An element is one look at an object, taken anew by each walk or probe: its role is read
  // once in its life (under atspi_mu), since a walk asks for it again and again.
  mutable std::optional<AtspiRole> role;
  mutable std::optional<std::string> ax_role;

  Node(AtspiAccessible* o, std::shared_ptr<AppState> a, std::optional<AtspiRole> r = {})
      : obj(o), app(std::move(a)), role(r) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    std::lock_guard lock(atspi_mu);
    g_object_unref(obj);
  }
};

const Node& node(const AxElement& e) {
  return *static_cast<const Node*>(e.ref.get());
}

// Takes over the reference the caller holds.
AxElement wrap(AtspiAccessible* obj, std::shared_ptr<AppState> app,
               std::optional<AtspiRole> role = {}) {
  return AxElement{std::make_shared<Node>(obj, std::move(app), role)};
}

// ---- Finding the bus -------------------------------------------------------------------

struct DBusCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, DBusCloser>;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A private, registered connection; none when the address does not answer.
ConnectionPtr connect(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (c == nullptr) {
    dbus_error_free(&err);
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(c, false);
  ConnectionPtr conn(c);
  if (!dbus_bus_register(c, &err)) {
    dbus_error_free(&err);
    return nullptr;
  }
  return conn;
}

// The session bus, only where the session names it: libdbus would otherwise start a bus of
// its own through X11 autolaunch.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != 0) return a;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != 0) {
    std::string path = std::string(dir) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::nullopt;
}

// The accessibility bus the display announces on its root window.
std::optional<std::string> display_bus_address() {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr)
    return std::nullopt;
  auto d = x11::open_quiet_display();
  if (!d) return std::nullopt;
  Atom prop = XInternAtom(d->dpy, "AT_SPI_BUS", True);
  if (prop == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(d->dpy, DefaultRootWindow(d->dpy), prop, 0, 4096, False, XA_STRING, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8 && count > 0)
    out = std::string(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) XFree(data);
  return out;
}

// What the session bus's accessibility launcher (org.a11y.Bus) answers.
std::optional<std::string> launcher_bus_address(DBusConnection* session) {
  MessagePtr call(
      dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
  if (!call) return std::nullopt;
  DBusError err;
  dbus_error_init(&err);
  MessagePtr reply(
      dbus_connection_send_with_reply_and_block(session, call.get(), kDefaultTimeoutMs, &err));
  if (!reply) {
    dbus_error_free(&err);
    return std::nullopt;
  }
  const char* address = nullptr;
  if (!dbus_message_get_args(reply.get(), &err, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID)) {
    dbus_error_free(&err);
    return std::nullopt;
  }
  if (address == nullptr || *address == 0) return std::nullopt;
  return std::string(address);
}

// In libatspi's own order (the environment, the display, the session's launcher), the first
// address of a bus that answers.
std::optional<std::string> find_bus() {
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a != nullptr && *a != 0)
    if (connect(a)) return a;
  if (auto a = display_bus_address(); a && connect(*a)) return a;
  if (auto session = session_bus_address()) {
    if (auto conn = connect(*session)) {
      if (auto a = launcher_bus_address(conn.get()); a && connect(*a)) return a;
    }
  }
  return std::nullopt;
}

// Asks toolkit clients, browsers included, to expose their trees (the accessibility bus's
// switch on the session bus). True once set.
bool enable_toolkit_accessibility() {
  auto session = session_bus_address();
  if (!session) return false;
  auto conn = connect(*session);
  if (!conn) return false;
  MessagePtr call(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                               "org.freedesktop.DBus.Properties", "Set"));
  if (!call) return false;
  const char* iface = "org.a11y.Status";
  const char* prop = "IsEnabled";
  dbus_bool_t on = true;
  DBusMessageIter it, variant;
  dbus_message_iter_init_append(call.get(), &it);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &prop);
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &on);
  dbus_message_iter_close_container(&it, &variant);
  DBusError err;
  dbus_error_init(&err);
  MessagePtr reply(
      dbus_connection_send_with_reply_and_block(conn.get(), call.get(), kDefaultTimeoutMs, &err));
  dbus_error_free(&err);
  return reply != nullptr;
}

// ---- The focused application ------------------------------------------------------------

std::optional<unsigned long> window_property(Display* dpy, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(dpy, name, True);
  if (prop == None) return std::nullopt;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  if (XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32 && count == 1)
    out = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return out;
}

// The process of the window that has the keyboard: the window manager's active window, else
// the X input focus, climbing to the top-level window that names its process.
std::optional<std::int32_t> focused_pid() {
  // One connection for every probe, opened again once the server has gone.
  static std::mutex mu;
  static std::unique_ptr<x11::QuietDisplay> d;
  std::lock_guard lock(mu);
  if (d && d->broken) d.reset();
  if (!d) d = x11::open_quiet_display();
  if (!d) return std::nullopt;
  Display* dpy = d->dpy;
  Window root = DefaultRootWindow(dpy);
  Window w = None;
  if (auto active = window_property(dpy, root, "_NET_ACTIVE_WINDOW", XA_WINDOW))
    w = static_cast<Window>(*active);
  if (w == None) {
    int revert = 0;
    XGetInputFocus(dpy, &w, &revert);
    if (w == PointerRoot) w = None;
  }
  for (int depth = 0; w != None && w != root && depth < 32 && !d->broken; ++depth) {
    if (auto pid = window_property(dpy, w, "_NET_WM_PID", XA_CARDINAL); pid && *pid > 0)
      return static_cast<std::int32_t>(*pid);
    Window parent_root = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &parent_root, &parent, &children, &n)) break;
    if (children != nullptr) XFree(children);
    w = parent;
  }
  return std::nullopt;
}

// ---- Reading the tree -------------------------------------------------------------------

// The states asked for that the object has now, one bit each in the order asked.
template <std::size_t N>
std::array<bool, N> states_of(AtspiAccessible* obj, const std::array<AtspiStateType, N>& asked) {
  std::array<bool, N> on{};
  // The state set is read anew: a long-lived client's cached one may be stale.
  atspi_accessible_clear_cache(obj);
  AtspiStateSet* set = atspi_accessible_get_state_set(obj);
  if (set == nullptr) return on;
  for (std::size_t i = 0; i < N; ++i) on[i] = atspi_state_set_contains(set, asked[i]);
  g_object_unref(set);
  return on;
}

bool has_state(AtspiAccessible* obj, AtspiStateType state) {
  return states_of(obj, std::array{state})[0];
}

AtspiRole role_of(AtspiAccessible* obj) {
  GError* err = nullptr;
  AtspiRole r = atspi_accessible_get_role(obj, &err);
  if (err != nullptr) {
    g_error_free(err);
    return ATSPI_ROLE_INVALID;
  }
  return r;
}

struct RoleName {
  AtspiRole role;
  const char* ax;
};

// Roles the Parts' walks never name keep a readable AX name all the same.
constexpr std::array kRoles{
    RoleName{ATSPI_ROLE_APPLICATION, "AXApplication"},
    RoleName{ATSPI_ROLE_FRAME, "AXWindow"},
    RoleName{ATSPI_ROLE_WINDOW, "AXWindow"},
    RoleName{ATSPI_ROLE_DIALOG, "AXWindow"},
    RoleName{ATSPI_ROLE_FILE_CHOOSER, "AXWindow"},
    RoleName{ATSPI_ROLE_ALERT, "AXWindow"},
    RoleName{ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    RoleName{ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
    RoleName{ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    RoleName{ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    RoleName{ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
    RoleName{ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    RoleName{ATSPI_ROLE_PASSWORD_TEXT, "AXTextField"},
    RoleName{ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
    RoleName{ATSPI_ROLE_LABEL, "AXStaticText"},
    RoleName{ATSPI_ROLE_STATIC, "AXStaticText"},
    RoleName{ATSPI_ROLE_LINK, "AXLink"},
    RoleName{ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    RoleName{ATSPI_ROLE_MENU, "AXMenu"},
    RoleName{ATSPI_ROLE_POPUP_MENU, "AXMenu"},
    RoleName{ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    RoleName{ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    RoleName{ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    RoleName{ATSPI_ROLE_LIST, "AXList"},
    RoleName{ATSPI_ROLE_LIST_BOX, "AXList"},
    RoleName{ATSPI_ROLE_TABLE, "AXTable"},
    RoleName{ATSPI_ROLE_TREE_TABLE, "AXOutline"},
    RoleName{ATSPI_ROLE_IMAGE, "AXImage"},
    RoleName{ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
    RoleName{ATSPI_ROLE_SLIDER, "AXSlider"},
    RoleName{ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor"},
    RoleName{ATSPI_ROLE_HEADING, "AXHeading"},
    RoleName{ATSPI_ROLE_PANEL, "AXGroup"},
    RoleName{ATSPI_ROLE_FILLER, "AXGroup"},
    RoleName{ATSPI_ROLE_SECTION, "AXGroup"},
    RoleName{ATSPI_ROLE_FORM, "AXGroup"},
};

std::string ax_role(AtspiAccessible* obj, AtspiRole r) {
  switch (r) {
    case ATSPI_ROLE_ENTRY:
      return has_state(obj, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_TEXT: {
      // GTK's text view, and text a page lets the user edit; plain text is static.
      auto [editable, multi] =
          states_of(obj, std::array{ATSPI_STATE_EDITABLE, ATSPI_STATE_MULTI_LINE});
      if (!editable) return "AXStaticText";
      return multi ? "AXTextArea" : "AXTextField";
    }
    case ATSPI_ROLE_COMBO_BOX:
      // Only a combo box that takes typing is one in the AX sense; a drop-down list of
      // choices is a pop-up button.
      return has_state(obj, ATSPI_STATE_EDITABLE) ? "AXComboBox" : "AXPopUpButton";
    case ATSPI_ROLE_INVALID:
      return {};
    default:
      break;
  }
  auto it = std::find_if(kRoles.begin(), kRoles.end(), [r](auto& n) { return n.role == r; });
  return it != kRoles.end() ? it->ax : "AXUnknown";
}

std::optional<std::string> ax_subrole(AtspiRole r) {
  switch (r) {
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "AXSecureTextField";
    case ATSPI_ROLE_PAGE_TAB:
      return "AXTabButton";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> take_string(gchar* s) {
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  g_free(s);
  return out;
}

std::optional<std::string> name_of(AtspiAccessible* obj) {
  GError* err = nullptr;
  gchar* s = atspi_accessible_get_name(obj, &err);
  if (err != nullptr) {
    g_error_free(err);
    g_free(s);
    return std::nullopt;
  }
  return take_string(s);
}

std::vector<AtspiAccessible*> children_of(AtspiAccessible* obj) {
  std::vector<AtspiAccessible*> out;
  GError* err = nullptr;
  gint n = atspi_accessible_get_child_count(obj, &err);
  if (err != nullptr) {
    g_error_free(err);
    return out;
  }
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(obj, i, &err);
    if (err != nullptr) {
      g_clear_error(&err);
      continue;
    }
    if (c != nullptr) out.push_back(c);
  }
  return out;
}

void unref_all(std::vector<AtspiAccessible*>& v) {
  for (auto* o : v) g_object_unref(o);
  v.clear();
}

// Up to `count` elements under obj (itself included) that match the rule, in document order;
// the caller owns them.
std::vector<AtspiAccessible*> matches(AtspiAccessible* obj, AtspiMatchRule* rule, gint count) {
  std::vector<AtspiAccessible*> out;
  AtspiCollection* coll = atspi_accessible_get_collection_iface(obj);
  if (coll == nullptr) return out;
  GError* err = nullptr;
  GArray* found = atspi_collection_get_matches(coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                               count, TRUE, &err);
  g_object_unref(coll);
  if (err != nullptr) g_error_free(err);
  if (found == nullptr) return out;
  for (guint i = 0; i < found->len; ++i) out.push_back(g_array_index(found, AtspiAccessible*, i));
  g_array_free(found, TRUE);
  return out;
}

std::vector<AtspiAccessible*> with_state(AtspiAccessible* obj, AtspiStateType state, gint count) {
  GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
  g_array_append_val(states, state);
  AtspiStateSet* set = atspi_state_set_new(states);
  g_array_free(states, TRUE);
  AtspiMatchRule* rule = atspi_match_rule_new(
      set, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
      ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
  g_object_unref(set);
  auto out = matches(obj, rule, count);
  g_object_unref(rule);
  return out;
}

std::vector<AtspiAccessible*> with_role(AtspiAccessible* obj, AtspiRole role, gint count) {
  GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
  g_array_append_val(roles, role);
  AtspiMatchRule* rule = atspi_match_rule_new(
      nullptr, ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, roles,
      ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
  g_array_free(roles, TRUE);
  auto out = matches(obj, rule, count);
  g_object_unref(rule);
  return out;
}

// Takes the chosen element out of the list and releases the rest.
AtspiAccessible* keep_one(std::vector<AtspiAccessible*>& v, std::size_t i) {
  AtspiAccessible* hit = i < v.size() ? v[i] : nullptr;
  if (hit != nullptr) v[i] = nullptr;
  std::erase(v, nullptr);
  unref_all(v);
  return hit;
}

struct Found {
  AtspiAccessible* obj = nullptr;
  std::optional<AtspiRole> role;
};

// Browsers leave the focused state on documents that no longer have the keyboard (a page in a
// hidden view, the document around the field): a focused element that is no document wins.
Found focused_element(AtspiAccessible* app) {
  auto found = with_state(app, ATSPI_STATE_FOCUSED, 8);
  std::optional<AtspiRole> first;
  for (std::size_t i = 0; i < found.size(); ++i) {
    AtspiRole r = role_of(found[i]);
    if (i == 0) first = r;
    if (r != ATSPI_ROLE_DOCUMENT_WEB && r != ATSPI_ROLE_DOCUMENT_FRAME && r != ATSPI_ROLE_INVALID)
      return {keep_one(found, i), r};
  }
  return {keep_one(found, 0), first};
}

// The address of a web document: the Document interface's "DocURL" attribute (what browsers
// set), else its "URI" or "URL".
std::optional<std::string> document_url(AtspiAccessible* doc) {
  AtspiDocument* d = atspi_accessible_get_document_iface(doc);
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> out;
  for (const char* key : {"DocURL", "URI", "URL"}) {
    GError* err = nullptr;
    gchar* v = atspi_document_get_document_attribute_value(d, const_cast<gchar*>(key), &err);
    if (err != nullptr) {
      g_error_free(err);
      g_free(v);
      break;  // no Document interface, or the application does not answer
    }
    if (v != nullptr && *v != 0) {
      out = take_string(v);
      break;
    }
    g_free(v);
  }
  g_object_unref(d);
  return out;
}

bool is_desktop(AtspiAccessible* obj) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  bool same = desktop == obj;
  g_object_unref(desktop);
  return same;
}

// The top-level window of the application that holds obj: the ancestor whose parent is the
// application.
AtspiAccessible* window_of(AtspiAccessible* obj) {
  AtspiAccessible* cur = static_cast<AtspiAccessible*>(g_object_ref(obj));
  for (int i = 0; i < 256; ++i) {
    GError* err = nullptr;
    AtspiAccessible* parent = atspi_accessible_get_parent(cur, &err);
    if (err != nullptr) g_error_free(err);
    if (parent == nullptr || is_desktop(parent)) {
      if (parent != nullptr) g_object_unref(parent);
      g_object_unref(cur);
      return nullptr;
    }
    AtspiAccessible* grand = atspi_accessible_get_parent(parent, &err);
    if (err != nullptr) g_error_free(err);
    bool top = grand != nullptr && is_desktop(grand);
    if (grand != nullptr) g_object_unref(grand);
    if (top) {
      g_object_unref(parent);
      return cur;
    }
    g_object_unref(cur);
    cur = parent;
  }
  g_object_unref(cur);
  return nullptr;
}

// Action names, lower-cased, that mean a press: GTK's, and Chromium's "doDefault".
constexpr std::array<const char*, 7> kPressActions{"click", "press",  "activate", "dodefault",
                                                   "jump",  "switch", "select"};

// A press: the element's own action of that kind, else (a page tab, say) selecting it in
// its parent.
bool press(AtspiAccessible* obj) {
  GError* err = nullptr;
  if (AtspiAction* action = atspi_accessible_get_action_iface(obj)) {
    gint n = atspi_action_get_n_actions(action, &err);
    if (err != nullptr) {
      g_clear_error(&err);
      n = 0;
    }
    for (gint i = 0; i < n; ++i) {
      auto name = take_string(atspi_action_get_action_name(action, i, &err));
      if (err != nullptr) {
        g_clear_error(&err);
        continue;
      }
      if (!name) continue;
      std::string lower = *name;
      for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
      if (std::find(kPressActions.begin(), kPressActions.end(), lower) == kPressActions.end())
        continue;
      bool done = atspi_action_do_action(action, i, &err);
      g_object_unref(action);
      if (err != nullptr) {
        g_error_free(err);
        return false;
      }
      return done;
    }
    g_object_unref(action);
  }
  gint index = atspi_accessible_get_index_in_parent(obj, &err);
  if (err != nullptr) {
    g_error_free(err);
    return false;
  }
  AtspiAccessible* parent = atspi_accessible_get_parent(obj, &err);
  if (err != nullptr) g_clear_error(&err);
  if (parent == nullptr || index < 0) {
    if (parent != nullptr) g_object_unref(parent);
    return false;
  }
  bool done = false;
  if (AtspiSelection* sel = atspi_accessible_get_selection_iface(parent)) {
    done = atspi_selection_select_child(sel, index, &err);
    if (err != nullptr) {
      g_error_free(err);
      done = false;
    }
    g_object_unref(sel);
  }
  g_object_unref(parent);
  return done;
}

// ---- The service --------------------------------------------------------------------------

struct Atspi final : Accessibility {
  enum class State { Unknown, Ready, Dead };
  State state = State::Unknown;  // under atspi_mu
  Clock::time_point last_look{};
  std::mutex enable_mu;  // guards last_enable and enabled; a session bus call, not libatspi
  Clock::time_point last_enable{};
  bool enabled = false;

  // Under atspi_mu. Starts libatspi once a bus answers; never when none does.
  bool ready() {
    if (state == State::Ready) return true;
    if (state == State::Dead) return false;
    auto now = Clock::now();
    if (last_look != Clock::time_point{} && now - last_look < kRetryBus) return false;
    last_look = now;
    auto address = find_bus();
    if (!address) return false;
    // libatspi reads this first; whatever else it might find, it starts on the bus that
    // answered here.
    const char* env = std::getenv("AT_SPI_BUS_ADDRESS");
    if (env == nullptr || *address != env) ::setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
    if (atspi_init() > 1) {
      // libatspi is now started without a bus; any further call would end the process.
      state = State::Dead;
      return false;
    }
    // Time-outs apply from an application's first call on, not after a grace period.
    atspi_set_timeout(kDefaultTimeoutMs, 0);
    state = State::Ready;
    return true;
  }

  // libatspi talks to most applications over a direct connection, where its wait loop only
  // gives up once a full time-out has passed after a wait of one time-out: up to twice what it
  // is given. Half keeps a call within the time-out asked for.
  void use_timeout(int ms) { atspi_set_timeout(std::max(1, ms / 2), 0); }

  // The applications last seen on the desktop by process (one reference each), so that a
  // probe asks the bus about one application rather than listing them all; an entry is only
  // trusted once the bus confirms that its connection still belongs to the process.
  std::map<std::int32_t, AtspiAccessible*> known;  // under atspi_mu

  static std::optional<std::int32_t> pid_of(AtspiAccessible* app) {
    GError* err = nullptr;
    guint p = atspi_accessible_get_process_id(app, &err);
    if (err != nullptr) {
      g_error_free(err);
      return std::nullopt;
    }
    return static_cast<std::int32_t>(p);
  }

  AtspiAccessible* app_of_pid(std::int32_t pid) {
    use_timeout(kDefaultTimeoutMs);
    if (auto it = known.find(pid); it != known.end()) {
      if (pid_of(it->second) == pid) return static_cast<AtspiAccessible*>(g_object_ref(it->second));
    }
    for (auto& [p, app] : known) g_object_unref(app);
    known.clear();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    auto apps = children_of(desktop);
    g_object_unref(desktop);
    for (auto* app : apps) {
      auto p = pid_of(app);
      if (p && known.emplace(*p, app).second) continue;
      g_object_unref(app);
    }
    auto it = known.find(pid);
    return it != known.end() ? static_cast<AtspiAccessible*>(g_object_ref(it->second)) : nullptr;
  }

  // Where the display tells no focused process: the application with an active window.
  AtspiAccessible* app_with_active_window() {
    use_timeout(250);
    AtspiAccessible* desktop = atspi_get_desktop(0);
    auto apps = children_of(desktop);
    g_object_unref(desktop);
    AtspiAccessible* hit = nullptr;
    for (auto*& app : apps) {
      if (hit != nullptr) break;
      auto windows = children_of(app);
      for (auto* w : windows)
        if (has_state(w, ATSPI_STATE_ACTIVE)) {
          std::swap(hit, app);
          break;
        }
      unref_all(windows);
    }
    std::erase(apps, nullptr);
    unref_all(apps);
    return hit;
  }

  bool available() override {
    std::lock_guard lock(atspi_mu);
    return ready();
  }

  std::optional<AxElement> application(std::int32_t pid) override {
    std::optional<std::int32_t> want = pid;
    if (pid == 0) want = focused_pid();  // outside the lock: talks to the display only
    std::lock_guard lock(atspi_mu);
    if (!ready()) return std::nullopt;
    AtspiAccessible* app = want ? app_of_pid(*want) : nullptr;
    if (app == nullptr && pid == 0) app = app_with_active_window();
    if (app == nullptr) return std::nullopt;
    return wrap(app, std::make_shared<AppState>());
  }

  void set_timeout(const AxElement& app, double seconds) override {
    node(app).app->timeout_ms = std::max(1, static_cast<int>(seconds * 1000));
  }

  std::optional<AxValue> attribute(const AxElement& e, std::string_view name) override {
    const Node& n = node(e);
    std::lock_guard lock(atspi_mu);
    use_timeout(n.app->timeout_ms);
    AtspiAccessible* obj = n.obj;
    auto element = [&](AtspiAccessible* a,
                       std::optional<AtspiRole> role = {}) -> std::optional<AxValue> {
      if (a == nullptr) return std::nullopt;
      return AxValue{wrap(a, n.app, role)};
    };
    auto role = [&] {
      if (!n.role) n.role = role_of(obj);
      return *n.role;
    };
    if (name == "AXRole") {
      if (!n.ax_role) n.ax_role = ax_role(obj, role());
      if (n.ax_role->empty()) return std::nullopt;
      return AxValue{*n.ax_role};
    }
    if (name == "AXSubrole") {
      auto s = ax_subrole(role());
      if (!s) return std::nullopt;
      return AxValue{std::move(*s)};
    }
    if (name == "AXTitle") {
      auto s = name_of(obj);
      if (!s) return std::nullopt;
      return AxValue{std::move(*s)};
    }
    if (name == "AXChildren" || name == "AXWindows") {
      std::vector<AxElement> out;
      for (auto* c : children_of(obj)) out.push_back(wrap(c, n.app));
      return AxValue{std::move(out)};
    }
    if (name == "AXParent") {
      GError* err = nullptr;
      AtspiAccessible* parent = atspi_accessible_get_parent(obj, &err);
      if (err != nullptr) g_error_free(err);
      // An application's parent is the registry's desktop, which is no element of its own.
      if (parent != nullptr && is_desktop(parent)) {
        g_object_unref(parent);
        return std::nullopt;
      }
      return element(parent);
    }
    if (name == "AXFocusedUIElement") {
      auto f = focused_element(obj);
      return element(f.obj, f.role);
    }
    if (name == "AXFocusedWindow") {
      auto windows = children_of(obj);
      AtspiAccessible* hit = nullptr;
      for (auto*& w : windows)
        if (has_state(w, ATSPI_STATE_ACTIVE)) {
          std::swap(hit, w);
          break;
        }
      std::erase(windows, nullptr);
      unref_all(windows);
      if (hit == nullptr) {
        // No window says it is active (no window manager, say): the one with the focus.
        if (AtspiAccessible* focused = focused_element(obj).obj) {
          hit = window_of(focused);
          g_object_unref(focused);
        }
      }
      return element(hit);
    }
    if (name == "AXURL") {
      if (role() != ATSPI_ROLE_DOCUMENT_WEB) return std::nullopt;
      auto url = document_url(obj);
      if (!url) return std::nullopt;
      return AxValue{AxUrl{std::move(*url)}};
    }
    if (name == "AXDocument") {
      // The window's page: the first web document in it that has an address (browsers keep
      // empty ones for views that show nothing).
      auto docs = with_role(obj, ATSPI_ROLE_DOCUMENT_WEB, 8);
      std::optional<std::string> url;
      for (auto* doc : docs)
        if (!url) url = document_url(doc);
      unref_all(docs);
      if (!url) return std::nullopt;
      return AxValue{std::move(*url)};
    }
    return std::nullopt;
  }

  bool perform(const AxElement& e, std::string_view action) override {
    if (action != "AXPress") return false;
    const Node& n = node(e);
    std::lock_guard lock(atspi_mu);
    use_timeout(n.app->timeout_ms);
    return press(n.obj);
  }

  bool set_attribute(const AxElement&, std::string_view name, bool value) override {
    if (name != "AXManualAccessibility" || !value) return false;
    std::lock_guard lock(enable_mu);
    if (enabled) return true;
    // Once is enough; a session bus that did not answer is asked again now and then only.
    auto now = Clock::now();
    if (last_enable != Clock::time_point{} && now - last_enable < kRetryBus) return false;
    last_enable = now;
    enabled = enable_toolkit_accessibility();
    return enabled;
  }
};

}  // namespace

bool accessibility_bus_named() {
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a != nullptr && *a != 0) return true;
  return display_bus_address().has_value() || session_bus_address().has_value();
}

std::shared_ptr<Accessibility> accessibility() {
  static const auto instance = std::make_shared<Atspi>();
  return instance;
}

}  // namespace platform
