/*
 * Controls the daemon's tracing and writes client and internal messages to a separate trace file.
 * Startup flags only fill init_trace_levels. trc_enable later registers the component and turns
 * those values into level requests, after which the trace facility keeps trace_levels current. The
 * msgs category governs trace_msg_fd: code that changes or restores levels opens or closes the
 * file to match, and dump_msg does nothing while it is closed. Client commands and responses pass
 * through msgtrace_redact on a private copy before they are written.
 */
#include "trace.h"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon.h"
#include "log.h"

tr_detail_level_t trace_levels[TRC_CATEGORIES];
// Levels requested before registration. They have no effect on trc_on until trc_enable passes them
// to the trace facility.
tr_detail_level_t init_trace_levels[TRC_CATEGORIES];

namespace {

// Rows are eight bytes, so a name has at most seven characters plus its terminator, as "cmdproc"
// and "iolists" do.
char kNames[TRC_CATEGORIES][8] = {
    "cci",   "config", "cmdproc", "eval",  "evgn",  "gsi", "init", "insts", "iolists",
    "mcp",   "msgs",   "obsv",    "pci",   "query", "rcv", "rdi",  "reg",   "rmctrl",
    "routg", "rstree", "sami",    "sched", "sec",   "shm", "sri"};

}  // namespace

// Registered in this order; the id indexes trace_levels.
const tr_category_description_t trace_categories[TRC_CATEGORIES] = {
    {TRC_CCI, kNames[0], 1, 1},    {TRC_CONFIG, kNames[1], 1, 1},  {TRC_CMDPROC, kNames[2], 0, 0},
    {TRC_EVAL, kNames[3], 0, 0},   {TRC_EVGN, kNames[4], 1, 1},    {TRC_GSI, kNames[5], 1, 1},
    {TRC_INIT, kNames[6], 1, 1},   {TRC_INSTS, kNames[7], 0, 0},   {TRC_IOLISTS, kNames[8], 0, 0},
    {TRC_MCP, kNames[9], 1, 1},    {TRC_MSGS, kNames[10], 0, 0},   {TRC_OBSV, kNames[11], 0, 0},
    {TRC_PCI, kNames[12], 1, 1},   {TRC_QUERY, kNames[13], 0, 0},  {TRC_RCV, kNames[14], 0, 0},
    {TRC_RDI, kNames[15], 0, 0},   {TRC_REG, kNames[16], 1, 1},    {TRC_RMCTRL, kNames[17], 1, 1},
    {TRC_ROUTG, kNames[18], 1, 1}, {TRC_RSTREE, kNames[19], 0, 0}, {TRC_SAMI, kNames[20], 0, 0},
    {TRC_SCHED, kNames[21], 0, 0}, {TRC_SEC, kNames[22], 1, 1},    {TRC_SHM, kNames[23], 0, 0},
    {TRC_SRI, kNames[24], 0, 0},
};

int trace_msg_fd = -1;

namespace {

std::string log_dir() { return std::string("/var/pv/") + cluster_id + "/log/mc/"; }

// Returns the category id, not the row: "cci" is in row 0 but gives 4, the index that the level
// arrays need.
int category_by_name(const char *name) {
    for (const auto &c : trace_categories)
        if (std::strcmp(c.category_name, name) == 0) return static_cast<int>(c.category_id);
    return -1;
}

// Indexed by onetime_dump; an entry stays null until set_onetime_dump fills it.
void (*onetime_dumps[2])();

// For follow-up requests whose failure is logged but does not change the caller's result.
void apply(const char *text) {
    int rc = tr_set_trace_levels_1(text);
    if (rc != 0) log_trace_err(HUBD_WHERE, rc, text);
}

void close_msg_file() {
    close(trace_msg_fd);
    // The other functions take a descriptor of 0 or more as open, so without this reset a later
    // open would return early and writes would go to a closed descriptor.
    trace_msg_fd = -1;
}

}  // namespace

