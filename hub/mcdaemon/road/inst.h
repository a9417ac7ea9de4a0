// Resource instances and variable instances of the road room: the daemon's
// record of a resource whose dynamic attributes it watches, one variable
// instance per watched attribute holding its values and the state of its
// monitoring at the manager, the start and stop of monitoring shared by
// every requester, the commands that ask the manager, the observation of
// Counter and Quantity cells in the manager's segment, and the dynamic
// attribute queries that wait for the values.
//
// Ownership: a resource instance hangs on its resource handle control
// block (one reference of the block); its variable instances belong to it.
// Nothing frees them while in use; the tests' reset frees them all.
//
// Threads: the main thread only.
#ifndef HUBD_ROAD_INST_H
#define HUBD_ROAD_INST_H

#include <vector>

#include "road/road.h"

enum : pv_uint16_t {
    VAR_AWAIT_VALUE = 0x0001,
    VAR_STALE = 0x0002,
    VAR_SHM_DAMAGED = 0x0004,
    VAR_RSRC_GONE = 0x0008,
    VAR_STARTED_REG = 0x0010,
    VAR_STARTED_QRY = 0x0020,
    VAR_PENDING_REG = 0x0040,
    VAR_PENDING_QRY = 0x0080,
    VAR_STOP_WANTED = 0x0100,
    VAR_START_SENT = 0x0200,
    VAR_STOP_SENT = 0x0400,
    VAR_NOT_SUPPORTED = 0x0800,
};
constexpr pv_uint16_t VAR_STARTED = VAR_STARTED_REG | VAR_STARTED_QRY;
constexpr pv_uint16_t VAR_PENDING = VAR_PENDING_REG | VAR_PENDING_QRY;
constexpr pv_uint16_t VAR_OUTSTANDING = VAR_START_SENT | VAR_STOP_SENT;
constexpr pv_uint16_t VAR_MONITOR_BITS = 0x07F0;
constexpr pv_uint32_t kCellBase = 0x90000000u;
// Variable types: Counter 0 and Quantity 1 live in cells of the segment.
constexpr pv_uint32_t kVarCounter = 0, kVarQuantity = 1, kVarState = 2, kVarQuantum = 3;

// A cached persistent attribute: the value events return, kept current
// while the manager's notification of its changes is enabled.
enum : pv_uint16_t {
    PATTR_VALID = 0x01,
    PATTR_ENABLE_WANTED = 0x02,
    PATTR_DISABLE_WANTED = 0x04,
    PATTR_ENABLE_SENT = 0x08,
    PATTR_DISABLE_SENT = 0x10,
    PATTR_ERROR = 0x20,
};
constexpr pv_uint16_t PATTR_OUTSTANDING = PATTR_ENABLE_SENT | PATTR_DISABLE_SENT;
struct cached_pattr_t {
    pv_uint64_t value;  // scalar types
    void *buf;          // pointer-held types: the value's protocol bytes
    pv_uint32_t len;
    const cdb_pattr *def;
    pv_uint32_t refs;  // registrations that return it
    pv_uint16_t flags;
};

struct var_inst_t;
struct rsrc_inst_t {
    char tag[4];  // "ICSR"
    rsrc_hndl_cb *rhcb;
    rsrc_class_ctrl_t *cls;
    rsrc_inst_t *chain;
    sched_inst_waiters waiters;            // the queries waiting for its values
    char kind;                             // 'D' the class's own, 'd' a resource
    std::vector<var_inst_t *> vars;        // by attribute id
    std::vector<pv_uint32_t> bits;         // bit i: the value of attribute i is there
    std::vector<cached_pattr_t *> pattrs;  // by persistent attribute id
};

