// RAII owners for libevent handles: an event base or an event is freed
// exactly once, when its owner goes.
#pragma once

#include <event2/event.h>

#include <memory>

struct EventBaseDeleter {
  void operator()(event_base* base) const { event_base_free(base); }
};
struct EventDeleter {
  void operator()(event* ev) const { event_free(ev); }
};

using EventBasePtr = std::unique_ptr<event_base, EventBaseDeleter>;
using EventPtr = std::unique_ptr<event, EventDeleter>;
