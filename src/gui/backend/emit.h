#pragma once
// The one way results reach the interface: the event goes on the event channel, then the
// interface is asked to repaint so that it drains the event on its next frame.
#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/result.h"
#include "gui/backend/events.h"

namespace ravik::backend {

// Asks the interface for a new frame; callable from any thread.
using RepaintHandle = std::function<void()>;

struct EmitPair {
  Sender<BackendEvent> events;
  RepaintHandle repaint;
};

// Sends the event (dropped when the interface is gone), then asks for a repaint in either case.
void send_event(const EmitPair& emit, BackendEvent event);
inline void emit(const EmitPair& pair, BackendEvent event) { send_event(pair, std::move(event)); }

// The event for a failed sign-in or registration.
BackendEvent sign_in_error_event(const Error& error);

}  // namespace ravik::backend
