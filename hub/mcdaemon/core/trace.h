// hubd's trace: component "_MCD" with 25 categories, the trace file
// "/var/pv/<cluster>/log/mc/trace", the -d and hubtrace flags, the message
// trace file "/var/pv/<cluster>/log/mc/msgtrace" of 32-byte "gMrT" records
// followed by the message bytes, and the one-time dumps.
//
// Threads: the main thread; the security thread only writes records under
// "sec" (the trace facility serialises writes; levels are read relaxed).
#ifndef HUBD_CORE_TRACE_H
#define HUBD_CORE_TRACE_H

#include <pv/tr.h>

#include <atomic>

#include "blocks.h"

enum trc_category : int {
    TRC_INIT = 0,
    TRC_CONFIG = 1,
    TRC_INSTS = 2,
    TRC_RMCTRL = 3,
    TRC_CCI = 4,
    TRC_MCP = 5,
    TRC_OBSV = 6,
    TRC_EVGN = 7,
    TRC_REG = 8,
    TRC_PCI = 9,
    TRC_MSGS = 10,
    TRC_QUERY = 11,
    TRC_GSI = 12,
    TRC_EVAL = 13,
    TRC_RDI = 14,
    TRC_SCHED = 15,
    TRC_SHM = 16,
    TRC_SEC = 17,
    TRC_ROUTG = 18,
    TRC_CMDPROC = 19,
    TRC_SAMI = 20,
    TRC_RSTREE = 21,
    TRC_RCV = 22,
    TRC_SRI = 23,
    TRC_IOLISTS = 24,
    TRC_CATEGORIES = 25
};

inline constexpr char HUBD_TRC[] = "_MCD";
extern tr_detail_level_t trace_levels[TRC_CATEGORIES];
extern tr_detail_level_t init_trace_levels[TRC_CATEGORIES];
extern const tr_category_description_t trace_categories[TRC_CATEGORIES];

// The current level of a category (written by the trace facility).
inline unsigned trc_level(trc_category c) {
    return std::atomic_ref<tr_detail_level_t>(trace_levels[c]).load(std::memory_order_relaxed);
}
inline bool trc_on(trc_category c) { return trc_level(c) > 0; }

// A -d flag: name, or name=level (decimal, capped at 255; no level is 1);
// "all" and "all_but_msgs" address every category. 0, or -1 for an unknown
// name.
int set_initial_trace_level(const char *flag);
void trc_enable();
// A hubtrace flag (no level: the category's default): 0, or the trace
// facility's error code.
int trc_set_level(const char *flag);
void trc_suspend();
void trc_restore();
void open_trace_msg_file();
// "regs" and "olists" run their dump: 0; else -1.
int check_onetime_trace(const char *flag);
// The rooms that own registrations and observation lists give their dumps.
enum onetime_dump { DUMP_REG_EVENTS, DUMP_OBSV_LISTS };
void set_onetime_dump(onetime_dump which, void (*dump)());

// The registry as a source of the class definition version and database:
// this daemon has no registry interface, so either is an internal error.
[[noreturn]] void sri_get_CDB_version();
[[noreturn]] void sri_get_CDB();

// ---- Message trace ----
struct hub_trace_msg_hdr_t {
    char tmh_magic[4];  // "gMrT"
    pv_uint32_t tmh_seqno;
    pv_uint32_t tmh_len;  // 32 + message length
    pv_uint32_t tmh_type;
    pv_uint32_t tmh_xcb_flags;
    pv_uint32_t tmh_src_dst_id;
    pv_uint32_t tmh_timestamp[2];  // seconds, microseconds
};
static_assert(sizeof(hub_trace_msg_hdr_t) == 32, "message trace record header is 32 bytes");

extern int trace_msg_fd;  // -1 while closed
// One message trace record of the block's message. Security buffers of
// start-session and authenticate commands, and of the answers to them, are
// zeroed in the record.
void dump_msg(const xcb *block, pv_uint32_t id);
// Zeroes, in a flat copy of a client message (kind 4) or response message
// (kind 5), the security buffers of its session commands or answers; every
// offset is checked against length. False when it is no such message.
bool msgtrace_redact(unsigned char *bytes, size_t length, pv_uint8_t kind);

#endif
