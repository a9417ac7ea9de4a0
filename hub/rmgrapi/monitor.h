// The start and stop of monitoring of a dynamic attribute: a counter or a
// quantity gets a 4- or 8-byte cell of the shared memory segment that hubd
// reads, shared by every session that monitors it and freed with the last.
#ifndef PV_RMGRAPI_MONITOR_H
#define PV_RMGRAPI_MONITOR_H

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

// value names the attribute and carries its first value.
int rmi_start_monitor_dyn_attr(rmi_object_t *obj, uint8_t session_mask,
                               const rm_attribute_value *value, uint16_t kind,
                               rmi_error_ctx_t *ctx);
int rmi_stop_monitor_dyn_attr(rmi_object_t *obj, rmi_dyn_attr_t *attr, uint8_t session_mask,
                              uint16_t kind, rmi_error_ctx_t *ctx);

#endif
