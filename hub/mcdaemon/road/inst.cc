// Resource and variable instances, the monitoring state machine shared by
// registrations ('r') and queries ('q'), and the start and stop commands.
#include "road/inst.h"

#include <pv/pmsg_value.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

// Out of static destruction: what they hold stays reachable at exit.
std::vector<rsrc_inst_t *> &all_insts = *new std::vector<rsrc_inst_t *>;
// The blocks of the classes' own handles, by class id. inst_class_rhcb adds them on first use, and
// they outlive the instances hung on them.
std::unordered_map<pv_uint16_t, rsrc_hndl_cb *> &class_rhcbs =
    *new std::unordered_map<pv_uint16_t, rsrc_hndl_cb *>;
// The three callbacks below stay null until their setters run, and the places that call them test
// for null first.
inst_eval_fn evaluator = nullptr;
inst_settled_fn start_settled = nullptr;
void (*class_back)(rsrc_class_ctrl_t *k) = nullptr;

}  // namespace

// A negative count of users leaves the refs part out, and a requester other than 'r' or 'q' is
// shown as "cmp". The handle's header is printed low half first: 0x80010003 comes out as 0x0003
// 0x8001.
void inst_trace(const rsrc_inst_t *ri, const char *attr, char requester, const char *what,
                pv_uint16_t flags, pv_int64_t users) {
    if (!trc_on(TRC_INSTS)) return;
    const char *tag = requester == 'r' ? "reg" : requester == 'q' ? "qry" : "cmp";
    char refs[32] = "";
    if (users >= 0) std::snprintf(refs, sizeof refs, " refs %lld", static_cast<long long>(users));
    const pv_resource_handle_t &h = ri->rhcb->handle;
    tr_record_printf_1(HUBD_TRC,
                       "insts: %s %s %s %s flags 0x%04x%s handle 0x%04x 0x%04x 0x%08x 0x%08x "
                       "0x%08x 0x%08x\n",
                       ri->cls->name, attr, tag, what, flags, refs, h.header & 0xFFFF,
                       h.header >> 16, h.id.id1, h.id.id2, h.id.id3, h.id.id4);
}

namespace {

// Depends on the pointer types being one unbroken range of the enumeration. For these types the
// value lives in buf and len; for the others it sits in the value word itself.
bool held_by_pointer(pv_uint32_t type) { return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY; }

const std::vector<cdb_dattr> &dattrs_of(const rsrc_class_ctrl_t *k, char kind) {
    return kind == 'D' ? k->class_dattrs : k->rsrc_dattrs;
}

// Here and in mine_pending everything but 'r' counts as a query, so the 'x' that the trace calls
// use must not be passed in.
pv_uint16_t mine_started(char q) { return q == 'r' ? VAR_STARTED_REG : VAR_STARTED_QRY; }
pv_uint16_t mine_pending(char q) { return q == 'r' ? VAR_PENDING_REG : VAR_PENDING_QRY; }

void trace_var(const var_inst_t *v, char q, const char *what) {
    inst_trace(v->ri, v->def->name, q, what, v->flags, -1);
}

void wr32(void *p, size_t at, pv_uint32_t v) { std::memcpy(static_cast<char *>(p) + at, &v, 4); }
void wr16(void *p, size_t at, pv_uint16_t v) { std::memcpy(static_cast<char *>(p) + at, &v, 2); }

// The protocol form of a pointer-held default into v's buffer; false when
// the default has no value or does not convert.
bool default_into(var_inst_t *v, const cdb_dattr *def) {
    // Works in two passes, first asking the library for the size and then building into a buffer
    // of that size. v is changed only after both succeed, so on false the caller can still give it
    // an empty value.
    const auto type = static_cast<pv_data_type_t>(def->file.data_type);
    void *held = nullptr;
    std::memcpy(&held, &def->init_value, sizeof held);
    if (held == nullptr) return false;
    pv_pmsg_len_t size = 0;
    if (pv_pmsg_size_conv_protocol_value_1(1, 0, type, &def->init_value, &size) != 0) return false;
    // A value shorter than 8 bytes still gets an 8-byte buffer, while len keeps the true size:
    // size 3 gives room 8 and len 3.
    const pv_pmsg_len_t room = std::max<pv_pmsg_len_t>(size, 8);
    void *buf = hubd_malloc_clear(room);
    pv_pmsg_value_t slot{};
    pv_pmsg_off_t at = 0;
    if (pv_pmsg_build_conv_protocol_value_1(nullptr, 0, type, &def->init_value, &slot, buf, room,
                                            &at) != 0) {
        std::free(buf);
        return false;
    }
    v->buf = buf;
    v->len = size;
    return true;
}

// Deletes without asking whether anybody still uses the variable. inst_free_rsrc_inst tests the
// monitoring bits, the query use and the links before it calls this.
void free_var(var_inst_t *v) {
    if (v->next != nullptr || v->prev != nullptr) rvo_del_shm_var(v);
    std::free(v->buf);
    std::free(v->prev_buf);
    std::memset(v->tag, 0, 4);
    delete v;
    count_up(DC_VAR_INST_FREED);
}

}  // namespace

void inst_set_evaluator(inst_eval_fn fn) { evaluator = fn; }
void inst_set_class_back(void (*fn)(rsrc_class_ctrl_t *k)) { class_back = fn; }
void inst_set_start_settled(inst_settled_fn fn) { start_settled = fn; }
// Reports a settled start only for a variable that has registrations linked to it; for one used by
// queries alone nothing is called.
void inst_start_settled(var_inst_t *v) {
    if (start_settled != nullptr && v->links != nullptr) start_settled(v);
}

// Drops the variables without registrations and hands the rest over in one call, so that changes
// which arrived together are evaluated together. The evaluator is not called with an empty list.
void inst_evaluate(const std::vector<var_inst_t *> &vars) {
    if (evaluator == nullptr) return;
    std::vector<var_inst_t *> linked;
    for (var_inst_t *v : vars)
        if (v->links != nullptr) linked.push_back(v);
    if (!linked.empty()) evaluator(linked.data(), linked.size());
}

