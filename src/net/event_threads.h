// libevent's locking, switched on once per process before the first event
// base is made: sockets are armed and closed from task threads while the
// loop runs. The system's thread library differs (pthreads on Linux,
// Windows threads there), so each system has its own file.
#pragma once

// Safe from any thread; the first call does the work.
void EnableEventThreads();
