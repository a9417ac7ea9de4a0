// The System V segment of each manager: its creation with the guard page
// (the red zone), the key file that carries it over a daemon restart, the
// reclaiming at start, the removal, the periodic check of the guard page and
// the growth of a manager's next segment. Cells are read with relaxed
// atomic loads: the manager writes them concurrently.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "rm/internal.h"

using namespace rm_detail;

// Keeps one record per live segment in a circular, doubly linked list, which is null when there
// are none. Records enter through shm_get_shm_seg, or through shm_reclaim_shm_segs for segments
// that outlived the previous daemon, and leave through shm_del_shm_seg. The key file is written
// before a new segment is used, since it is what reclaiming reads to find the segment again. The
// periodic check walks the list, while cell reads go through the manager's own record and a cached
// attachment.
shm_seg_t *seg_ctrl_list;

namespace {

// Stamped into a record by new_record and wiped by shm_del_shm_seg before the memory is freed.
constexpr char kSegEye[4] = {'0', 'G', 'E', 'S'};

// Read-only attachments of the segments whose cells the daemon reads, by
// segment id.
struct cell_view {
    int id;
    const void *address;
};
// Holds at most one attachment per segment: shm_cell_view adds it on first use and forget_view
// detaches it. Addresses handed out from here are valid only until then.
std::vector<cell_view> views;

pv_uint32_t page() {
    return hubd_pagesize > 0 ? static_cast<pv_uint32_t>(hubd_pagesize)
                             : static_cast<pv_uint32_t>(sysconf(_SC_PAGESIZE));
}

// shm_alloc_size counts pages, not bytes: 32 with pages of 4096 bytes gives 131072.
pv_uint32_t increment() {
    return static_cast<pv_uint32_t>(shm_alloc_size > 0 ? shm_alloc_size : kShmDefaultPages) *
           page();
}

std::string key_path(const char *name) { return path_of(kRmShmKeyPath, cluster_id, name); }

void syscall_failed(const char *call, int error) {
    log_err(2, HUBD_WHERE, kMsgSyscall, call, error, std::strerror(error));
}

// The event data is the error number in 4 raw bytes, then the path with its terminator, cut to 79
// characters if longer. A path of 10 characters gives a length of 15.
void log_with_path(int index, int error, const std::string &path) {
    char data[4 + 80] = {};
    std::memcpy(data, &error, 4);
    std::snprintf(data + 4, sizeof data - 4, "%s", path.c_str());
    log_error(index, HUBD_WHERE, HUBD_EVENT_ERROR, data, 4 + std::strlen(data + 4) + 1, nullptr);
}

// The layout must agree with check_red_zone in every field. Clearing the header first matters,
// because the check wants zeros behind both names. The guard words count down from n, so a shifted
// or overwritten word shows.
void write_red_zone(void *segment, const char *name) {
    auto *z = static_cast<rmi_shm_red_zone_t *>(segment);
    std::memset(z, 0, sizeof *z);
    std::memcpy(z->magic, RMI_SHM_MAGIC, sizeof RMI_SHM_MAGIC);
    std::memcpy(z->version, RMI_SHM_VERSION, 4);
    std::snprintf(z->cluster, sizeof z->cluster, "%s", cluster_id);
    std::snprintf(z->rm_name, sizeof z->rm_name, "%s", name);
    pv_uint32_t n = RMI_SHM_GUARD_WORDS(page());
    auto *words =
        reinterpret_cast<pv_uint32_t *>(static_cast<char *>(segment) + RMI_SHM_GUARD_OFFSET);
    for (pv_uint32_t i = 0; i < n; ++i) words[i] = n - i;
}

// The text must be shorter than the field and everything after it zero. In a field of 8, "abc"
// needs five zero bytes behind it, so leftovers after the terminator also count as damage.
bool zero_filled(const char *field, size_t size, const char *text) {
    size_t len = std::strlen(text);
    if (len >= size || std::memcmp(field, text, len) != 0) return false;
    for (size_t i = len; i < size; ++i)
        if (field[i] != 0) return false;
    return true;
}

// The cleared allocation starts the record with no damage reported. In a circular list, linking in
// front of the head means appending at the end, so the head stays where it is.
shm_seg_t *new_record(rsrc_mgr_ctrl_t *mgr, int id, pv_uint32_t size) {
    auto *seg = static_cast<shm_seg_t *>(hubd_malloc_clear(sizeof(shm_seg_t)));
    std::memcpy(seg->eye, kSegEye, 4);
    seg->id = id;
    seg->size = size;
    seg->mgr = mgr;
    if (seg_ctrl_list == nullptr) {
        seg->next = seg->prev = seg;
        seg_ctrl_list = seg;
    } else {
        seg->next = seg_ctrl_list;
        seg->prev = seg_ctrl_list->prev;
        seg_ctrl_list->prev->next = seg;
        seg_ctrl_list->prev = seg;
    }
    mgr->rm_shm = seg;
    return seg;
}

void forget_view(int id) {
    for (auto it = views.begin(); it != views.end(); ++it) {
        if (it->id != id) continue;
        // Detached before the entry is erased, as the entry holds the only copy of the address.
        shmdt(it->address);
        views.erase(it);
        return;
    }
}

}  // namespace

