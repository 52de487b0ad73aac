// Steps of P2PInit and P2PClose that belong to other subsystems, gathered
// so the export bodies read as the sequence they are.
#pragma once

class CClientPeer;

// Opens the console and keeps the lock address when the debug marker exists.
void ReadDebugMarker();
// The timer library with its 200 ms tick (a no-op when it runs already).
void StartTimerLibrary();
// Configuration, the system log and the timer library.
void StartRuntimeServices();
// The default trackers and name servers (deployment settings).
void AddDefaultServers(CClientPeer* peer);
// The transmitter's receive task and the share manager.
void StartNetworkServices(CClientPeer* peer);
// The timer library.
void ShutdownRuntimeServices();
// Writes what the system log still buffers and closes it.
void ShutdownLog();

// Resolves a host name or dotted text: the address in network byte order,
// 0 when it does not resolve.
unsigned ResolveHost(const char* host);
