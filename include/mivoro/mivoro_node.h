/*
 * Mivoro node state: what a host program shows about its running node and
 * cannot learn from the P2P functions of mivoro.h or from host events:
 * the registration with the trackers, the ports the node bound, the pongs
 * it received and the LAN orders it refused.
 *
 * Addresses are IPv4 in host byte order (127.0.0.1 is 0x7F000001), ports
 * are plain numbers. Every figure belongs to the node P2PInit started and is
 * counted from that P2PInit.
 *
 * Threading: every function may be called from any thread while the library
 * runs, but not at the same time as P2PInit or P2PClose (like the P2P
 * functions). The results are snapshots: a host polls them.
 */
#ifndef MIVORO_MIVORO_NODE_H
#define MIVORO_MIVORO_NODE_H

#include <stdint.h>

#include "mivoro/mivoro.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registration states as mivoro_registration_state reports them. */
#define MIVORO_REGISTRATION_NONE 0      /* not registered (yet, or asked to again) */
#define MIVORO_REGISTRATION_REQUESTED 1 /* a registration was sent, no answer yet */
#define MIVORO_REGISTRATION_DONE 3      /* a tracker answered: the node has its identity */

/* The node's registration state (MIVORO_REGISTRATION_*), or -1 when the
 * library is not running. A node whose client id is odd registers only
 * with client type 5 (P2PSetClientType); otherwise it stays at NONE. */
MIVORO_EXPORT int32_t MIVORO_CALL mivoro_registration_state(void);

/* The last registration answer the node took from a tracker. */
typedef struct MivoroRegistration {
  uint32_t answers;          /* answers taken since P2PInit; 0: none yet */
  uint32_t tracker_ip;       /* the tracker that answered */
  uint16_t tracker_port;
  uint16_t public_udp_port;  /* the node's UDP port as the tracker sees it */
  uint32_t public_ip;        /* the node's address as the tracker sees it */
  uint32_t private_ip;       /* the node's own address, as it registered */
  uint16_t private_udp_port; /* the UDP port the node bound */
  uint16_t reserved;         /* 0 */
  uint32_t keep_alive_ms;    /* keep-alive interval the tracker asked for, milliseconds */
  uint64_t client_id;        /* the client id in the answer */
} MivoroRegistration;

/* Fills *out with the last registration answer: 0 when there was one; 1
 * when no tracker has answered since P2PInit (*out is zeroed); -1 when the
 * library is not running or out is null. */
MIVORO_EXPORT int32_t MIVORO_CALL mivoro_last_registration(MivoroRegistration* out);

/* Kinds of port for mivoro_bound_port. */
#define MIVORO_PORT_UDP 1 /* the node's datagram port (P2PInit's port) */
#define MIVORO_PORT_TCP 0 /* its stream port (the UDP port + 10) */

/* The port of that kind the node bound at P2PInit; 0 when it bound none of
 * that kind; -1 when the library is not running or the kind is unknown. */
MIVORO_EXPORT int32_t MIVORO_CALL mivoro_bound_port(int32_t kind);

/* Pongs: the answers the node received to pings it sent (the debug shell's
 * ping, NAT traversal pings the trackers ask for). */
typedef struct MivoroPongs {
  uint32_t count;     /* pongs received since P2PInit */
  uint32_t last_ip;   /* the sender of the last one (0 when count is 0) */
  uint16_t last_port;
  uint16_t last_tcp;  /* 1 when the last one came over TCP, 0 over UDP */
} MivoroPongs;

/* Fills *out: 0, or -1 when the library is not running or out is null. */
MIVORO_EXPORT int32_t MIVORO_CALL mivoro_pongs(MivoroPongs* out);

/* LAN orders (push, deploy and delete orders, see mivoro_orders.h) the node
 * refused because their sender is not a trusted orderer or sent the order by
 * datagram. Each refusal is also in the system log with its reason. */
#define MIVORO_ORDER_SYNC 1   /* a push: make a directory equal to a shared game */
#define MIVORO_ORDER_DEPLOY 2 /* download a game from the swarm */
#define MIVORO_ORDER_DELETE 3 /* remove a game directory */

typedef struct MivoroRefusedOrders {
  uint32_t count;      /* orders refused since P2PInit */
  uint32_t last_ip;    /* the sender of the last one (0 when count is 0) */
  uint16_t last_port;
  uint16_t last_tcp;   /* 1 when the last one came over TCP */
  uint32_t last_order; /* MIVORO_ORDER_* of the last one (0 when count is 0) */
} MivoroRefusedOrders;

/* Fills *out: 0, or -1 when the library is not running or out is null. */
MIVORO_EXPORT int32_t MIVORO_CALL mivoro_refused_orders(MivoroRefusedOrders* out);

#ifdef __cplusplus
}
#endif

#endif /* MIVORO_MIVORO_NODE_H */
