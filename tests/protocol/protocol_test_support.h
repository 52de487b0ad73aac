// Shared fixtures of the protocol tests: hex vectors and sample values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/game_id.h"
#include "protocol/guid.h"
#include "protocol/peer_base.h"

// Bytes of a hex text; spaces and '|' are ignored.
std::vector<uint8_t> HexBytes(const std::string& hex);
std::string ToHex(const std::vector<uint8_t>& bytes);

// Game id 00 01 02 .. 13.
CGameId SampleGame();
// Game id AA x 20.
CGameId OtherGame();
// instance 1, isp 2, city 3, postcode 4, 10.0.0.1, 192.168.1.2.
CGuid SampleGuid();
// SampleGuid with ports 0x1111 (public TCP), 0x2222 (public UDP),
// 0x3333 (private TCP), 0x4444 (private UDP).
CPeerBase SamplePeer();
// instance 3, isp 5, city 6, postcode 7, 10.0.0.2, 192.168.1.3, ports 1..4.
CPeerBase OtherPeer();

// Encodes through a RingBuffer.
std::vector<uint8_t> EncodeToBytes(class CPacketBase& packet);
