// The control point objects: one manager control point (the library token),
// one class control point per class of the manager, one resource control
// point per resource that hubd bound. Each begins with a common head whose
// tag every entry point checks.
//
// Lock order: a class mutex before the work item pool's mutex. The class
// mutex guards the class's resource table, match-set table and client count.
#ifndef PV_RMGRAPI_OBJECTS_H
#define PV_RMGRAPI_OBJECTS_H

#include <pv/rm.h>
#include <pv/rm_format.h>

#include <pthread.h>

#include <cstdint>

#include "api.h"
#include "cdb_image.h"
#include "errors.h"

#define RMI_TAG_RMCP 0x726D6370u /* "rmcp" */
#define RMI_TAG_RCCP 0x72636370u /* "rccp" */
#define RMI_TAG_RCP 0x72637020u  /* "rcp " */

struct rmi_session_t;

// hub_variable_type_t
enum : uint8_t { HUB_COUNTER = 0, HUB_QUANTITY = 1, HUB_STATE = 2, HUB_QUANTUM = 3 };

struct rmi_dyn_attr_t {
    uint8_t data_type;
    uint8_t var_type;    // hub_variable_type_t
    uint8_t pending;     // sessions whose start or stop awaits the manager's answer
    uint8_t monitoring;  // sessions that monitor the attribute
    void *cell;          // shared memory cell, null none
    int32_t cell_index;  // byte offset of the cell in the segment, -1 none
};

struct rmi_pers_attr_t {
    uint8_t data_type;
    uint8_t unused;
    uint8_t pending;
    uint8_t notify;  // sessions with change notification enabled
};

struct rmi_object_t {
    uint32_t tag;  // RMI_TAG_..., 0 after destruction
    rm_object_handle_t caller_token;
    rmi_session_t *bound_session;
    uint16_t dyn_count;
    uint16_t pers_count;
    rmi_dyn_attr_t *dyn;    // indexed by attribute id
    rmi_pers_attr_t *pers;  // indexed by attribute id
    uint8_t bound_mask;
    uint8_t bind_pending;
    uint8_t *permissions;  // RMI_WORK_TYPES bytes
    // Scheduling fields.
    uint8_t exclusive;
    uint32_t running;
    void *pending_head;
    void *pending_tail;
};

struct rmi_rccp_t;

struct rmi_rmcp_t {
    rmi_object_t head;
    const uint8_t *rm_section;
    uint32_t version;
    uint8_t perm[RMI_WORK_TYPES];
    rm_RMCP_methods methods;
    uint32_t rccp_count;
    rmi_rccp_t **classes;  // slot = class id
    uint32_t class_slots;
};

struct rmi_match_set_t {
    uint32_t state;  // 0 free, 1 starting, 2 stopping, 3 active
    rmi_session_t *session;
    uint64_t id;
};

struct rmi_rcp_t;

struct rmi_rccp_t {
    rmi_object_t head;
    const rmi_cdb_class_t *section;
    uint16_t class_id;
    uint8_t perm[RMI_WORK_TYPES];
    rm_RCCP_methods methods;
    uint8_t rsrc_perm[RMI_WORK_TYPES];
    rm_RCP_methods rcp_methods;
    pthread_mutex_t mutex;
    uint32_t client_count;  // binds of sessions with client id 1
    rmi_match_set_t *match_sets;
    uint32_t match_set_count;
    uint32_t match_set_active;
    uint32_t rsrc_count;
    int32_t next_free;
    rmi_rcp_t **rsrcs;
    uint32_t rsrc_slots;
    rmi_rmcp_t *rmcp;
};

struct rmi_rcp_t {
    rmi_object_t head;
    uint32_t daemon_word;
    const pv_resource_handle_t *handle;
    uint32_t token;  // its slot in the class's resource table
    rmi_rccp_t *rccp;
    const rm_RCP_methods *methods;
};

// The resource table grows by this many slots.
enum : uint32_t { RMI_RSRC_TABLE_GROWTH = 128 };

// The library's default method tables: a slot that holds the default (or
// nothing) counts as not overridden.
extern const rm_RMCP_methods rmi_default_RMCP_methods;
extern const rm_RCCP_methods rmi_default_RCCP_methods;
extern const rm_RCP_methods rmi_default_RCP_methods;

int rmi_create_rmcp(rmi_rmcp_t **out, rm_object_handle_t token, const rm_RMCP_methods *methods,
                    const rmi_cdb_image_t *image, uint32_t version, rmi_error_ctx_t *ctx);
void rmi_destroy_rmcp(rmi_rmcp_t *rmcp);
int rmi_create_rccp(rmi_rccp_t **out, rmi_rmcp_t *rmcp, const rmi_cdb_image_t *image,
                    uint16_t class_id, rmi_error_ctx_t *ctx);
void rmi_destroy_rccp(rmi_rccp_t *rccp);
int rmi_create_rcp(rmi_rcp_t **out, bool locked, rmi_rccp_t *rccp, rmi_error_ctx_t *ctx);
void rmi_destroy_rcp(rmi_rcp_t *rcp, bool locked);
rmi_rcp_t *rmi_find_rcp_by_token(bool locked, rmi_rccp_t *rccp, uint32_t token);
int rmi_copy_methods_to_rccp(rmi_rccp_t *rccp, const rm_RCCP_methods *rccp_methods,
                             const rm_RCP_methods *rcp_methods, rmi_error_ctx_t *ctx);
// The object a packet's target names; *unknown is set when a class or
// resource it names does not exist.
rmi_object_t *rmi_find_obj_from_target(rmi_rmcp_t *rmcp, const rmi_target_t *target, int *unknown);
// Marks the object bound in the session whose mask bit is given. For a class
// bound in a session of client id 1, *changed tells whether the class went
// from no such session to one (then a "connected" change is due).
void rmi_bind_object_to_session(rmi_object_t *obj, rmi_session_t *session, uint8_t mask,
                                uint16_t client_id, int *changed);
void rmi_unbind_object_from_session(rmi_object_t *obj, rmi_session_t *session, uint8_t mask);
// Counts a bind (1) or an unbind (0) of a session with client id 1; *changed
// is set when the count went from 0 to 1 or from 1 to 0.
void rmi_update_rccp_conn_status(rmi_rccp_t *rccp, uint16_t client_id, int bind, int *changed);

#endif
