// Interface statistics: the /proc/net/dev cache and the interface entries.
//
// Every function here runs under mti_mutex. A handle is the serial number of
// an interface entry; serials are never reused, so a handle from before
// mt_term, or one never issued, finds no entry and cannot reach a freed one.
#include <errno.h>

#include <cstring>
#include <vector>

#include "metrics_state.h"
#include "metrics_sys.h"

#define MTI_EXPORT extern "C" __attribute__((visibility("default")))

static_assert(sizeof(mt_nddstat_t) == 112);
static_assert(offsetof(mt_nddstat_t, handle) == 32);
static_assert(offsetof(mt_nddstat_t, ierrors) == 40);
static_assert(offsetof(mt_nddstat_t, opackets) == 104);

namespace {

const char netdev_path[] = "/proc/net/dev";
const int64_t copy_life_us = 1000000;  // a copy serves every call within a second

struct entry_t {
    char name[MT_IFNAME_SIZE];
    size_t len;
    mt_if_handle_t handle;
};

struct netdev_t {
    bool initialised = false;
    mti_buffer_t copy;
    bool have_copy = false;
    int64_t read_us = 0;  // monotonic time of the copy
    mti_netdev_layout_t layout{};
    std::vector<entry_t> entries;  // newest last
};

netdev_t nd;
mt_if_handle_t last_handle = 0;

// An entry keeps at most 31 bytes of a name; lines are compared by the same
// cut, so one long name always finds its one entry.
size_t cut(size_t len) { return len < MT_IFNAME_SIZE - 1 ? len : MT_IFNAME_SIZE - 1; }

bool same_name(const entry_t &e, const mti_netdev_line_t &line) {
    size_t n = cut(line.name_len);
    return e.len == n && memcmp(e.name, line.name, n) == 0;
}

// A copy no older than a second, read again when needed: 0 or -1.
int fresh_copy() {
    if (!nd.initialised) {
        nd.layout = mti_netdev_layout_t{};
        nd.initialised = true;
    }
    int64_t now = mti_sys()->monotonic_us();
    if (nd.have_copy && now >= nd.read_us && now - nd.read_us < copy_life_us) return 0;
    nd.have_copy = false;
    int fd = mti_open_retry(netdev_path);
    if (fd < 0) return -1;
    nd.copy.used = 0;
    int rc = mti_read_all(fd, &nd.copy);
    int saved = errno;
    mti_sys()->close(fd);
    errno = saved;
    if (rc != 0) return -1;
    nd.have_copy = true;
    nd.read_us = now;
    mti_parse_netdev_header(nd.copy.data, nd.copy.used, &nd.layout);
    return 0;
}

const entry_t *find_by_handle(mt_if_handle_t h) {
    for (const entry_t &e : nd.entries)
        if (e.handle == h) return &e;
    return nullptr;
}

const entry_t &find_or_add(const mti_netdev_line_t &line) {
    for (auto it = nd.entries.rbegin(); it != nd.entries.rend(); ++it)
        if (same_name(*it, line)) return *it;
    entry_t e{};
    e.len = cut(line.name_len);
    memcpy(e.name, line.name, e.len);
    e.handle = ++last_handle;
    nd.entries.push_back(e);
    return nd.entries.back();
}

void fill(mt_nddstat_t *rec, const mti_netdev_line_t &line, const entry_t &e) {
    memset(rec, 0, sizeof *rec);
    memcpy(rec->name, e.name, e.len);
    rec->handle = e.handle;
    mti_parse_netdev_counters(nd.copy.data, nd.copy.used, &line, &nd.layout, rec);
}

}  // namespace

void mti_netdev_term() {
    nd.copy.release();
    nd.have_copy = false;
    nd.initialised = false;
    nd.read_us = 0;
    std::vector<entry_t>().swap(nd.entries);
}

MTI_EXPORT int mt_get_nddstat_size(void) { return int(sizeof(mt_nddstat_t)); }

MTI_EXPORT int mt_get_num_nddstats(int *count) {
    if (!count) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(mti_mutex);
    if (fresh_copy() != 0) return -1;
    int n = mti_count_netdev_lines(nd.copy.data, nd.copy.used, nd.layout.body);
    *count = n;
    return 0;
}

MTI_EXPORT int mt_get_nddstats(mt_nddstat_t *records, int max, int *count) {
    if (!count || (max > 0 && !records)) {
        errno = EINVAL;
        return -1;
    }
    *count = 0;
    try {
        std::lock_guard<std::mutex> lock(mti_mutex);
        if (fresh_copy() != 0) return -1;
        size_t pos = nd.layout.body;
        mti_netdev_line_t line;
        int r;
        while ((r = mti_next_netdev_line(nd.copy.data, nd.copy.used, &pos, &line)) == 1) {
            const entry_t &e = find_or_add(line);
            if (*count < max) fill(&records[*count], line, e);
            ++*count;
        }
        if (r < 0) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

MTI_EXPORT int mt_get_nddstat(mt_nddstat_t *record, mt_if_handle_t handle) {
    if (!record || handle == 0) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::lock_guard<std::mutex> lock(mti_mutex);
        const entry_t *e = find_by_handle(handle);
        if (!e) {
            errno = EINVAL;
            return -1;
        }
        if (fresh_copy() != 0) return -1;
        size_t pos = nd.layout.body;
        mti_netdev_line_t line;
        int r;
        while ((r = mti_next_netdev_line(nd.copy.data, nd.copy.used, &pos, &line)) == 1) {
            if (same_name(*e, line)) {
                fill(record, line, *e);
                return 0;
            }
        }
        if (r < 0) {
            errno = EINVAL;
            return -1;
        }
        return 0;  // the interface is gone: the record stays as it was
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

MTI_EXPORT char *mt_get_nddstat_name(mt_nddstat_t *records, int index) {
    return records[index].name;
}

MTI_EXPORT mt_if_handle_t mt_get_nddstat_handle(mt_nddstat_t *records, int index) {
    return records[index].handle;
}

MTI_EXPORT int64_t mt_get_nddstat_ierrors(const mt_nddstat_t *r) { return r->ierrors; }
MTI_EXPORT int64_t mt_get_nddstat_oerrors(const mt_nddstat_t *r) { return r->oerrors; }
MTI_EXPORT int64_t mt_get_nddstat_ipackets_drop(const mt_nddstat_t *r) { return r->ipackets_drop; }
MTI_EXPORT int64_t mt_get_nddstat_opackets_drop(const mt_nddstat_t *r) { return r->opackets_drop; }
MTI_EXPORT int64_t mt_get_nddstat_ibytes(const mt_nddstat_t *r) { return r->ibytes; }
MTI_EXPORT int64_t mt_get_nddstat_obytes(const mt_nddstat_t *r) { return r->obytes; }
MTI_EXPORT int64_t mt_get_nddstat_ipackets(const mt_nddstat_t *r) { return r->ipackets; }
MTI_EXPORT int64_t mt_get_nddstat_opackets(const mt_nddstat_t *r) { return r->opackets; }
// The FIFO counter is parsed, but overflows of the transmit queue are not
// what it counts.
MTI_EXPORT int64_t mt_get_nddstat_xmitque_ovf(const mt_nddstat_t *) { return 0; }
