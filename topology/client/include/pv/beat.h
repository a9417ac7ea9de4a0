/* libbeat_client: the client library of the topology services daemon.
 *
 * The configuration (nodes, adapters, networks), IP routes read from the
 * daemon's shared memory, routing through the daemon, notices and local
 * adapter control, membership events and subscriptions. Every operation
 * initialises the library on first use and returns Beat_Success or
 * Beat_Failure with the detail in beat_get_errno(). Single-threaded: the
 * error number and the tables are process globals.
 *
 * Compiles as C11 and C++.
 */
#ifndef PV_BEAT_H
#define PV_BEAT_H

#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BEAT_EXPORT __attribute__((visibility("default")))
#else
#define BEAT_EXPORT
#endif

typedef enum { Beat_Success = 2, Beat_Failure = 3 } Beat_Rc;
typedef enum { Beat_False = 0, Beat_True = 1 } Beat_Boolean;

/* A failure data identifier (also declared by the failure data capture
 * headers; C11 allows the identical repetition). */
typedef char fc_eid_t[43];

#define BEAT_ROUTE_MAX_ADDRESSES 11

/* An IP route: up to 11 IPv4 addresses (in_addr.s_addr bytes), the node
 * itself last. */
typedef struct {
    uint32_t Beat_route[BEAT_ROUTE_MAX_ADDRESSES];
} Beat_Source_Route;

typedef struct {
    uint32_t Beat_ip_address; /* all ones when the adapter is not configured */
    int16_t Beat_network;
    char Beat_adapter_type[8];
    uint16_t Beat_adapter_num;
} Beat_Adapter;

typedef struct {
    char Beat_network_name[48]; /* empty: not configured */
    char Beat_network_type[16];
} Beat_Network;

/* Group types and status. */
enum { Beat_Node_Group = 0, Beat_Adapter_Group = 1 };
enum { Beat_Group_Stable = 0, Beat_Group_Unstable = 1 };

/* Event bits. */
#define BEAT_EVENT_DEATH 1
#define BEAT_EVENT_JOIN 2
#define BEAT_EVENT_NEW_GROUP 4
#define BEAT_EVENT_FFDC_ID 8
#define BEAT_EVENT_CONFIG_UPDATE 128

#define BEAT_GROUP_MAX_ADAPTERS 32784
#define BEAT_GROUP_MAX_NODES 2049
/* Bit 27 of an adapter incarnation: the adapter died because it was removed. */
#define BEAT_DIED_BECAUSE_REMOVED 0x08000000u

/* A membership group, filled by beat_get_event_message. */
typedef struct {
    int32_t Beat_group_type; /* Beat_Node_Group or Beat_Adapter_Group */
    int32_t Beat_cursor;     /* iteration position */
    int32_t Beat_events;     /* BEAT_EVENT_ bits of the last event */
    int32_t Beat_group_status;
    char Beat_ffdc_id[43];
    union {
        struct {
            int32_t Beat_num_adapters;
            uint16_t Beat_group_leader;
            uint32_t Beat_group_incarnation;
            uint32_t Beat_adapter_list[BEAT_GROUP_MAX_ADAPTERS]; /* incarnation; all ones: absent */
        };
        struct {
            int32_t Beat_num_nodes;
            uint32_t Beat_node_list[BEAT_GROUP_MAX_NODES]; /* 1 for a member */
        };
    };
} Beat_Group;

typedef struct {
    uint16_t Beat_adapter_number;
    uint32_t Beat_incarnation;
    int32_t Beat_died_because_removed; /* Beat_Boolean */
} Beat_Adapter_Identifier;
typedef Beat_Adapter_Identifier Beat_Group_Identifier;

/* Subscription types. */
enum {
    Beat_Node_Subscription = 0,
    Beat_All_Nodes_Subscription = 1,
    Beat_Adapter_Subscription = 2,
    Beat_All_Adapters_Subscription = 3,
    Beat_Empty_Subscription = 4,
    Beat_Network_Subscription = 5
};

/* A subscription group (4148 bytes, sent whole). Bit of number i: byte
 * i / 8, bit 7 - (i mod 8). */
typedef struct {
    int32_t Beat_subscription_type;
    int32_t Beat_cursor;
    uint32_t Beat_events;
    char Beat_name[32];
    union {
        struct {
            int32_t Beat_num_adapters;
            uint8_t Beat_adapter_list[4098];
        };
        struct {
            int32_t Beat_num_nodes;
            uint8_t Beat_node_list[257];
        };
    };
} Beat_Subscription_Group;

/* The security segment's records. */
typedef struct {
    uint8_t key[8];
    int32_t securityOn;
    int32_t keyVersion;
    uint8_t keySchedule[128];
    int32_t keyCount;
} Beat_Security_Status;

