/*
 * Turns a type code into a freshly allocated, empty packet of the matching class, and optionally
 * decodes received bytes into it. There are two switch tables. ClientCreator lists the classes a
 * client accepts from the network. OtherCreator adds the classes a client only sends or receives
 * elsewhere. AnyCreator tries the client table first and falls back to the other one. DecodeWith
 * handles allocation failure, decoding and cleanup in one place, so every public decode entry
 * returns either a usable packet or null.
 */
#include "protocol/packet_factory.h"

#include <new>

#include "protocol/data_packets.h"
#include "protocol/overlay_packets.h"
#include "protocol/storage_packets.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"

namespace {

using Creator = CPacketBase* (*)();

// One instantiation per class gives each table entry a plain function pointer. nothrow makes an
// allocation failure yield null instead of throwing, and that null flows out of CreatePacket and
// DecodeWith.
template <typename T>
CPacketBase* Make() {
  return new (std::nothrow) T();
}

// The classes a client node decodes on arrival.
Creator ClientCreator(uint32_t type) {
  // Several codes share one class: both join and member acks decode as a peer list, and both speed
  // reports decode as CPeerSpeedPacket. Adding a code here also makes HasPacketClass report true
  // for it.
  switch (type) {
    case TEE_PEER_REG_ACK:
      return &Make<CRegAckPacket>;
    case TEE_PEER_JOIN_ACK:
    case TEE_PEER_MEMBER_ACK:
      return &Make<CPeerListPacket>;
    case TEE_PEER_REPORT_SEEPD:
    case MESSAGE_REPORT_SPEED:
      return &Make<CPeerSpeedPacket>;
    case TEE_PEER_DATA_REQ_SLOT:
      return &Make<CDataSlotReqPacket>;
    case TEE_PEER_DATA_REQ_PKT:
      return &Make<CDataPktReqPacket>;
    case TEE_PEER_DATA_MSG:
      return &Make<CDataPacket>;
    case TEE_PEER_BUFF_BM_REQ:
      return &Make<CBMReqPacket>;
    case TEE_PEER_BUFF_BM:
      return &Make<CBMPacket>;
    case TEE_PEER_OPEN_CONSOL:
    case MESSAGE_RESERVED_1367:
    case MESSAGE_BLOCK_REQUEST:
    case MESSAGE_BLOCK_ERROR:
    case MESSAGE_DEPLOY_PROCCING:
    case MESSAGE_DEPLOY_FINISH:
    case MESSAGE_SYNC_TO_NORMAL_ERR:
    case MESSAGE_SYNC_TO_DISK_AVALID_ERR:
    case MESSAGE_SYNC_TO_OK:
    case MESSAGE_DEPLOY_ERR:
    case MESSAGE_DEPLOY_DISK_ERR:
    case MESSAGE_SHARE_HASH_UPDATE:
    case MESSAGE_DELETE_GAME_OK:
    case MESSAGE_DELETE_GAME_ERR:
      // These codes have no body class of their own and decode as the plain header class.
      return &Make<CPacketBase>;
    case MESSAGE_SEED_REQ:
    case STORAGE_REQUEST_SEED:
      return &Make<CSeedPacketReq>;
    case MESSAGE_DEPLOY_REQ:
      return &Make<CDeployReqPacket>;
    case MESSAGE_SYNC_TO:
      return &Make<CSyncToPacket>;
    case MESSAGE_SYNC_TO_SPEED:
      return &Make<CSyncToSpeedPacket>;
    // The same class serves MESSAGE_BLOCK_DATA in the other table.
    case MESSAGE_BLOCK_REQUEST_ALL:
      return &Make<CRawDataPacket>;
    case MESSAGE_DELETE_GAME:
      return &Make<CDeletePacket>;
    case TEE_PEER_PING:
    case TEE_PEER_PONG:
      return &Make<CPeerPingPongPacket>;
    case TEE_PEER_GOSSIP:
      return &Make<CPeerGossipPacket>;
    case TEE_PEER_MEMBER_REQ:
    case TEE_PEER_IDENTITY_REQ:
      return &Make<CPeerRequestPacket>;
    case TEE_PEER_IDENTITY_ACK:
      return &Make<CPeerPartnerIdentityAckPacket>;
    case TEE_PEER_PARTNER_CANCLE:
      return &Make<CReqBasePacket>;
    case TEE_NAT_TRANS_CMD:
      return &Make<CNatTransCmdPkt>;
    default:
      return nullptr;
  }
}

// Classes that a client only sends, or receives outside the dispatcher.
Creator OtherCreator(uint32_t type) {
  // Consulted only when ClientCreator returns null, so a code placed in both tables would always
  // resolve to its client-table class.
  switch (type) {
    case TEE_PEER_REG_REQ:
      return &Make<CRegPacket>;
    case TEE_PEER_ALIVE_MSG:
      return &Make<CPeerKeepAlivePacket>;
    case TEE_PEER_JOIN_REQ:
    case TEE_PEER_JOIN_LEFT_REQ:
    case TEE_PEER_JOIN_RIGHT_REQ:
      return &Make<CPeerJoinGamePacket>;
    case TEE_NAT_TRANS_REQ:
      return &Make<CNatTransReqPkt>;
    case MESSAGE_BLOCK_DATA:
      return &Make<CRawDataPacket>;
    case STORAGE_SEED_FILE:
      return &Make<CSeedPacket>;
    case STORAGE_NETBAR_FINISHEDGAME_LIST:
    case STORAGE_NETBAR_SEEDLIST:
      return &Make<CSeedListPacket>;
    case STORAGE_NODE_GAMELIST:
      return &Make<CSNGameListPacket>;
    case STORAGE_NETBAR_GAMELIST_HASH:
      return &Make<CGameListHashPacket>;
    case STORAGE_CLIENT_GAMEHASH:
      return &Make<CGameHashPacket>;
    case STORAGE_NODE_GAMESEED_REQ:
      return &Make<CSNGameSeedPacket>;
    default:
      return nullptr;
  }
}

// A null packet comes from an unknown type or a failed allocation, and it passes straight through
// as null.
CPacketBase* DecodeWith(CPacketBase* packet, const uint8_t* data, size_t len) {
  if (packet == nullptr) return nullptr;
  if (packet->Decode(data, len) != 0) {
    // Do not replace this Release with delete or skip it. A packet made by the empty constructor
    // starts at count 0, so this single Release frees it.
    packet->Release();  // built empty: this first release destroys it
    return nullptr;
  }
  return packet;
}

// Client table first. For TEE_PEER_REG_REQ, ClientCreator gives null and OtherCreator gives
// CRegPacket.
Creator AnyCreator(uint32_t type) {
  Creator create = ClientCreator(type);
  return create != nullptr ? create : OtherCreator(type);
}

}  // namespace

// With any set to false, TEE_PEER_REG_REQ yields null; with any set to true it yields a new
// CRegPacket. The result holds no reference.
CPacketBase* CreatePacket(uint32_t type, bool any) {
  Creator create = any ? AnyCreator(type) : ClientCreator(type);
  return create != nullptr ? create() : nullptr;
}

bool HasPacketClass(uint32_t type) { return ClientCreator(type) != nullptr; }

bool HasAnyPacketClass(uint32_t type) { return AnyCreator(type) != nullptr; }

// Decodes against the client table only, so a type that a client merely sends yields null here.
CPacketBase* DecodePacket(uint32_t type, const uint8_t* data, size_t len) {
  return DecodeWith(CreatePacket(type, false), data, len);
}

CPacketBase* DecodeAnyPacket(uint32_t type, const uint8_t* data, size_t len) {
  return DecodeWith(CreatePacket(type, true), data, len);
}
