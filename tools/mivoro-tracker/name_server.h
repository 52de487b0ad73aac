// The name server: HTTP on libevent's evhttp.
//   GET /seed/<game number>-<40 hex digits>  the seed file's bytes, with a
//                                            Content-Length (seed_name.h
//                                            gives the file naming)
//   GET /status[?from=N]                     the tracker's status as JSON, one
//                                            page of its lists (status_json.h);
//                                            only to the allowed address ranges
//                                            (loopback by default), others 403
// Anything else is answered 404; evhttp refuses methods other than GET and
// HEAD (501).
//
// Connections are capped in total and per address: one beyond a cap is shut
// down at once (counted), so idle or slow clients cannot hold an unbounded
// number of sockets and answers; evhttp's timeout ends idle ones.
//
// Thread safety: everything runs on the thread that runs the event base.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "status_json.h"

struct bufferevent;
struct event;
struct event_base;
struct evhttp;
struct evhttp_request;

namespace tracker {

// An IPv4 range, address and mask in host order.
struct AddressRange {
  uint32_t ip = 0;
  uint32_t mask = 0;
  bool Contains(uint32_t address) const { return (address & mask) == (ip & mask); }
};
// "a.b.c.d" or "a.b.c.d/bits"; false for anything else.
bool ParseAddressRange(const std::string& text, AddressRange* range);

class NameServer {
 public:
  // Nodes fetch a seed when a download starts; a whole site behind one NAT
  // may start the same game at once, so the per-address share is generous
  // while the total keeps buffered answers bounded (seeds are small).
  static constexpr size_t kMaxConnections = 256;
  static constexpr size_t kMaxConnectionsPerAddress = 32;
  static constexpr int kTimeoutSeconds = 30;

  // Produces the body of GET /status for one page.
  using StatusSource = std::function<std::string(StatusPage)>;

  NameServer(event_base* base, std::string seedDir, StatusSource status,
             std::vector<AddressRange> statusAllowed = {{0x7F000000, 0xFF000000}});
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // Listens on bindIp:port (0: any free port). 0, or -1 with *error set.
  int Start(const std::string& bindIp, uint16_t port, std::string* error);
  uint16_t Port() const { return m_nPort; }
  const SeedCounters& Counters() const;

 private:
  struct Tracked {
    bool checked = false;  // its peer address was counted
    uint32_t ip = 0;
  };
  static void OnRequest(evhttp_request* req, void* arg);
  static bufferevent* OnNewConnection(event_base* base, void* arg);
  static void OnCheck(int fd, short what, void* arg);
  // Lets go of the connections evhttp has closed and shuts down new ones
  // beyond the caps.
  void CheckConnections();
  void ServeSeed(evhttp_request* req, const std::string& name);
  void SendText(evhttp_request* req, int code, const char* reason, const std::string& body,
                const char* contentType);

  event_base* m_base;
  std::string m_seedDir;
  StatusSource m_status;
  std::vector<AddressRange> m_statusAllowed;
  evhttp* m_http = nullptr;
  event* m_check = nullptr;
  uint16_t m_nPort = 0;
  mutable SeedCounters m_counters;
  // Every open connection's bufferevent, held by a reference of ours so
  // that we see when evhttp lets it go (its callbacks are cleared then).
  std::map<bufferevent*, Tracked> m_open;
  std::map<uint32_t, size_t> m_perAddress;
};

}  // namespace tracker
