/* Cluster and node information, read afresh on every call from the plain
 * text files that cluster configuration writes:
 *   "/var/pv/cfg/current_cluster"   first line: the current cluster's key
 *                                    (PV_CLUSTER_NAME, when set and not
 *                                    empty, takes its place)
 *   "/var/pv/<key>/cfg/nodedef.cfg" line 1: node number, two unused fields,
 *                                    cluster id, cluster name; each further
 *                                    line: a registry server's address and
 *                                    port, then two unused numbers
 *   "/var/pv/cfg/clusters"          one "id name" pair per defined cluster
 * Keys, ids and names become directory names of root daemons: each must be 1
 * to 63 printable characters without '/', and not "." or "..". */
#ifndef PV_CU_CLUSTER_H
#define PV_CU_CLUSTER_H

#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

#define CU_VERSION 1
#define CU_ID_LEN 64
#define CU_MAX_NAME_LEN 64
#define CU_IP_ADDR_LEN 64

/* Error ids of the cluster functions. */
#define CU_EFAILURE 1
#define CU_EINVALIDNAME 2

typedef pv_char_t cu_cluster_id_t[CU_ID_LEN];
typedef pv_char_t cu_cluster_name_t[CU_MAX_NAME_LEN];
typedef pv_char_t cu_ip_addr_t[CU_IP_ADDR_LEN];
typedef pv_char_t **cu_ip_addr_list_t;

typedef struct cu_cluster_info {
    cu_cluster_id_t cu_cluster_ID;     /* the cluster id text */
    cu_cluster_name_t cu_cluster_name; /* the cluster name */
    pv_int32_t cu_node_number;         /* this node's number in the cluster */
} cu_cluster_info_t;

typedef struct cu_registry_server_address {
    cu_ip_addr_t cu_ip_address; /* the server's address as text */
    pv_int32_t cu_port_number;
} cu_registry_server_address_t;

typedef struct cu_registry_server_list {
    pv_int32_t cu_list_size;
    cu_registry_server_address_t *cu_server_list; /* cu_list_size entries, or null */
} cu_registry_server_list_t;

PV_STATIC_ASSERT(sizeof(cu_cluster_info_t) == 132, "cluster info is 64 + 64 + 4 bytes");
PV_STATIC_ASSERT(sizeof(cu_registry_server_address_t) == 68, "server address is 64 + 4 bytes");

/* The current cluster's id, name and node number. 0 (thread error cleared)
 * or CU_EFAILURE (thread error set). */
PV_EXPORT int cu_get_cluster_info_1(cu_cluster_info_t *info);
/* The registry servers of the named cluster (null: the current one) in a new
 * array that cu_free_registry_server_list_1 releases. 0 (thread error
 * cleared), CU_EFAILURE or CU_EINVALIDNAME (thread error set). */
PV_EXPORT int cu_get_registry_server_list_1(const pv_char_t *cluster_name,
                                            cu_registry_server_list_t *list);
/* Frees the array only; the structure stays as it is. */
PV_EXPORT void cu_free_registry_server_list_1(cu_registry_server_list_t *list);
/* The id of the named cluster into id (CU_ID_LEN bytes). 0 (thread error
 * untouched); CU_EFAILURE, the clusters file cannot be read (id not
 * written); CU_EINVALIDNAME, no such cluster (id set to ""). */
PV_EXPORT int cu_get_cluster_ID_1(const pv_char_t *cluster_name, pv_char_t *id);

PV_EXTERN_C_END

#endif
