// Lifecycle, data groups and their accessors.
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "metrics_state.h"
#include "metrics_sys.h"

// C linkage matches the declarations in metrics.h, and default visibility keeps the function
// exported even when the library is built with hidden symbols.
#define MTI_EXPORT extern "C" __attribute__((visibility("default")))

// Not recursive: a function that locks it, such as stat_boot_time, must not be called by a thread
// already holding it.
std::mutex mti_mutex;

namespace {

const char stat_path[] = "/proc/stat";
const char vmstat_path[] = "/proc/vmstat";
const char utmp_path[] = "/var/run/utmp";
const char loadavg_path[] = "/proc/loadavg";

// Indexed by group number. Group 0 uses only its first 32 bytes, and fill_sysinfo zeroes the rest;
// group 1 is eight counters of 8 bytes, 64 in all.
const int group_sizes[MT_NUM_DATAGROUPS] = {64, 64, 12, 24};

// Group 0 holds the library's own record: byte counts with the memory unit
// applied, 64 bits each, so memories above 4 GB come out whole.
enum { G0_TOTAL_RAM = 0, G0_FREE_RAM = 8, G0_TOTAL_SWAP = 16, G0_FREE_SWAP = 24 };
// Group 1: eight signed 64-bit counters.
enum {
    G1_IDLE = 0,
    G1_USER = 8,
    G1_SYSTEM = 16,
    G1_NICE = 24,
    G1_PGIN = 32,
    G1_PGOUT = 40,
    G1_PSWPIN = 48,
    G1_PSWPOUT = 56
};
// Group 2: 32-bit user count, then the 64-bit boot time at offset 4.
enum { G2_USERS = 0, G2_BOOT = 4 };
// Ties the layout to group_sizes: 4 bytes of users and 8 of boot time make 12. The boot time is
// therefore not on an 8-byte boundary, one reason get and put copy bytes instead of casting
// pointers.
static_assert(G2_BOOT + 8 == 12);
static_assert(3 * sizeof(double) == 24);

// Atomic because the accessors read it without the lock; 0 means the size has not been asked for
// yet.
std::atomic<long> page_size{0};

// The streams of /proc/stat and /proc/vmstat, and the copy they are read
// into.
int stat_fd = -1;
// "btime" of /proc/stat as last read (-1: none yet); it holds while the
// system runs, so the boot time fallback reads the file once.
int64_t boot_btime = -1;
int vmstat_fd = -1;
mti_buffer_t stat_copy;

// Reads a stream kept open into stat_copy; a failure forgets the stream so
// the next use opens the file again.
int read_stream(int *fd, const char *path) {
    if (*fd < 0) {
        *fd = mti_open_retry(path);
        if (*fd < 0) return -1;
    } else if (mti_sys()->rewind(*fd) != 0) {
        // close may change errno, so the cause of the first failure is kept for the caller.
        int saved = errno;
        mti_sys()->close(*fd);
        *fd = -1;
        errno = saved;
        return -1;
    }
    // Only the length is reset; the allocated memory is reused, and mti_read_all appends from the
    // start again.
    stat_copy.used = 0;
    if (mti_read_all(*fd, &stat_copy) != 0) {
        int saved = errno;
        mti_sys()->close(*fd);
        *fd = -1;
        errno = saved;
        return -1;
    }
    return 0;
}

void close_stream(int *fd) {
    if (*fd >= 0) mti_sys()->close(*fd);
    *fd = -1;
}

const unsigned char *group_buf(void **vector, int group) {
    return vector ? static_cast<const unsigned char *>(vector[group]) : nullptr;
}

// Reads a value from a group's buffer, or gives zero when the vector or that group's pointer is
// null. A caller thus cannot tell an absent group from a true zero.
template <typename T>
T get(void **vector, int group, int offset) {
    T v{};
    if (const unsigned char *b = group_buf(vector, group)) memcpy(&v, b + offset, sizeof v);
    return v;
}

template <typename T>
void put(unsigned char *b, int offset, T v) {
    memcpy(b + offset, &v, sizeof v);
}

// Relaxed order is enough: threads that get here together ask for the same page size and store the
// same number.
long pages() {
    long p = page_size.load(std::memory_order_relaxed);
    if (p <= 0) {
        // Used before mt_init: ask now rather than divide by zero.
        p = sysconf(_SC_PAGESIZE);
        page_size.store(p, std::memory_order_relaxed);
    }
    return p;
}

int fill_sysinfo(unsigned char *b) {
    struct sysinfo si;
    {
        // The lock covers only the system call; the caller's buffer is filled after it is
        // released.
        std::lock_guard<std::mutex> lock(mti_mutex);
        if (mti_sys()->sysinfo(&si) != 0) return -1;
    }
    // The counts are in units of mem_unit bytes, and a unit of 0 is taken as 1. For example,
    // 2,000,000 units of 4096 bytes are stored as 8,192,000,000; widening before the
    // multiplication keeps that whole where long has 32 bits.
    uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    memset(b, 0, size_t(group_sizes[0]));
    put<uint64_t>(b, G0_TOTAL_RAM, uint64_t(si.totalram) * unit);
    put<uint64_t>(b, G0_FREE_RAM, uint64_t(si.freeram) * unit);
    put<uint64_t>(b, G0_TOTAL_SWAP, uint64_t(si.totalswap) * unit);
    put<uint64_t>(b, G0_FREE_SWAP, uint64_t(si.freeswap) * unit);
    return 0;
}

int fill_stat(unsigned char *b) {
    mti_stat_t st;
    {
        std::lock_guard<std::mutex> lock(mti_mutex);
        // The figures are parsed into a local record under the lock, so the shared copy is no
        // longer needed below. On failure the caller's buffer keeps its previous contents.
        if (mti_read_stat(&st, true) != 0) return -1;
    }
    memset(b, 0, size_t(group_sizes[1]));
    put(b, G1_IDLE, st.idle);
    put(b, G1_USER, st.user);
    put(b, G1_SYSTEM, st.system);
    put(b, G1_NICE, st.nice);
    put(b, G1_PGIN, st.pgin);
    put(b, G1_PGOUT, st.pgout);
    put(b, G1_PSWPIN, st.pswpin);
    put(b, G1_PSWPOUT, st.pswpout);
    return 0;
}

// Walks the whole utmp file: 0 when its end was reached, else -1.
int read_utmp(mti_utmp_t *acc) {
    *acc = mti_utmp_t{};
    int fd = mti_open_retry(utmp_path);
    if (fd < 0) return -1;
    unsigned char chunk[MTI_UTMP_CHUNK];
    size_t carry = 0;  // the start of a record that the next read completes
    int rc;
    for (;;) {
        // The read goes behind the carried bytes. The chunk must hold at least one record: the
        // carry is then always smaller than the chunk, and the length never becomes 0, which would
        // look like the end of the file.
        ssize_t n = mti_read_retry(fd, chunk + carry, sizeof chunk - carry);
        if (n <= 0) {
            rc = n == 0 ? 0 : -1;
            break;
        }
        size_t have = carry + size_t(n);
        // Only whole records are scanned. With two and a half records in the chunk, two are
        // counted and the half moves to the front to be completed by the next read; a half left at
        // the end of the file is dropped.
        mti_scan_utmp(chunk, have / MTI_UTMP_RECORD, acc);
        carry = have % MTI_UTMP_RECORD;
        memmove(chunk, chunk + (have - carry), carry);
    }
    int saved = errno;
    mti_sys()->close(fd);
    errno = saved;
    return rc;
}

// The boot time when utmp holds none (containers and many hosts keep no
// boot record): "btime" of /proc/stat; -1 when that fails too.
int64_t stat_boot_time() {
    // errno is put back afterwards so that this fallback does not hide an error left by read_utmp.
    int saved = errno;
    std::lock_guard<std::mutex> lock(mti_mutex);
    if (boot_btime < 0) {
        mti_stat_t st;
        // The result is not needed: on success mti_read_stat stores the time in boot_btime itself,
        // and otherwise that stays -1. Paging is off, so /proc/vmstat is not read.
        mti_read_stat(&st, false);
    }
    errno = saved;
    return boot_btime;
}

// Writes the buffer even when the utmp read fails: the users counted so far and the fallback boot
// time are stored, and the -1 is still returned.
int fill_utmp(unsigned char *b) {
    mti_utmp_t acc;
    int rc = read_utmp(&acc);
    int64_t boot = acc.boot_time;
    if (!acc.have_boot) {
        int64_t t = stat_boot_time();
        // An unknown boot time is stored as 0 here, whereas mt_get_boottime reports it as -1.
        boot = t < 0 ? 0 : t;
    }
    memset(b, 0, size_t(group_sizes[2]));
    put<uint32_t>(b, G2_USERS, acc.users);
    put<int64_t>(b, G2_BOOT, boot);
    return rc;
}

int fill_loadavg(unsigned char *b) {
    int fd = mti_open_retry(loadavg_path);
    if (fd < 0) return -1;
    char text[128];
    ssize_t n = mti_read_retry(fd, text, sizeof text - 1);
    int saved = errno;
    mti_sys()->close(fd);
    errno = saved;
    if (n < 0) return -1;
    double v[3];
    // All three averages must parse before the caller's buffer is touched, so a failure leaves the
    // last fill in place.
    if (mti_parse_loadavg(text, size_t(n), v) != 3) return -1;
    memcpy(b, v, sizeof v);
    return 3;
}

}  // namespace

