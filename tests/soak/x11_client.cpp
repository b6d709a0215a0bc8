// SPDX-License-Identifier: MIT
#include "tests/soak/x11_client.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace veltrane::soak {
namespace {

// Talks to one X server over a single XCB connection, opened inside the given network namespace
// and used afterwards from wherever the caller is. Queries send one request and wait for its reply
// before the next, and Own takes over the memory XCB returns. Close requests and pings go out as
// client messages, while clicks and keys run as xdotool commands through ns_. A failed connection
// leaves conn_ null, which TopLevels, RequestClose, Ping and Pixels check first. The NetNs is held
// by reference, so it has to outlive the client.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> Own(T* reply) {
  // XCB allocates replies and events with malloc, so they go back through free, not delete. A null
  // reply gives an empty pointer, which callers test before they read it.
  return Reply<T>(reply, &std::free);
}

// Waits at most `limit` for an event for which `wanted` holds; the others
// that arrive meanwhile are dropped.
bool WaitEvent(xcb_connection_t* conn, std::chrono::milliseconds limit,
               const std::function<bool(const xcb_generic_event_t&)>& wanted) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Empties the whole queue before looking at the clock, so an event that has already arrived
    // counts even when `limit` is zero.
    while (auto event = Own(xcb_poll_for_event(conn))) {
      if (wanted(*event)) return true;
    }
    // A broken connection delivers no more events, so it ends the wait at once instead of using up
    // the limit.
    if (xcb_connection_has_error(conn) != 0 || std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int EventType(const xcb_generic_event_t& event) {
  // A message passed on with SendEvent arrives as 0xA1; masked with 0x7F it is 0x21, that is 33,
  // XCB_CLIENT_MESSAGE. Without the mask the comparison in Ping would miss the answer.
  return event.response_type & 0x7F;  // bit 7: sent by a client
}

}  // namespace

X11Client::X11Client(const testing::NetNs& ns, std::string display)
    : ns_(ns), display_(std::move(display)) {
  // The socket is made inside the namespace and stays there.
  testing::InNetNs in(ns_);
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display_.c_str(), &screen_number);
  // xcb_connect reports failure through an error state, not a null pointer, and even a failed
  // connection has to be released with xcb_disconnect.
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // The display string may name a screen: ":5.1" gives screen_number 1, so the iterator moves on
  // once. If the server has fewer screens, rem reaches 0 and the client stays unconnected.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    return;
  }
  // Set only once a screen is found, so a non-null conn_ also means that root_ is valid.
  conn_ = conn;
  root_ = it.data->root;
}

X11Client::~X11Client() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

std::uint32_t X11Client::Atom(const char* name) {
  // The 0 is only_if_exists: the server creates an atom it does not know yet, so NONE comes back
  // only when the request itself fails.
  auto reply = Own(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr));
  return reply ? reply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

std::string X11Client::Property(std::uint32_t window, std::uint32_t property) {
  // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes of the value.
  auto reply = Own(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
      nullptr));
  // Format 8 means a string of bytes. A property that is not set has format 0 and gives an empty
  // string, which lets TopLevels fall back from one name to the other.
  if (!reply || reply->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

std::vector<TopWindow> X11Client::TopLevels() {
  std::vector<TopWindow> out;
  if (conn_ == nullptr) return out;
  const std::uint32_t net_wm_name = Atom("_NET_WM_NAME");
  // Top-level here means a direct child of the root window, so pop-up lists are included as well
  // as main windows.
  auto tree = Own(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    // A window may vanish between the tree query and the queries about it. Its replies are then
    // null and the fields keep their defaults, with viewable false, so MainWindow passes over it.
    TopWindow w;
    w.id = children[i];
    w.name = Property(w.id, net_wm_name);
    if (w.name.empty()) w.name = Property(w.id, XCB_ATOM_WM_NAME);
    auto transient = Own(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w.id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    // A window ID is 4 bytes long; an unset property has length 0 and leaves transient_for at 0.
    if (transient && xcb_get_property_value_length(transient.get()) == 4) {
      std::memcpy(&w.transient_for, xcb_get_property_value(transient.get()), 4);
    }
    auto attributes = Own(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w.id), nullptr));
    w.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    auto geometry = Own(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w.id), nullptr));
    if (geometry) {
      w.x = geometry->x;
      w.y = geometry->y;
      w.width = geometry->width;
      w.height = geometry->height;
    }
    out.push_back(w);
  }
  return out;
}

