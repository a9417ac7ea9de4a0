// The start and stop of monitoring of a dynamic attribute: a counter or a
// quantity gets a 4- or 8-byte cell of the shared memory segment that hubd
// reads, shared by every session that monitors it and freed with the last.
#ifndef PV_RMGRAPI_MONITOR_H
#define PV_RMGRAPI_MONITOR_H

#include <pthread.h>

#include <cstdint>

#include "errors.h"
#include "objects.h"

// Monitoring kinds: 1 cells; 2 refused; 0xFFF the stop of an ended session.
enum : uint16_t { RMI_MONITOR_CELLS = 1, RMI_MONITOR_REFUSED = 2, RMI_MONITOR_PROXY = 0xFFF };

// Cell size indexes.
enum : int { RMI_CELL_4 = 0, RMI_CELL_8 = 1 };

// The cells of the segment, as its keeper hands them out. Without a keeper
// no segment is attached, which refuses a cell with 0x1000007.
struct rmi_shm_cells_t {
    int (*alloc)(void **cell, int size_index, uint32_t *offset, rmi_error_ctx_t *ctx);
    int (*free)(void *cell, rmi_error_ctx_t *ctx);
};
extern rmi_shm_cells_t rmi_shm_cells;

// Guards the cell and monitoring marks of every dynamic attribute: read
// by the manager's threads that store values (shared), changed by starts,
// stops, the destruction of an object and the reset after hubd went
// (exclusive). Lock order: a class mutex, then this, then the keeper's
// mutex; nothing else is taken while it is held.
extern pthread_rwlock_t rmi_cells_lock;

// The segment is about to go: every attribute of every object forgets its
// cell and the sessions that monitored it, whatever their stops answered.
void rmi_forget_cells(rmi_rmcp_t *rmcp);
// The object goes: its cells go back to the keeper (class mutex held).
void rmi_free_object_cells(rmi_object_t *obj);

// value names the attribute and carries its first value.
int rmi_start_monitor_dyn_attr(rmi_object_t *obj, uint8_t session_mask,
                               const rm_attribute_value *value, uint16_t kind,
                               rmi_error_ctx_t *ctx);
int rmi_stop_monitor_dyn_attr(rmi_object_t *obj, rmi_dyn_attr_t *attr, uint8_t session_mask,
                              uint16_t kind, rmi_error_ctx_t *ctx);

#endif
