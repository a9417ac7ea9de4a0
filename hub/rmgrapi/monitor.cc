#include "monitor.h"

#include <cstring>

rmi_shm_cells_t rmi_shm_cells = {nullptr, nullptr};
// Writers first: a manager storing values all the time must not hold off
// the reset after hubd went.
pthread_rwlock_t rmi_cells_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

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

void forget(rmi_object_t *o) {
    for (uint16_t i = 0; o->dyn && i < o->dyn_count; ++i) {
        o->dyn[i].monitoring = 0;
        o->dyn[i].cell = nullptr;
        o->dyn[i].cell_index = -1;
    }
}

}  // namespace

void rmi_forget_cells(rmi_rmcp_t *m) {
    for (uint32_t slot = 0; m && slot < m->class_slots; ++slot) {
        rmi_rccp_t *c = m->classes[slot];
        if (!c) continue;
        pthread_mutex_lock(&c->mutex);
        pthread_rwlock_wrlock(&rmi_cells_lock);
        forget(&c->head);
        for (uint32_t i = 0; i < c->rsrc_slots; ++i)
            if (c->rsrcs[i]) forget(&c->rsrcs[i]->head);
        pthread_rwlock_unlock(&rmi_cells_lock);
        pthread_mutex_unlock(&c->mutex);
    }
}

void rmi_free_object_cells(rmi_object_t *o) {
    pthread_rwlock_wrlock(&rmi_cells_lock);
    for (uint16_t i = 0; o->dyn && i < o->dyn_count; ++i) {
        rmi_error_ctx_t quiet{RMI_REPORT_NONE, 0, 0, nullptr};
        if (o->dyn[i].cell && rmi_shm_cells.free) (void)rmi_shm_cells.free(o->dyn[i].cell, &quiet);
    }
    forget(o);
    pthread_rwlock_unlock(&rmi_cells_lock);
}

int rmi_start_monitor_dyn_attr(rmi_object_t *obj, uint8_t mask, const rm_attribute_value *value,
                               uint16_t kind, rmi_error_ctx_t *ctx) {
    if (value->rm_attribute_id >= obj->dyn_count) return RMI_ERROR(ctx, 0, RM_COMMON_ERROR(6));
    rmi_dyn_attr_t &a = obj->dyn[value->rm_attribute_id];
    // States and quanta travel in notifications and get no cell.
    if (a.var_type == HUB_STATE || a.var_type == HUB_QUANTUM) {
        pthread_rwlock_wrlock(&rmi_cells_lock);
        a.monitoring |= mask;
        pthread_rwlock_unlock(&rmi_cells_lock);
        return 0;
    }
    if (kind == RMI_MONITOR_REFUSED) return RMI_INTERNAL(ctx);
    if (kind != RMI_MONITOR_CELLS) return 0;
    // Starts and stops of one object never run at once (they run alone on
    // their target): only the storing threads read alongside. The keeper
    // may send its exhaustion notice, so no lock is held while it allocates.
    uint32_t size = cell_size(a.data_type);
    void *cell = nullptr;
    uint32_t offset = RMI_NO_OFFSET;
    if (size && a.monitoring == 0 && !a.cell) {
        int rc = rmi_shm_cells.alloc
                     ? rmi_shm_cells.alloc(&cell, size == 8 ? RMI_CELL_8 : RMI_CELL_4, &offset, ctx)
                     : RMI_INTERNAL(ctx);
        if (rc != 0) return rc;
        uint32_t vtype;
        std::memcpy(&vtype, &value->rm_data_type, sizeof vtype);
        // Only a value of the cell's width is written: a wider one would run
        // past the cell.
        if (cell_size(vtype) == size) std::memcpy(cell, &value->rm_value, size);
    }
    pthread_rwlock_wrlock(&rmi_cells_lock);
    if (cell) {
        a.cell = cell;
        a.cell_index = static_cast<int32_t>(offset);
    }
    a.monitoring |= mask;
    pthread_rwlock_unlock(&rmi_cells_lock);
    return 0;
}

int rmi_stop_monitor_dyn_attr(rmi_object_t *, rmi_dyn_attr_t *a, uint8_t mask, uint16_t kind,
                              rmi_error_ctx_t *ctx) {
    if (kind != RMI_MONITOR_CELLS && kind != RMI_MONITOR_PROXY) return 0;
    pthread_rwlock_wrlock(&rmi_cells_lock);
    int rc = 0;
    if (a->monitoring & mask) {
        a->monitoring &= static_cast<uint8_t>(~mask);
        if (!a->monitoring && a->cell) {
            rc = rmi_shm_cells.free ? rmi_shm_cells.free(a->cell, ctx) : RMI_INTERNAL(ctx);
            a->cell = nullptr;
            a->cell_index = -1;
        }
    }
    pthread_rwlock_unlock(&rmi_cells_lock);
    return rc;
}