// Both files share stat_copy, so /proc/stat must be parsed completely before /proc/vmstat
// overwrites it. A failed vmstat read does not fail the call.
int mti_read_stat(mti_stat_t *out, bool paging) {
    if (read_stream(&stat_fd, stat_path) != 0) return -1;
    mti_parse_stat(stat_copy.data, stat_copy.used, out);
    // Remembered on every successful read that has it, so a group 1 fill also spares
    // stat_boot_time a later read.
    if (out->have_btime) boot_btime = out->btime;
    if (paging && (!out->have_page || !out->have_swap)) {
        // Without vmstat the paging counts stay 0, as they were.
        if (read_stream(&vmstat_fd, vmstat_path) == 0)
            mti_parse_vmstat(stat_copy.data, stat_copy.used, out);
    }
    return 0;
}

void mti_stat_term() {
    close_stream(&stat_fd);
    close_stream(&vmstat_fd);
    stat_copy.release();
    // Forgotten with the streams, so the next fallback reads the file again; the streams reopen on
    // their next use because their descriptors are -1.
    boot_btime = -1;
}

MTI_EXPORT int mt_init(void) {
    page_size.store(sysconf(_SC_PAGESIZE), std::memory_order_relaxed);
    return 0;
}

MTI_EXPORT int mt_term(void) {
    // Held across both steps, so no other locked call sees the streams dropped but the interface
    // entries still present.
    std::lock_guard<std::mutex> lock(mti_mutex);
    mti_stat_term();
    mti_netdev_term();
    return 0;
}

