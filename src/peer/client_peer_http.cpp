// Answers to the seed requests this node writes to name servers: the head
// is checked once, the body awaited, the answer paired with its request and
// the seed handed to the game's download task or kept in the seed directory.
#include <cstdio>
#include <cstring>
#include <string>

#include "net/http_socket.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "peer/seed_file.h"
#include "peer/seed_message.h"
#include "peer/seed_name.h"
#include "runtime/tee_console.h"

namespace {

// A seed is at most a few tens of MB; a larger announced body would only
// make the connection's buffer grow without bound.
constexpr uint32_t kMaxSeedLength = 64u * 1024u * 1024u;

void PrintHeaders(const HttpHead& head) {
  for (const auto& [name, value] : head.headers) tee_console_printf("%s:%s\n", name.c_str(), value.c_str());
}

// "HTTP/1.x 200 ...": the status code, not just any "200" near the start
// (a "404 2000" reason must not pass).
bool IsStatusOk(const char* statusLine) {
  const char* space = std::strchr(statusLine, ' ');
  return space != nullptr && std::strncmp(space + 1, "200", 3) == 0 &&
         (space[4] == '\0' || space[4] == ' ');
}

}  // namespace

std::string CClientPeer::SeedDir() const {
  std::lock_guard<std::mutex> guard(lock_);
  return seed_dir_;
}

void CClientPeer::SetSeedDir(const std::string& dir) {
  std::lock_guard<std::mutex> guard(lock_);
  seed_dir_ = dir;
}

int CClientPeer::DispatchHttpPacket(CBaseSocket* socket, const char* firstLine) {
  if (socket == nullptr || socket->Kind() != kSocketHttp) return -1;
  auto* http = static_cast<CHttpSocket*>(socket);
  HttpHead& head = http->Head();
  if (!head.parsed) {
    tee_console_printf("DispatchHttpPacket:HTTP HEAD NOT FULL:%s\n", firstLine ? firstLine : "");
    return 0;
  }
  if (firstLine) {
    tee_console_printf("-----------------------------------------------------------------------\n");
    PrintHeaders(head);
    if (head.kind == kHttpResponse && !IsStatusOk(firstLine)) {
      tee_console_printf("Not Found 200 with Server Response is: %s\n", firstLine);
      PrintHeaders(head);
      return -1;
    }
  }
  // Only answers to this node's own requests are taken; this node serves
  // no HTTP, so a request is never something it asked for.
  if (head.kind != kHttpResponse || http->Requests().empty()) {
    PrintHeaders(head);
    return -1;
  }
  const uint32_t length = head.contentLength;
  if (length > kMaxSeedLength) {
    tee_console_printf("HTTP seed of %u bytes refused, more than %u\n", length, kMaxSeedLength);
    return -1;
  }
  RingBuffer& input = http->Input();
  if (input.Length() < length) return 0;

  auto* seed = new RingBuffer();
  if (length > 0 && seed->Add(input.Data(), length) != 0) {
    seed->Release();
    return -1;
  }
  if (input.Length() != length) {
    // More than the body: the rest belongs to the next answer.
    tee_console_printf("Bar Seed File Len ERROR:Recv:%u-[BUT]%u\n", input.Length(), length);
  }
  input.Drain(length);
  const std::string request = http->Requests().front();
  http->Requests().pop_front();
  head.Reset();
  http->SetShutdownAfterSend(false);
  tee_console_printf("=========================SeedRingBuffer :%p Len:%u\n", static_cast<void*>(seed), length);
  return ProcessHttpSeed(request, seed, length);
}

int CClientPeer::ProcessHttpSeed(const std::string& request, RingBuffer* seed, uint32_t length) {
  if (seed == nullptr) return -1;
  std::string name;
  if (!SeedNameOfPath(request, &name)) {
    seed->Release();
    return -1;
  }
  tee_console_printf("Recv SeedFile:%s :Len:%u:RealWant Len:%u\n", name.c_str(), seed->Length(), length);
  uint32_t gameNumber = 0;
  CGameId game;
  // The name becomes a file name: nothing in it may lead out of the seed
  // directory.
  if (!IsSafeSeedFileName(name) || ParseSeedName(name.c_str(), &gameNumber, &game) != 0) {
    tee_console_printf("Seed name refused:%s\n", name.c_str());
    seed->Release();
    return -1;
  }
  DownLoadManager* manager = GetDownLoadManager();
  const int task = manager ? manager->GetTaskIdByHash(game) : -1;
  if (task < 0) {
    // Kept for a later download; the connection has served its purpose.
    SaveSeedFile(SeedDir(), name, *seed, length);
    seed->Release();
    return -1;
  }
  return PostSeedMessage(static_cast<uint32_t>(task), seed, length);
}
