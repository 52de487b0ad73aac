// P2PInit and P2PClose: the library's start-up and shutdown sequences.
#include <cstdio>
#include <cstring>

#include "api/debug_console.h"
#include "api/library_state.h"
#include "api/startup.h"
#include "mivoro/mivoro.h"
#include "peer/client_peer.h"
#include "runtime/tee_console.h"
#include "runtime/tee_task.h"

namespace {

constexpr int32_t kCloseWaitMs = 5000;

void CloseBody(void* /*unused*/) {
  tee_console_printf("PPClose begin\n");
  if (CClientPeer* peer = ClientPeer()) {
    peer->Stop();
    ShutdownRuntimeServices();
    tee_task_lib_deinit();
    Library().peer.store(nullptr, std::memory_order_release);
    delete peer;
    ShutdownLog();
  }
  Library().lock_address.clear();
  tee_console_printf("PPClose OK\n");
  std::fflush(stdout);
}

}  // namespace

bool MIVORO_CALL P2PInit(const char* name, uint32_t port, uint64_t client_id,
                         int32_t host_context, int32_t /*reserved1*/,
                         MivoroHostCallback callback, int32_t /*reserved2*/) {
  tee_console_printf("%s---->\n", "P2PInit");
  // The timer library must be up before the peer starts its first timer: it
  // refuses new timers once shut down by an earlier P2PClose.
  StartTimerLibrary();
  auto* peer = new CClientPeer();
  // The remote switch (TEE_PEER_OPEN_CONSOL) opens and closes this console.
  peer->SetConsoleSwitch([] { ToggleDebugConsole(); });
  Library().peer.store(peer, std::memory_order_release);
  ReadDebugMarker();
  peer->SetLockAddress(Library().lock_address);
  tee_console_printf("PPInit:%s \n\n", name ? name : "(null)");
  StartRuntimeServices();

  peer->SetFeatureType(static_cast<uint16_t>(client_id & 1));
  if (peer->FeatureType() == 0) AddDefaultServers(peer);
  peer->SetHostValues(client_id, host_context, callback);
  uint16_t udp_port = static_cast<uint16_t>(port);
  peer->AddPort(udp_port, kPortUdp);
  peer->AddPort(static_cast<uint16_t>(udp_port + 10), kPortTcp);

  if (peer->Initialize() != 0) {
    tee_console_printf("Client Initalize Error\n");
    Library().peer.store(nullptr, std::memory_order_release);
    delete peer;
    return false;
  }
  StartNetworkServices(peer);
  return true;
}

int32_t MIVORO_CALL P2PClose(void) {
  // The shutdown runs on a thread of its own so a stuck subsystem cannot
  // hang the host for longer than the bound.
  tee_thread* closer = TaskCreate(0x10000, &CloseBody, nullptr);
  if (!closer) {
    CloseBody(nullptr);
    return 0;
  }
  if (TaskJoin(closer, kCloseWaitMs) != 0) {
    TaskKill(closer);  // leaves it running; frees only our record of it
    return -1;
  }
  return 0;
}
