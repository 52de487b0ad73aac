// The message catalogue: every packet type code, the task ids packets are
// addressed to, and the log name of each code.
#pragma once

#include <cstdint>

// ---- sizes -----------------------------------------------------------------
constexpr uint32_t TEE_PACKET_HEADER_LEN = 48;
constexpr uint32_t TEE_DATA_PACKET_SIZE = 1024;  // payload of every data packet but a block's last

// ---- destination tasks (the header's destTask) -----------------------------
constexpr uint32_t TEE_TASK_GAME = 0x100;            // the task owning the header's game
constexpr uint32_t TEE_TASK_TRACKER_REG = 0x200;     // tracker: registration
constexpr uint32_t TEE_TASK_CLIENT_PEER = 0x201;     // a node's own peer task (LAN orders)
constexpr uint32_t TEE_TASK_TRACKER_REPORT = 0x203;  // tracker: keep-alive, join, speed, NAT
constexpr uint32_t TEE_TASK_STORAGE_NODE = 0x301;
constexpr uint32_t TEE_TASK_STORAGE_REPLY = 0x304;

// ---- header codes ------------------------------------------------------------
constexpr uint16_t TEE_CODE_CLIENT = 0x1132;  // client, sync and storage families
constexpr uint16_t TEE_CODE_NONE = 0;         // overlay and data-exchange families
// Header magic and version of packets built with explicit header values,
// and of packets built empty and filled in field by field.
constexpr uint16_t TEE_MAGIC_BUILT = 0x1234;
constexpr uint16_t TEE_VERSION_BUILT = 1;
constexpr uint16_t TEE_MAGIC_EMPTY = 0x1233;
constexpr uint16_t TEE_VERSION_EMPTY = 0;

// ---- registration and tracker ------------------------------------------------
constexpr uint16_t TEE_PEER_REG_REQ = 0x1101;
constexpr uint16_t TEE_PEER_REG_ACK = 0x1102;
constexpr uint16_t TEE_FILESERVER_REG_REQ = 0x1103;
constexpr uint16_t TEE_FILESERVER_REG_ACK = 0x1104;
constexpr uint16_t TEE_FILESERVER_KEEPALIVE = 0x1105;
constexpr uint16_t TEE_PEER_SERVER_LIST_REQ = 0x1106;
constexpr uint16_t TEE_PEER_SERVER_LIST_ACK = 0x1107;
constexpr uint16_t TEE_FILESERVER_RANGE_REQ = 0x1108;
constexpr uint16_t TEE_FILESERVER_RANGE_ACK = 0x1109;
constexpr uint16_t TEE_TRACKER_REG_REQ = 0x1128;
constexpr uint16_t TEE_TRACKER_REG_ACK = 0x1129;
constexpr uint16_t TEE_TRACKER_KEEPALIVE = 0x112A;
constexpr uint16_t TEE_PEER_JOIN_REQ = 0x1201;
constexpr uint16_t TEE_PEER_JOIN_ACK = 0x1202;
constexpr uint16_t TEE_PEER_JOIN_LEFT_REQ = 0x1203;
constexpr uint16_t TEE_PEER_JOIN_RIGHT_REQ = 0x1204;
constexpr uint16_t TEE_PEER_ALIVE_MSG = 0x1205;
constexpr uint16_t TEE_PEER_LEAVE_REQ = 0x1206;
constexpr uint16_t TEE_TOTAL_PEER_REQ = 0x1207;
constexpr uint16_t TEE_TOTAL_PEER_ACK = 0x1208;
constexpr uint16_t TEE_PEER_SHARE_FILE_MSG = 0x1209;
constexpr uint16_t TEE_PEER_SHARE_PEER_REQ = 0x120A;
constexpr uint16_t TEE_PEER_SHARE_PEER_ACK = 0x120B;
constexpr uint16_t TEE_PEER_REPORT_SEEPD = 0x120C;

// ---- data exchange -----------------------------------------------------------
constexpr uint16_t TEE_PEER_DATA_REQ_SLOT = 0x130A;
constexpr uint16_t TEE_PEER_DATA_REQ_PKT = 0x130B;
constexpr uint16_t TEE_PEER_DATA_MSG = 0x130F;
constexpr uint16_t TEE_PEER_FILE_BM_REQ = 0x1314;
constexpr uint16_t TEE_PEER_BUFF_BM_REQ = 0x1315;
constexpr uint16_t TEE_PEER_FILE_BM = 0x1319;
constexpr uint16_t TEE_PEER_BUFF_BM = 0x131A;
// Internal to a download task: seed bytes fetched over HTTP. Never travels.
constexpr uint16_t TEE_PEER_SEED_DATA = 0x131E;
constexpr uint16_t TEE_PEER_CHECK_PARTNER = 0x1332;
constexpr uint16_t TEE_PEER_CHECK_PARTNER_ACK = 0x1333;
constexpr uint16_t TEE_PEER_OPEN_CONSOL = 0x1363;