// Attribute ids index the vars and bits arrays directly and may have gaps, so the size follows the
// highest id: ids 0, 1 and 5 give 6, not 3.
pv_uint32_t inst_bit_count(const rsrc_class_ctrl_t *k, char kind) {
    const std::vector<cdb_dattr> &all = dattrs_of(k, kind);
    auto n = static_cast<pv_uint32_t>(all.size());
    for (const cdb_dattr &a : all) n = std::max(n, a.file.attribute_id + 1);
    return n;
}

rsrc_hndl_cb *inst_class_rhcb(rsrc_class_ctrl_t *k) {
    rsrc_hndl_cb *&r = class_rhcbs[k->head.class_id];
    if (r == nullptr) {
        r = static_cast<rsrc_hndl_cb *>(hubd_malloc_clear(sizeof(rsrc_hndl_cb)));
        r->handle = k->class_handle;
        // This first reference belongs to the map; an instance adds its own in inst_get_rsrc_inst
        // and gives it back when it is freed.
        r->ref_count = 1;
    }
    return r;
}

// Unlike inst_class_rhcb this creates nothing: null means that the class has no block yet or that
// its block has no instance.
rsrc_inst_t *inst_class_instance(const rsrc_class_ctrl_t *k) {
    auto it = class_rhcbs.find(k->head.class_id);
    return it != class_rhcbs.end() ? static_cast<rsrc_inst_t *>(it->second->instance) : nullptr;
}

// Makes a new instance without looking for an existing one, so the caller must have found
// r->instance null. The instance and r point at each other, and the instance holds one reference
// on r until it is freed.
rsrc_inst_t *inst_get_rsrc_inst(rsrc_class_ctrl_t *k, char kind, rsrc_hndl_cb *r) {
    auto *ri = new rsrc_inst_t{};
    std::memcpy(ri->tag, "ICSR", 4);
    ri->rhcb = r;
    ri->cls = k;
    ri->kind = kind;
    pv_uint32_t n = inst_bit_count(k, kind);
    ri->vars.assign(n, nullptr);
    // Rounded up to whole 32-bit words: 33 attributes take 2 words, and bits_len below is then 8
    // bytes.
    ri->bits.assign((n + 31) / 32, 0);
    // The waiters look straight into the vector's storage, so bits must not be resized while the
    // instance lives.
    ri->waiters.bits = ri->bits.data();
    ri->waiters.bits_len = static_cast<pv_uint16_t>(4 * ri->bits.size());
    r->instance = ri;
    ++r->ref_count;
    all_insts.push_back(ri);
    count_up(DC_RSRC_INST_CREATED);
    return ri;
}

// Frees what is unused and keeps the rest. Variables without users go even when the instance has
// to stay; the instance itself goes only if no waiter, cached attribute or variable is still in
// use. A caller must therefore not rely on ri, or on an idle variable of it, afterwards.
void inst_free_rsrc_inst(rsrc_inst_t *ri) {
    bool busy = ri->waiters.head != nullptr;
    if (inst_free_cached_pattrs(ri)) busy = true;
    for (var_inst_t *&v : ri->vars) {
        if (v == nullptr) continue;
        // Any one of the three keeps a variable: monitoring asked for or running, a query using
        // it, or registrations linked to it.
        if ((v->flags & VAR_MONITOR_BITS) || v->qry_use > 0 || v->links != nullptr) {
            busy = true;
            continue;
        }
        free_var(v);
        v = nullptr;
    }
    if (busy) return;
    ri->rhcb->instance = nullptr;
    --ri->rhcb->ref_count;
    std::erase(all_insts, ri);
    std::memset(ri->tag, 0, 4);
    delete ri;
    count_up(DC_RSRC_INST_FREED);
}

// Finds the variable or creates it, together with the instance if r has none. An id beyond the
// array, or one that falls in a gap between the defined ids, ends in an assertion.
var_inst_t *inst_find_var_inst(rsrc_class_ctrl_t *k, pv_uint32_t attr_id, char kind,
                               rsrc_hndl_cb *r) {
    auto *ri = static_cast<rsrc_inst_t *>(r->instance);
    if (ri == nullptr) ri = inst_get_rsrc_inst(k, kind, r);
    hubd_assert(attr_id < ri->vars.size(), attr_id, k->head.class_id, "attribute id of a query");
    if (ri->vars[attr_id] != nullptr) return ri->vars[attr_id];
    const cdb_dattr *def = nullptr;
    // def points into the class's own vector, so that vector must not be reallocated while
    // variables refer to it.
    for (const cdb_dattr &a : dattrs_of(k, kind))
        if (a.file.attribute_id == attr_id) def = &a;
    hubd_assert(def != nullptr, attr_id, k->head.class_id, "dynamic attribute of an id");
    auto *v = new var_inst_t{};
    count_up(DC_VAR_INST_CREATED);
    std::memcpy(v->tag, "IRAV", 4);
    v->def = def;
    v->ri = ri;
    v->kind = kind;
    if (!held_by_pointer(def->file.data_type)) {
        std::memcpy(&v->value, &def->init_value, 8);
    } else if (!default_into(v, def)) {
        // A default without a value, or one that does not convert, must not
        // end the daemon on the first query of the attribute: the variable
        // starts empty, as a new cached attribute does.
        if (trc_on(TRC_INSTS))
            tr_record_printf_1(HUBD_TRC, "insts: %s %s has no default value\n", k->name, def->name);
        v->buf = hubd_malloc_clear(8);
        v->len = 8;
    }
    // Stale is tested first, so it wins over an undefined resource. Otherwise a defined resource
    // starts out waiting for its first value, and an undefined one is gone from the start.
    if (r->flags & RHCB_STALE)
        v->flags = VAR_STALE;
    else if (!(r->flags & (RHCB_UNDEFINED | RHCB_NOT_DEFINED)))
        v->flags = VAR_AWAIT_VALUE;
    else
        v->flags = VAR_RSRC_GONE;
    ri->vars[attr_id] = v;
    return v;
}