int set_initial_trace_level(const char *flag) {
    char copy[32];
    std::snprintf(copy, sizeof copy, "%s", flag);
    int level = 1;
    if (char *eq = std::strchr(copy, '=')) {
        *eq = '\0';
        // "msgs=300" gives 255 and "msgs=-5" gives 0. Text that is no number also gives 0, whereas
        // a flag without "=" keeps the 1 set above.
        long v = std::strtol(eq + 1, nullptr, 10);
        level = v > 255 ? 255 : v < 0 ? 0 : static_cast<int>(v);
    }
    bool all = std::strcmp(copy, "all") == 0, but_msgs = std::strcmp(copy, "all_but_msgs") == 0;
    if (all || but_msgs) {
        for (auto &l : init_trace_levels) l = static_cast<tr_detail_level_t>(level);
        // The wildcard leaves iolists at 0. Flags apply in call order, so "iolists=2" has to come
        // after "all" to last.
        init_trace_levels[TRC_IOLISTS] = 0;
        if (but_msgs) init_trace_levels[TRC_MSGS] = 0;
        return 0;
    }
    int id = category_by_name(copy);
    if (id < 0) return -1;
    init_trace_levels[id] = static_cast<tr_detail_level_t>(level);
    return 0;
}

// The steps depend on each other: file name and size, then registration, then levels. The first
// failure is logged and ends the setup, leaving the later steps undone.
void trc_enable() {
    std::string file = log_dir() + "trace";
    int rc = tr_set_filename_1(file.c_str());
    if (rc == 0) rc = tr_set_size_1(0x100000);
    if (rc != 0) {
        log_trace_err(HUBD_WHERE, rc, file.c_str());
        return;
    }
    rc = tr_register_component_1(HUBD_TRC, trace_levels, trace_categories, TRC_CATEGORIES);
    if (rc != 0) {
        log_trace_err(HUBD_WHERE, rc, HUBD_TRC);
        return;
    }
    for (const auto &c : trace_categories) {
        char text[64];
        // A level of 3 for cci is sent as "_MCD:cci=3"; a level of 0 is sent as "_MCD:cci", which
        // asks for the category's default.
        if (init_trace_levels[c.category_id] > 0)
            std::snprintf(text, sizeof text, "%s:%s=%d", HUBD_TRC, c.category_name,
                          init_trace_levels[c.category_id]);
        else
            std::snprintf(text, sizeof text, "%s:%s", HUBD_TRC, c.category_name);
        rc = tr_set_trace_levels_1(text);
        if (rc != 0) {
            log_trace_err(HUBD_WHERE, rc, text);
            return;
        }
    }
    // Comes last because trc_on reads the level that the requests above have just set.
    if (trc_on(TRC_MSGS)) open_trace_msg_file();
}

int trc_set_level(const char *flag) {
    check_onetime_trace(flag);
    char name[32];
    std::snprintf(name, sizeof name, "%s", flag);
    const char *rest = "";
    if (char *eq = std::strchr(name, '=')) {
        // Points into the caller's flag and keeps the "=", so "all=2" becomes "_MCD:*=2" and plain
        // "all" becomes "_MCD:*".
        rest = flag + (eq - name);
        *eq = '\0';
    }
    bool all = std::strcmp(name, "all") == 0, but_msgs = std::strcmp(name, "all_but_msgs") == 0;
    char text[32];
    if (all || but_msgs)
        std::snprintf(text, sizeof text, "%s:*%s", HUBD_TRC, rest);
    else
        std::snprintf(text, sizeof text, "%s:%s", HUBD_TRC, flag);
    int rc = tr_set_trace_levels_1(text);
    if (rc != 0) return rc;
    // These must follow the wildcard request, which would otherwise raise the two categories
    // again.
    if (all || but_msgs) apply("_MCD:iolists=0");
    if (but_msgs) apply("_MCD:msgs=0");
    // Decides by the level now in force, not by the flag's text, so a wildcard or a default also
    // opens or closes the file.
    if (!trc_on(TRC_MSGS)) {
        if (trace_msg_fd >= 0) {
            close_msg_file();
            tr_record_printf_1(HUBD_TRC, "Close msg trc file\n");
        }
    } else {
        open_trace_msg_file();
    }
    return 0;
}

// Leaves the msgs level alone, which is how trc_restore knows whether to open the file again.
void trc_suspend() {
    if (trace_msg_fd >= 0) close_msg_file();
}