// ---- LAN sync, deploy and delete --------------------------------------------
constexpr uint16_t MESSAGE_SEED_REQ = 0x1366;
constexpr uint16_t MESSAGE_RESERVED_1367 = 0x1367;
constexpr uint16_t MESSAGE_BLOCK_REQUEST = 0x1369;
constexpr uint16_t MESSAGE_BLOCK_DATA = 0x136A;
constexpr uint16_t MESSAGE_BLOCK_ERROR = 0x136B;
constexpr uint16_t MESSAGE_DEPLOY_REQ = 0x136D;
constexpr uint16_t MESSAGE_DEPLOY_PROCCING = 0x136E;
constexpr uint16_t MESSAGE_DEPLOY_FINISH = 0x136F;
constexpr uint16_t MESSAGE_SYNC_TO = 0x1370;
constexpr uint16_t MESSAGE_SYNC_TO_NORMAL_ERR = 0x1371;
constexpr uint16_t MESSAGE_SYNC_TO_DISK_AVALID_ERR = 0x1372;
constexpr uint16_t MESSAGE_SYNC_TO_OK = 0x1373;
constexpr uint16_t MESSAGE_DEPLOY_ERR = 0x1374;
constexpr uint16_t MESSAGE_SYNC_TO_SPEED = 0x1375;
constexpr uint16_t MESSAGE_DEPLOY_DISK_ERR = 0x1376;
constexpr uint16_t MESSAGE_BLOCK_REQUEST_ALL = 0x1377;
constexpr uint16_t MESSAGE_DELETE_GAME = 0x1378;
constexpr uint16_t MESSAGE_REPORT_SPEED = 0x1379;
constexpr uint16_t MESSAGE_SHARE_HASH_UPDATE = 0x137A;
constexpr uint16_t MESSAGE_DELETE_GAME_OK = 0x137B;
constexpr uint16_t MESSAGE_DELETE_GAME_ERR = 0x137C;

// ---- overlay and NAT traversal -----------------------------------------------
constexpr uint16_t TEE_PEER_PING = 0x1401;
constexpr uint16_t TEE_PEER_PONG = 0x1402;
constexpr uint16_t TEE_PEER_GOSSIP = 0x1403;
constexpr uint16_t TEE_PEER_MEMBER_REQ = 0x1404;
constexpr uint16_t TEE_PEER_MEMBER_ACK = 0x1405;
constexpr uint16_t TEE_PEER_IDENTITY_REQ = 0x1406;
constexpr uint16_t TEE_PEER_IDENTITY_ACK = 0x1407;
constexpr uint16_t TEE_PEER_PARTNER_CANCLE = 0x1408;
constexpr uint16_t TEE_NAT_TRANS_REQ = 0x1501;
constexpr uint16_t TEE_NAT_TRANS_CMD = 0x1502;
constexpr uint16_t TEE_NAT_TRANS_VOID_PKT = 0x1503;
constexpr uint16_t TEE_TEST_PKT = 0x1504;

// ---- storage family ------------------------------------------------------------
constexpr uint16_t STORAGE_NODE_KEEP_ALIVE = 0x2101;
constexpr uint16_t STORAGE_NODE_GAMELIST = 0x2102;
constexpr uint16_t STORAGE_NODE_CREATE_GAME = 0x2103;
constexpr uint16_t STORAGE_NODE_UPDATE_GAME = 0x2104;
constexpr uint16_t STORAGE_NODE_CREATE_GAME_ACK = 0x2105;
constexpr uint16_t STORAGE_NODE_UPDATE_GAME_ACK = 0x2106;
constexpr uint16_t STORAGE_REQUEST_SEED = 0x2107;
constexpr uint16_t STORAGE_SEED_FILE = 0x2108;
constexpr uint16_t STORAGE_NODE_GAMESEED_REQ = 0x2109;
constexpr uint16_t STORAGE_CLIENT_KEEP_ALIVE = 0x2201;
constexpr uint16_t STORAGE_CLIENT_CREATE_GAME = 0x2202;
constexpr uint16_t STORAGE_CLIENT_UPDATE_GAME = 0x2203;
constexpr uint16_t STORAGE_CLIENT_CREATE_GAME_ACK = 0x2204;
constexpr uint16_t STORAGE_CLIENT_UPDATE_GAME_ACK = 0x2205;
constexpr uint16_t STORAGE_CLIENT_GAMEHASH_REQ = 0x2206;
constexpr uint16_t STORAGE_CLIENT_GAMEHASH = 0x2207;
constexpr uint16_t STORAGE_NETBAR_GAMELIST_HASH_REQ = 0x2301;
constexpr uint16_t STORAGE_NETBAR_GAMELIST_HASH = 0x2302;
constexpr uint16_t STORAGE_NETBAR_SEEDLIST_REQ = 0x2307;
constexpr uint16_t STORAGE_NETBAR_SEEDLIST = 0x2308;
constexpr uint16_t STORAGE_NETBAR_FINISHEDGAME_LIST = 0x230D;

// ---- results carried in the code field of sync results ----------------------------
constexpr uint16_t MESSAGE_SYNC_RESULT_OK = 0;
// Negative 16-bit codes -101 to -106 (0xFF9B to 0xFF96).
constexpr uint16_t SyncResultCode(int16_t negative) { return static_cast<uint16_t>(negative); }

// ---- fixed values ------------------------------------------------------------
constexpr uint32_t TEE_CLIENT_CONSTANT = 109;     // param0 of keep-alive and speed reports
constexpr uint32_t TEE_NAT_PROBE_SEQ = 1234;      // ping seq of a hole-punching probe
constexpr uint32_t TEE_GOSSIP_START_TTL = 6;

// The log name of a type code: "TEE_PEER_REG_REQ" and so on, "UNKNOW_MSG"
// for every code outside the logged table. Never null; safe from any thread.
const char* PacketTypeName(uint32_t type);
