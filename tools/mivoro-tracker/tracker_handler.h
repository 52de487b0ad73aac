// Turns one received packet into calls on the TrackerState and the encoded
// answers to send. No sockets: the server hands it the bytes of one
// datagram or one framed TCP packet and sends what comes back.
//
// What the tracker answers:
//   "TEE_PEER_REG_REQ"          -> "TEE_PEER_REG_ACK" to the sender
//   "TEE_PEER_ALIVE_MSG"        -> nothing (refreshes the node)
//   "TEE_PEER_JOIN_REQ", "TEE_PEER_JOIN_LEFT_REQ", "TEE_PEER_JOIN_RIGHT_REQ"
//                               -> "TEE_PEER_JOIN_ACK" to the sender
//   "TEE_NAT_TRANS_REQ"         -> "TEE_NAT_TRANS_CMD" to the named node
//   "TEE_PEER_REPORT_SEEPD"     -> nothing (recorded)
//   "STORAGE_NETBAR_FINISHEDGAME_LIST" -> nothing (recorded)
// Anything else, and anything that does not decode, is counted and dropped.
//
// Registrations and joins over UDP are taken from one source address at
// most answersPerAddress times a second (more are counted and dropped): a
// datagram's source can be forged, and each answer, larger than its
// request, would go to whoever the source names.
//
// Over TCP the source port is the connection's, not the node's UDP port;
// there the node's UDP port is taken from what the packet itself reports
// (the private UDP port of a registration, the record's public UDP port).
//
// Thread safety: as the TrackerState it works on.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <vector>

#include "tracker_state.h"

namespace tracker {

struct Outgoing {
  bool toSender = true;  // back to the source (on its TCP connection when it came that way)
  Endpoint to;           // otherwise: this UDP endpoint
  std::vector<uint8_t> bytes;
};

class TrackerHandler {
 public:
  explicit TrackerHandler(TrackerState& state);

  // One packet: exactly the bytes of one datagram or one TCP frame.
  void HandlePacket(const uint8_t* data, size_t len, Endpoint source, bool tcp, uint64_t nowMs,
                    std::vector<Outgoing>* out);

 private:
  void OnRegister(const uint8_t* data, size_t len, Endpoint source, bool tcp, uint64_t nowMs,
                  std::vector<Outgoing>* out);
  void OnKeepAlive(const uint8_t* data, size_t len, Endpoint source, bool tcp, uint64_t nowMs);
  void OnJoin(const uint8_t* data, size_t len, Endpoint source, bool tcp, uint64_t nowMs,
              std::vector<Outgoing>* out);
  void OnNatRequest(const uint8_t* data, size_t len, Endpoint source, bool tcp, uint64_t nowMs,
                    std::vector<Outgoing>* out);
  void OnSpeed(const uint8_t* data, size_t len, Endpoint source, bool tcp, uint64_t nowMs);
  void OnFinishedGames(const uint8_t* data, size_t len, Endpoint source, bool tcp,
                       uint64_t nowMs);

  // Whether one more answer may go to `ip` in the second of nowMs; counts it.
  bool TakeAnswer(uint32_t ip, uint64_t nowMs);

  TrackerState& m_state;
  // Answers per source address in the current second, in a fixed table
  // (a flood from many forged addresses cannot grow it). Addresses share a
  // slot by a keyed hash, so a sender cannot pick another's slot to reset
  // its count.
  struct AnswerCount {
    uint32_t ip = 0;
    uint64_t second = ~uint64_t{0};
    uint32_t count = 0;
  };
  static constexpr size_t kAnswerSlots = 4096;
  std::array<AnswerCount, kAnswerSlots> m_answers{};
  uint64_t m_hashKey;
};

}  // namespace tracker