int rm_shm_id(const rsrc_mgr_ctrl_t *mgr) {
    const auto *seg = static_cast<const shm_seg_t *>(mgr->rm_shm);
    return seg != nullptr ? seg->id : -1;
}

// Returns 0 only if the whole text was written. An existing file is overwritten, but a symbolic
// link as the last path component makes the open fail. After a failed or short write the file is
// removed, so that no partial id is left to be read at the next start.
int mk_key_file(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_with_path(HUBD_2610_112_ER, errno, path);
        return -1;
    }
    size_t length = std::strlen(text);
    ssize_t put = write(fd, text, length);
    // Saved before close, which may change errno. It has meaning only if write failed; a short
    // write sets no error and is reported as EIO.
    int error = errno;
    close(fd);
    if (put != static_cast<ssize_t>(length)) {
        syscall_failed("write", put < 0 ? error : EIO);
        unlink(path);
        return -1;
    }
    return 0;
}

// With -1 it makes sure the manager has a segment, creating one if needed. With another id it only
// confirms the one held: 0 if it matches, -1 otherwise.
int shm_get_shm_seg(rsrc_mgr_ctrl_t *mgr, int id) {
    auto *held = static_cast<shm_seg_t *>(mgr->rm_shm);
    // Any id but -1 names a segment: a negative one is no segment of the
    // daemon's, never a request for a new one.
    if (id != -1) {
        if (held == nullptr) return -1;
        if (held->id == id) return 0;
        // A manager that names a different segment loses the one held. The deletion frees the
        // record but leaves the manager's pointer alone, so it is cleared on the next line.
        shm_del_shm_seg(held, false);
        mgr->rm_shm = nullptr;
        return -1;
    }
    if (held != nullptr) return 0;
    pv_uint32_t size = mgr->rm_shm_size != 0 ? mgr->rm_shm_size : increment();
    int seg = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0660);
    if (seg < 0) {
        syscall_failed("shmget", errno);
        return -1;
    }
    // The key file comes before the attach and the record. From here on each failure has to undo
    // the steps before it: remove the segment, and the file too once it exists.
    std::string path = key_path(mgr->head.rm_name);
    std::string text = std::to_string(seg) + " " + std::to_string(size) + "\n";
    if (mk_key_file(path.c_str(), text.c_str()) != 0) {
        shmctl(seg, IPC_RMID, nullptr);
        return -1;
    }
    void *address = shmat(seg, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        syscall_failed("shmat", errno);
        unlink(path.c_str());
        shmctl(seg, IPC_RMID, nullptr);
        return -1;
    }
    // The guard page is complete before the record is linked, so the periodic check cannot meet a
    // segment without it. The writable attachment ends right after.
    write_red_zone(address, mgr->head.rm_name);
    shmdt(address);
    new_record(mgr, seg, size);
    mgr->rm_shm_size = size;
    if (trc_on(TRC_SHM))
        tr_record_printf_1(HUBD_TRC, "shm: segment %d of %u bytes for %s\n", seg, size,
                           mgr->head.rm_name);
    return 0;
}

// Removes the segment and frees its record; the caller must clear the manager's rm_shm. IPC_RMID
// takes effect at once for new users, but the memory lasts until the final detach, so the daemon's
// own view is dropped first.
void shm_del_shm_seg(shm_seg_t *seg, bool keep) {
    forget_view(seg->id);
    if (shmctl(seg->id, IPC_RMID, nullptr) != 0) syscall_failed("shmctl(IPC_RMID)", errno);
    rsrc_mgr_ctrl_t *mgr = seg->mgr;
    std::string path = key_path(mgr->head.rm_name);
    if (keep) {
        // With keep, the size outlives the segment. A file with "-1 262144" makes the next reclaim
        // set the manager's size to 262144 and adopt nothing.
        std::string text = "-1 " + std::to_string(mgr->rm_shm_size) + "\n";
        if (mk_key_file(path.c_str(), text.c_str()) != 0) unlink(path.c_str());
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        syscall_failed("unlink", errno);
    }
    if (seg->next == seg) {
        seg_ctrl_list = nullptr;
    } else {
        seg->prev->next = seg->next;
        seg->next->prev = seg->prev;
        if (seg_ctrl_list == seg) seg_ctrl_list = seg->next;
    }
    std::memset(seg->eye, 0, 4);
    std::free(seg);
}