// The result tells the caller what to do: 0, nothing to send or wait for; 1, an answer already on
// its way will settle it; 2, the caller must send the start. If a query's start is pending and a
// registration asks, the registration adds its own pending bit and gets 1.
int inst_request_monitor_var(var_inst_t *v, char q) {
    trace_var(v, q, "monitor");
    if (v->flags & (VAR_STALE | VAR_RSRC_GONE | VAR_NOT_SUPPORTED)) return 0;
    if (v->flags & VAR_STARTED) {
        v->flags |= mine_started(q);
        return 0;
    }
    if (v->flags & VAR_PENDING) {
        v->flags |= mine_pending(q);
        return 1;
    }
    // Taking back the wish to stop matters while a command is out. A start that was to be undone
    // now simply completes, and a stop under way finds the pending bit when it is answered and
    // asks for a new start.
    v->flags = static_cast<pv_uint16_t>((v->flags | mine_pending(q)) & ~VAR_STOP_WANTED);
    return (v->flags & VAR_OUTSTANDING) ? 1 : 2;
}

// Registration and query bits move separately, so each requester can later stop on its own. Nobody
// pending is a caller's error and asserts.
void inst_change_pend_to_started(var_inst_t *v) {
    if (v->flags & VAR_PENDING_REG) v->flags = (v->flags & ~VAR_PENDING_REG) | VAR_STARTED_REG;
    if (v->flags & VAR_PENDING_QRY) v->flags = (v->flags & ~VAR_PENDING_QRY) | VAR_STARTED_QRY;
    hubd_assert((v->flags & VAR_STARTED) != 0, v->flags, 0, "monitoring started for nobody");
}

// Handles the manager's answer to a start. A result of 1 tells the caller to send a stop, because
// the last user left while the start was out; 0 means nothing more is to be sent.
int inst_complete_monitor_var(var_inst_t *v, rsrc_mgr_ctrl_t *mgr, pv_uint32_t cell,
                              pv_uint32_t result) {
    trace_var(v, 'x', "start answered");
    // A refused start ends monitoring for registrations and queries alike. One result code marks
    // the whole resource as gone, on its handle block too; other errors mark just this attribute
    // as not supported.
    if (result != 0) {
        v->flags &= static_cast<pv_uint16_t>(~VAR_MONITOR_BITS);
        if (result == 0x1000A) {
            v->flags |= VAR_RSRC_GONE;
            v->ri->rhcb->flags |= RHCB_UNDEFINED;
        } else {
            v->flags |= VAR_NOT_SUPPORTED;
        }
        return 0;
    }
    v->flags &= static_cast<pv_uint16_t>(~VAR_START_SENT);
    // Returns before the cell is taken up, so a variable nobody wants is not put on the shared
    // memory list.
    if (v->flags & VAR_STOP_WANTED) return 1;
    // Variable types below kVarState are read from a cell in the manager's shared memory, so their
    // start counts only if the answer names a usable cell.
    if (v->def->file.variable_type < kVarState) {
        pv_uint32_t width = v->def->file.data_type == PV_INT64 ||
                                    v->def->file.data_type == PV_UINT64 ||
                                    v->def->file.data_type == PV_FLOAT64
                                ? 8
                                : 4;
        // A cell the segment does not hold is never read; an attribute in
        // no variable class has no interval to be read at.
        if (mgr == nullptr || v->def->var_class == nullptr || cell == RMI_NO_OFFSET ||
            shm_check_cell(mgr, cell, width) != 0) {
            v->flags &= static_cast<pv_uint16_t>(~VAR_MONITOR_BITS);
            v->flags |= VAR_NOT_SUPPORTED;
            return 0;
        }
        // The check above takes the manager's own offset; what is stored is that offset moved by
        // kCellBase. The paths that end monitoring set the cell back to 0.
        v->cell = cell + kCellBase;
        rvo_add_shm_var(v);
    }
    inst_change_pend_to_started(v);
    return 0;
}

// Takes one requester off the variable. A result of 0 means nothing is to be sent, 1 that a
// command is still out and its answer will bring the stop, 2 that the caller must send the stop
// now.
int inst_request_stop_monitor_var(var_inst_t *v, char q) {
    trace_var(v, q, "stop");
    if (v->flags & (VAR_STALE | VAR_NOT_SUPPORTED)) return 0;
    // Remembered before the bits are cleared, since the steps below depend on whether this
    // requester was started, pending or neither.
    pv_uint16_t had = v->flags & (mine_started(q) | mine_pending(q));
    v->flags &= static_cast<pv_uint16_t>(~(mine_started(q) | mine_pending(q)));
    // The other kind of requester still uses the monitoring, so the manager hears nothing.
    if (v->flags & (VAR_STARTED | VAR_PENDING)) return 0;
    // A pending variable was not yet put on the shared memory list, so there is something to
    // remove only if this requester was started.
    if ((had & mine_started(q)) && v->def->file.variable_type < kVarState) {
        v->cell = 0;
        rvo_del_shm_var(v);
    }
    // For a resource that is gone, the bits left tell whether the manager still has it bound.
    // inst_mark_var_insts clears them for an unbound one, and then there is nothing to stop.
    if (v->flags & VAR_RSRC_GONE) {
        if (had == 0) return 0;
    } else {
        // Without monitoring the stored value grows old. It is marked as awaited and its present
        // bit is cleared, so that a later user waits for a new one.
        v->flags |= VAR_AWAIT_VALUE;
        pv_uint32_t id = v->def->file.attribute_id;
        v->ri->bits[id / 32] &= ~(1u << (id % 32));
    }
    v->flags |= VAR_STOP_WANTED;
    return (v->flags & VAR_OUTSTANDING) ? 1 : 2;
}

// A result of 1 means that somebody asked for monitoring while the stop was out, and the caller
// must send a new start. A failed stop is taken to mean that the resource is gone.
int inst_complete_stop_monitor_var(var_inst_t *v, pv_uint32_t result) {
    trace_var(v, 'x', "stop answered");
    if (result != 0) {
        v->flags &= static_cast<pv_uint16_t>(~VAR_MONITOR_BITS);
        v->flags |= VAR_RSRC_GONE;
        v->ri->rhcb->flags |= RHCB_UNDEFINED;
        return 0;
    }
    v->flags &= static_cast<pv_uint16_t>(~VAR_STOP_SENT);
    if (v->flags & VAR_PENDING) return 1;
    v->flags &= static_cast<pv_uint16_t>(~VAR_STOP_WANTED);
    return 0;
}