std::optional<TopWindow> X11Client::MainWindow(const std::string& title) {
  for (const TopWindow& w : TopLevels()) {
    if (w.viewable && w.name == title && w.transient_for == 0) return w;
  }
  return std::nullopt;
}

bool X11Client::RequestClose(std::uint32_t window) {
  if (conn_ == nullptr) return false;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = Atom("WM_PROTOCOLS");
  event.data.data32[0] = Atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  // Success means only that the request was written to the socket. Whether the program closes has
  // to be watched separately, for example by waiting for its exit.
  return xcb_flush(conn_) > 0;
}

bool X11Client::Ping(std::uint32_t window, std::chrono::milliseconds limit) {
  if (conn_ == nullptr) return false;
  // The program sends the ping back to the root window for whoever selects
  // its structure changes there (its own or its children's, as Qt versions
  // differ); this connection listens only meanwhile.
  const std::uint32_t listen = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // Has to come before the ping is sent, or a quick answer could pass before this connection
  // listens for it.
  xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &listen);
  const std::uint32_t ping = Atom("_NET_WM_PING");
  static std::uint32_t serial = 0;
  // A new number for each call keeps a late answer to an earlier, timed-out ping from being taken
  // for the answer to this one.
  const std::uint32_t token = ++serial;  // stands in for the time stamp
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = Atom("WM_PROTOCOLS");
  event.data.data32[0] = ping;
  event.data.data32[1] = token;
  event.data.data32[2] = window;
  xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(conn_);
  const bool answered = WaitEvent(conn_, limit, [&](const xcb_generic_event_t& e) {
    if (EventType(e) != XCB_CLIENT_MESSAGE) return false;
    const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(e);
    // The answer is the same message with its window changed to the root, so the window, the atom
    // and the token are all compared.
    return m.window == root_ && m.data.data32[0] == ping && m.data.data32[1] == token;
  });
  const std::uint32_t quiet = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &quiet);
  xcb_flush(conn_);
  return answered;
}

std::string X11Client::Pixels(const TopWindow& window) {
  if (conn_ == nullptr || window.width <= 0 || window.height <= 0) return {};
  // Reads the window's rectangle from the root, so whatever covers the window is in the picture
  // too. The rectangle has to lie wholly on the screen; otherwise the server refuses and the
  // result is empty.
  auto image = Own(xcb_get_image_reply(
      conn_,
      xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(window.x),
                    static_cast<std::int16_t>(window.y), static_cast<std::uint16_t>(window.width),
                    static_cast<std::uint16_t>(window.height), ~0u),
      nullptr));
  if (!image) return {};
  return std::string(reinterpret_cast<const char*>(xcb_get_image_data(image.get())),
                     static_cast<std::size_t>(xcb_get_image_data_length(image.get())));
}

bool X11Client::Xdotool(const std::string& args) {
  return ns_.Run("DISPLAY=" + display_ + " xdotool " + args) == 0;
}

bool X11Client::Click(int x, int y) {
  // One xdotool call does both steps, and --sync holds back the click until the pointer has moved.
  return Xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

bool X11Client::ClickOpeningList(int x, int y, std::chrono::milliseconds limit) {
  // The windows visible before the click are remembered, so that only one that appears afterwards
  // counts as the list. Taken after the click, the set could already contain it.
  std::set<std::uint32_t> shown;
  for (const TopWindow& w : TopLevels()) {
    if (w.viewable) shown.insert(w.id);
  }
  if (!Click(x, y)) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const TopWindow& w : TopLevels()) {
      if (w.viewable && !shown.contains(w.id)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool X11Client::Type(const std::string& text) {
  return Xdotool("type --delay 5 '" + text + "'");
}

bool X11Client::Key(const std::string& keys) {
  return Xdotool("key " + keys);
}

}  // namespace veltrane::soak
