/*
 * Serves the tracker's HTTP side through evhttp: "/status" returns JSON from the status callback
 * to IPv4 peers inside an allowed range, "/seed/<name>" returns a file read whole from the seed
 * directory, and any other path gets 404. Start must run first; it builds the server, arms a
 * repeating check timer and binds. Each connection evhttp accepts is made by OnNewConnection,
 * which keeps an extra reference in m_open. CheckConnections then counts it per peer address,
 * shuts it down past the caps, and releases it once evhttp has freed it.
 */
#include "name_server.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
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

#include "base/inet_addr.h"
#include "seed_name.h"

namespace tracker {
namespace {

constexpr std::string_view kSeedPrefix = "/seed/";
// How often closed connections are let go and the caps applied (new
// connections are also checked at once).
constexpr int kCheckMs = 200;

// Accepts 1 to 9 decimal digits only (no sign or spaces), so the value stays below 10^9 and cannot
// overflow; for example "32" with max 32 passes and "33" fails. On failure *out is left unchanged.
bool ParseSmall(std::string_view text, size_t max, size_t* out) {
  if (text.empty() || text.size() > 9) return false;
  size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// The page a status query asks for: "from=N"; other parameters are ignored.
StatusPage PageOf(const char* query) {
  StatusPage page;
  std::string_view rest = query != nullptr ? query : "";
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    // A malformed "from" leaves the page's default in place; when several are valid, the last one
    // wins.
    if (item.substr(0, 5) == "from=") ParseSmall(item.substr(5), 100000000, &page.from);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
  }
  return page;
}

}  // namespace

bool ParseAddressRange(const std::string& text, AddressRange* range) {
  const size_t slash = text.find('/');
  uint32_t ip = 0;
  if (!CInetAddr::ParseDotted(text.substr(0, slash).c_str(), ip)) return false;
  size_t bits = 32;
  if (slash != std::string::npos && !ParseSmall(std::string_view(text).substr(slash + 1), 32, &bits)) {
    return false;
  }
  // "/0" is handled apart because shifting a 32-bit value by 32 is undefined; its zero mask
  // matches every address.
  range->mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  range->ip = ip & range->mask;
  return true;
}

NameServer::NameServer(event_base* base, std::string seedDir, StatusSource status,
                       std::vector<AddressRange> statusAllowed)
    : m_base(base),
      m_seedDir(std::move(seedDir)),
      m_status(std::move(status)),
      m_statusAllowed(std::move(statusAllowed)) {}

// evhttp_free drops evhttp's own references, so the decref calls below are what finally free each
// bufferevent still in m_open.
NameServer::~NameServer() {
  if (m_check != nullptr) event_free(m_check);
  // evhttp lets every connection go; ours are the last references.
  if (m_http != nullptr) evhttp_free(m_http);
  for (auto& [bev, tracked] : m_open) bufferevent_decref(bev);
}

const SeedCounters& NameServer::Counters() const {
  // The open count is refreshed on each call, so the status page sees the current size of m_open.
  m_counters.openConnections = m_open.size();
  return m_counters;
}

bufferevent* NameServer::OnNewConnection(event_base* base, void* arg) {
  auto* self = static_cast<NameServer*>(arg);
  // evhttp sets the socket once this returns; the check runs after that.
  bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  if (bev == nullptr) return nullptr;
  // The extra reference keeps the pointer valid after evhttp frees the connection, so the check
  // can notice that and release it.
  bufferevent_incref(bev);
  self->m_open.emplace(bev, Tracked{});
  // Runs the check on the next loop pass instead of waiting up to kCheckMs, so the caps apply
  // almost at once.
  event_active(self->m_check, EV_TIMEOUT, 1);
  return bev;
}

void NameServer::OnCheck(int, short, void* arg) { static_cast<NameServer*>(arg)->CheckConnections(); }

void NameServer::CheckConnections() {
  for (auto it = m_open.begin(); it != m_open.end();) {
    bufferevent* bev = it->first;
    Tracked& tracked = it->second;
    bufferevent_event_cb eventCb = nullptr;
    bufferevent_getcb(bev, nullptr, nullptr, &eventCb, nullptr);
    if (eventCb == nullptr) {
      // evhttp has freed the connection (which clears the callbacks).
      if (tracked.checked) {
        auto count = m_perAddress.find(tracked.ip);
        if (count != m_perAddress.end() && --count->second == 0) m_perAddress.erase(count);
      }
      bufferevent_decref(bev);
      it = m_open.erase(it);
      continue;
    }
    if (!tracked.checked) {
      // Until the socket is attached or the peer is known, getpeername fails and the entry is
      // tried again at the next check.
      const int fd = bufferevent_getfd(bev);
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        tracked.checked = true;
        tracked.ip = ntohl(peer.sin_addr.s_addr);
        const size_t n = ++m_perAddress[tracked.ip];
        // Both counts already include this connection, and m_open also holds connections that
        // evhttp freed but the check has not yet released.
        if (n > kMaxConnectionsPerAddress || m_open.size() > kMaxConnections) {
          // evhttp sees the end of the stream and frees the connection.
          ++m_counters.connectionsRefused;
          shutdown(fd, SHUT_RDWR);
        }
      }
    }
    ++it;
  }
}