// The bit must be set before the wakeup, because the waiters are tested against these same bits.
// Attribute 37 is bit 5 of word 1.
void inst_value_present(var_inst_t *v) {
    rsrc_inst_t *ri = v->ri;
    pv_uint32_t id = v->def->file.attribute_id;
    ri->bits[id / 32] |= 1u << (id % 32);
    if (ri->waiters.flags & SCHED_HAS_WAITERS) sched_wakeup_ri(ri, &ri->waiters, 0);
}

// Mode 1 makes the variables stale, as when their manager goes down; otherwise they count as gone
// with their resource. The return value counts the cached attributes and the variables marked, not
// counting variables that were already stale.
int inst_mark_var_insts(rsrc_inst_t *ri, bool damaged, int mode) {
    int marked = static_cast<int>(inst_mark_cached_pattrs(ri, mode));
    std::vector<var_inst_t *> changed;
    // A resource undefined while still bound keeps its monitoring bits:
    // the manager still has it bound, and the last user's stop goes to it.
    const bool bound = mode == 0 && (ri->rhcb->flags & RHCB_BOUND) != 0;
    for (var_inst_t *v : ri->vars) {
        if (v == nullptr || (v->flags & VAR_STALE)) continue;
        // A resource gone or an attribute not supported was reported
        // already: its registrations hear of nothing more.
        if (!(v->flags & (VAR_RSRC_GONE | VAR_NOT_SUPPORTED))) changed.push_back(v);
        v->flags &= static_cast<pv_uint16_t>(~VAR_AWAIT_VALUE);
        if (bound) {
            // A stop on its way: nobody waits for a start any more.
            if (v->flags & VAR_STOP_SENT) v->flags &= static_cast<pv_uint16_t>(~VAR_PENDING);
        } else {
            // Tested while the started bit is still there, as the clearing below would hide that
            // the variable is on the shared memory list. A bound resource skips this and keeps its
            // cell until the last stop.
            if (v->def->file.variable_type < kVarState && (v->flags & VAR_STARTED)) {
                v->cell = 0;
                rvo_del_shm_var(v);
                if (damaged) v->flags |= VAR_SHM_DAMAGED;
            }
            v->flags &= static_cast<pv_uint16_t>(~VAR_MONITOR_BITS);
        }
        v->flags |= mode == 1 ? VAR_STALE : VAR_RSRC_GONE;
        pv_uint32_t id = v->def->file.attribute_id;
        // Set although no value came: the bit means that waiting is over, and the flags say
        // whether the value is good.
        ri->bits[id / 32] |= 1u << (id % 32);
        ++marked;
        trace_var(v, 'x', mode == 1 ? "stale" : "gone");
    }
    // Waiting queries must not wait for values that will not come.
    if (ri->waiters.flags & SCHED_HAS_WAITERS) sched_wakeup_ri(ri, &ri->waiters, 0);
    // Registrations learn of the condition at once.
    inst_evaluate(changed);
    return marked;
}

// ---- Start and stop commands ----

namespace {

// The command's bytes: length, code, kind 1, count and the attributes.
void write_start_stop(void *p, pv_uint32_t size, bool start, const std::vector<var_inst_t *> &vars,
                      pv_uint32_t ids) {
    // The attribute list begins at byte 16. A start takes 8 bytes for each attribute, interval
    // then id, so the second id is at 28; a stop takes 4 bytes, so its second id is at 20.
    pv_uint16_t code = start ? RMI_CMD_START_MONITOR : RMI_CMD_STOP_MONITOR;
    wr32(p, 0, size);
    wr16(p, 4, code);
    wr32(p, 8, 1);
    wr32(p, 12, ids);
    // When one attribute goes to several resources, ids is 1 and the first variable speaks for the
    // whole chain.
    for (pv_uint32_t i = 0; i < ids; ++i) {
        const cdb_dattr *d = vars[i]->def;
        if (start) {
            // An attribute in no variable class is asked for with interval 0.
            pv_uint32_t interval =
                d->var_class != nullptr ? d->var_class->head.reporting_interval : 0;
            wr32(p, 16 + 8 * i, interval);
            wr32(p, 20 + 8 * i, d->file.attribute_id);
        } else {
            wr32(p, 16 + 4 * i, d->file.attribute_id);
        }
    }
}

// Builds one command in either of two shapes: n attributes of one resource, or one attribute of
// count resources. The caller links the variables through their chain field, and the chain's
// length must match the larger of the two numbers.
void start_stop(bool start, pv_uint32_t n, pv_uint16_t class_id, var_inst_t *chain,
                pv_uint32_t count) {
    hubd_assert(chain != nullptr && (n == 1 || count == 1), n, count, "monitoring chain");
    const bool of_class = chain->kind == 'D';
    pv_uint32_t entries = n > 1 ? n : count;
    std::vector<var_inst_t *> vars;
    for (var_inst_t *v = chain; v != nullptr; v = v->chain) vars.push_back(v);
    hubd_assert(vars.size() == entries, static_cast<pv_uint32_t>(vars.size()), entries,
                "length of a monitoring chain");
    pv_uint32_t ids = n;
    // A stop is rounded up to a multiple of 8: three attributes need 28 bytes and take 32. A start
    // is a multiple of 8 already.
    pv_uint32_t size = start ? 16 + 8 * ids : ((16 + 4 * ids + 7u) & ~7u);
    void *p = nullptr;
    ctb *c = road_own_cmd(class_id, nullptr, size, &p);  // a draft while no ctb is left
    c->flags |= CTB_LOCAL_ONLY | (of_class ? CTB_CLASS_CMD : 0u);
    c->cmd[0].code = start ? RMI_CMD_START_MONITOR : RMI_CMD_STOP_MONITOR;
    write_start_stop(p, size, start, vars, ids);
    // A command for the class itself has no target list and expects a single response; otherwise
    // one response is expected from each target resource.
    if (of_class) {
        c->outstanding = 1;
        c->cmd[0].expected = 1;
    } else {
        // With several attributes the chain lies within one resource, so there is one target,
        // taken from the first variable.
        pv_uint32_t targets = n > 1 ? 1 : count;
        rhcl *t = alloc_rhcl(targets);
        rhcl_set_next(t, 0);
        t->words[1] = reinterpret_cast<void *>(static_cast<uintptr_t>(targets));
        for (pv_uint32_t i = 0; i < targets; ++i) {
            rsrc_hndl_cb *r = vars[n > 1 ? 0 : i]->ri->rhcb;
            hubd_assert(i == 0 || vars[i]->ri != vars[i - 1]->ri, i, targets,
                        "one resource twice in a monitoring command");
            rhcl_entry &e = t->entry[t->count++];
            e.rhcb = r;
            // A stop for a resource undefined while bound goes to the
            // manager all the same, which still has it bound.
            rhcl_set_entry(e, 0, !start && (r->flags & RHCB_UNDEFINED) ? TGT_NO_CALL : 0);
            // The target entry keeps its own reference on the handle block for as long as the
            // command refers to it.
            ++r->ref_count;
        }
        c->local_targets = t;
        c->outstanding = targets;
        c->cmd[0].expected = targets;
    }
    for (var_inst_t *v : vars) v->flags |= start ? VAR_START_SENT : VAR_STOP_SENT;
    road_own_cmd_ready(c);
}

}  // namespace

