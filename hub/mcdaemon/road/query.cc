// Dynamic attribute queries: each requested attribute of a resource is
// monitored for the query, the query waits until the values are there,
// and one response per resource gives them; the monitoring the query asked
// for is let go with its answer.
#include <pv/hubcp_format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "road/inst.h"

namespace {

constexpr pv_uint16_t kCmdRspBuilt = 0x4;  // a response of the command was sent
// While this ctb flag is set, no response is marked as the last one, even when a single answer is
// still expected.
constexpr pv_uint32_t kFetching = 0x100;
// The 88-byte fixed part plus one 24-byte attribute record gives 112. A shorter response, such as
// one without attributes, is padded up to this.
constexpr pv_uint32_t kMinResponse = 112;

// The query's record: the code word, the token, the attribute kind, the
// needed bit map and the attribute ids (ascending).
struct query_rec {
    const pv_uint8_t *p;
    pv_uint32_t u32(pv_uint32_t at) const {
        pv_uint32_t v;
        std::memcpy(&v, p + at, 4);
        return v;
    }
    pv_uint32_t word() const { return u32(4); }
    pv_uint32_t token() const { return u32(8); }
    // The word at 16 is an offset from the start of the record, so the bit map is found relative
    // to the record and lives as long as the command buffer does.
    const pv_uint32_t *needed() const { return reinterpret_cast<const pv_uint32_t *>(p + u32(16)); }
    pv_uint32_t count() const { return u32(20); }
    pv_uint32_t id(pv_uint32_t i) const { return u32(24 + 4 * i); }
};
query_rec record_of(const ctb *c) {
    return {static_cast<const pv_uint8_t *>(c->cmd_buf->entry[0].data)};
}
char kind_of(const ctb *c) { return (c->flags & CTB_CLASS_CMD) ? 'D' : 'd'; }

void wr32(unsigned char *p, pv_uint32_t at, pv_uint32_t v) { std::memcpy(p + at, &v, 4); }

// Relies on the pointer types having consecutive numbers. For these the value lies in the
// variable's buffer with a length of its own; other types fit in the 8-byte value.
bool held_by_pointer(pv_uint32_t type) { return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY; }

// The variables of a resource for the command's attributes, each put at
// the head: the chain runs in reverse command order.
var_inst_t *chain_for(ctb *c, rsrc_class_ctrl_t *k, rsrc_hndl_cb *r) {
    query_rec q = record_of(c);
    var_inst_t *list = nullptr;
    for (pv_uint32_t i = 0; i < q.count(); ++i) {
        var_inst_t *v = inst_find_var_inst(k, q.id(i), kind_of(c), r);
        // A variable has a single link, so it can be on one list at a time, and building a list
        // overwrites the previous one. Ids 3, 5, 9 come out as 9, 5, 3.
        v->chain = list;
        list = v;
    }
    return list;
}

// Lets go of the query's hold on each variable: the last holder stops the
// monitoring it started.
void release_vars(ctb *c, var_inst_t *list) {
    var_inst_t *stop = nullptr;
    pv_uint32_t n = 0;
    for (var_inst_t *v = list; v != nullptr;) {
        // The next variable is read first, because putting this one on the stop list overwrites
        // its link.
        var_inst_t *next = v->chain;
        if (v->qry_use > 0) --v->qry_use;
        // A result of 2 means that a stop command has to go out for this variable. These are
        // collected so that one command covers them all.
        if (v->qry_use == 0 && inst_request_stop_monitor_var(v, 'q') == 2) {
            v->chain = stop;
            stop = v;
            ++n;
        }
        v = next;
    }
    if (stop != nullptr) cmdu_stop_monitor(n, c->target_class, stop, 1);
    // Counts off one target of the command. The ctb is not freed here; callers check for zero once
    // they have finished with it.
    if (c->outstanding > 0) --c->outstanding;
}

}  // namespace

// Runs a queued dynamic query. It gives up the queue element and its hold on the ctb, then starts
// one query per target: the class itself as target 0, or each remaining entry of the target list
// under its index.
void cmd_query_d_local(gq_elem *e) {
    ctb *x = e->cmd;
    --x->use_count;
    free_element(POOL_GENERIC_Q, e);
    rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[x->target_class];
    query_rec q = record_of(x);
    if (trc_on(TRC_QUERY))
        tr_record_printf_1(HUBD_TRC, "query: ctb %u asks %u attributes of %s\n", x->index,
                           q.count(), k->name);
    if (x->flags & CTB_CLASS_CMD) {
        query_var_insts(x, chain_for(x, k, inst_class_rhcb(k)), q.needed(), 0);
    } else {
        auto *t = static_cast<rhcl *>(x->local_targets);
        hubd_assert(t != nullptr, x->index, x->kind, "dynamic query without targets");
        pv_uint32_t first = rhcl_next(t);
        // The list is marked as consumed up to its end before the loop; the old position is kept
        // in first.
        rhcl_set_next(t, t->count);
        for (pv_uint32_t i = first; i < t->count; ++i)
            query_var_insts(x, chain_for(x, k, t->entry[i].rhcb), q.needed(), i);
        // The targets are known by index from here on, so the list can go while queries still wait
        // for values.
        free_rhcl(t);
        x->local_targets = nullptr;
    }
    // Targets whose values were all present have been answered inside the calls above. If that was
    // true of every target, nothing will come back later to free the ctb, so it happens here.
    if (x->outstanding == 0) free_ctb_check(x);
}