int NameServer::Start(const std::string& bindIp, uint16_t port, std::string* error) {
  m_http = evhttp_new(m_base);
  if (m_http == nullptr) {
    *error = "cannot create the HTTP server";
    return -1;
  }
  evhttp_set_allowed_methods(m_http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
  evhttp_set_timeout(m_http, kTimeoutSeconds);
  evhttp_set_bevcb(m_http, &NameServer::OnNewConnection, this);
  // The timer is created before binding, because OnNewConnection activates m_check as soon as
  // connections arrive.
  m_check = event_new(m_base, -1, EV_PERSIST, &NameServer::OnCheck, this);
  timeval period{0, kCheckMs * 1000};
  if (m_check == nullptr || event_add(m_check, &period) != 0) {
    *error = "cannot start the HTTP connection check";
    return -1;
  }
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
  // When port 0 was asked, this reads back the port the kernel chose, which the ready line prints.
  getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&sin), &len);
  m_nPort = ntohs(sin.sin_port);
  return 0;
}

// Copies the body into a fresh buffer for the reply; if that buffer cannot be made, a 500 is sent
// instead.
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
    const sockaddr* peer = evhttp_connection_get_addr(evhttp_request_get_connection(req));
    bool allowed = false;
    // Only IPv4 peers can match a range, and an empty allowed list refuses every status request.
    if (peer != nullptr && peer->sa_family == AF_INET) {
      const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr);
      for (const AddressRange& range : self->m_statusAllowed) allowed |= range.Contains(ip);
    }
    if (!allowed) {
      ++self->m_counters.statusRefused;
      return self->SendText(req, 403, "Forbidden", "forbidden\n", "text/plain");
    }
    const StatusPage page = PageOf(uri != nullptr ? evhttp_uri_get_query(uri) : nullptr);
    return self->SendText(req, HTTP_OK, "OK", self->m_status(page), "application/json");
  }
  // Everything after the prefix goes to ServeSeed unchanged, so "/seed/abc" asks for the name
  // "abc".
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
  // Reads at most st_size bytes in chunks of up to 1 MiB: a 2.5 MiB seed takes reads of 1, 1 and
  // 0.5 MiB. A read returning zero or less (early end, error, or no data on a non-blocking
  // descriptor) fails the whole request.
  off_t left = st.st_size;
  while (ok && left > 0) {
    const int chunk = static_cast<int>(std::min<off_t>(left, 1 << 20));
    const int n = evbuffer_read(buf, fd, chunk);
    if (n <= 0) ok = false;
    left -= n > 0 ? n : 0;
  }
  close(fd);
  // A failed read answers 500 and changes no counter.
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
