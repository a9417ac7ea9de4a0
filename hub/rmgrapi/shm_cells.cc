/*
 * Hands out and takes back 4-byte and 8-byte cells in an attached shared memory segment, with the
 * bookkeeping in rmi_shmc. Attaching maps the segment with a record for page 0 alone; an
 * allocation formats a further page when its size class has no free cell left, then pops the head
 * of a page's free list. Freeing works back from the address to page and cell and pushes the cell
 * on that list. The links live in the segment, the list heads and counts in process memory, and
 * the mutex keeps them in step. Entry points that use this state first pass through ready(), which
 * sets it up once.
 */
#include "shm_cells.h"

#include <errno.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "packet.h"
#include "session.h"

rmi_shm_ctrl_t rmi_shmc;

namespace {

// Its low 16 bits equal kFull, and the end test looks at those alone. A cell freed into a full
// page stores 0x0000FFFF instead, which ends the list just as well.
constexpr uint32_t kEnd = 0xFFFFFFFFu;  // the link of a fresh page's last cell
constexpr uint16_t kFull = 0xFFFF;
constexpr uint32_t kCellSize[2] = {4, 8};

pthread_once_t once = PTHREAD_ONCE_INIT;
int once_status;

void init_once() { once_status = __rmi_init_shmseg_ctrl(); }

// pthread_once does not retry, so a failed set-up stays in once_status and makes later calls fail
// too.
int ready(rmi_error_ctx_t *ctx) {
    pthread_once(&once, init_once);
    return once_status == 0 ? 0 : RMI_ERROR(ctx, 0, once_status);
}

uint32_t load_link(const uint8_t *cell) {
    uint32_t v;
    std::memcpy(&v, cell, 4);
    return v;
}

// Formats page n for the class and makes it current (mutex held).
// *exhausted is set when the segment has no page left.
int extend(int c, bool *exhausted, rmi_error_ctx_t *ctx) {
    rmi_shm_ctrl_t &m = rmi_shmc;
    if (m.free_cells[c] != 0) return 0;
    uint32_t n = m.pages_in_use;
    if (n >= m.pages) {
        *exhausted = true;
        return RMI_INTERNAL(ctx);
    }
    // realloc may move the array, so callers get a page number, not a pointer, and references are
    // taken afterwards. On failure the old array is still in place and no counter has changed.
    auto *grown = static_cast<rmi_shm_page_t *>(std::realloc(m.page, (n + 1) * sizeof *m.page));
    if (!grown) return RMI_ERROR(ctx, 0, RM_COMMON_ERROR(1));
    m.page = grown;
    rmi_shm_page_t &p = m.page[n];
    p.address = m.address + size_t(n) * m.page_size;
    uint16_t cells = m.cells_per_page[c];
    // With 4096-byte pages class 1 has 512 cells: cell 0 links to 1, cell 510 to 511, and cell 511
    // gets kEnd.
    for (uint32_t i = 0; i < cells; ++i) {
        uint32_t link = i + 1 < cells ? i + 1 : kEnd;
        std::memcpy(p.address + i * kCellSize[c], &link, 4);
    }
    p.first_free = 0;
    p.free_count = cells;
    // The page keeps this class until the segment is detached, even when all its cells are free
    // again.
    p.size_class = static_cast<uint32_t>(c);
    m.pages_in_use = static_cast<uint16_t>(n + 1);
    m.current[c] = static_cast<int32_t>(n);
    m.free_cells[c] += cells;
    return 0;
}

// The page to allocate a cell of the class from (mutex held).
int locate_free_page(int c, uint32_t *page, bool *exhausted, rmi_error_ctx_t *ctx) {
    rmi_shm_ctrl_t &m = rmi_shmc;
    if (m.free_cells[c] == 0) {
        if (int rc = extend(c, exhausted, ctx); rc != 0) return rc;
    }
    int32_t cur = m.current[c];
    // The current page is only a hint: it may have filled up since it was set, in which case the
    // search below picks the lowest page with room.
    if (cur >= 1 && cur < m.pages_in_use && m.page[cur].free_count > 0 &&
        m.page[cur].size_class == static_cast<uint32_t>(c)) {
        *page = static_cast<uint32_t>(cur);
        return 0;
    }
    for (uint32_t i = 1; i < m.pages_in_use; ++i) {
        if (m.page[i].size_class == static_cast<uint32_t>(c) && m.page[i].free_count > 0) {
            m.current[c] = static_cast<int32_t>(i);
            *page = i;
            return 0;
        }
    }
    // Reached only when free_cells counts a cell that no page record has.
    return RMI_INTERNAL(ctx);
}

}  // namespace