void trc_restore() {
    if (trc_on(TRC_MSGS)) open_trace_msg_file();
}

// Does nothing when already open, so callers need not check. Appending keeps earlier records
// across a suspend and restore.
void open_trace_msg_file() {
    if (trace_msg_fd >= 0) return;
    std::string file = log_dir() + "msgtrace";
    // Owner only: the records hold whole client messages.
    trace_msg_fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (trace_msg_fd >= 0) {
        tr_record_printf_1(HUBD_TRC, "Open msg trc file %s\n", file.c_str());
        return;
    }
    // Saved first, since the calls below may overwrite errno.
    int error = errno;
    char data[84] = {};
    // Error data is the four bytes of errno followed by the terminated path, cut to 80 bytes. A
    // 26-character path gives a length of 4 + 26 + 1 = 31.
    std::memcpy(data, &error, 4);
    std::snprintf(data + 4, 80, "%s", file.c_str());
    log_error(HUBD_2610_115_ER, HUBD_WHERE, HUBD_EVENT_ERROR, data, 4 + std::strlen(data + 4) + 1,
              nullptr);
    // Turns msgs off, so that the level does not claim a trace that has no file.
    int rc = tr_set_trace_levels_1("_MCD:msgs=0");
    if (rc != 0) log_trace_err(HUBD_WHERE, rc, "_MCD:msgs=0");
}

void set_onetime_dump(onetime_dump which, void (*dump)()) { onetime_dumps[which] = dump; }

int check_onetime_trace(const char *flag) {
    onetime_dump which;
    if (std::strcmp(flag, "regs") == 0)
        which = DUMP_REG_EVENTS;
    else if (std::strcmp(flag, "olists") == 0)
        which = DUMP_OBSV_LISTS;
    else
        return -1;
    // A known flag returns 0 even when no dump has been set for it.
    if (onetime_dumps[which] != nullptr) onetime_dumps[which]();
    return 0;
}

void sri_get_CDB_version() { log_assert(HUBD_WHERE, 0, 0, "sri_get_CDB_version"); }
void sri_get_CDB() { log_assert(HUBD_WHERE, 0, 0, "sri_get_CDB"); }

// ---- Message trace ----

namespace {

// Counts messages dumped while the file is open. Closing and reopening the file does not restart
// it.
pv_uint32_t msg_seqno;

// Reads and clears words of a flat message copy, within its bounds only.
struct Flat {
    // Borrowed from the caller, and changed in place by clear.
    unsigned char *bytes;
    size_t size;
    bool big_endian = false;

    bool word(size_t at, pv_uint32_t *v) const {
        // Testing at > size first keeps the unsigned subtraction from wrapping. With size 30, a
        // word at 28 is refused because two bytes remain.
        if (at > size || size - at < 4) return false;
        const unsigned char *p = bytes + at;
        *v = big_endian ? (pv_uint32_t{p[0]} << 24 | pv_uint32_t{p[1]} << 16 |
                           pv_uint32_t{p[2]} << 8 | p[3])
                        : (pv_uint32_t{p[3]} << 24 | pv_uint32_t{p[2]} << 16 |
                           pv_uint32_t{p[1]} << 8 | p[0]);
        return true;
    }
    void clear(size_t at, pv_uint32_t length) {
        if (at >= size) return;
        // Clamped to the end: with size 100, clearing 50 bytes from 90 zeroes the last 10.
        std::memset(bytes + at, 0, std::min<size_t>(length, size - at));
    }
};

constexpr pv_uint32_t kMagic = 0x48554250;  // "HUBP"
constexpr pv_uint32_t kCodeMask = 0x03FFFFFF;
constexpr pv_uint32_t kNone = 0xFFFFFFFF;

// The security buffer of a start-session (code 1: the method list, words 10
// and 11) or authenticate command (code 2: the context token, words 8 and
// 9), and the data of the answers to them (words 14 and 15), relative to
// the command or response at base.
void clear_security_buffer(Flat &f, size_t base, bool response) {
    pv_uint32_t code;
    if (!f.word(base + 4, &code)) return;
    code &= kCodeMask;
    if (code != 1 && code != 2) return;
    // Word index of the offset, with the length in the next word. A start-session command
    // therefore has them at base + 40 and base + 44.
    size_t at = response ? 14 : code == 1 ? 10 : 8;
    pv_uint32_t offset, length;
    if (!f.word(base + at * 4, &offset) || !f.word(base + at * 4 + 4, &length)) return;
    if (offset == kNone) return;
    // The offset counts from base: base 100, offset 64 and length 20 zero bytes 164 to 183.
    f.clear(base + offset, length);
}

}  // namespace