typedef struct {
    struct {
        int32_t keyVersion;
        uint8_t key[8];
    } entries[10];
    int32_t keyCacheCount;
} Beat_Key_Cache;

/* Library state and the daemon. */
BEAT_EXPORT Beat_Rc beat_init(void);
BEAT_EXPORT Beat_Rc beat_terminate(void);
BEAT_EXPORT void beat_exit(void);
BEAT_EXPORT int beat_get_errno(void);
BEAT_EXPORT Beat_Rc beat_get_socket_descriptor(int *fd);

/* Routes. */
BEAT_EXPORT Beat_Rc beat_read_ip_route(short node, Beat_Source_Route *route, short *count);
BEAT_EXPORT Beat_Rc beat_read_route(short node, Beat_Source_Route *route, short *count);
BEAT_EXPORT Beat_Rc beat_get_route(short node, Beat_Source_Route *route, short *count);
BEAT_EXPORT Beat_Rc beat_daemon_route_mcast(const struct iovec *iov, int iovcnt, int port,
                                            int *nodes, int node_count);

/* Security information. */
BEAT_EXPORT Beat_Rc beat_get_security_sequence(int *sequence);
BEAT_EXPORT Beat_Rc beat_get_security_infomation(Beat_Security_Status *at152,
                                                 Beat_Security_Status *at4, Beat_Key_Cache *cache);

/* Notices to the daemon. */
BEAT_EXPORT Beat_Rc beat_node_may_be_down(short node);
BEAT_EXPORT Beat_Rc beat_node_is_down(short node);
BEAT_EXPORT Beat_Rc beat_adapter_may_be_down(unsigned short adapter);
BEAT_EXPORT Beat_Rc beat_adapter_is_down(unsigned short adapter);
BEAT_EXPORT Beat_Rc beat_simulate_death(int value);
BEAT_EXPORT Beat_Rc beat_discard_stale_messages(int on);

/* Local adapter control. */
BEAT_EXPORT Beat_Rc beat_enable_adapter(unsigned short adapter);
BEAT_EXPORT Beat_Rc beat_disable_adapter(unsigned short adapter);
BEAT_EXPORT Beat_Rc beat_ifconfig_down(unsigned short adapter);
BEAT_EXPORT Beat_Rc beat_ifconfig_up(unsigned short adapter);
BEAT_EXPORT Beat_Rc beat_configure_adapter(unsigned short adapter, unsigned address);
BEAT_EXPORT Beat_Rc beat_unconfigure_adapter(unsigned short adapter);
BEAT_EXPORT Beat_Rc beat_swap_adapters(unsigned short adapter, unsigned address);
BEAT_EXPORT Beat_Rc beat_adapter_grace(unsigned short adapter, int value);

/* Configuration queries. */
BEAT_EXPORT Beat_Rc beat_get_my_node_number(short *node);
BEAT_EXPORT Beat_Rc beat_get_number_of_configured_nodes(int *count);
BEAT_EXPORT Beat_Rc beat_get_number_of_configured_adapters(int *count);
BEAT_EXPORT Beat_Rc beat_get_number_of_configured_networks(int *count);
BEAT_EXPORT Beat_Rc beat_get_adapter_number_by_node_number(short node, int position,
                                                           short *adapter);
BEAT_EXPORT Beat_Rc beat_get_node_number_by_adapter_number(unsigned short adapter, short *node);
BEAT_EXPORT Beat_Rc beat_get_number_of_configured_adapters_in_node(short node, int *count);
BEAT_EXPORT Beat_Rc beat_get_adapter_number_by_address(unsigned address, unsigned short *adapter);
BEAT_EXPORT Beat_Rc beat_get_adapter_address_by_number(unsigned short adapter, unsigned *address);
BEAT_EXPORT Beat_Rc beat_get_adapter_type_by_number(unsigned short adapter, char *type);
BEAT_EXPORT Beat_Rc beat_get_adapter_number_by_name(const char *host, unsigned short *adapter);
BEAT_EXPORT Beat_Rc beat_get_adapter_name_by_number(unsigned short adapter, char *name);
BEAT_EXPORT Beat_Rc beat_get_network_number_by_name(const char *name, short *network);
BEAT_EXPORT Beat_Rc beat_get_network_name_by_number(short network, char *name);
BEAT_EXPORT Beat_Rc beat_get_network_type_by_number(short network, char *type);

/* Iterations: the cursor holds the next position to look at; at the end the
 * item is -1 and the error number 1. */
BEAT_EXPORT Beat_Rc beat_get_first_configured_node_number(short *node, int *cursor);
BEAT_EXPORT Beat_Rc beat_get_next_configured_node_number(short *node, int *cursor);
BEAT_EXPORT Beat_Rc beat_get_first_configured_adapter_number(short *adapter, int *cursor);
BEAT_EXPORT Beat_Rc beat_get_next_configured_adapter_number(short *adapter, int *cursor);
BEAT_EXPORT Beat_Rc beat_get_first_configured_adapter_in_node(short node, short *adapter,
                                                              int *cursor);
