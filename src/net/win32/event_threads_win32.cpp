// libevent locking with Windows critical sections and condition variables.
#include <winsock2.h>

#include <event2/thread.h>

#include <mutex>

#include "net/event_threads.h"

void EnableEventThreads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_windows_threads(); });
}