struct var_inst_t {
    var_inst_t *next, *prev;  // an observation list; null while on none
    char tag[4];              // "IRAV"
    const cdb_dattr *def;
    rsrc_inst_t *ri;
    var_inst_t *chain;  // temporary chains: start, stop, ready lists
    // value, previous, raw, previous raw; pointer-held types keep the
    // bytes of their protocol form in buf and prev_buf.
    pv_uint64_t value, prev_value, raw, prev_raw;
    void *buf, *prev_buf;
    pv_uint32_t len, prev_len;
    pv_uint32_t cell;  // segment offset + kCellBase; 0 when not observed
    pv_uint16_t flags;
    pv_uint16_t qry_use;  // queries holding it monitored
    char kind;
    void *links;  // the events room's registration links (a circular list); null: none
};

// A trace record (category "insts") of a variable instance or cached
// attribute of ri: the class and attribute names, the requester's tag
// ("reg" registrations, "qry" queries, "cmp" the daemon's own steps on
// answers and manager changes), what happened, the flags, the users of a
// cached attribute (-1: a variable) and the resource handle.
void inst_trace(const rsrc_inst_t *ri, const char *attr, char requester, const char *what,
                pv_uint16_t flags, pv_int64_t users);

// The number of bits of a kind's value bit set ('D' class, else resource
// dynamic attributes): enough for its count and for its highest id.
pv_uint32_t inst_bit_count(const rsrc_class_ctrl_t *k, char kind);
// The control block of the class itself (made on first use).
rsrc_hndl_cb *inst_class_rhcb(rsrc_class_ctrl_t *k);
// The class's own instance, or null (nothing is made).
rsrc_inst_t *inst_class_instance(const rsrc_class_ctrl_t *k);

rsrc_inst_t *inst_get_rsrc_inst(rsrc_class_ctrl_t *k, char kind, rsrc_hndl_cb *r);
// Frees the unused variable instances, and the instance itself when
// nothing of it is used (its block's reference goes with it).
void inst_free_rsrc_inst(rsrc_inst_t *ri);
var_inst_t *inst_find_var_inst(rsrc_class_ctrl_t *k, pv_uint32_t attr_id, char kind,
                               rsrc_hndl_cb *r);
// 0 nothing to do, 1 wait, 2 send a start.
int inst_request_monitor_var(var_inst_t *v, char requester);
// 0, or 1 when a stop is now due.
int inst_complete_monitor_var(var_inst_t *v, rsrc_mgr_ctrl_t *mgr, pv_uint32_t cell,
                              pv_uint32_t result);
void inst_change_pend_to_started(var_inst_t *v);
int inst_request_stop_monitor_var(var_inst_t *v, char requester);
// 0, or 1 when a start is now due.
int inst_complete_stop_monitor_var(var_inst_t *v, pv_uint32_t result);
// Marks an instance's variables stale (mode 1) or gone (mode 0) and wakes
// the queries that wait; the number of variables marked.
int inst_mark_var_insts(rsrc_inst_t *ri, bool damaged, int mode);
// The manager went down (1) or is back (0): every instance of its classes
// stale, or fresh again, with monitoring and caching asked again for what
// is registered; the commands made count in the class's recovery.
void inst_change_state(rsrc_mgr_ctrl_t *mgr, int down);
// The events room's step for a class whose manager is back, taken while
// the class's recovery still counts the commands it makes (null: none).
void inst_set_class_back(void (*fn)(rsrc_class_ctrl_t *k));
// The body of one of the daemon's own commands whose code is code_a or
// code_b, or null.
const pv_uint8_t *inst_own_cmd_body(const ctb *c, pv_uint16_t code_a, pv_uint16_t code_b);
// Each of the daemon's own commands in c (one for all its targets, or one
// per packet of a multi-command) with its code, its body and each instance
// it is for.
using own_cmd_fn = void (*)(void *arg, pv_uint16_t code, const pv_uint8_t *body, rsrc_inst_t *ri);
void inst_each_own_cmd(const ctb *c, own_cmd_fn fn, void *arg);
// A start or stop command answered without its manager (none here, or
// it cannot run): its variables are stale and what waits for them goes on.
void inst_monitor_unreachable(ctb *c);
// The value arrived: the value bit, and the queries that wait for it.
void inst_value_present(var_inst_t *v);