// Gives back y if it has the right scope and room for need more entries, and otherwise closes it
// and makes a new multi-command. Null means that no ctb is left; slots is then not written, and
// the caller has to use commands of its own.
ctb *inst_mcmd_room(ctb *y, pv_uint16_t class_id, bool of_class, pv_uint32_t need,
                    pv_uint64_t wanted, pv_uint32_t *slots) {
    if (y != nullptr && ((y->flags & CTB_CLASS_CMD) != 0) == of_class) {
        // Without a buffer yet, the size is still open: wanted 40 and need 1 give 40 slots, unless
        // kXcbEntriesMax is lower. Once there is a buffer, its allocated size is what counts.
        const xcb *x = y->cmd_buf;
        if (x == nullptr || x->used + need <= x->allocated) {
            *slots = x == nullptr ? static_cast<pv_uint32_t>(std::min<pv_uint64_t>(
                                        std::max<pv_uint64_t>(wanted, need), kXcbEntriesMax))
                                  : x->allocated;
            return y;
        }
    }
    if (y != nullptr) cmdu_cancel_empty_mcmd(y);
    y = cmdu_make_common_mcmd(class_id);
    if (y == nullptr) return nullptr;
    if (of_class) y->flags |= CTB_CLASS_CMD;
    *slots = static_cast<pv_uint32_t>(
        std::min<pv_uint64_t>(std::max<pv_uint64_t>(wanted, need), kXcbEntriesMax));
    return y;
}

void cmdu_start_monitor(pv_uint32_t n, pv_uint16_t class_id, var_inst_t *chain, pv_uint32_t count) {
    start_stop(true, n, class_id, chain, count);
}
void cmdu_stop_monitor(pv_uint32_t n, pv_uint16_t class_id, var_inst_t *chain, pv_uint32_t count) {
    start_stop(false, n, class_id, chain, count);
}

// ---- Values by message ----

namespace {
// The variables that took a value in the notification being handled.
std::vector<var_inst_t *> observed;
}  // namespace

// Reads the offset at byte 8 of the entry and the length at byte 12, and returns a copy that the
// caller must free. Null means that the bytes do not lie within the data.
void *inst_copy_entry_bytes(const pv_uint8_t *entry, const pv_uint8_t *data, pv_uint32_t data_len,
                            pv_uint32_t *len) {
    pv_uint32_t off;
    std::memcpy(&off, entry + 8, 4);
    std::memcpy(len, entry + 12, 4);
    // Added in 64 bits, because offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits
    // and pass the test.
    if (data == nullptr || pv_uint64_t{off} + *len > data_len) return nullptr;
    // At least one byte is asked for, so that an empty value is not mistaken for the null that
    // reports a failure.
    void *copy = hubd_malloc(std::max<pv_uint32_t>(*len, 1));
    if (*len > 0) std::memcpy(copy, data + off, *len);
    return copy;
}

// Takes one 16-byte entry: id at 0, type at 4, and from 8 on either the value or its place in the
// data. An unknown id, an attribute nobody has used here or a type other than the defined one is
// refused with RMPE_TYPE.
int do_dattr_obsv(rsrc_inst_t *ri, const pv_uint8_t *entry, const pv_uint8_t *data,
                  pv_uint32_t data_len) {
    pv_uint32_t id, type;
    std::memcpy(&id, entry, 4);
    std::memcpy(&type, entry + 4, 4);
    if (id >= ri->vars.size()) return RMPE_TYPE;
    var_inst_t *v = ri->vars[id];
    if (v == nullptr || type != v->def->file.data_type) return RMPE_TYPE;
    // A value for a variable that is not started is dropped without an error, so the entries after
    // it are still handled.
    if (!(v->flags & VAR_STARTED)) {
        trace_var(v, 'x', "value while not started");
        return 0;
    }
    if (held_by_pointer(type)) {
        pv_uint32_t len = 0;
        void *copy = inst_copy_entry_bytes(entry, data, data_len, &len);
        if (copy == nullptr) return RMPE_BOUNDS;
        // The new copy already exists here, so a failed one leaves both values as they were. The
        // current buffer becomes the previous one without being copied.
        std::free(v->prev_buf);
        v->prev_buf = v->buf;
        v->prev_len = v->len;
        v->buf = copy;
        v->len = len;
    } else {
        v->prev_value = v->value;
        v->prev_raw = v->raw;
        // Cleared first, since a 4-byte value fills just part of the word. PV_NONE carries no
        // value and is recorded as 1.
        pv_uint64_t x = 0;
        if (type == PV_NONE)
            x = 1;
        else if (type == PV_INT64 || type == PV_UINT64 || type == PV_FLOAT64)
            std::memcpy(&x, entry + 8, 8);
        else
            std::memcpy(&x, entry + 8, 4);
        v->value = v->raw = x;
    }
    count_up(DC_STATE_VARS_OBSRV);
    if (v->links != nullptr) observed.push_back(v);
    // Only the first value after a start ends the waiting; later ones find the flag clear and wake
    // nobody.
    if (v->flags & VAR_AWAIT_VALUE) {
        v->flags &= static_cast<pv_uint16_t>(~VAR_AWAIT_VALUE);
        inst_value_present(v);
    }
    return 0;
}

