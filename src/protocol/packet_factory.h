// The one decoding entry point: maps a type code to its packet class,
// creates it and decodes it from received bytes.
//
// DecodePacket knows the classes a client node accepts from the network;
// DecodeAnyPacket also knows those a client only sends (registration,
// keep-alive, join, NAT request, the storage family, the LAN block data and
// the seed answer), for trackers, the LAN pull and tests.
//
// Both return a packet built empty (reference count 0: the handler's one
// Release destroys it), or null when the type has no class or the bytes do
// not decode. The bytes are read, never kept; a data packet's payload is
// copied once. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class CPacketBase;

CPacketBase* DecodePacket(uint32_t type, const uint8_t* data, size_t len);
CPacketBase* DecodeAnyPacket(uint32_t type, const uint8_t* data, size_t len);

// Whether DecodePacket has a class for the type.
bool HasPacketClass(uint32_t type);
// Whether DecodeAnyPacket has a class for the type.
bool HasAnyPacketClass(uint32_t type);

// A new empty packet of the type's class, or null (client table only when
// `any` is false).
CPacketBase* CreatePacket(uint32_t type, bool any);