// Sorts the variables of one target into those whose monitoring must be started, those still
// awaiting a value and those ready. With nothing to start or await, the answer is queued at once;
// otherwise the query waits on the instance.
void query_var_insts(ctb *c, var_inst_t *list, const pv_uint32_t *needed, pv_uint32_t target) {
    hubd_assert(list != nullptr, c->index, target, "query without variables");
    rsrc_inst_t *ri = list->ri;
    var_inst_t *start = nullptr, *ready = nullptr;
    pv_uint32_t starting = 0, pending = 0, nready = 0;
    for (var_inst_t *v = list; v != nullptr;) {
        var_inst_t *next = v->chain;
        hubd_assert(v->ri == ri, c->index, target, "variables of two resources in one query");
        int rc = inst_request_monitor_var(v, 'q');
        // The hold is taken whatever the monitor request returned, and release_vars drops it once
        // per variable when the query is answered.
        ++v->qry_use;
        if (rc == 2) {
            v->chain = start;
            start = v;
            ++starting;
        } else if (rc == 1 || (v->flags & (VAR_AWAIT_VALUE | VAR_STALE)) == VAR_AWAIT_VALUE) {
            // Pending variables are counted but not linked, since query_wait_for_insts rebuilds
            // the list from the ids. A stale variable is not waited for: it counts as ready and is
            // reported as an error by queue_rsp.
            ++pending;
        } else {
            // Putting them at the head a second time restores command order: 9, 5, 3 becomes 3, 5,
            // 9.
            v->chain = ready;
            ready = v;
            ++nready;
        }
        v = next;
    }
    if (pending == 0 && starting == 0) {
        queue_rsp(c, ready, nready, target);
        return;
    }
    // The wait is registered before the start command is sent, so the waiter is in place when
    // values arrive.
    sched_wait_ri(ri, &ri->waiters, c, needed, static_cast<sched_arg>(target));
    if (start != nullptr) cmdu_start_monitor(starting, c->target_class, start, 1);
}

// Resumes a waiting query for one target. Status 1 just counts the target off, without a response;
// otherwise the variables are collected again by id and answered, or merely released when the
// client is gone.
void query_wait_for_insts(void *instance, void *query, sched_arg status, sched_arg target) {
    auto *ri = static_cast<rsrc_inst_t *>(instance);
    auto *c = static_cast<ctb *>(query);
    if (status == 1) {
        if (c->outstanding > 0) --c->outstanding;
    } else {
        query_rec q = record_of(c);
        var_inst_t *list = nullptr;
        for (pv_uint32_t i = 0; i < q.count(); ++i) {
            var_inst_t *v = ri->vars[q.id(i)];
            v->chain = list;
            list = v;
        }
        if (c->owner == nullptr || c->session == nullptr)
            release_vars(c, list);
        else
            queue_rsp(c, list, q.count(), static_cast<pv_uint32_t>(target));
    }
    if (c->outstanding == 0) free_ctb_check(c);
    mcp_complete_response_queue();
}