// Finds the instance a notification is about and where its data lies, and returns 0 or an RMPE_
// code. Entries are not looked at here; do_dattr_obsv checks them one by one.
int val_attr_modified_not(const pv_uint8_t *pkt, attr_note *out) {
    pv_uint16_t level, class_id;
    pv_uint32_t index, data_off;
    std::memcpy(&level, pkt + 8, 2);
    std::memcpy(&class_id, pkt + 12, 2);
    std::memcpy(&index, pkt + 16, 4);
    std::memcpy(&data_off, pkt + 20, 4);
    std::memcpy(&out->data_len, pkt + 24, 4);
    std::memcpy(&out->count, pkt + 28, 4);
    out->ri = nullptr;
    if (level == RMI_TARGET_RCP) {
        road_class *rc = road_class_of(class_id);
        rsrc_hndl_cb *r = index < rc->bound.size() ? rc->bound[index] : nullptr;
        if (r == nullptr || r->instance == nullptr) return RMPE_NO_RSRC;
        // The block found through the index must name the same class and index in return; if it
        // does not, the binding is not the one the manager speaks of.
        if (r->rm_reference[0] != class_id || r->rm_reference[1] != index) return RMPE_BINDING;
        out->ri = static_cast<rsrc_inst_t *>(r->instance);
    } else {
        out->ri = inst_class_instance(rsrc_class_ctrl_ptrs[class_id]);
        if (out->ri == nullptr) return RMPE_NO_RSRC;
    }
    // Data is optional: without it scalar entries still work, while an entry held by pointer fails
    // its bounds check.
    out->data = data_off != RMI_NO_OFFSET ? pkt + data_off : nullptr;
    if (out->data == nullptr) out->data_len = 0;
    return 0;
}

int inst_dattrs_modified(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t) {
    attr_note note;
    if (int rc = val_attr_modified_not(pkt, &note); rc != 0) return rc;
    // The list is shared by the entries of one notification, so it has to start empty.
    observed.clear();
    int rc = 0;
    for (pv_uint32_t i = 0; i < note.count && rc == 0; ++i)
        rc = do_dattr_obsv(note.ri, pkt + 32 + 16 * i, note.data, note.data_len);
    // Entries before a failing one keep their effects, evaluation too.
    std::vector<var_inst_t *> changed;
    // Moved to a local list first, so that observed is already empty while the evaluator runs.
    changed.swap(observed);
    inst_evaluate(changed);
    return rc;
}

void inst_reset_for_tests() {
    for (rsrc_inst_t *ri : all_insts) {
        for (var_inst_t *v : ri->vars)
            if (v != nullptr) free_var(v);
        for (pv_uint32_t id = 0; id < ri->pattrs.size(); ++id)
            if (ri->pattrs[id] != nullptr) inst_free_cached_pattr(ri, id);
        // The back link and the reference are taken down only if the block still points at this
        // very instance.
        if (ri->rhcb != nullptr && ri->rhcb->instance == ri) {
            ri->rhcb->instance = nullptr;
            --ri->rhcb->ref_count;
        }
        while (wwq_elem *e = ri->waiters.head) {
            ri->waiters.head = e->next;
            free_wwq(e);
        }
        std::memset(ri->tag, 0, 4);
        delete ri;
        count_up(DC_RSRC_INST_FREED);
    }
    all_insts.clear();
    rvo_reset_for_tests();
    // Comes after the instances are gone, because the loop above still writes to these blocks.
    for (auto &[id, r] : class_rhcbs) std::free(r);
    class_rhcbs.clear();
}

// ---- A manager that goes and comes back ----

namespace {

// The variables of an instance whose manager is back: the cached
// attributes in use are enabled again, as a packet of y, which takes up
// to slots (null: a command of its own); the registrations linked to a
// variable get its monitoring again, in one start command for the
// instance. Whether an enable went into y.
bool mark_var_insts_fresh(rsrc_inst_t *ri, ctb *y, pv_uint32_t slots) {
    bool added = inst_refresh_cached_pattrs(ri, y, slots);
    var_inst_t *start = nullptr;
    pv_uint32_t n = 0;
    for (var_inst_t *v : ri->vars) {
        if (v == nullptr) continue;
        // Whatever was marked while the manager was away is undone, and the present bit is cleared
        // below, so that queries wait for a new value instead of taking the old one.
        v->flags &= static_cast<pv_uint16_t>(~(VAR_STALE | VAR_SHM_DAMAGED | VAR_NOT_SUPPORTED));
        v->flags |= VAR_AWAIT_VALUE;
        pv_uint32_t id = v->def->file.attribute_id;
        ri->bits[id / 32] &= ~(1u << (id % 32));
        if (v->links != nullptr) {
            // Going down cleared every started and pending bit.
            hubd_assert((v->flags & (VAR_STARTED | VAR_PENDING)) == 0, v->flags, id,
                        "monitoring bits of a variable refreshed");
            // Only registrations are started again from here; a variable that has none linked
            // stays without monitoring until somebody asks.
            v->flags |= VAR_PENDING_REG;
            // The chain grows at its head, so attributes 1 and 4 are sent in the order 4, 1. All
            // belong to one resource, which is why the count of the start below is 1.
            v->chain = start;
            start = v;
            ++n;
        }
        trace_var(v, 'x', "fresh");
    }
    if (start != nullptr) cmdu_start_monitor(n, ri->cls->head.class_id, start, 1);
    return added;
}

}  // namespace

