/*
 * Lets a GUI test question the X server over an xcb connection apart from Qt's, and wait until the
 * server, the window manager and the application have caught up. The waits rest on order: the
 * server handles one connection's requests in turn, so a reply proves that the earlier ones are
 * done, and an answer from another client shows how far it has come. settle() chains them along
 * the path a request takes. They share one event queue and throw away what they do not look for.
 */
#include "support/xserver/xserver.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace sonara::testing {
namespace {

// xcb hands out replies in malloc'ed memory, which the caller must release with free().
struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// The 32-bit value of `window`'s property `property` of type `type`.
std::optional<std::uint32_t> property32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                        xcb_atom_t type) {
  // Offset and length count 32-bit units, so 0 and 1 read the first value alone. A failed request,
  // such as one for a destroyed window, gives a null reply.
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr));
  // The server replies even when the property is absent or of another type, but then without a
  // value, so all of this must match before the value is read.
  if (!reply || reply->format != 32 || reply->type != type || xcb_get_property_value_length(reply.get()) < 4) {
    return std::nullopt;
  }
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

// The 32-bit values of `window`'s property `property` of type `type`.
std::vector<std::uint32_t> property32_list(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type) {
  // Reads at most 4096 values (16384 bytes); a longer list is cut there.
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr));
  if (!reply || reply->format != 32 || reply->type != type) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes: 12 bytes make 3 values.
  return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

// The focus itself is of no interest: this is a cheap request with a reply, which comes once the
// server has handled all that the connection sent before. On a broken connection the reply is null
// and the caller is not told.
void round_trip(xcb_connection_t* connection) {
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

XServer::XServer() {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  // xcb_connect returns an object even when it fails, and that one must be disconnected too.
  // connection_ stays null, which connected() reports.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // For a $DISPLAY of ":0.1" the number is 1, one step from the first screen. A number past the
  // last screen leaves rem at 0.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(c);
    return;
  }
  connection_ = c;
  root_ = screens.data->root;
}

XServer::~XServer() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

// Creates the atom when the server has none of that name. Each call costs a round trip.
std::uint32_t XServer::atom(const std::string& name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Has to use Qt's connection: a reply on the test's own says nothing about what Qt has sent or
// still buffers. Does nothing without a QGuiApplication or off X11.
void XServer::application_round_trip() {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 != nullptr && x11->connection() != nullptr) round_trip(x11->connection());
}

void XServer::sync() { round_trip(connection_); }

std::uint32_t XServer::window_manager_check() {
  if (!connected()) return 0;
  const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
  const auto named = property32(connection_, root_, check, XCB_ATOM_WINDOW);
  if (!named || *named == 0) return 0;
  // A window gone answers with an error, read as no property.
  const auto itself = property32(connection_, *named, check, XCB_ATOM_WINDOW);
  return itself && *itself == *named ? *named : 0;
}

