/* Packets and shared memory between the topology services daemon and its
 * client library.
 *
 * On the stream socket every packet is a u32 length and that many bytes.
 * Requests are a 76-byte header and data; replies and events a 103-byte
 * head and a message. Shared memory segments and the semaphore set have
 * keys from ftok of the daemon's socket path. Host byte order throughout.
 * Both the daemon stand-in and the client library include this header.
 *
 * Compiles as C11 and C++.
 */
#ifndef PV_BEAT_FRAMES_H
#define PV_BEAT_FRAMES_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

/* Name fields are fixed 32-byte fields: a name of 32 characters fills its
   field without a NUL, and readers bound it by the field's size. */
#if defined(__GNUC__) && !defined(__clang__)
#define BEAT_NAME_FIELD __attribute__((nonstring))
#else
#define BEAT_NAME_FIELD
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define BEAT_DEFAULT_SERVER_SOCKET "/var/zo/soc/norb/server_socket"

/* Request kinds (Beat_Client_Request). */
enum {
    BEAT_GET_CONFIG_INFO = 131,
    BEAT_GET_ADAPTER_GROUP = 132,
    BEAT_NODE_MAY_BE_DOWN = 133,
    BEAT_NODE_IS_DOWN = 134,
    BEAT_ADAPTER_MAY_BE_DOWN = 135,
    BEAT_ADAPTER_IS_DOWN = 136,
    BEAT_ENABLE_ADAPTER = 137,
    BEAT_DISABLE_ADAPTER = 138,
    BEAT_SUBSCRIBE = 139,
    BEAT_UNSUBSCRIBE = 140,
    BEAT_GET_ROUTE = 141,
    BEAT_IFCONFIG_DOWN = 142,
    BEAT_IFCONFIG_UP = 143,
    BEAT_CONFIGURE_ADAPTER = 144,
    BEAT_UNCONFIGURE_ADAPTER = 145,
    BEAT_ADAPTER_GRACE_REQ = 146,
    BEAT_SIMULATE_DEATH = 147,
    BEAT_SWAP_ADAPTERS = 148,
    BEAT_DISCARD_STALE_MESSAGES = 149,
    BEAT_DONT_DISCARD_STALE_MESSAGES = 150,
    BEAT_DAEMON_ROUTING_REQUEST = 151,
    BEAT_SEND_CONFIG_INFO = 152
};

/* Reply and event kinds (Beat_Client_Reply). */
enum {
    BEAT_CONFIGURATION_INFO = 0,
    BEAT_ADAPTER_GROUP = 1,
    BEAT_ADAPTER_DEATH = 2,
    BEAT_ADAPTER_JOIN = 3,
    BEAT_ADAPTER_NEW_GROUP = 4,
    BEAT_NODE_DEATH = 5,
    BEAT_NODE_JOIN = 6,
    BEAT_NODE_NEW_GROUP = 7,
    BEAT_ROUTE = 8,
    BEAT_CONFIGURATION_UPDATE = 9,
    BEAT_CONFIG_ADAPTER = 10,
    BEAT_ADAPTER_GRACE = 11,
    BEAT_FFDC_ID = 12
};

/* Subscription types. */
enum {
    BEAT_NODE_SUBSCRIPTION = 0,
    BEAT_ALL_NODES_SUBSCRIPTION = 1,
    BEAT_ADAPTER_SUBSCRIPTION = 2,
    BEAT_ALL_ADAPTERS_SUBSCRIPTION = 3,
    BEAT_EMPTY_SUBSCRIPTION = 4,
    BEAT_NETWORK_SUBSCRIPTION = 5
};

#define BEAT_MAX_NODES 2049
#define BEAT_MAX_ADAPTERS 32784
#define BEAT_MAX_NETWORKS 16
#define BEAT_ROUTE_ADDRESSES 11
#define BEAT_MAX_MESSAGE 525588
#define BEAT_MAX_ROUTED 9488 /* data and whole body of request 151 */

typedef struct {
    uint8_t zero0[8];
    uint32_t kind;   /* Beat_Client_Request */
    uint32_t length; /* data length, or the numeric argument */
    uint8_t zero1[48];
    uint32_t pid;
    uint8_t zero2[8];
} beat_request_hdr;

/* client_packet up to its message. */
#pragma pack(push, 1)
typedef struct {
    uint32_t kind; /* Beat_Client_Reply */
    uint32_t leader_id[2];
    uint32_t group_id[2];
    uint32_t group_status;
    char subscription_name[32] BEAT_NAME_FIELD;
    uint32_t value;
    char ffdc_id[43];
} beat_packet_head;

/* Configuration at the message of replies 0 and 9; adapters follow at 123,
 * then networks. */
typedef struct {
    int16_t local_node_number;
    uint8_t pad[2];
    uint32_t max_nodes;
    uint32_t adapters_per_node;
    uint32_t num_adapters;
    uint32_t num_networks;
} beat_config_head;
#pragma pack(pop)

