/*
 * Maps packet type codes to their log names for logging. A fixed table sorted by code is searched
 * by binary search, so lookup time grows with the log of the table size and no state is shared
 * between callers. Codes that are absent from the table, or that do not fit in 16 bits, come back
 * as "UNKNOW_MSG". The header's code constants and this table are kept separately. Adding a code
 * to the header does not give it a log name unless a matching entry is placed here at its sorted
 * position.
 */
#include "protocol/packet_catalogue.h"

#include <algorithm>
#include <iterator>

namespace {

// One table row: a 16-bit type code and a static string that lives for the whole program, so
// callers may keep the returned pointer.
struct NamedType {
  uint16_t type;
  const char* name;
};

// The logged table, in ascending code order (looked up by binary search).
// The LAN-sync codes without a log name here (0x1366, 0x1370 ...) log as
// "UNKNOW_MSG" on purpose: peers' logs have always shown them so.
constexpr NamedType kNames[] = {
    {0x1101, "TEE_PEER_REG_REQ"},
    {0x1102, "TEE_PEER_REG_ACK"},
    {0x1103, "TEE_FILESERVER_REG_REQ"},
    {0x1104, "TEE_FILESERVER_REG_ACK"},
    {0x1105, "TEE_FILESERVER_KEEPALIVE"},
    {0x1106, "TEE_PEER_SERVER_LIST_REQ"},
    {0x1107, "TEE_PEER_SERVER_LIST_ACK"},
    {0x1108, "TEE_FILESERVER_RANGE_REQ"},
    {0x1109, "TEE_FILESERVER_RANGE_ACK"},
    {0x1128, "TEE_TRACKER_REG_REQ"},
    {0x1129, "TEE_TRACKER_REG_ACK"},
    {0x112A, "TEE_TRACKER_KEEPALIVE"},
    {0x1201, "TEE_PEER_JOIN_REQ"},
    {0x1202, "TEE_PEER_JOIN_ACK"},
    {0x1203, "TEE_PEER_JOIN_LEFT_REQ"},
    {0x1204, "TEE_PEER_JOIN_RIGHT_REQ"},
    {0x1205, "TEE_PEER_ALIVE_MSG"},
    {0x1206, "TEE_PEER_LEAVE_REQ"},
    {0x1207, "TEE_TOTAL_PEER_REQ"},
    {0x1208, "TEE_TOTAL_PEER_ACK"},
    {0x1209, "TEE_PEER_SHARE_FILE_MSG"},
    {0x120A, "TEE_PEER_SHARE_PEER_REQ"},
    {0x120B, "TEE_PEER_SHARE_PEER_ACK"},
    {0x120C, "TEE_PEER_REPORT_SEEPD"},
    {0x130A, "TEE_PEER_DATA_REQ_SLOT"},
    {0x130B, "TEE_PEER_DATA_REQ_PKT"},
    {0x130F, "TEE_PEER_DATA_MSG"},
    {0x1314, "TEE_PEER_FILE_BM_REQ"},
    {0x1315, "TEE_PEER_BUFF_BM_REQ"},
    {0x1319, "TEE_PEER_FILE_BM"},
    {0x131A, "TEE_PEER_BUFF_BM"},
    {0x1332, "TEE_PEER_CHECK_PARTNER"},
    {0x1333, "TEE_PEER_CHECK_PARTNER_ACK"},
    {0x1363, "TEE_PEER_OPEN_CONSOL"},
    {0x1369, "MESSAGE_BLOCK_REQUEST"},
    {0x136E, "MESSAGE_DEPLOY_PROCCING"},
    {0x136F, "MESSAGE_DEPLOY_FINISH"},
    {0x1371, "MESSAGE_SYNC_TO_NORMAL_ERR"},
    {0x1372, "MESSAGE_SYNC_TO_DISK_AVALID_ERR"},
    {0x1373, "MESSAGE_SYNC_TO_OK"},
    {0x1374, "MESSAGE_DEPLOY_ERR"},
    {0x1375, "MESSAGE_SYNC_TO_SPEED"},
    {0x1376, "MESSAGE_DEPLOY_DISK_ERR"},
    {0x1377, "MESSAGE_BLOCK_REQUEST_ALL"},
    {0x137B, "MESSAGE_DELETE_GAME_OK"},
    {0x137C, "MESSAGE_DELETE_GAME_ERR"},
    {0x1401, "TEE_PEER_PING"},
    {0x1402, "TEE_PEER_PONG"},
    {0x1403, "TEE_PEER_GOSSIP"},
    {0x1404, "TEE_PEER_MEMBER_REQ"},
    {0x1405, "TEE_PEER_MEMBER_ACK"},
    {0x1406, "TEE_PEER_IDENTITY_REQ"},
    {0x1407, "TEE_PEER_IDENTITY_ACK"},
    {0x1408, "TEE_PEER_PARTNER_CANCLE"},
    {0x1501, "TEE_NAT_TRANS_REQ"},
    {0x1502, "TEE_NAT_TRANS_CMD"},
    {0x1503, "TEE_NAT_TRANS_VOID_PKT"},
    {0x1504, "TEE_TEST_PKT"},
    {0x2101, "STORAGE_NODE_KEEP_ALIVE"},
    {0x2102, "STORAGE_NODE_GAMELIST"},
    {0x2103, "STORAGE_NODE_CREATE_GAME"},
    {0x2104, "STORAGE_NODE_UPDATE_GAME"},
    {0x2105, "STORAGE_NODE_CREATE_GAME_ACK"},
    {0x2106, "STORAGE_NODE_UPDATE_GAME_ACK"},
    {0x2107, "STORAGE_REQUEST_SEED"},
    {0x2108, "STORAGE_SEED_FILE"},
    {0x2109, "STORAGE_NODE_GAMESEED_REQ"},
    {0x2201, "STORAGE_CLIENT_KEEP_ALIVE"},
    {0x2202, "STORAGE_CLIENT_CREATE_GAME"},
    {0x2203, "STORAGE_CLIENT_UPDATE_GAME"},
    {0x2204, "STORAGE_CLIENT_CREATE_GAME_ACK"},
    {0x2205, "STORAGE_CLIENT_UPDATE_GAME_ACK"},
    {0x2206, "STORAGE_CLIENT_GAMEHASH_REQ"},
    {0x2207, "STORAGE_CLIENT_GAMEHASH"},
    {0x2301, "STORAGE_NETBAR_GAMELIST_HASH_REQ"},
    {0x2302, "STORAGE_NETBAR_GAMELIST_HASH"},
    {0x2307, "STORAGE_NETBAR_SEEDLIST_REQ"},
    {0x2308, "STORAGE_NETBAR_SEEDLIST"},
    {0x230D, "STORAGE_NETBAR_FINISHEDGAME_LIST"},
};

}  // namespace

// lower_bound finds the first row whose code is not below the requested one. A row missing from
// its sorted place can make a present code report "UNKNOW_MSG".
const char* PacketTypeName(uint32_t type) {
  // Codes are compared as 32-bit values. A type above 0xFFFF compares greater than every row and
  // lands on the end iterator.
  auto it = std::lower_bound(std::begin(kNames), std::end(kNames), type,
                             [](const NamedType& e, uint32_t t) { return e.type < t; });
  // Only an exact match counts. For 0x1366 the search stops at the 0x1369 row, which differs, so
  // "UNKNOW_MSG" is returned. The same happens when the search runs past the last row, 0x230D.
  if (it == std::end(kNames) || it->type != type) return "UNKNOW_MSG";
  return it->name;
}
