#include "monitor.h"

#include <cstring>

rmi_shm_cells_t rmi_shm_cells = {nullptr, nullptr};

namespace {

// The cell size of a data type: 4 or 8 bytes, 0 for types without a cell.
uint32_t cell_size(uint32_t type) {
    switch (type) {
        case PV_INT32:
        case PV_UINT32:
        case PV_FLOAT32:
            return 4;
        case PV_INT64:
        case PV_UINT64:
        case PV_FLOAT64:
            return 8;
    }
    return 0;
}

}  // namespace

int rmi_start_monitor_dyn_attr(rmi_object_t *obj, uint8_t mask, const rm_attribute_value *value,
                               uint16_t kind, rmi_error_ctx_t *ctx) {
    if (value->rm_attribute_id >= obj->dyn_count) return RMI_ERROR(ctx, 0, RM_COMMON_ERROR(6));
    rmi_dyn_attr_t &a = obj->dyn[value->rm_attribute_id];
    // States and quanta travel in notifications and get no cell.
    if (a.var_type == HUB_STATE || a.var_type == HUB_QUANTUM) {
        a.monitoring |= mask;
        return 0;
    }
    if (kind == RMI_MONITOR_REFUSED) return RMI_INTERNAL(ctx);
    if (kind != RMI_MONITOR_CELLS) return 0;
    uint32_t size = cell_size(a.data_type);
    if (size && a.monitoring == 0 && !a.cell) {
        void *cell = nullptr;
        uint32_t offset = RMI_NO_OFFSET;
        int rc = rmi_shm_cells.alloc
                     ? rmi_shm_cells.alloc(&cell, size == 8 ? RMI_CELL_8 : RMI_CELL_4, &offset, ctx)
                     : RMI_INTERNAL(ctx);
        if (rc != 0) return rc;
        a.cell = cell;
        a.cell_index = static_cast<int32_t>(offset);
        uint32_t vtype;
        std::memcpy(&vtype, &value->rm_data_type, sizeof vtype);
        // Only a value of the cell's width is written: a wider one would run
        // past the cell.
        if (cell_size(vtype) == size) std::memcpy(cell, &value->rm_value, size);
    }
    a.monitoring |= mask;
    return 0;
}

int rmi_stop_monitor_dyn_attr(rmi_object_t *, rmi_dyn_attr_t *a, uint8_t mask, uint16_t kind,
                              rmi_error_ctx_t *ctx) {
    if (kind != RMI_MONITOR_CELLS && kind != RMI_MONITOR_PROXY) return 0;
    if (!(a->monitoring & mask)) return 0;
    a->monitoring &= static_cast<uint8_t>(~mask);
    if (a->monitoring || !a->cell) return 0;
    int rc = rmi_shm_cells.free ? rmi_shm_cells.free(a->cell, ctx) : RMI_INTERNAL(ctx);
    a->cell = nullptr;
    a->cell_index = -1;
    return rc;
}