// The multi-command of the class that takes the next need packets: y
// while it has room for them (and is of the same level), else a new one
// (class packets when of_class) sized for wanted packets, as far as one
// buffer list holds them (kXcbEntriesMax). *slots: the slot count to add
// its packets with. Null when no ctb is left.
ctb *inst_mcmd_room(ctb *y, pv_uint16_t class_id, bool of_class, pv_uint32_t need,
                    pv_uint64_t wanted, pv_uint32_t *slots);

// Start and stop commands for a chain (through chain) of n variables of
// one instance (count 1), or of one attribute of count instances (n 1).
void cmdu_start_monitor(pv_uint32_t n, pv_uint16_t class_id, var_inst_t *chain, pv_uint32_t count);
void cmdu_stop_monitor(pv_uint32_t n, pv_uint16_t class_id, var_inst_t *chain, pv_uint32_t count);

// A copy of the bytes a pointer-held value entry names (its offset and
// length at 8 and 12) in the value block data of data_len bytes, its length
// in *len; null when they do not lie inside. Freed with free.
void *inst_copy_entry_bytes(const pv_uint8_t *entry, const pv_uint8_t *data, pv_uint32_t data_len,
                            pv_uint32_t *len);
// A value entry of a notification or a start answer (attribute id, data
// type, 8 value bytes) into a started variable: 0 or protocol error 105;
// data is the packet's value block of data_len bytes.
int do_dattr_obsv(rsrc_inst_t *ri, const pv_uint8_t *entry, const pv_uint8_t *data,
                  pv_uint32_t data_len);
// What a value notification is about (its level, class and bounds checked
// by the manager link): the instance at its RCP index (or the class's
// own), the value data block and the entry count; 0 or protocol error 103
// or 104.
struct attr_note {
    rsrc_inst_t *ri;
    const pv_uint8_t *data;  // null when none
    pv_uint32_t data_len, count;
};
int val_attr_modified_not(const pv_uint8_t *pkt, attr_note *out);
// The dynamic attribute notification (level, class and bounds checked).
int inst_dattrs_modified(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t length);

// The events room's evaluation of the registrations linked to variables
// whose values or conditions changed (null: nothing is registered yet).
using inst_eval_fn = void (*)(var_inst_t *const *vars, size_t n);
void inst_set_evaluator(inst_eval_fn fn);
// Hands the variables among vars that have registration links to the
// evaluator.
void inst_evaluate(const std::vector<var_inst_t *> &vars);
// The events room's step for a variable whose start of monitoring is
// settled (answered, refused, or without its manager), taken before the
// values it brought are evaluated (null: none).
using inst_settled_fn = void (*)(var_inst_t *v);
void inst_set_start_settled(inst_settled_fn fn);
void inst_start_settled(var_inst_t *v);
// ---- Cached persistent attributes (pattr.cc) ----
// For count instances linked through chain, m attributes (ascending ids)
// of the kind ('P' class, 'p' resource): one more user of each, and the
// enables that are needed; the number of values not there yet.
pv_uint32_t inst_request_pattr_caching(rsrc_inst_t *chain, pv_uint32_t count, char kind,
                                       pv_uint32_t m, const pv_uint32_t *ids);
// The enable of entry answered with result: 0, or 1 when a disable is due.
int inst_complete_pattr_caching(rsrc_inst_t *ri, cached_pattr_t *e, pv_uint32_t result);
// One user fewer of each; the disables that are needed.
void inst_request_stop_pattr_caching(rsrc_inst_t *chain, pv_uint32_t count, char kind,
                                     pv_uint32_t m, const pv_uint32_t *ids);