// Changes only the size for the next creation; a segment already held keeps its own. A size of 0
// counts as one increment, so with an increment of 131072 the first call gives 262144.
void shm_update_seg_size(rsrc_mgr_ctrl_t *mgr) {
    pv_uint32_t base = mgr->rm_shm_size != 0 ? mgr->rm_shm_size : increment();
    mgr->rm_shm_size = base + increment();
}

// Returns 1 if the guard page is intact and 0 at the first difference.
int check_red_zone(const void *segment, const char *rm_name) {
    const auto *z = static_cast<const rmi_shm_red_zone_t *>(segment);
    if (std::memcmp(z->magic, RMI_SHM_MAGIC, sizeof RMI_SHM_MAGIC) != 0) return 0;
    if (std::memcmp(z->version, RMI_SHM_VERSION, 4) != 0) return 0;
    if (!zero_filled(z->cluster, sizeof z->cluster, cluster_id)) return 0;
    if (!zero_filled(z->rm_name, sizeof z->rm_name, rm_name)) return 0;
    if (z->zero != 0) return 0;
    pv_uint32_t n = RMI_SHM_GUARD_WORDS(page());
    const auto *words = reinterpret_cast<const pv_uint32_t *>(static_cast<const char *>(segment) +
                                                              RMI_SHM_GUARD_OFFSET);
    // The loop is bounded by the words between the guard offset and the end of the first page,
    // while the expected values count down from n as write_red_zone laid them.
    pv_uint32_t in_page = (page() - RMI_SHM_GUARD_OFFSET) / 4;
    for (pv_uint32_t i = 0; i < in_page; ++i)
        if (words[i] != n - i) return 0;
    return 1;
}

void shm_reclaim_shm_segs() {
    std::string dir = path_of("/var/pv/%s/lck/mc", cluster_id);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        log_err(2, HUBD_WHERE, kMsgDirCall, "opendir", dir.c_str(), errno, std::strerror(errno));
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0)
                log_err(2, HUBD_WHERE, kMsgDirCall, "readdir", dir.c_str(), errno,
                        std::strerror(errno));
            break;
        }
        size_t len = std::strlen(e->d_name);
        // At least 6 characters leave one for the name between the prefix and the suffix.
        // "RMabcSHM" has 8, and the 3 characters from index 2 give "abc".
        if (len < 6 || std::strncmp(e->d_name, "RM", 2) != 0 ||
            std::strcmp(e->d_name + len - 3, "SHM") != 0)
            continue;
        std::string name(e->d_name + 2, len - 5);
        std::string path = dir + "/" + e->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            log_with_path(HUBD_2610_112_ER, errno, path);
            continue;
        }
        // Reading at most 31 bytes into a zeroed buffer of 32 keeps the text terminated for
        // strtol.
        char text[32] = {};
        ssize_t got = read(fd, text, 31);
        int error = errno;
        close(fd);
        if (got < 0) {
            syscall_failed("read", error);
            continue;
        }
        char *end = nullptr;
        // "1234 131072" gives id 1234 and size 131072. Without a space after the id the size stays
        // 0, and text without a leading number gives id -1, which is never adopted.
        long id = std::strtol(text, &end, 10);
        long size = 0;
        if (end != text && *end == ' ') size = std::strtol(end + 1, nullptr, 10);
        if (end == text) id = -1;
        int rm_id = cdbi_get_rm_id(name.c_str());
        rsrc_mgr_ctrl_t *mgr = rm_id >= 0 ? manager(static_cast<pv_uint32_t>(rm_id)) : nullptr;
        if (mgr != nullptr)
            mgr->rm_shm_size = size > 0 && size <= 0x7fffffff ? static_cast<pv_uint32_t>(size) : 0;
        bool adopt = false;
        shmid_ds info = {};
        // Adopted only if the segment has the daemon's effective user and group, holds at least a
        // page and has at most one attachment, which leaves room for a manager still using it. The
        // guard page must then name this cluster and manager.
        if (id >= 0 && id <= 0x7fffffff && shmctl(static_cast<int>(id), IPC_STAT, &info) == 0 &&
            info.shm_perm.uid == geteuid() && info.shm_perm.gid == getegid() &&
            info.shm_segsz >= page() && info.shm_nattch <= 1) {
            void *address = shmat(static_cast<int>(id), nullptr, SHM_RDONLY);
            if (address == reinterpret_cast<void *>(-1)) {
                // The segment may have been removed since IPC_STAT, which shows as EINVAL and is
                // not logged.
                if (errno != EINVAL) syscall_failed("shmat", errno);
            } else {
                adopt = check_red_zone(address, name.c_str()) == 1;
                shmdt(address);
            }
        }
        if (adopt && mgr != nullptr) {
            new_record(mgr, static_cast<int>(id), static_cast<pv_uint32_t>(info.shm_segsz));
            if (trc_on(TRC_SHM))
                tr_record_printf_1(HUBD_TRC, "shm: segment %ld of %s reclaimed\n", id,
                                   name.c_str());
            // An adopted segment keeps its key file, so that it can be found at the next start
            // too.
            continue;
        }
        // The segment passed all checks but its manager is no longer known, so it is removed. A
        // segment that failed them is left alone, and only the key file goes.
        if (adopt) shmctl(static_cast<int>(id), IPC_RMID, nullptr);
        unlink(path.c_str());
    }
    closedir(d);
}