#define BEAT_MESSAGE_OFFSET 103
#define BEAT_CONFIG_MAX_NODES 107
#define BEAT_CONFIG_ADAPTERS_PER_NODE 111
#define BEAT_CONFIG_NUM_ADAPTERS 115
#define BEAT_CONFIG_NUM_NETWORKS 119
#define BEAT_CONFIG_ADAPTER_LIST 123

typedef struct {
    uint32_t ip_address; /* all ones: not configured */
    int16_t network;
    char adapter_type[8];
    uint16_t adapter_num;
} beat_adapter;

typedef struct {
    char network_name[48];
    char network_type[16];
} beat_network;

/* Shared memory. */
typedef struct {
    uint32_t route_sequence; /* 0: no routes */
    uint32_t route_entries;
    uint32_t unused;
} beat_client_segment;

typedef struct {
    uint32_t sequence;
    int16_t count;
    int16_t daemon_routing;
    uint32_t addresses[BEAT_ROUTE_ADDRESSES];
} beat_route_entry;

#define BEAT_SECURITY_SEGMENT_SIZE 424
#define BEAT_KEY_CLIENT 'g'
#define BEAT_KEY_ROUTES 'h'
#define BEAT_KEY_SECURITY 'p'
#define BEAT_KEY_SEMAPHORES 'i'

/* The body of request 151 up to the node numbers. */
typedef struct {
    uint32_t port;
    uint32_t twenty; /* 20 */
    uint32_t one;    /* 1 */
    uint8_t zero[40];
    uint32_t node_count;
} beat_route_head;

/* Subscription group, sent whole with request 139. */
typedef struct {
    int32_t type;
    int32_t cursor;
    uint32_t events;
    char name[32];
    int32_t count;
    uint8_t list[4098]; /* a bit per adapter (or per node, 257 bytes), MSB first */
    uint8_t pad[2];
} beat_subscription_group;

static_assert(sizeof(beat_request_hdr) == 76, "request header");
static_assert(offsetof(beat_request_hdr, pid) == 64, "request pid");
static_assert(sizeof(beat_packet_head) == BEAT_MESSAGE_OFFSET, "packet head");
static_assert(offsetof(beat_packet_head, subscription_name) == 24, "subscription name");
static_assert(offsetof(beat_packet_head, value) == 56, "value");
static_assert(offsetof(beat_packet_head, ffdc_id) == 60, "failure data identifier");
static_assert(BEAT_MESSAGE_OFFSET + offsetof(beat_config_head, max_nodes) == BEAT_CONFIG_MAX_NODES,
              "max nodes");
static_assert(BEAT_MESSAGE_OFFSET + offsetof(beat_config_head, adapters_per_node) ==
                  BEAT_CONFIG_ADAPTERS_PER_NODE,
              "adapters per node");
static_assert(BEAT_MESSAGE_OFFSET + offsetof(beat_config_head, num_adapters) ==
                  BEAT_CONFIG_NUM_ADAPTERS,
              "adapter count");
static_assert(BEAT_MESSAGE_OFFSET + offsetof(beat_config_head, num_networks) ==
                  BEAT_CONFIG_NUM_NETWORKS,
              "network count");
static_assert(BEAT_MESSAGE_OFFSET + sizeof(beat_config_head) == BEAT_CONFIG_ADAPTER_LIST,
              "adapter list");
static_assert(sizeof(beat_adapter) == 16, "adapter");
static_assert(sizeof(beat_network) == 64, "network");
static_assert(sizeof(beat_client_segment) == 12, "client segment");
static_assert(sizeof(beat_route_entry) == 52, "route entry");
static_assert(sizeof(beat_route_head) == 56, "routing head");
static_assert(offsetof(beat_route_head, node_count) == 52, "node count");
static_assert(sizeof(beat_subscription_group) == 4148, "subscription group");

/* The security segment ('p', 424 bytes): a u32 sequence number, two
 * security status records at 4 and 152, a key cache at 300. */
typedef struct {
    uint8_t key[8];
    int32_t security_on;
    int32_t key_version;
    uint8_t key_schedule[128];
    int32_t key_count;
} beat_security_status;

typedef struct {
    struct {
        int32_t key_version;
        uint8_t key[8];
    } entries[10];
    int32_t key_cache_count;
} beat_key_cache;

#define BEAT_SECURITY_STATUS_A 4
#define BEAT_SECURITY_STATUS_B 152
#define BEAT_SECURITY_KEY_CACHE 300

/* The longest packet the daemon sends: the head and the largest message. */
#define BEAT_MAX_PACKET (BEAT_MESSAGE_OFFSET + BEAT_MAX_MESSAGE)

static_assert(sizeof(beat_security_status) == 148, "security status");
static_assert(sizeof(beat_key_cache) == 124, "key cache");
static_assert(BEAT_SECURITY_KEY_CACHE + sizeof(beat_key_cache) == BEAT_SECURITY_SEGMENT_SIZE,
              "security segment");
static_assert(BEAT_MAX_PACKET == 525691, "longest packet");

#ifdef __cplusplus
}
#endif

#endif