// Takes all classes served by mgr down or brings them back, going from the class's flags to its
// own instance and then to its resources. Down marks values stale and forgets the binds; up clears
// the stale marks and asks the manager again for what is in use.
void inst_change_state(rsrc_mgr_ctrl_t *mgr, int down) {
    const auto *seg = static_cast<const shm_seg_t *>(mgr->rm_shm);
    const bool damaged = seg != nullptr && (seg->flags & SHM_DAMAGE_REPORTED) != 0;
    for (pv_uint16_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[id];
        if (k == nullptr || k->serving_manager != mgr) continue;
        road_class *rc = road_class_of(id);
        if (down) {
            rc->flags &= static_cast<pv_uint16_t>(~(ROAD_RCCP_BIND_SENT | ROAD_RCCP_BOUND));
            k->class_flags |= CLASS_STALE;
            // No enable will be answered: what waits for caching goes on.
            if (rc->caching != 0) {
                rc->caching = 0;
                sched_wakeup(k, static_cast<sched_arg>(-1), 0);
            }
        } else {
            k->class_flags &= static_cast<pv_uint16_t>(~CLASS_STALE);
            // What is asked again now counts in the class's recovery.
            rc->recovery |= ROAD_RECOV_REFRESHING;
        }
        if (trc_on(TRC_INSTS))
            tr_record_printf_1(HUBD_TRC, "insts: class %s %s\n", k->name, down ? "stale" : "fresh");
        // What is asked again of the manager leaves in one multi-command
        // for the class's own instance and one for its resources.
        ctb *y = down ? nullptr : cmdu_make_common_mcmd(id);
        auto own = class_rhcbs.find(id);
        if (own != class_rhcbs.end() && own->second->instance != nullptr) {
            auto *ri = static_cast<rsrc_inst_t *>(own->second->instance);
            if (down) {
                inst_mark_var_insts(ri, damaged, 1);
            } else if (y == nullptr) {
                mark_var_insts_fresh(ri, nullptr, 0);  // no ctb left: commands of their own
            } else {
                y->flags |= CTB_CLASS_CMD;
                // Once an enable went into y, it belongs to the class's own instance and the
                // resources need another multi-command. If nothing went in, the class flag is
                // taken off and y serves the resources.
                if (mark_var_insts_fresh(ri, y, 1))
                    y = cmdu_make_common_mcmd(id);
                else
                    y->flags &= ~CTB_CLASS_CMD;
            }
        }
        void **all = nullptr;
        pv_uint32_t n = 0;
        rst_array(&k->instances, &all, &n);
        for (pv_uint32_t i = 0; i < n; ++i) {
            auto *r = static_cast<rsrc_hndl_cb *>(all[i]);
            const bool gone = (r->flags & (RHCB_UNDEFINED | RHCB_NOT_DEFINED)) != 0;
            auto *ri = static_cast<rsrc_inst_t *>(r->instance);
            if (down) {
                // The manager's bindings ended with it, so the resource must be bound again. One
                // that is already gone does not become stale on top of that.
                r->flags &= static_cast<pv_uint16_t>(~(RHCB_BIND_SENT | RHCB_BOUND));
                if (!gone) r->flags |= RHCB_STALE;
                if (ri != nullptr) inst_mark_var_insts(ri, damaged, 1);
            } else {
                r->flags &= static_cast<pv_uint16_t>(~RHCB_STALE);
                // An enable for each, in as many multi-commands as their
                // packets need; the starts are commands of their own.
                if (ri != nullptr && !gone) {
                    // Stays 0 if no ctb is left; y is then null, and the enables go out as
                    // commands of their own. n - i is how many resources may still want a packet.
                    pv_uint32_t slots = 0;
                    y = inst_mcmd_room(y, id, false, 1, pv_uint64_t{n - i}, &slots);
                    mark_var_insts_fresh(ri, y, slots);
                }
            }
        }
        std::free(all);
        if (y != nullptr) cmdu_cancel_empty_mcmd(y);
        if (!down) {
            // Called once the class and its resources are fresh, but before the refreshing bit
            // goes, so that own commands made in the callback still count in the class's recovery.
            if (class_back != nullptr) class_back(k);
            rc->recovery &= static_cast<pv_uint16_t>(~ROAD_RECOV_REFRESHING);
        }
    }
}

// Returns the command's bytes, which are in the second buffer entry, or null if the command has
// neither code or no such entry. Only the first command of c is looked at.
const pv_uint8_t *inst_own_cmd_body(const ctb *c, pv_uint16_t code_a, pv_uint16_t code_b) {
    pv_uint16_t code = c->cmd[0].code;
    if (code != code_a && code != code_b) return nullptr;
    const xcb *x = c->cmd_buf;
    if (x == nullptr || x->allocated < 2 || x->entry[1].data == nullptr) return nullptr;
    return static_cast<const pv_uint8_t *>(x->entry[1].data);
}

namespace {
pv_uint32_t rd32(const pv_uint8_t *p, pv_uint32_t at) {
    pv_uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}
}  // namespace

// Calls fn for each pair of command and instance in c, whether a single command or a
// multi-command. A command to several resources is passed once for each with the same body, and
// targets without an instance are left out.
void inst_each_own_cmd(const ctb *c, own_cmd_fn fn, void *arg) {
    rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[c->target_class];
    const auto *t = static_cast<const rhcl *>(c->local_targets);
    auto instance = [&](const rhcl_entry &e) {
        return static_cast<rsrc_inst_t *>(e.rhcb->instance);
    };
    if (c->kind == CTB_KIND_RM_MCMD) {
        for (int i = 0; const pv_uint8_t *p = mcmd_packet(c, i); ++i) {
            const pv_uint8_t *cmd = mcmd_command(p);
            pv_uint16_t code, kind, at;
            std::memcpy(&code, cmd + 4, 2);
            // The word at byte 48 of a packet is the offset of its target: the kind comes first,
            // and at 6 the place in the target list. A place beyond the list yields no instance.
            std::memcpy(&kind, p + rd32(p, 48), 2);
            std::memcpy(&at, p + rd32(p, 48) + 6, 2);
            rsrc_inst_t *ri = kind == RMI_TARGET_RCCP         ? inst_class_instance(k)
                              : t != nullptr && at < t->count ? instance(t->entry[at])
                                                              : nullptr;
            if (ri != nullptr) fn(arg, code, cmd, ri);
        }
        return;
    }
    const pv_uint8_t *body = c->cmd_buf != nullptr && c->cmd_buf->allocated >= 2
                                 ? static_cast<const pv_uint8_t *>(c->cmd_buf->entry[1].data)
                                 : nullptr;
    if (body == nullptr) return;
    if (c->flags & CTB_CLASS_CMD) {
        if (rsrc_inst_t *ri = inst_class_instance(k)) fn(arg, c->cmd[0].code, body, ri);
    } else if (t != nullptr) {
        for (pv_uint32_t i = 0; i < t->count; ++i)
            if (rsrc_inst_t *ri = instance(t->entry[i])) fn(arg, c->cmd[0].code, body, ri);
    }
}