int __rmi_init_shmseg_ctrl() {
    rmi_shm_ctrl_t &m = rmi_shmc;
    std::memset(&m, 0, sizeof m);
    if (pthread_mutex_init(&m.mutex, nullptr) != 0) return RM_ESYSCALL;
    long size = sysconf(_SC_PAGESIZE);
    // A multiple of 8 lets both cell sizes fill a page exactly, and the upper bound keeps the size
    // within the 16-bit page_size.
    if (size <= 0 || size % 8 != 0 || size > 0x8000) return RM_EINTERNAL;
    m.page_size = static_cast<uint16_t>(size);
    m.cells_per_page[0] = static_cast<uint16_t>(size / 4);
    m.cells_per_page[1] = static_cast<uint16_t>(size / 8);
    m.current[0] = m.current[1] = -1;
    m.id = -1;
    return 0;
}

int rmi_attach_shmseg(int id, rmi_error_ctx_t *ctx) {
    if (int rc = ready(ctx); rc != 0) return rc;
    rmi_shm_ctrl_t &m = rmi_shmc;
    pthread_mutex_lock(&m.mutex);
    int rc = 0;
    // Attaching the same id again succeeds without a second mapping; another id is refused until
    // the first is detached.
    if (m.attached) {
        if (m.id != id) rc = RMI_INTERNAL(ctx);
        pthread_mutex_unlock(&m.mutex);
        return rc;
    }
    auto *pages = static_cast<rmi_shm_page_t *>(std::calloc(1, sizeof(rmi_shm_page_t)));
    void *at = reinterpret_cast<void *>(-1);
    shmid_ds ds{};
    if (!pages) {
        rc = RMI_ERROR(ctx, 0, RM_COMMON_ERROR(1));
    } else if ((at = shmat(id, nullptr, 0)) == reinterpret_cast<void *>(-1)) {
        rc = RMI_SYSCALL(ctx, "shmat", errno);
    } else if (shmctl(id, IPC_STAT, &ds) != 0) {
        rc = RMI_SYSCALL(ctx, "shmctl", errno);
    } else if (ds.shm_segsz % m.page_size != 0 || ds.shm_segsz <= m.page_size ||
               ds.shm_segsz / m.page_size > 0xFFFF) {
        // Page numbers are 16 bits wide.
        rc = RMI_INTERNAL(ctx);
    }
    // The address is still -1 unless shmat succeeded, so only a real mapping is undone. The
    // control fields are set on success alone.
    if (rc != 0) {
        std::free(pages);
        if (at != reinterpret_cast<void *>(-1)) shmdt(at);
    } else {
        m.address = static_cast<uint8_t *>(at);
        m.id = id;
        // Page 0 counts as in use from the start, so the first page formatted is 1. With 4096-byte
        // pages, a segment of 8192 bytes leaves one page for cells.
        m.pages_in_use = 1;
        m.page = pages;
        m.attached = 1;
        m.pages = static_cast<uint32_t>(ds.shm_segsz / m.page_size);
    }
    pthread_mutex_unlock(&m.mutex);
    return rc;
}

int rmi_query_shmseg_id() {
    rmi_error_ctx_t quiet{RMI_REPORT_NONE, 0, 0, nullptr};
    if (ready(&quiet) != 0) return -1;
    pthread_mutex_lock(&rmi_shmc.mutex);
    int id = rmi_shmc.attached ? rmi_shmc.id : -1;
    pthread_mutex_unlock(&rmi_shmc.mutex);
    return id;
}

// Cell pointers handed out earlier become invalid with the mapping. The mutex and the page
// geometry stay, so another attach can follow.
void rmi_detach_shmseg() {
    rmi_error_ctx_t quiet{RMI_REPORT_NONE, 0, 0, nullptr};
    if (ready(&quiet) != 0) return;
    rmi_shm_ctrl_t &m = rmi_shmc;
    pthread_mutex_lock(&m.mutex);
    if (m.attached) {
        shmdt(m.address);
        std::free(m.page);
        m.page = nullptr;
        m.address = nullptr;
        m.pages_in_use = 0;
        m.pages = 0;
        m.free_cells[0] = m.free_cells[1] = 0;
        m.current[0] = m.current[1] = -1;
        m.id = -1;
        m.attached = 0;
    }
    pthread_mutex_unlock(&m.mutex);
}

