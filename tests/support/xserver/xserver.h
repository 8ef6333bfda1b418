// The test's X server ($DISPLAY) through a connection of the test's own, not
// the application's: what the server itself says of its window manager and
// pointer, when the window system has answered what the application asked of
// it, and the server's own pointer button through its XTEST extension,
// pressed and released as a mouse does.
//
//   sonara::testing::XServer x;
//   ASSERT_TRUE(x.connected());
//   window.move(300, 300);
//   ASSERT_TRUE(x.settle(window.winId(), 120000));   // the window has heard where it is
//
// One per test; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace sonara::testing {

struct ServerPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ServerPoint&) const = default;
};

class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool connected() const { return connection_ != nullptr; }

  // The window a running window manager names as its own (EWMH): the one the
  // root's _NET_SUPPORTING_WM_CHECK names, when it exists and names itself.
  // 0 when there is none: no window manager, or the one that named it has
  // gone (the root keeps the property after it).
  std::uint32_t window_manager_check();
  // Whether the window manager says `window` is in state `state`
  // (_NET_WM_STATE_ABOVE, say).
  bool window_state_has(std::uint32_t window, const std::string& state);
  // Whether the window manager stacks the client window `upper` above the
  // client window `lower` (_NET_CLIENT_LIST_STACKING, bottom to top).
  bool stacked_above(std::uint32_t upper, std::uint32_t lower);
  // A 32-bit property of the root window (openbox's _OPENBOX_PID), nothing
  // when it is not there.
  std::optional<std::uint32_t> root_cardinal(const std::string& name);
  // Whether another client holds the pointer grabbed, as a window manager
  // does for as long as a move it carries lasts.
  bool pointer_grabbed();
  // Presses and releases `button` where the pointer is, as a mouse does.
  // Returns once the server has taken both.
  void click(int button);
  // Puts the server's pointer at `to` (root coordinates).
  void warp_pointer(ServerPoint to);
  // Returns true once the window manager has handled every event the server
  // gave it before the call: it answers a request for the frame extents of a
  // window of ours (EWMH) in its turn. False when no answer came within
  // `timeout_ms`.
  bool window_manager_round_trip(int timeout_ms);

  // Returns true once the window system has answered every request this
  // application (Qt's own connection) made before the call, and the
  // application has handled the answers: the server and the window manager
  // (when one runs) have handled the requests, and the application's event
  // loop, which this keeps running, has answered a ping (EWMH _NET_WM_PING)
  // sent to `window`, one of its own, after them. False when no answer came
  // within `timeout_ms`. GUI thread.
  bool settle(std::uint32_t window, int timeout_ms);
  // The same without waiting for a window manager (one held still, say):
  // the application has handled every event the server had for it.
  bool application_settle(std::uint32_t window, int timeout_ms);
  // Tells `window` that it stands at `at` with the given size, as a window
  // manager does when it places a window (ICCCM: a synthetic
  // ConfigureNotify), whatever the server says.
  void tell_place(std::uint32_t window, ServerPoint at, int width, int height);
  // Returns once the server has handled every request this application's
  // own connection (Qt's) sent before the call.
  static void application_round_trip();

 private:
  std::uint32_t atom(const std::string& name);
  void sync();

  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t asker_ = 0;  // the unmapped window the frame extents are asked for
  std::uint32_t pings_ = 0;  // pings sent, to tell their answers apart
};

}  // namespace sonara::testing