void queue_rsp(ctb *c, var_inst_t *list, pv_uint32_t count, pv_uint32_t target) {
    query_rec q = record_of(c);
    if (trc_on(TRC_QUERY))
        tr_record_printf_1(HUBD_TRC, "query: ctb %u answers target %u\n", c->index, target);
    hubd_assert(count == q.count(), count, q.count(), "variables of a query response");
    ctb_cmd &cmd = c->cmd[0];
    // Must be worked out before the count below goes down: the last answer is the one that finds
    // exactly 1 expected.
    bool last = cmd.expected == 1 && !(c->flags & kFetching);
    if (cmd.expected > 0) --cmd.expected;
    const rsrc_hndl_cb *r = list->ri->rhcb;
    // The first match decides, from a resource that is gone down to a stale value. Damage and
    // staleness are read from the first variable of the list.
    pv_uint32_t error = 0;
    int msg = 0;
    if (r->flags & RHCB_NOT_DEFINED)
        error = 0x40001, msg = 117;
    else if (r->flags & RHCB_UNDEFINED)
        error = 0x40002, msg = 118;
    else if (list->flags & VAR_SHM_DAMAGED)
        error = 0x40003, msg = 119;
    else if (list->flags & VAR_STALE)
        error = 0x40004, msg = 120;
    const bool gone = error == 0x40001 || error == 0x40002;
    // A peer's command names its targets by handle, whatever its client
    // asked: every target is answered, or the requester would wait for it.
    const bool selection =
        (q.word() & HUBCP_CMD_FLAG_SELECTION) != 0 && !(c->flags & CTB_FROM_PEER);
    lccb *s = static_cast<lccb *>(c->session);
    bool answer = s != nullptr && c->owner != nullptr;
    const pv_resource_handle_t *handle = &r->handle;
    pv_uint32_t marks = last ? HUBCP_RSP_FLAG_LAST : 0;
    if (gone && selection) {
        // A resource of a selection that is gone is left out; the last
        // one ends the sequence.
        if (!last) {
            answer = false;
        } else if (cmd.flags & kCmdRspBuilt) {
            // Earlier responses have already gone out, so an abbreviated one without an error is
            // enough to carry the last mark.
            error = 0;
            marks |= HUBCP_RSP_FLAG_ABBREVIATED;
        } else {
            // No response was sent for the whole selection, so the requester gets this error with
            // an invalid handle instead of silence.
            error = 0x40008, msg = 124;
            handle = &invalid_resource_handle;
        }
    }
    if (answer) {
        std::vector<const var_inst_t *> shown;
        if (!gone)
            for (const var_inst_t *v = list; v != nullptr; v = v->chain)
                if (!(v->flags & VAR_NOT_SUPPORTED)) shown.push_back(v);
        auto n = static_cast<pv_uint32_t>(shown.size());
        // Layout: 88 fixed bytes, 24 per attribute, the data area, then the names. Two attributes,
        // one of them a 5-byte pointer value, put the data at 136 and the names at 144, as each
        // value is rounded up to 8 bytes.
        pv_uint32_t area = 88 + 24 * n, at = area;
        for (const var_inst_t *v : shown)
            if (held_by_pointer(v->def->file.data_type)) at += (v->len + 7u) & ~7u;
        pv_uint32_t area_len = at - area;
        pv_uint32_t text = at;
        const rsrc_class_ctrl_t *k = list->ri->cls;
        at += static_cast<pv_uint32_t>(std::strlen(k->name)) + 1;
        for (const var_inst_t *v : shown)
            at += static_cast<pv_uint32_t>(std::strlen(v->def->name)) + 1;
        pv_uint32_t size = std::max<pv_uint32_t>((at + 7u) & ~7u, kMinResponse);
        ced *d = error != 0 ? mcp_make_ced(c->locale, msg, nullptr) : nullptr;
        auto *rsp = static_cast<unsigned char *>(
            mcprsp_d_common({s, {c->peer_id[0], c->peer_id[1]}}, q.word(), q.token(), 1, size,
                            error, nullptr, d, 1, target));
        std::free(d);
        std::memcpy(rsp + 56, handle, sizeof(pv_resource_handle_t));
        wr32(rsp, 80, 0);
        wr32(rsp, 84, n);
        wr32(rsp, 20, area_len > 0 ? area : HUBCP_NO_OFFSET);
        wr32(rsp, 24, area_len);
        // Copies a string to the next free place and stores its offset in the given word. The
        // strings must be the same ones that were added up for the size above.
        auto put_text = [&](pv_uint32_t word, const char *str) {
            size_t l = std::strlen(str) + 1;
            std::memcpy(rsp + text, str, l);
            wr32(rsp, word, text);
            text += static_cast<pv_uint32_t>(l);
        };
        put_text(76, k->name);
        pv_uint32_t data = 0;
        for (pv_uint32_t i = 0; i < n; ++i) {
            const var_inst_t *v = shown[i];
            pv_uint32_t e = 88 + 24 * i;
            put_text(e, v->def->name);
            wr32(rsp, e + 4, v->def->file.attribute_id);
            wr32(rsp, e + 8, v->def->file.data_type);
            wr32(rsp, e + 12, 0);
            if (held_by_pointer(v->def->file.data_type)) {
                if (v->len > 0) std::memcpy(rsp + area + data, v->buf, v->len);
                // The offset counts from the start of the data area, not of the response; the word
                // at 20 gives the area itself.
                wr32(rsp, e + 16, data);
                wr32(rsp, e + 20, v->len);
                data += (v->len + 7u) & ~7u;
            } else {
                std::memcpy(rsp + e + 16, &v->value, 8);
            }
        }
        wr32(rsp, 12, marks);
        cmd.flags |= kCmdRspBuilt;
    }
    // Runs even when no answer was built, and after the values were copied, because dropping the
    // last hold may stop the monitoring.
    release_vars(c, list);
}