MTI_EXPORT int mt_get_datagroup_size(int group) {
    return group >= 0 && group < MT_NUM_DATAGROUPS ? group_sizes[group] : 0;
}

MTI_EXPORT int mt_get_datagroup(int group, void **vector) {
    // The range is tested before vector[group] is read, so a bad group number never indexes the
    // vector.
    if (group < 0 || group >= MT_NUM_DATAGROUPS || !vector || !vector[group]) {
        errno = EINVAL;
        return -1;
    }
    auto *b = static_cast<unsigned char *>(vector[group]);
    // Callers may be C code, which exceptions must not reach. Whatever is thrown, a failed lock
    // included, is reported as ENOMEM.
    try {
        switch (group) {
            case 0:
                return fill_sysinfo(b);
            case 1:
                return fill_stat(b);
            case 2:
                return fill_utmp(b);
            default:
                return fill_loadavg(b);
        }
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

// Returns bytes, while the other group 0 accessors divide by the page size and return pages.
MTI_EXPORT uint64_t mt_get_total_ram(void **vector) {
    return get<uint64_t>(vector, 0, G0_TOTAL_RAM);
}

MTI_EXPORT int64_t mt_get_total_pages(void **vector) {
    // Whole pages, rounded down: 8,589,934,592 bytes with 4096-byte pages give 2,097,152.
    return int64_t(get<uint64_t>(vector, 0, G0_TOTAL_RAM) / uint64_t(pages()));
}

MTI_EXPORT int64_t mt_get_free_pages(void **vector) {
    return int64_t(get<uint64_t>(vector, 0, G0_FREE_RAM) / uint64_t(pages()));
}

MTI_EXPORT int64_t mt_get_total_swap(void **vector) {
    return int64_t(get<uint64_t>(vector, 0, G0_TOTAL_SWAP) / uint64_t(pages()));
}

MTI_EXPORT int64_t mt_get_free_swap(void **vector) {
    return int64_t(get<uint64_t>(vector, 0, G0_FREE_SWAP) / uint64_t(pages()));
}

// With no group 1 buffer the four times are set to 0; with a null out nothing is done.
MTI_EXPORT void mt_get_total_cputimes(void **vector, mt_cpu_times *out) {
    if (!out) return;
    out->idle = get<int64_t>(vector, 1, G1_IDLE);
    out->user = get<int64_t>(vector, 1, G1_USER);
    out->system = get<int64_t>(vector, 1, G1_SYSTEM);
    out->nice = get<int64_t>(vector, 1, G1_NICE);
}

MTI_EXPORT int64_t mt_get_pagein_count(void **vector) { return get<int64_t>(vector, 1, G1_PGIN); }

MTI_EXPORT int64_t mt_get_pageout_count(void **vector) { return get<int64_t>(vector, 1, G1_PGOUT); }

// Taken from the swap-in counter, which is separate from the page-in counter behind
// mt_get_pagein_count.
MTI_EXPORT int64_t mt_get_pgsp_pagein_count(void **vector) {
    return get<int64_t>(vector, 1, G1_PSWPIN);
}

MTI_EXPORT int64_t mt_get_pgsp_pageout_count(void **vector) {
    return get<int64_t>(vector, 1, G1_PSWPOUT);
}

MTI_EXPORT uint32_t mt_get_num_users(void **vector) { return get<uint32_t>(vector, 2, G2_USERS); }

// The offsets 0, 8 and 16 in these three accessors follow the order in which fill_loadavg copies
// its array.
MTI_EXPORT double mt_get_load_avg_1(void **vector) { return get<double>(vector, 3, 0); }

MTI_EXPORT double mt_get_load_avg_5(void **vector) { return get<double>(vector, 3, 8); }

MTI_EXPORT double mt_get_load_avg_15(void **vector) { return get<double>(vector, 3, 16); }

MTI_EXPORT int64_t mt_get_boottime(void) {
    try {
        mti_utmp_t acc;
        // Reads the file afresh, independent of any group 2 buffer. The result is ignored because
        // read_utmp resets acc first: a boot record found before an error still counts, and
        // without one the fallback is used.
        read_utmp(&acc);
        if (acc.have_boot) return acc.boot_time;
        return stat_boot_time();
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}