BEAT_EXPORT Beat_Rc beat_get_next_configured_adapter_in_node(short node, short *adapter,
                                                             int *cursor);
BEAT_EXPORT Beat_Rc beat_get_first_configured_network_number(short *network, int *cursor);
BEAT_EXPORT Beat_Rc beat_get_next_configured_network_number(short *network, int *cursor);
BEAT_EXPORT Beat_Rc beat_get_first_configured_adapter_in_network(short network, short *adapter,
                                                                 int *cursor);
BEAT_EXPORT Beat_Rc beat_get_next_configured_adapter_in_network(short network, short *adapter,
                                                                int *cursor);

/* Events and membership. group_name receives at most 31 characters and a
 * terminating zero. */
BEAT_EXPORT Beat_Rc beat_get_event_message(struct timeval *timeout, int *events, char *group_name,
                                           Beat_Group *group);
BEAT_EXPORT Beat_Rc beat_get_group_id(const Beat_Group *group, Beat_Group_Identifier *id);
BEAT_EXPORT Beat_Rc beat_get_group_leader_id(const Beat_Group *group, Beat_Adapter_Identifier *id);
BEAT_EXPORT Beat_Rc beat_get_group_status(const Beat_Group *group, int *status);
BEAT_EXPORT Beat_Rc beat_get_adapter_id(const Beat_Group *group, unsigned short adapter,
                                        Beat_Adapter_Identifier *id);
BEAT_EXPORT int beat_is_adapter_in_group(const Beat_Group *group, unsigned short adapter);
BEAT_EXPORT int beat_is_node_in_group(const Beat_Group *group, short node);
BEAT_EXPORT Beat_Rc beat_get_first_adapter(Beat_Group *group, Beat_Adapter_Identifier *id);
BEAT_EXPORT Beat_Rc beat_get_next_adapter(Beat_Group *group, Beat_Adapter_Identifier *id);
BEAT_EXPORT Beat_Rc beat_get_first_node(Beat_Group *group, short *node);
BEAT_EXPORT Beat_Rc beat_get_next_node(Beat_Group *group, short *node);
BEAT_EXPORT Beat_Boolean beat_has_adapter_died_because_removed(const Beat_Adapter_Identifier *id);
BEAT_EXPORT uint32_t beat_adapter_incarnation(const Beat_Adapter_Identifier *id);
BEAT_EXPORT Beat_Rc beat_get_FFDC_id(const Beat_Group *group, fc_eid_t *id);

/* Subscriptions. */
BEAT_EXPORT Beat_Rc beat_empty_subscription_group(Beat_Subscription_Group *group);
BEAT_EXPORT Beat_Rc beat_add_all_adapters_to_subscription_group(Beat_Subscription_Group *group);
BEAT_EXPORT Beat_Rc beat_add_all_nodes_to_subscription_group(Beat_Subscription_Group *group);
BEAT_EXPORT Beat_Rc beat_add_adapter_to_subscription_group(Beat_Subscription_Group *group,
                                                           unsigned short adapter);
BEAT_EXPORT Beat_Rc beat_remove_adapter_from_subscription_group(Beat_Subscription_Group *group,
                                                                unsigned short adapter);
BEAT_EXPORT Beat_Rc beat_add_node_to_subscription_group(Beat_Subscription_Group *group, short node);
BEAT_EXPORT Beat_Rc beat_remove_node_from_subscription_group(Beat_Subscription_Group *group,
                                                             short node);
BEAT_EXPORT Beat_Rc beat_add_network_to_subscription_group(Beat_Subscription_Group *group,
                                                           short network);
BEAT_EXPORT Beat_Rc beat_remove_network_from_subscription_group(Beat_Subscription_Group *group,
                                                                short network);
BEAT_EXPORT Beat_Rc beat_get_first_subscription_adapter(Beat_Subscription_Group *group,
                                                        short *adapter);
BEAT_EXPORT Beat_Rc beat_get_next_subscription_adapter(Beat_Subscription_Group *group,
                                                       short *adapter);
BEAT_EXPORT Beat_Rc beat_get_first_subscription_node(Beat_Subscription_Group *group, short *node);
BEAT_EXPORT Beat_Rc beat_get_next_subscription_node(Beat_Subscription_Group *group, short *node);
BEAT_EXPORT Beat_Rc beat_subscribe(const char *name, Beat_Subscription_Group *group,
                                   unsigned events);
BEAT_EXPORT Beat_Rc beat_unsubscribe(const char *name);

#ifdef __cplusplus
}
#include <pv/beat_socket.h>
#endif

#endif