bool msgtrace_redact(unsigned char *bytes, size_t length, pv_uint8_t kind) {
    if (kind != XCB_CLNTCMD && kind != XCB_CLNTRSP) return false;
    Flat f{bytes, length};
    // Covers byte 5 and the words at 8 and 24, the last of which ends at byte 28.
    if (length < 28) return false;
    // Must be set before the first word is read, because word() assembles the magic and all later
    // values in this order.
    f.big_endian = (bytes[5] & 3) == 1;
    pv_uint32_t magic, count;
    if (!f.word(8, &magic) || magic != kMagic || !f.word(24, &count)) return false;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t offset;
        // The count comes from the message, so the copy's end bounds the loop: 40 bytes hold at
        // most three offsets, at 28, 32 and 36. Buffers cleared before the break stay cleared.
        if (!f.word(28 + size_t{i} * 4, &offset)) break;
        clear_security_buffer(f, offset, kind == XCB_CLNTRSP);
    }
    return true;
}

void dump_msg(const xcb *block, pv_uint32_t id) {
    if (trace_msg_fd < 0) return;
    ++msg_seqno;
    // Puts the same sequence number in the main trace, so its entry can be matched with the record
    // in the message file.
    tr_record_values_32_1(HUBD_TRC, 311, 2, msg_seqno, pv_uint32_t{block->kind});
    hub_trace_msg_hdr_t h;
    std::memcpy(h.tmh_magic, "gMrT", 4);
    h.tmh_seqno = msg_seqno;
    h.tmh_len = 32 + block->total_length;
    h.tmh_type = block->kind;
    h.tmh_xcb_flags = block->flags;
    h.tmh_src_dst_id = id;
    timeval now;
    gettimeofday(&now, nullptr);
    h.tmh_timestamp[0] = static_cast<pv_uint32_t>(now.tv_sec);
    h.tmh_timestamp[1] = static_cast<pv_uint32_t>(now.tv_usec);

    // Holds pointers only; the header, the flat copy and the block's data must stay in place until
    // the last writev.
    std::vector<iovec> parts;
    parts.push_back({&h, sizeof h});
    std::vector<unsigned char> flat;
    if (block->kind == XCB_CLNTCMD || block->kind == XCB_CLNTRSP) {
        // Joined into one copy because offsets span the whole message, whatever its division into
        // entries, and because zeroing must not touch the live block.
        for (int i = 0; i < block->used; ++i) {
            const auto *p = static_cast<const unsigned char *>(block->entry[i].data);
            if (p != nullptr) flat.insert(flat.end(), p, p + block->entry[i].length);
        }
        msgtrace_redact(flat.data(), flat.size(), block->kind);
        if (!flat.empty()) parts.push_back({flat.data(), flat.size()});
    } else {
        for (int i = 0; i < block->used; ++i)
            if (block->entry[i].data != nullptr && block->entry[i].length > 0)
                parts.push_back({block->entry[i].data, block->entry[i].length});
    }
    size_t total = 0;
    // Written in groups of 16 parts: 35 parts take three calls, of 16, 16 and 3.
    for (size_t at = 0; at < parts.size(); at += 16) {
        int n = static_cast<int>(std::min<size_t>(16, parts.size() - at));
        size_t want = 0;
        for (int i = 0; i < n; ++i) want += parts[at + static_cast<size_t>(i)].iov_len;
        ssize_t got = writev(trace_msg_fd, parts.data() + at, n);
        if (got < 0 || static_cast<size_t>(got) != want) return;  // a short record ends quietly
        total += want;
    }
    // Holds only if the block's total_length equals the bytes gathered from its entries: 100
    // message bytes give 132 on both sides. It is checked after the record has been written.
    hubd_assert(total == h.tmh_len, total, h.tmh_len, "message trace record length");
}