// The disable of attribute id answered: 0 (the entry is freed), or 1 when
// an enable is due again.
int inst_complete_stop_pattr_caching(rsrc_inst_t *ri, pv_uint32_t id, pv_uint32_t result);
// One internal enable (or disable) command of the instance's ids: a packet
// of the multi-command mcmd (slots as above), or of a multi-command of its
// own (null; a draft of a command while no ctb is left).
void cmdu_enable_disable_pattr_notify(bool enable, rsrc_inst_t *ri,
                                      const std::vector<pv_uint32_t> &ids, ctb *mcmd = nullptr,
                                      pv_uint32_t slots = 0);
// An enable or disable answered without its manager.
void inst_pattr_unreachable(ctb *c);
// A value entry (attribute id, data type, 8 value bytes) into a cached
// entry: 0, or protocol error 105 (type) or 108 (bounds).
int do_pattr_update(rsrc_inst_t *ri, cached_pattr_t *e, const pv_uint8_t *entry,
                    const pv_uint8_t *data, pv_uint32_t data_len);
// The persistent attribute notification (level, class and bounds checked).
int inst_pattrs_modified(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t length);
// The manager went (mode 1) or the resource did (mode 0): the entries
// keep only their error; the number of enables cancelled.
pv_uint32_t inst_mark_cached_pattrs(rsrc_inst_t *ri, int mode);
// The manager is back: entries in use are enabled again, in a packet of
// the multi-command mcmd, the others freed; whether a packet was added.
bool inst_refresh_cached_pattrs(rsrc_inst_t *ri, ctb *mcmd, pv_uint32_t slots);
// Frees the unused entries; whether any is still in use.
bool inst_free_cached_pattrs(rsrc_inst_t *ri);
void inst_free_cached_pattr(rsrc_inst_t *ri, pv_uint32_t id);

// ---- Dynamic attribute queries ----
void cmd_query_d_local(gq_elem *e);
void query_var_insts(ctb *c, var_inst_t *list, const pv_uint32_t *needed, pv_uint32_t target);
void query_wait_for_insts(void *ri, void *c, sched_arg status, sched_arg target);
void queue_rsp(ctb *c, var_inst_t *list, pv_uint32_t count, pv_uint32_t target);

// ---- Observation of Counter and Quantity cells ----
void rvo_add_shm_var(var_inst_t *v);
void rvo_del_shm_var(var_inst_t *v);
// The loop's immediate pass (daemon flag HUBD_IMMED_OBSV).
void rvo_immediate();
// One sample of v from its cell's bytes (4 or 8 by data type), elapsed_ms
// after the previous one: a Quantity takes the cell, a Counter its rate
// per second.
void obsv_sample(var_inst_t *v, pv_uint64_t cell, float elapsed_ms);
// The delay before a Counter's first rate, from the reporting interval.
float obsv_delay_of(pv_uint16_t reporting_interval);
// The clock of the passes (null: the time of day).
void rvo_set_clock(void (*now)(timeval *tv));
// One regular pass of every control now, without scheduling the next
// (benchmarks; the timers run the passes otherwise).
void rvo_pass_all();
// Observation controls alive (one per interval in use).
int rvo_control_count();

// ---- State dumps ("regs" and "olists" of hubtrace) ----
// The records of one variable instance: record id with its attribute id,
// 312 with its class and attribute names, its flags, query use and cell
// and its resource handle, then its value and previous value (313 to 319
// by data type).
void dump_instance(const var_inst_t *v, pv_uint32_t id);
// The records of one cached persistent attribute: record id with its
// attribute id, 320 with its name, users, flags and length, then its value
// (321 to 327 by data type).
void dump_cached_pattr(const cached_pattr_t *e, pv_uint32_t id);
// The observation lists: 217, then per control 218, per group 220, per
// manager's list 219 and dump_instance 221 (scheduled) and 222
// (immediate), per batch waiting for its first rate 223 and dump_instance
// 224 (waiting) and 225 (filling).
void dump_obsv_lists();

// Frees every instance and the classes' own blocks, and forgets the
// observation lists (tests).
void inst_reset_for_tests();
void rvo_reset_for_tests();

#endif
