#include "name_server.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/util.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "seed_name.h"

namespace tracker {
namespace {

constexpr std::string_view kSeedPrefix = "/seed/";

}  // namespace

NameServer::NameServer(event_base* base, std::string seedDir, StatusSource status)
    : m_base(base), m_seedDir(std::move(seedDir)), m_status(std::move(status)) {}

NameServer::~NameServer() {
  if (m_http != nullptr) evhttp_free(m_http);
}

int NameServer::Start(const std::string& bindIp, uint16_t port, std::string* error) {
  m_http = evhttp_new(m_base);
  if (m_http == nullptr) {
    *error = "cannot create the HTTP server";
    return -1;
  }
  evhttp_set_allowed_methods(m_http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
  evhttp_set_timeout(m_http, 30);
  evhttp_set_max_headers_size(m_http, 16 * 1024);
  evhttp_set_max_body_size(m_http, 4096);
  evhttp_set_gencb(m_http, &NameServer::OnRequest, this);
  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(m_http, bindIp.c_str(), port);
  if (bound == nullptr) {
    *error = "http bind " + bindIp + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return -1;
  }
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&sin), &len);
  m_nPort = ntohs(sin.sin_port);
  return 0;
}

void NameServer::SendText(evhttp_request* req, int code, const char* reason,
                          const std::string& body, const char* contentType) {
  evkeyvalq* headers = evhttp_request_get_output_headers(req);
  evhttp_add_header(headers, "Content-Type", contentType);
  evbuffer* buf = evbuffer_new();
  if (buf == nullptr) {
    evhttp_send_error(req, HTTP_INTERNAL, nullptr);
    return;
  }
  evbuffer_add(buf, body.data(), body.size());
  evhttp_send_reply(req, code, reason, buf);
  evbuffer_free(buf);
}

void NameServer::OnRequest(evhttp_request* req, void* arg) {
  auto* self = static_cast<NameServer*>(arg);
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
  const char* rawPath = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
  const std::string_view path = rawPath != nullptr ? rawPath : "";
  if (path == "/status") {
    return self->SendText(req, HTTP_OK, "OK", self->m_status(), "application/json");
  }
  if (path.substr(0, kSeedPrefix.size()) == kSeedPrefix) {
    return self->ServeSeed(req, std::string(path.substr(kSeedPrefix.size())));
  }
  ++self->m_counters.refused;
  self->SendText(req, HTTP_NOTFOUND, "Not Found", "not found\n", "text/plain");
}

void NameServer::ServeSeed(evhttp_request* req, const std::string& name) {
  std::string fileName;
  if (!SeedFileName(name, &fileName)) {
    ++m_counters.refused;
    return SendText(req, HTTP_NOTFOUND, "Not Found", "not a seed name\n", "text/plain");
  }
  // The name is digits, a hyphen and hexadecimal digits only: it cannot
  // leave the seed directory. O_NONBLOCK keeps a FIFO of that name from
  // stalling the server; only regular files are served.
  const std::string path = m_seedDir + "/" + fileName;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    ++m_counters.notFound;
    return SendText(req, HTTP_NOTFOUND, "Not Found", "no such seed\n", "text/plain");
  }
  // Read whole: seeds are small (a few megabytes at most), and a copy in
  // memory is the exact snapshot whose size the Content-Length announces.
  evbuffer* buf = evbuffer_new();
  bool ok = buf != nullptr;
  off_t left = st.st_size;
  while (ok && left > 0) {
    const int chunk = static_cast<int>(std::min<off_t>(left, 1 << 20));
    const int n = evbuffer_read(buf, fd, chunk);
    if (n <= 0) ok = false;
    left -= n > 0 ? n : 0;
  }
  close(fd);
  if (!ok) {
    if (buf != nullptr) evbuffer_free(buf);
    return evhttp_send_error(req, HTTP_INTERNAL, nullptr);
  }
  evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type",
                    "application/octet-stream");
  ++m_counters.served;
  evhttp_send_reply(req, HTTP_OK, "OK", buf);
  evbuffer_free(buf);
}

}  // namespace tracker