bool XServer::window_state_has(std::uint32_t window, const std::string& state) {
  if (!connected()) return false;
  const auto states = property32_list(connection_, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
  return std::find(states.begin(), states.end(), atom(state)) != states.end();
}

bool XServer::stacked_above(std::uint32_t upper, std::uint32_t lower) {
  if (!connected()) return false;
  const auto stack = property32_list(connection_, root_, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  const auto up = std::find(stack.begin(), stack.end(), upper);
  const auto down = std::find(stack.begin(), stack.end(), lower);
  // Later in the list is higher: in {5, 9, 7}, 7 is above 9. False when either window is missing.
  return up != stack.end() && down != stack.end() && up > down;
}

std::optional<std::uint32_t> XServer::root_cardinal(const std::string& name) {
  if (!connected()) return std::nullopt;
  return property32(connection_, root_, atom(name), XCB_ATOM_CARDINAL);
}

bool XServer::pointer_grabbed() {
  if (!connected()) return false;
  // A grab of our own is refused while another client holds one; taken, it
  // is given back at once.
  Reply<xcb_grab_pointer_reply_t> reply(xcb_grab_pointer_reply(
      connection_,
      xcb_grab_pointer(connection_, 0, root_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                       XCB_CURRENT_TIME),
      nullptr));
  if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) {
    // The sync makes sure that the test's own grab is gone before the caller goes on.
    xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
    sync();
    return false;
  }
  return reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

void XServer::click(int button) {
  if (!connected()) return;
  const auto detail = static_cast<std::uint8_t>(button);
  xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

void XServer::warp_pointer(ServerPoint to) {
  if (!connected()) return;
  // With no source window and the root as destination, the coordinates are absolute, not relative
  // to the pointer.
  xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(to.x),
                   static_cast<std::int16_t>(to.y));
  sync();
}

bool XServer::window_manager_round_trip(int timeout_ms) {
  if (!connected()) return false;
  const xcb_atom_t extents = atom("_NET_FRAME_EXTENTS");
  // Made once and kept for later calls. Property changes are selected at creation, because the
  // answer arrives as one.
  if (asker_ == 0) {
    asker_ = xcb_generate_id(connection_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, asker_, root_, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  }
  // An earlier call may have asked several times and left answers over, and one of those in the
  // queue would end this wait at once. The sync brings in what the server has sent so far, so that
  // it can be dropped.
  xcb_delete_property(connection_, asker_, extents);
  sync();
  // What the deletion brought came before the question went out.
  while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) std::free(e);
  xcb_client_message_event_t ask;
  std::memset(&ask, 0, sizeof ask);
  ask.response_type = XCB_CLIENT_MESSAGE;
  ask.format = 32;
  ask.window = asker_;
  ask.type = atom("_NET_REQUEST_FRAME_EXTENTS");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Asked again until it answers: openbox can hold events it has read
    // without handling them until one more comes (at its start above all),
    // and each question is one more. It answers them in turn, so any answer
    // says it has handled all that came before the first.
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ask));
    xcb_flush(connection_);
    // Each question gets 100 ms, so a timeout of 1000 allows about ten.
    const auto ask_again = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < ask_again) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) {
        // The top bit marks events sent by a client and is masked off. A deletion reports the same
        // atom, hence the test for a new value.
        const bool answered = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                              reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == extents &&
                              reinterpret_cast<xcb_property_notify_event_t*>(e)->state == XCB_PROPERTY_NEW_VALUE;
        std::free(e);
        if (answered) return true;
      }
      // Checked after the queue is emptied, so an answer already there counts even past the
      // deadline.
      if (xcb_connection_has_error(connection_) || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// The order matters: Qt's requests must reach the server before the window manager can see their
// effects, and its answers must be out before the application is pinged. Each wait gets the whole
// timeout_ms, so the call can take about twice that.
bool XServer::settle(std::uint32_t window, int timeout_ms) {
  if (!connected()) return false;
  application_round_trip();
  if (window_manager_check() != 0 && !window_manager_round_trip(timeout_ms)) return false;
  return application_settle(window, timeout_ms);
}

void XServer::tell_place(std::uint32_t window, ServerPoint at, int width, int height) {
  if (!connected()) return;
  xcb_configure_notify_event_t told;
  std::memset(&told, 0, sizeof told);
  told.response_type = XCB_CONFIGURE_NOTIFY;
  told.event = window;
  told.window = window;
  told.above_sibling = XCB_NONE;
  told.x = static_cast<std::int16_t>(at.x);
  told.y = static_cast<std::int16_t>(at.y);
  told.width = static_cast<std::uint16_t>(width);
  told.height = static_cast<std::uint16_t>(height);
  // Goes to the clients that listen for structure changes on the window; the server itself moves
  // and resizes nothing.
  xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&told));
  sync();
}

bool XServer::application_settle(std::uint32_t window, int timeout_ms) {
  if (!connected()) return false;
  application_round_trip();
  // The application answers a ping on the root, where this connection hears
  // it; its answers to what came before were handled in the same turn of its
  // event loop.
  const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // Each client has its own event mask on a window, so the window manager's selection on the root
  // stays as it is.
  xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &structure);
  const xcb_atom_t protocols = atom("WM_PROTOCOLS");
  const xcb_atom_t ping = atom("_NET_WM_PING");
  // A late answer to a ping that timed out bears a lower number and is passed over.
  const std::uint32_t id = ++pings_;
  xcb_client_message_event_t ask;
  std::memset(&ask, 0, sizeof ask);
  ask.response_type = XCB_CLIENT_MESSAGE;
  ask.format = 32;
  ask.window = window;
  ask.type = protocols;
  ask.data.data32[0] = ping;
  ask.data.data32[1] = XCB_CURRENT_TIME;  // the application keeps its own idea of the time
  ask.data.data32[2] = window;
  ask.data.data32[3] = id;
  // With an empty mask the event goes to the client that created the window, whatever it selected.
  xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ask));
  xcb_flush(connection_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The application runs on this same thread, so it can answer only if its events are handled
    // here.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) {
      const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      const bool answered = (e->response_type & 0x7f) == XCB_CLIENT_MESSAGE && m->window == root_ &&
                            m->type == protocols && m->data.data32[0] == ping && m->data.data32[3] == id;
      std::free(e);
      if (answered) return true;
    }
    if (xcb_connection_has_error(connection_) || std::chrono::steady_clock::now() > deadline) return false;
  }
}

}  // namespace sonara::testing