// Attaches each segment afresh and does not touch the list itself, which lets the loop end when it
// comes back to the head.
void shm_chk_shm_segs() {
    shm_seg_t *seg = seg_ctrl_list;
    if (seg == nullptr) return;
    do {
        if (!(seg->flags & SHM_DAMAGE_REPORTED)) {
            void *address = shmat(seg->id, nullptr, SHM_RDONLY);
            if (address == reinterpret_cast<void *>(-1)) {
                log_syscall_err(HUBD_WHERE, "shmat", errno);
                hubd_exit(1);
            }
            if (!check_red_zone(address, seg->mgr->head.rm_name)) {
                // Set before the dump is tried, so a damaged segment is reported once even if the
                // dump file cannot be created.
                seg->flags |= SHM_DAMAGE_REPORTED;
                timeval tv;
                now(&tv);
                std::string name =
                    path_of("rzdump.RM%s.%d", seg->mgr->head.rm_name, static_cast<int>(tv.tv_sec));
                int fd =
                    open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (fd < 0) {
                    log_with_path(HUBD_2610_113_ER, errno, name);
                } else {
                    ssize_t put = write(fd, address, page());
                    (void)put;
                    close(fd);
                    char data[4 + 80] = {};
                    std::memcpy(data, &seg->id, 4);
                    std::snprintf(data + 4, sizeof data - 4, "%s", name.c_str());
                    log_error(HUBD_2610_114_ER, HUBD_WHERE, HUBD_EVENT_ERROR, data,
                              4 + std::strlen(data + 4) + 1, nullptr);
                }
            }
            shmdt(address);
        }
        seg = seg->next;
    } while (seg != seg_ctrl_list);
}

int shm_check_cell(const rsrc_mgr_ctrl_t *mgr, pv_uint32_t offset, pv_uint32_t width) {
    const auto *seg = static_cast<const shm_seg_t *>(mgr->rm_shm);
    if (seg == nullptr || (width != 4 && width != 8)) return -1;
    // Added in 64 bits, because offset 0xfffffffc with width 4 would wrap to 0 in 32 and pass the
    // size test.
    pv_uint64_t end = static_cast<pv_uint64_t>(offset) + width;
    // Cells start behind the guard page and are aligned to their width. With a size of 8192,
    // offset 8188 is accepted for width 4, as it ends exactly at 8192, but refused for width 8, as
    // 8188 leaves a remainder of 4.
    if (offset < page() || offset % width != 0 || end > seg->size) return -1;
    return 0;
}

// Without a segment the view is empty, with a null address. A failed attach ends the daemon, so
// callers get no error to handle.
shm_cells shm_cell_view(rsrc_mgr_ctrl_t *mgr) {
    const auto *seg = static_cast<const shm_seg_t *>(mgr->rm_shm);
    if (seg == nullptr) return {nullptr, 0, 0};
    const void *address = nullptr;
    for (const cell_view &v : views)
        if (v.id == seg->id) address = v.address;
    if (address == nullptr) {
        // The kernel chooses where: nothing of the daemon is placed by what
        // a manager says.
        void *a = shmat(seg->id, nullptr, SHM_RDONLY);
        if (a == reinterpret_cast<void *>(-1)) {
            log_syscall_err(HUBD_WHERE, "shmat", errno);
            hubd_exit(1);
        }
        views.push_back({seg->id, a});
        address = a;
    }
    return {static_cast<const char *>(address), page(), seg->size};
}

// The first read of a segment attaches it; later reads find the same attachment in views, until
// the segment is deleted.
pv_uint64_t shm_read_cell(rsrc_mgr_ctrl_t *mgr, pv_uint32_t offset, pv_uint32_t width) {
    return shm_cell_view(mgr).read(offset, width);
}
