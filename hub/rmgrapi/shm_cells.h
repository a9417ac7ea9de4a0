// The manager's side of the shared memory segment that hubd creates for it:
// attaching it when hubd sends its id (0x1002), and handing out 4-byte and
// 8-byte cells of monitored attributes from its pages. Page 0 is hubd's
// segment header and is never touched here. A page holds cells of one size;
// its free cells form a list threaded through the cells (the first 4 bytes
// of a free cell hold the index of the next; low 16 bits 0xFFFF end it).
//
// Lock order: the keeper's mutex is never held while the session mutex is
// taken (the exhaustion notice is sent after it is released).
#ifndef PV_RMGRAPI_SHM_CELLS_H
#define PV_RMGRAPI_SHM_CELLS_H

#include <pthread.h>

#include <cstdint>

#include "errors.h"

struct rmi_shm_page_t {
    uint8_t *address;     // in the attached segment; null for page 0
    uint16_t first_free;  // cell index, 0xFFFF when the page is full
    uint16_t free_count;
    uint32_t size_class;  // 0: 4-byte cells, 1: 8-byte cells
};

struct rmi_shm_ctrl_t {
    pthread_mutex_t mutex;  // guards every field below
    int attached;
    int id;  // -1 none
    uint8_t *address;
    uint16_t page_size;
    uint16_t pages_in_use;  // page records, page 0 included
    uint32_t pages;         // in the segment
    rmi_shm_page_t *page;
    uint16_t cells_per_page[2];
    uint32_t free_cells[2];
    int32_t current[2];  // page to allocate from next, -1 none
};

extern rmi_shm_ctrl_t rmi_shmc;

// Once: 0, 0x1000012 without a mutex, 0x1000007 for an odd page size.
int __rmi_init_shmseg_ctrl();
int rmi_attach_shmseg(int id, rmi_error_ctx_t *ctx);
int rmi_query_shmseg_id();
void rmi_detach_shmseg();
int rmi_alloc_shm_cell(void **cell, int size_class, uint32_t *offset, rmi_error_ctx_t *ctx);
int rmi_free_shm_cell(void *cell, rmi_error_ctx_t *ctx);
// Notification 0x2009, without data, on the session.
int rmi_send_shmseg_exhausted_notification(rmi_error_ctx_t *ctx);

#endif
