/*
 * Sends one HTTP/1.1 GET over a non-blocking IPv4 TCP socket and sorts the reply by its status
 * line. One deadline covers both the wait for the connection and the exchange. Connect resolves
 * the name, starts the connect and polls until the socket can be written. ProbeSeed then sends the
 * request in poll-driven pieces and reads until a CRLF arrives, the line limit is reached, the
 * peer closes or the time runs out. Only the three characters after the first space are examined.
 */
#include "seed_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace mivoro_cli {

namespace {

using Clock = std::chrono::steady_clock;
// Only the status line is read; a server that sends no line end within
// this many bytes is not a name server.
constexpr size_t kMaxStatusLine = 4096;

// Clamps to zero once the deadline has passed, so poll returns at once instead of blocking without
// limit on a negative timeout.
int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Connected socket or -1 (with the reason).
int Connect(const HostPort& server, Clock::time_point deadline, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.second);
  if (const int rc = getaddrinfo(server.first.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *why = std::string("cannot resolve the name (") + gai_strerror(rc) + ")";
    return -1;
  }
  // Only the first resolved IPv4 address is tried.
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // EINPROGRESS is the usual result on a non-blocking socket; the poll below checks whether the
  // connect finished.
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
    *why = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    // A failed socket() sets no reason above, so this one fills the gap.
    if (why->empty()) *why = "no socket";
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  // Being writable does not mean the connect worked; SO_ERROR holds its result. A poll that times
  // out returns 0, which gives the time message.
  if (poll(&p, 1, MsLeft(deadline)) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    *why = error != 0 ? std::strerror(error) : "no connection within the time allowed";
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SeedProbe ProbeSeed(const HostPort& server, const std::string& path, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  SeedProbe result;
  const int fd = Connect(server, deadline, &result.detail);
  if (fd < 0) return result;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + server.first + ":" +
                              std::to_string(server.second) + "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  std::string answer;
  while (answer.find("\r\n") == std::string::npos && answer.size() < kMaxStatusLine &&
         MsLeft(deadline) > 0) {
    // Waits to write until the whole request is sent, then waits only to read.
    pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
    if (poll(&p, 1, MsLeft(deadline)) != 1) break;
    if (sent < request.size()) {
      // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; partial sends go round the
      // loop again.
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
      continue;
    }
    char buffer[512];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = answer.find("\r\n");
  // Every way of leaving the loop without a CRLF ends here, with the outcome left at kUnreachable.
  if (end == std::string::npos) {
    result.detail = "no answer to the request";
    return result;
  }
  result.detail = answer.substr(0, end);
  // "HTTP/1.x NNN reason"
  const size_t space = result.detail.find(' ');
  // For "HTTP/1.1 404 Not Found", the space is at 8 and the code is "404", giving kNoSeed; a line
  // with no space gives an empty code and kOtherAnswer.
  const std::string code = space == std::string::npos ? "" : result.detail.substr(space + 1, 3);
  result.outcome = code == "200"   ? SeedProbe::kHasSeed
                   : code == "404" ? SeedProbe::kNoSeed
                                   : SeedProbe::kOtherAnswer;
  return result;
}

}  // namespace mivoro_cli
