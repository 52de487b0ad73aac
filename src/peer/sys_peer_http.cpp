// HTTP input of the peer: reading an HTTP connection, parsing the head of
// each message and handing complete messages to DispatchHttpPacket.
#include <cstdio>
#include <string>

#include "net/http_socket.h"
#include "base/ring_buffer.h"
#include "peer/sys_peer.h"
#include "runtime/tee_console.h"

namespace {

// Parses the head when it is still missing and dispatches the message.
// `consumed` tells whether a whole message left the buffer.
int ServeOneMessage(CSysPeer& peer, CHttpSocket* socket, bool* consumed) {
  *consumed = false;
  HttpHead& head = socket->Head();
  std::string firstLine;
  const bool headNow = !head.parsed;
  if (headNow) {
    const int parsed = socket->ParseHead(&firstLine);
    if (parsed != 1) return parsed < 0 ? -1 : 0;
  }
  const int rc = peer.DispatchHttpPacket(socket, headNow ? firstLine.c_str() : nullptr);
  *consumed = !head.parsed;
  return rc;
}

}  // namespace

int CSysPeer::OnHttpRead(CHttpSocket* socket) {
  if (socket == nullptr) return -1;
  const int got = socket->RecvToBuffer();
  const bool ended = got < 0;
  if (ended) {
    tee_console_printf("CSysPeer::OnHttpRead return ERROR:%d\n", got);
    if (socket->Input().Empty()) return -1;
  }
  // A read may hold several answers (pipelined requests, or an answer
  // followed by the peer's close); each is served now, since no further
  // readable event may come for the ones behind the first.
  int rc = 0;
  bool consumed = false;
  do {
    rc = ServeOneMessage(*this, socket, &consumed);
  } while (rc == 0 && consumed && !socket->Input().Empty());
  return ended ? -1 : rc;
}

int CSysPeer::DispatchHttpPacket(CBaseSocket* /*socket*/, const char* /*firstLine*/) { return -1; }
