/*
 * Serves one picture to other X clients as the clipboard's content, from a thread with its own X
 * connection. The constructor starts the thread, which takes the CLIPBOARD selection and then
 * answers requests until the destructor raises the stop flag and joins it. A picture that fits in
 * one chunk goes out whole; a larger one is fed piece by piece, each piece triggered by the
 * requestor deleting the one before. The two threads share only the atomic flags once the loop is
 * running.
 */
#include "support/x11_clipboard_owner.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace ravik::gui::testing {

namespace x11_clipboard_owner {

// The zero argument lets the server create the atom when no client has used the name yet. The
// reply is allocated by xcb and belongs to the caller, hence the free.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

// Tells the requestor that its answer is in `property`; XCB_ATOM_NONE there means the conversion
// was refused.
void notify(xcb_connection_t* c, const xcb_selection_request_event_t* req, xcb_atom_t property) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = req->time;
  n.requestor = req->requestor;
  n.selection = req->selection;
  n.target = req->target;
  n.property = property;
  xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
}

}  // namespace x11_clipboard_owner

// The thread is the last member, so the picture, the chunk size and both flags exist before `run`
// can read them.
X11ClipboardOwner::X11ClipboardOwner(const std::string& display, std::vector<std::uint8_t> png, std::size_t chunk)
    : png_(std::move(png)), chunk_(chunk), thread_([this, display] { run(display); }) {}

X11ClipboardOwner::~X11ClipboardOwner() {
  stop_ = true;
  thread_.join();
}

void X11ClipboardOwner::run(std::string display) {
  using x11_clipboard_owner::atom;
  using x11_clipboard_owner::notify;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    // xcb returns a connection object even when connecting failed, and it still has to be
    // released. `ready_` stays false in that case.
    xcb_disconnect(c);
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screen->root_visual, 0, nullptr);
  xcb_atom_t clipboard = atom(c, "CLIPBOARD"), targets = atom(c, "TARGETS"), png = atom(c, "image/png"),
             incr = atom(c, "INCR");
  xcb_set_selection_owner(c, w, clipboard, XCB_CURRENT_TIME);
  xcb_flush(c);
  ready_ = true;

  // An INCR transfer in progress: the requestor's window, its property, and how far it got.
  xcb_window_t incr_window = XCB_NONE;
  xcb_atom_t incr_property = XCB_ATOM_NONE;
  std::size_t sent = 0;
  while (!stop_) {
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (e == nullptr) {
      // The timeout of 20 ms bounds how long a raised stop flag goes unnoticed while no events
      // arrive.
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    // The top bit only marks events that another client sent, so it is masked off before
    // comparing.
    std::uint8_t kind = e->response_type & 0x7f;
    if (kind == XCB_SELECTION_REQUEST) {
      auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
      if (req->target == targets) {
        xcb_atom_t list[] = {targets, png};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, req->property, XCB_ATOM_ATOM, 32, 2, list);
        notify(c, req, req->property);
      } else if (req->target == png && png_.size() <= chunk_) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, req->property, png, 8,
                            static_cast<std::uint32_t>(png_.size()), png_.data());
        notify(c, req, req->property);
      } else if (req->target == png) {
        // Property deletions are reported only to clients that asked for them, so this comes
        // before the notify that sets the requestor reading.
        std::uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(c, req->requestor, XCB_CW_EVENT_MASK, values);
        std::uint32_t size = static_cast<std::uint32_t>(png_.size());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, req->property, incr, 32, 1, &size);
        incr_window = req->requestor;
        incr_property = req->property;
        sent = 0;
        notify(c, req, req->property);
      } else {
        notify(c, req, XCB_ATOM_NONE);
      }
      xcb_flush(c);
    } else if (kind == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      // The requestor deleted the last chunk: send the next, then an empty one to finish.
      if (p->window == incr_window && p->atom == incr_property && p->state == XCB_PROPERTY_DELETE) {
        // With 250 bytes and a chunk of 100 the rounds send 100, 100, 50 and then 0 bytes; the
        // empty property tells the requestor that the transfer is complete.
        std::size_t n = std::min(chunk_, png_.size() - sent);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, incr_window, incr_property, png, 8, static_cast<std::uint32_t>(n),
                            png_.data() + sent);
        sent += n;
        if (n == 0) incr_window = XCB_NONE;
        xcb_flush(c);
      }
    }
    std::free(e);
  }
  xcb_destroy_window(c, w);
  xcb_disconnect(c);
}

}  // namespace ravik::gui::testing