int rmi_alloc_shm_cell(void **cell, int c, uint32_t *offset, rmi_error_ctx_t *ctx) {
    if (int rc = ready(ctx); rc != 0) return rc;
    if (c != 0 && c != 1) return RMI_INTERNAL(ctx);
    rmi_shm_ctrl_t &m = rmi_shmc;
    bool exhausted = false;
    pthread_mutex_lock(&m.mutex);
    int rc = 0;
    uint32_t n = 0;
    if (!m.attached)
        rc = RMI_INTERNAL(ctx);
    else
        rc = locate_free_page(c, &n, &exhausted, ctx);
    if (rc == 0) {
        rmi_shm_page_t &p = m.page[n];
        uint8_t *at = p.address + size_t(p.first_free) * kCellSize[c];
        uint32_t link = load_link(at);
        // This cell is the last on the list, so the count must be 1. If the two disagree, no cell
        // is handed out and the counters stay as they are.
        if ((link & 0xFFFF) == kFull) {
            if (p.free_count != 1)
                rc = RMI_INTERNAL(ctx);
            else
                p.first_free = kFull;
        } else {
            p.first_free = static_cast<uint16_t>(link & 0xFFFF);
        }
        if (rc == 0) {
            --p.free_count;
            --m.free_cells[c];
            *cell = at;
            // The offset counts from the segment's start, page 0 included: cell 3 of page 2 in
            // class 1 is at 2 * 4096 + 3 * 8 = 8216 with 4096-byte pages.
            if (offset) *offset = static_cast<uint32_t>(at - m.address);
        }
    }
    pthread_mutex_unlock(&m.mutex);
    if (exhausted) {
        // hubd learns that the segment is full; the attribute gets no cell.
        rmi_error_ctx_t quiet{RMI_REPORT_NONE, 0, 0, nullptr};
        (void)rmi_send_shmseg_exhausted_notification(&quiet);
    }
    return rc;
}

int rmi_free_shm_cell(void *cell, rmi_error_ctx_t *ctx) {
    if (int rc = ready(ctx); rc != 0) return rc;
    rmi_shm_ctrl_t &m = rmi_shmc;
    pthread_mutex_lock(&m.mutex);
    int rc = 0;
    auto *at = static_cast<uint8_t *>(cell);
    // Tested before the subtraction, which would otherwise wrap to a huge unsigned offset.
    if (!m.attached || at < m.address) {
        rc = RMI_INTERNAL(ctx);
    } else {
        size_t off = static_cast<size_t>(at - m.address);
        size_t n = off / m.page_size;
        // Page 0 holds no cells, and pages from pages_in_use on have no record to look up.
        if (n < 1 || n >= m.pages_in_use) {
            rc = RMI_INTERNAL(ctx);
        } else {
            rmi_shm_page_t &p = m.page[n];
            uint32_t c = p.size_class;
            size_t in_page = off % m.page_size;
            if (in_page % kCellSize[c] != 0) {
                rc = RMI_INTERNAL(ctx);
            } else {
                uint32_t link = p.first_free;  // 0xFFFF ends the list
                std::memcpy(at, &link, 4);
                // The freed cell becomes the head and is the next one taken from this page. Offset
                // 8216 in class 1 gives page 2, byte 24 and so cell 3.
                p.first_free = static_cast<uint16_t>(in_page / kCellSize[c]);
                ++p.free_count;
                ++m.free_cells[c];
                // Moving back to the lower page fills gaps there before later pages are used.
                if (static_cast<int32_t>(n) < m.current[c] || m.current[c] < 0)
                    m.current[c] = static_cast<int32_t>(n);
            }
        }
    }
    pthread_mutex_unlock(&m.mutex);
    return rc;
}

int rmi_send_shmseg_exhausted_notification(rmi_error_ctx_t *ctx) {
    rmi_pkt_t pkt;
    if (int rc = rmi_init_notification_pkt(&pkt, nullptr, RMI_NOTIFY_SHMSEG_EXHAUSTED, 0, ctx);
        rc != 0)
        return rc;
    return rmi_xmit_pkt(&pkt, rmi_queue_pkt_to_session_for_write, &rmi_session, ctx);
}