namespace {

// Reads the attribute ids at the places where write_start_stop put them. No answer will come for
// these variables, so their monitoring bits are cleared here, for starts and stops alike.
void monitor_unreached(void *, pv_uint16_t code, const pv_uint8_t *body, rsrc_inst_t *ri) {
    if (code != RMI_CMD_START_MONITOR && code != RMI_CMD_STOP_MONITOR) return;
    pv_uint32_t n = 0;
    std::memcpy(&n, body + 12, 4);
    const bool start = code == RMI_CMD_START_MONITOR;
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t id = 0;
        std::memcpy(&id, body + (start ? 20 + 8 * i : 16 + 4 * i), 4);
        var_inst_t *v = id < ri->vars.size() ? ri->vars[id] : nullptr;
        if (v == nullptr) continue;
        v->flags &= static_cast<pv_uint16_t>(~VAR_MONITOR_BITS);
        if (!start) continue;
        // Its manager is not there: the value is stale, not awaited.
        v->flags = static_cast<pv_uint16_t>((v->flags & ~VAR_AWAIT_VALUE) | VAR_STALE);
        // Stale counts as an end to waiting: queries are woken first, then the registrations hear
        // that their start is settled.
        inst_value_present(v);
        inst_start_settled(v);
    }
}

}  // namespace

void inst_monitor_unreachable(ctb *c) { inst_each_own_cmd(c, monitor_unreached, nullptr); }

// ---- State dumps ----

namespace {

// A piece of text for a trace record; the length includes the closing zero, so a null name is
// written as one zero byte.
struct text_block {
    const char *p;
    int len;
};
text_block text_of(const char *s) {
    if (s == nullptr) s = "";
    return {s, static_cast<int>(std::strlen(s)) + 1};
}

// The value of a scalar type (or the two words of a variable) as its
// record of the type's family: from int32 at first, in the order int32,
// uint32, int64, uint64, float32 (widened to double), float64; pointer
// types at first + 6 with the length and the bytes. Types without a value
// (PV_NONE) write nothing.
void dump_values(pv_uint32_t first, pv_uint32_t type, const pv_uint64_t *words, int n,
                 const void *buf, pv_uint32_t len) {
    // A value without bytes is still recorded, by its length alone.
    if (held_by_pointer(type)) {
        if (buf != nullptr && len > 0)
            tr_record_data_1(HUBD_TRC, first + 6, 2, &len, 4, buf, static_cast<int>(len));
        else
            tr_record_data_1(HUBD_TRC, first + 6, 1, &len, 4);
        return;
    }
    // The scalar types in their records' order, each with its width there.
    static const struct {
        pv_uint32_t type;
        int width;
    } kScalars[] = {{PV_INT32, 4},  {PV_UINT32, 4},  {PV_INT64, 8},
                    {PV_UINT64, 8}, {PV_FLOAT32, 8}, {PV_FLOAT64, 8}};
    pv_uint32_t id = 0;
    int width = 0;
    // The place in the table gives the record number: with first 313, a uint64 is recorded as 316
    // and a pointer type as 319.
    for (pv_uint32_t k = 0; k < std::size(kScalars); ++k)
        if (kScalars[k].type == type) id = first + k, width = kScalars[k].width;
    if (width == 0) return;
    pv_uint64_t out[2] = {};
    for (int i = 0; i < n; ++i) {
        // A float fills just 4 bytes of its word, so it must be read as a float and widened before
        // it can go out as 8 bytes.
        if (type == PV_FLOAT32) {
            float f;
            std::memcpy(&f, &words[i], 4);
            const double d = f;
            std::memcpy(&out[i], &d, 8);
        } else {
            out[i] = words[i];
        }
    }
    if (n == 1)
        tr_record_data_1(HUBD_TRC, id, 1, &out[0], width);
    else
        tr_record_data_1(HUBD_TRC, id, 2, &out[0], width, &out[1], width);
}

}  // namespace

// Writes the attribute id under the caller's record number, then record 312 with names, state and
// handle, then the current and previous value as one of 313 to 319.
void dump_instance(const var_inst_t *v, pv_uint32_t id) {
    const pv_uint32_t attr = v->def->file.attribute_id;
    tr_record_data_1(HUBD_TRC, id, 1, &attr, 4);
    struct {
        pv_uint16_t flags, qry_use;
        pv_uint32_t cell;
    } state = {v->flags, v->qry_use, v->cell};
    // The block goes out as 8 raw bytes, so a field added to it must not change its size
    // unnoticed.
    static_assert(sizeof state == 8, "a variable's state block");
    const text_block cls = text_of(v->ri->cls->name), name = text_of(v->def->name);
    tr_record_data_1(HUBD_TRC, 312, 4, cls.p, cls.len, name.p, name.len, &state, 8,
                     &v->ri->rhcb->handle, 20);
    const pv_uint64_t words[2] = {v->value, v->prev_value};
    dump_values(313, v->def->file.data_type, words, 2, v->buf, v->len);
}

// Has the same shape as dump_instance, with record 320 for the state and 321 to 327 for the value.
// A cached attribute keeps no previous value here, so one word is written.
void dump_cached_pattr(const cached_pattr_t *e, pv_uint32_t id) {
    const pv_uint32_t attr = e->def->file.attribute_id;
    tr_record_data_1(HUBD_TRC, id, 1, &attr, 4);
    const text_block name = text_of(e->def->name);
    // Copied into a 32-bit word, because the record takes 4 bytes from this address.
    const pv_uint32_t flags = e->flags;
    tr_record_data_1(HUBD_TRC, 320, 4, name.p, name.len, &e->refs, 4, &flags, 4, &e->len, 4);
    dump_values(321, e->def->file.data_type, &e->value, 1, e->buf, e->len);
}
