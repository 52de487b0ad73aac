/*
 * Builds the status answer as one JSON text by string appends. The tracker's counts and the
 * store's own status come first, then one page each of nodes, games and reports, then the refusal
 * and seed counters. The node and game lists share one StatusPage and AppendPage, which walks each
 * map from its beginning and skips the first page.from entries, so a later page also costs the
 * entries it skips. The "more" flag is true when any of the three lists has entries left beyond
 * the page. Every string taken from the tracker's data goes through JsonEscape before it is
 * quoted.
 */
#include "status_json.h"

#include <cstdio>

#include "base/inet_addr.h"
#include "tracker_store.h"

namespace tracker {
namespace {

std::string Quoted(const std::string& text) { return "\"" + JsonEscape(text) + "\""; }

// A time later than nowMs reads as 0 ms ago instead of wrapping round to a huge unsigned value.
uint64_t Ago(uint64_t nowMs, uint64_t thenMs) { return nowMs > thenMs ? nowMs - thenMs : 0; }

void AppendEndpoints(std::string& out, const std::set<Endpoint>& keys) {
  out += "[";
  size_t listed = 0;
  for (const Endpoint& key : keys) {
    // Only the first kStatusEndpointsPerGame keys in set order are listed; the caller writes the
    // full count separately.
    if (listed == kStatusEndpointsPerGame) break;
    if (listed++ > 0) out += ",";
    out += Quoted(key.ToString());
  }
  out += "]";
}

// Calls `append` for the entries of `items` from page.from on, at most
// page.limit of them; true when entries are left after the page.
template <typename Items, typename Append>
bool AppendPage(std::string& out, const Items& items, StatusPage page, Append append) {
  out += "[";
  size_t index = 0;
  size_t listed = 0;
  bool more = false;
  for (const auto& item : items) {
    // With from = 100 and limit = 100, entries 0 to 99 are skipped and 100 to 199 are listed;
    // reaching entry 200 sets more and stops, so with exactly 200 entries more stays false.
    if (index++ < page.from) continue;
    if (listed == page.limit) {
      more = true;
      break;
    }
    if (listed++ > 0) out += ",";
    append(item);
  }
  out += "]";
  return more;
}

// Each node's entry carries only counts of its joined games, finished games and reports; the
// reports themselves are listed separately further on.
void AppendNode(std::string& out, const TrackerNode& node, uint64_t nowMs) {
  const CPeerBase& r = node.record;
  const CGuid& id = r.GetId();
  out += "{\"endpoint\":" + Quoted(node.key.ToString());
  out += ",\"client_id\":" + std::to_string(node.clientId);
  out += ",\"client_type\":" + std::to_string(node.clientType);
  out += ",\"guid\":" + Quoted(id.ToString());
  out += ",\"instance\":" + std::to_string(id.instance);
  out += ",\"bc\":" + std::string(id.IsServer() ? "true" : "false");
  out += ",\"isp\":" + std::to_string(id.isp);
  out += ",\"city\":" + std::to_string(id.city);
  out += ",\"postcode\":" + std::to_string(id.postcode);
  out += ",\"public_ip\":" + Quoted(CInetAddr::FormatIp(id.publicIp));
  out += ",\"public_tcp_port\":" + std::to_string(r.GetPublicTcpPort());
  out += ",\"public_udp_port\":" + std::to_string(r.GetPublicUdpPort());
  out += ",\"private_ip\":" + Quoted(CInetAddr::FormatIp(id.privateIp));
  out += ",\"private_tcp_port\":" + std::to_string(r.GetPrivateTcpPort());
  out += ",\"private_udp_port\":" + std::to_string(r.GetPrivateUdpPort());
  out += std::string(",\"registered\":") + (node.registered ? "true" : "false");
  out += std::string(",\"confirmed\":") + (node.confirmed ? "true" : "false");
  out += ",\"registered_ms_ago\":" + std::to_string(Ago(nowMs, node.registeredMs));
  out += ",\"seen_ms_ago\":" + std::to_string(Ago(nowMs, node.lastSeenMs));
  out += ",\"games_joined\":" + std::to_string(node.joined.size());
  out += ",\"games_finished\":" + std::to_string(node.finished.size());
  out += ",\"report_count\":" + std::to_string(node.reports.size());
  out += "}";
}

void AppendReport(std::string& out, const TrackerNode& node, const SpeedReport& report,
                  uint64_t nowMs) {
  out += "{\"endpoint\":" + Quoted(node.key.ToString());
  out += ",\"game\":" + Quoted(report.game.ToString());
  out += ",\"task_state\":" + std::to_string(report.taskState);
  out += ",\"rate1\":" + std::to_string(report.rate1);
  out += ",\"rate2\":" + std::to_string(report.rate2);
  out += ",\"total_size\":" + std::to_string(report.totalSize);
  out += ",\"done_size\":" + std::to_string(report.doneSize);
  out += ",\"ms_ago\":" + std::to_string(Ago(nowMs, report.receivedMs));
  out += "}";
}

}  // namespace

std::string JsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned, so bytes of 0x80 and above pass through unchanged instead of
  // falling below 0x20 and being escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string StatusJson(const TrackerState& state, const SeedCounters& seeds, uint64_t nowMs,
                       StatusPage page) {
  std::string out = "{";
  out += "\"keepalive_seconds\":" + std::to_string(state.Config().keepAliveSeconds);
  out += ",\"node_count\":" + std::to_string(state.Nodes().size());
  out += ",\"game_count\":" + std::to_string(state.Games().size());
  out += ",\"holdings\":" + std::to_string(state.Holdings());
  out += ",\"store\":" +
         (state.Store() != nullptr ? state.Store()->StatusJson(nowMs) : "{\"kind\":\"memory\"}");
  out += ",\"from\":" + std::to_string(page.from);
  out += ",\"page_size\":" + std::to_string(page.limit);

  out += ",\"nodes\":";
  bool more = AppendPage(out, state.Nodes(), page,
                         [&](const auto& entry) { AppendNode(out, entry.second, nowMs); });

  out += ",\"games\":";
  // Games use the same page as nodes, so from = 100 skips the first 100 games as well.
  more |= AppendPage(out, state.Games(), page, [&](const auto& entry) {
    const TrackerGame& game = entry.second;
    out += "{\"game\":" + Quoted(entry.first.ToString());
    out += ",\"number\":" + std::to_string(game.gameNumber);
    out += ",\"member_count\":" + std::to_string(game.members.size());
    out += ",\"holder_count\":" + std::to_string(game.holders.size());
    out += ",\"members\":";
    AppendEndpoints(out, game.members);
    out += ",\"holders\":";
    AppendEndpoints(out, game.holders);
    out += "}";
  });

  // Reports go by node: those of the nodes of this page, at most a page of
  // them (each node's count is in its entry).
  out += ",\"reports\":[";
  size_t index = 0;
  size_t listed = 0;
  for (const auto& [key, node] : state.Nodes()) {
    // index counts nodes, not reports: only nodes at positions page.from to page.from + page.limit
    // - 1 contribute, matching the node list above.
    if (index++ < page.from) continue;
    if (index > page.from + page.limit) break;
    for (const auto& [game, report] : node.reports) {
      // Reports beyond the limit set more; the inner break moves on to the next node, whose
      // reports then stop at once.
      if (listed == page.limit) {
        more = true;
        break;
      }
      if (listed++ > 0) out += ",";
      AppendReport(out, node, report, nowMs);
    }
  }
  out += "]";
  out += ",\"more\":" + std::string(more ? "true" : "false");

  out += ",\"packets\":{\"handled\":" + std::to_string(state.PacketsHandled());
  // Writes one field per Refusal value below kRefusalCount, named by RefusalName, beside the
  // handled count.
  for (size_t i = 0; i < kRefusalCount; ++i) {
    const Refusal r = static_cast<Refusal>(i);
    out += ",\"" + std::string(RefusalName(r)) + "\":" + std::to_string(state.RefusalCount(r));
  }
  out += "}";

  out += ",\"seeds\":{\"served\":" + std::to_string(seeds.served);
  out += ",\"not_found\":" + std::to_string(seeds.notFound);
  out += ",\"refused\":" + std::to_string(seeds.refused) + "}";
  out += ",\"http\":{\"open_connections\":" + std::to_string(seeds.openConnections);
  out += ",\"connections_refused\":" + std::to_string(seeds.connectionsRefused);
  out += ",\"status_refused\":" + std::to_string(seeds.statusRefused) + "}";
  out += "}\n";
  return out;
}

}  // namespace tracker
