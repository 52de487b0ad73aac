// The name server: HTTP on libevent's evhttp.
//   GET /seed/<game number>-<40 hex digits>  the seed file's bytes, with a
//                                            Content-Length (seed_name.h
//                                            gives the file naming)
//   GET /status                              the tracker's status as JSON
// Anything else is answered 404; evhttp refuses methods other than GET and
// HEAD (501).
//
// Thread safety: everything runs on the thread that runs the event base.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "status_json.h"

struct event_base;
struct evhttp;
struct evhttp_request;

namespace tracker {

class NameServer {
 public:
  // Produces the body of GET /status.
  using StatusSource = std::function<std::string()>;

  NameServer(event_base* base, std::string seedDir, StatusSource status);
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // Listens on bindIp:port (0: any free port). 0, or -1 with *error set.
  int Start(const std::string& bindIp, uint16_t port, std::string* error);
  uint16_t Port() const { return m_nPort; }
  const SeedCounters& Counters() const { return m_counters; }

 private:
  static void OnRequest(evhttp_request* req, void* arg);
  void ServeSeed(evhttp_request* req, const std::string& name);
  void SendText(evhttp_request* req, int code, const char* reason, const std::string& body,
                const char* contentType);

  event_base* m_base;
  std::string m_seedDir;
  StatusSource m_status;
  evhttp* m_http = nullptr;
  uint16_t m_nPort = 0;
  SeedCounters m_counters;
};

}  // namespace tracker
