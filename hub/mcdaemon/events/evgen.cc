// Event generation: each linked registration's event or re-arm expression
// over a variable's values, the conditions that are reported instead, and
// the event records (0x20000006 resource, 0x20000007 class) that go to the
// registering session.
#include <pv/hubcp_format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "clients/acl.h"
#include "events/events.h"
#include "net/nlm.h"

namespace {

enum : pv_uint32_t {
    kErrNotDefined = 0x40001,
    kErrUndefined = 0x40002,
    kErrShmDamaged = 0x40003,
    kErrStale = 0x40004,
    kErrEval = 0x40005,
    kErrAccess = 0x40010,
    kErrNotSupported = 0x40012,
    kErrNodeLeft = 0x40011,
};
constexpr int kMsgNodeLeft = 140;  // 2610-419

struct condition {
    pv_uint32_t error;  // 0 none
    int msg;
    pv_int32_t detail;
};

void (*clock_fn)(timeval *) = nullptr;
timeval current_timestamp{};
// The events the current evaluation may still build: a session's first
// response of a pass makes room for all of them at once.
pv_uint32_t room_hint = 1;

bool held_by_pointer(pv_uint32_t type) { return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY; }

// The evaluation of one variable in progress (its events carry one value
// and one time), and the event record built last in it for a client.
pv_uint64_t pass_serial = 0;
int depth = 0;  // evaluations running
struct {
    pv_uint64_t serial = 0;
    const var_inst_t *var = nullptr;
    pv_uint32_t flags = 0;     // the link's flags that made it
    pv_uint32_t returned = 0;  // returned attribute count
    reg_cmd reg{nullptr};      // whose ids they were
    std::vector<unsigned char> bytes;
} last;

bool same_ids(const reg_cmd &a, const reg_cmd &b) {
    return a.count() == b.count() && std::memcmp(a.p + 48, b.p + 48, 4 * a.count()) == 0;
}

void wr32(unsigned char *p, pv_uint32_t at, pv_uint32_t v) { std::memcpy(p + at, &v, 4); }

condition condition_of(const var_inst_t *v) {
    pv_uint16_t r = v->ri->rhcb->flags;
    if (r & RHCB_NOT_DEFINED) return {kErrNotDefined, 117, 0};
    if (r & RHCB_UNDEFINED) return {kErrUndefined, 118, 0};
    if (v->flags & VAR_SHM_DAMAGED) return {kErrShmDamaged, 119, 0};
    if (v->flags & VAR_NOT_SUPPORTED) return {kErrNotSupported, 141, 0};
    if (v->flags & VAR_STALE) return {kErrStale, 120, 0};
    return {0, 0, 0};
}

// The detail code of an evaluator error.
pv_int32_t eval_detail(int e) {
    switch (e) {
        case 5:
            return 1;
        case 6:
            return 2;
        case 7:
            return 3;
        case 8:
            return 4;
        case 13:
            return 5;
        default:
            return e + 100;
    }
}

// The value group {value, previous, raw, previous raw} that the
// expressions of one variable run over, made once per evaluation of the
// variable: values held by pointer lie behind the four cells, named by
// their offsets from the group's start.
class value_group {
  public:
    explicit value_group(const var_inst_t *v) : v_(v) {
        if (!held_by_pointer(v->def->file.data_type)) return;
        pv_uint32_t len = v->len, prev = v->prev_buf != nullptr ? v->prev_len : v->len;
        const void *prev_bytes = v->prev_buf != nullptr ? v->prev_buf : v->buf;
        bytes_.resize(32 + len + prev);
        pv_uint32_t cells[8] = {32, len, 32 + len, prev, 32, len, 32 + len, prev};
        std::memcpy(bytes_.data(), cells, sizeof cells);
        if (len > 0) std::memcpy(bytes_.data() + 32, v->buf, len);
        if (prev > 0) std::memcpy(bytes_.data() + 32 + len, prev_bytes, prev);
    }
    int run(cu_compiled_expr_t e, int *result) const {
        if (bytes_.empty())
            return cu_exec_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, &v_->value, 4, result, &mcp_mem_funcs);
        return cu_exec_expr_1(e, CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_BASE, bytes_.data(), 4, result,
                              &mcp_mem_funcs, reinterpret_cast<const char *>(bytes_.data()));
    }

  private:
    const var_inst_t *v_;
    std::vector<unsigned char> bytes_;
};

bool build_event(var_inst_t *v, reg_link_t *l, lccb *s, const condition &c, pv_uint32_t flags,
                 bool plain);

// The link flags that an event reports once.
constexpr pv_uint8_t kOneShot = LINK_IMMED_EVAL | LINK_REFRESH | LINK_UNASSIGN;

// Links whose events are copies of the record built last, all for one
// session, in link order: they are written together, before any other
// response is made.
struct {
    lccb *session = nullptr;
    std::vector<pv_uint32_t> ids;  // their registration ids
} copies;

void flush_copies() {
    if (copies.ids.empty()) return;
    const auto size = static_cast<pv_uint32_t>(last.bytes.size());
    const unsigned char *from = last.bytes.data();
    const auto n = static_cast<pv_uint32_t>(copies.ids.size());
    for (pv_uint32_t done = 0; done < n;) {
        pv_uint32_t fit = 0;
        auto *rsp = static_cast<unsigned char *>(
            mcp_get_next_rsp_bufs(copies.session, size, n - done, &fit));
        for (pv_uint32_t i = 0; i < fit; ++i, rsp += size) {
            std::memcpy(rsp, from, size);
            wr32(rsp, 16, copies.ids[done + i]);
        }
        done += fit;
    }
    copies.ids.clear();
    copies.session = nullptr;
}

// One event record for the link, or none when none is due; true when the
// response was made (or is among the copies still to write).
inline bool event_notify(var_inst_t *v, reg_link_t *l, int r, const condition &c) {
    if (trc_on(TRC_EVGN))
        tr_record_printf_1(HUBD_TRC, "evgn: %s %s link %u state %u flags 0x%02x result %d\n",
                           v->ri->cls->name, v->def->name, l->reg_index, l->state, l->flags, r);
    pv_uint32_t flags = 0;
    if (l->state == 1) {
        if (c.error == 0 && !(l->flags & LINK_REARM_EVENTS)) return false;
        flags = MC_EVENT_RE_ARM;
    }
    if (r == 0) flags |= MC_EVENT_EXPR_FALSE;
    if (l->flags & LINK_IMMED_EVAL) flags |= MC_EVENT_IMMED_EVAL;
    if (l->flags & LINK_REFRESH) flags |= MC_EVENT_REFRESH;
    if (l->flags & LINK_UNASSIGN) flags |= MC_EVENT_UNASSIGN;
    l->flags &= static_cast<pv_uint8_t>(~(LINK_IMMED_EVAL | LINK_REFRESH | LINK_UNASSIGN));
    count_up(DC_EVENTS_GENERATED);
    lccb *s = l->session;
    if (s == nullptr) return false;
    // A registration's answer goes before its first event, whatever the
    // answer waited for.
    if (l->answer_due) {
        flush_copies();
        reg_answer(l->reg);
    }
    // The events of one evaluation of a variable differ only in the
    // registration id when they report the same thing to client sessions:
    // the record built last is copied.
    const bool plain = c.error == 0 && s->socket >= 0;
    if (plain && last.serial == pass_serial && last.var == v && last.flags == flags &&
        last.returned == l->returned &&
        (l->returned == 0 || same_ids(reg_cmd_of(l->reg), last.reg))) {
        if (copies.session != s) {
            flush_copies();
            copies.session = s;
        }
        copies.ids.push_back(l->reg_id);
        l->flags |= LINK_EVENT_SENT;
        return true;
    }
    flush_copies();
    return build_event(v, l, s, c, flags, plain);
}

// The event record of the link built from its parts.
__attribute__((noinline)) bool build_event(var_inst_t *v, reg_link_t *l, lccb *s,
                                           const condition &c, pv_uint32_t flags, bool plain) {
    ctb *x = l->reg;
    reg_cmd k = reg_cmd_of(x);
    ced *detail = nullptr;
    bool valueless = false;
    if (c.error != 0) {
        if ((c.error == kErrNotDefined || c.error == kErrUndefined) &&
            (l->flags & LINK_BY_SELECTION) && !(l->flags & LINK_EVENT_SENT))
            return false;
        detail = c.detail != 0 ? mcp_make_ced(x->locale, c.msg, "is", c.detail, v->def->name)
                               : mcp_make_ced(x->locale, c.msg, nullptr);
        if (c.error == kErrUndefined) flags |= MC_EVENT_UNASSIGN;
        if (c.error == kErrAccess) valueless = true;
    }
    const pv_uint32_t key_flags = flags;
    bool no_value = valueless || (v->flags & VAR_NOT_SUPPORTED);
    pv_uint32_t type = no_value ? static_cast<pv_uint32_t>(PV_NONE) : v->def->file.data_type;
    bool by_pointer = !no_value && held_by_pointer(type);
    // Returned persistent attributes come from the resource's cached
    // values; an entry in error (or never made) is left out.
    std::vector<const cached_pattr_t *> returned;
    if (!valueless)
        for (pv_uint32_t i = 0; i < k.count(); ++i) {
            pv_uint32_t id = k.id(i);
            const cached_pattr_t *e = id < v->ri->pattrs.size() ? v->ri->pattrs[id] : nullptr;
            if (e == nullptr || (e->flags & PATTR_ERROR))
                flags |= MC_EVENT_MISSING_PATTR;
            else
                returned.push_back(e);
        }
    const auto n = static_cast<pv_uint32_t>(returned.size());
    const rsrc_class_ctrl_t *cls = rsrc_class_ctrl_ptrs[x->target_class];
    const pv_uint32_t data_at = 128 + 24 * n;
    pv_uint32_t area = by_pointer ? v->len : 0, names = 0;
    bool has_area = by_pointer;
    for (const cached_pattr_t *e : returned) {
        if (held_by_pointer(e->def->file.data_type)) {
            area += e->len;
            has_area = true;
        }
        names += static_cast<pv_uint32_t>(std::strlen(e->def->name)) + 1;
    }
    // The names start on an 8-byte boundary after the data area.
    const pv_uint32_t room = (area + 7u) & ~7u;
    pv_uint32_t name_len = static_cast<pv_uint32_t>(std::strlen(cls->name)) + 1;
    pv_uint32_t attr_len = static_cast<pv_uint32_t>(std::strlen(v->def->name)) + 1;
    pv_uint32_t length = (data_at + room + name_len + attr_len + names + 7u) & ~7u;
    pv_uint32_t word = (x->flags & CTB_CLASS_CMD) ? HUBCP_CMD_CLASS_EVENT : HUBCP_CMD_EVENT;
    // For a peer's registration the trailer's second word is the peer's
    // reference to its own registration, by which it finds it.
    auto *rsp = static_cast<unsigned char *>(mcprsp_d_common({s, {x->peer_id[0], k.peer_ref()}},
                                                             word, HUBCP_NO_ID, room_hint, length,
                                                             c.error, nullptr, detail, 0, 0));
    std::free(detail);
    wr32(rsp, 16, k.reg_id());
    wr32(rsp, 20, has_area ? data_at : HUBCP_NO_OFFSET);
    wr32(rsp, 24, area);
    wr32(rsp, 56, flags);
    std::memcpy(rsp + 60, &v->ri->rhcb->handle, sizeof(pv_resource_handle_t));
    pv_uint32_t text = data_at + room;
    std::memcpy(rsp + text, cls->name, name_len);
    wr32(rsp, 80, text);
    wr32(rsp, 84, 0);
    pv_int64_t sec = current_timestamp.tv_sec;
    std::memcpy(rsp + 88, &sec, 8);
    wr32(rsp, 96, static_cast<pv_uint32_t>(current_timestamp.tv_usec));
    wr32(rsp, 100, n + 1);
    text += name_len;
    // One attribute record at rec: its name at text and, held by pointer,
    // its bytes at the data area's next offset.
    pv_uint32_t used = 0;
    auto attribute = [&](pv_uint32_t rec, const char *name, pv_uint32_t len, pv_uint32_t id,
                         pv_uint32_t type, const void *bytes, pv_uint32_t bytes_len,
                         const pv_uint64_t *value) {
        std::memcpy(rsp + text, name, len);
        wr32(rsp, rec, text);
        text += len;
        wr32(rsp, rec + 4, id);
        wr32(rsp, rec + 8, type);
        wr32(rsp, rec + 12, 0);
        if (bytes != nullptr || (value == nullptr && held_by_pointer(type))) {
            if (bytes_len > 0) std::memcpy(rsp + data_at + used, bytes, bytes_len);
            wr32(rsp, rec + 16, used);
            wr32(rsp, rec + 20, bytes_len);
            used += bytes_len;
        } else if (value != nullptr) {
            std::memcpy(rsp + rec + 16, value, 8);
        }
    };
    attribute(104, v->def->name, attr_len, v->def->file.attribute_id, type,
              by_pointer ? v->buf : nullptr, by_pointer ? v->len : 0,
              by_pointer || no_value ? nullptr : &v->value);
    for (pv_uint32_t i = 0; i < n; ++i) {
        const cached_pattr_t *e = returned[i];
        pv_uint32_t t = e->def->file.data_type;
        bool ptr = held_by_pointer(t);
        attribute(128 + 24 * i, e->def->name,
                  static_cast<pv_uint32_t>(std::strlen(e->def->name)) + 1,
                  e->def->file.attribute_id, t, ptr ? e->buf : nullptr, ptr ? e->len : 0,
                  ptr ? nullptr : &e->value);
    }
    l->flags |= LINK_EVENT_SENT;
    if (plain) {
        last.serial = pass_serial;
        last.var = v;
        last.flags = key_flags;
        last.returned = l->returned;
        last.reg = k;
        last.bytes.assign(rsp, rsp + length);
    }
    return true;
}

// A link whose access is not known yet, or whose variable has a condition:
// the access check, and the condition's event in place of an evaluation.
// True when the link is done with for this evaluation.
__attribute__((noinline)) bool settle(var_inst_t *v, reg_link_t *l, const condition &base,
                                      bool *notified) {
    condition c = base;
    if (!(l->flags & LINK_ACCESS_OK)) {
        if (l->flags & LINK_NO_ACCESS) return true;
        ctb *x = l->reg;
        if (acl_check(x, &v->ri->rhcb->access) == 0) {
            l->flags |= LINK_ACCESS_OK;
        } else {
            flush_copies();
            if (!(x->flags & CTB_CLASS_CMD))
                reg_remove_from_event_rsrc_list(x, &v->ri->rhcb->handle, 1);
            l->flags |= LINK_NO_ACCESS;
            c = {kErrAccess, 135, 0};
        }
    }
    if (c.error == 0) return false;
    l->state = 0;
    l->flags &= static_cast<pv_uint8_t>(~(LINK_IMMED_EVAL | LINK_REFRESH));
    *notified |= event_notify(v, l, 1, c);
    if (v->flags & (VAR_STALE | VAR_SHM_DAMAGED)) l->flags |= LINK_REFRESH;
    return true;
}

}  // namespace

void evgen_set_clock(void (*now)(timeval *tv)) { clock_fn = now; }

void evgen_take_time() {
    if (clock_fn != nullptr)
        clock_fn(&current_timestamp);
    else
        gettimeofday(&current_timestamp, nullptr);
}

void evgen_eval(var_inst_t *const *vars, size_t n, pv_int64_t filter) {
    evgen_take_time();
    bool notified = false;
    static std::vector<reg_link_t *> &scratch = *new std::vector<reg_link_t *>;
    ++depth;
    for (size_t i = 0; i < n; ++i) {
        var_inst_t *v = vars[i];
        const condition base = condition_of(v);
        // Links stay in place while events are built; take them in order
        // (into the room of the previous pass unless a pass is running).
        std::vector<reg_link_t *> own;
        std::vector<reg_link_t *> &links = depth == 1 ? scratch : own;
        links.clear();
        const reg_link_table *t = links_of(v);
        if (t != nullptr) links.assign(t->slots.begin(), t->slots.end());
        room_hint = t == nullptr ? 1 : filter < 0 ? t->live : 1;
        ++pass_serial;
        const value_group group(v);
        pv_int32_t evaluated = 0, generated = 0;
        // Without the trace every event writes, the copies take the short way.
        const bool quiet = !trc_on(TRC_EVGN);
        const size_t m = links.size();
        for (size_t j = 0; j < m; ++j) {
            reg_link_t *l = links[j];
            // The links and their expressions lie apart in memory: ask for
            // them a few links ahead.
            if (j + 8 < m && links[j + 8] != nullptr) __builtin_prefetch(links[j + 8]->expr);
            if (l == nullptr || (filter >= 0 && l->reg_index != filter)) continue;
            if ((!(l->flags & LINK_ACCESS_OK) || base.error != 0) && settle(v, l, base, &notified))
                continue;
            int result = 0, e = 0;
            if (l->expr == nullptr) {
                result = v->value != 0;
            } else {
                e = group.run(l->state == 0 ? l->expr : l->rearm, &result);
                ++evaluated;
            }
            if (e != 0) {
                notified |= event_notify(v, l, 1, {kErrEval, 121, eval_detail(e)});
            } else if (result != 0) {
                // The common event, a copy of the one just built for the
                // same session, is queued here without the general path:
                // event expression, nothing one-shot to report, no answer
                // due, the same returned attributes.
                if (quiet && l->state == 0 && !(l->flags & kOneShot) && copies.session != nullptr &&
                    l->session == copies.session && !l->answer_due && last.serial == pass_serial &&
                    last.var == v && last.flags == 0 && last.returned == l->returned &&
                    (l->returned == 0 || same_ids(reg_cmd_of(l->reg), last.reg))) {
                    copies.ids.push_back(l->reg_id);
                    l->flags |= LINK_EVENT_SENT;
                    ++generated;
                } else {
                    notified |= event_notify(v, l, 1, {0, 0, 0});
                }
                if (l->rearm != nullptr) l->state ^= 1;
            } else if (l->flags & kOneShot) {
                notified |= event_notify(v, l, 0, {0, 0, 0});
            }
        }
        if (!copies.ids.empty()) notified = true;
        flush_copies();
        count_up(DC_PREDS_EVALUATED, evaluated);
        count_up(DC_EVENTS_GENERATED, generated);
        room_hint = 1;
        // A Quantum occurrence is consumed by one evaluation.
        if (v->def->file.variable_type == kVarQuantum) v->value = v->raw = 0;
    }
    --depth;
    if (notified) mcp_complete_response_queue();
}

void evgen_err_event_notify(ctb *x, const pv_resource_handle_t *h, pv_uint32_t error_id, int msg,
                            const void *detail, const char *text) {
    count_up(DC_EVENTS_GENERATED);
    reg_cmd k = reg_cmd_of(x);
    if (trc_on(TRC_EVGN)) tr_record_printf_1(HUBD_TRC, "evgn: error event %u\n", k.reg_id());
    auto *s = static_cast<lccb *>(x->session);
    if (s == nullptr) return;
    const ced *d = static_cast<const ced *>(detail);
    ced *made = nullptr;
    if (d == nullptr) d = made = mcp_make_ced(x->locale, msg, nullptr);
    const rsrc_class_ctrl_t *cls = rsrc_class_ctrl_ptrs[x->target_class];
    pv_uint32_t name_len = static_cast<pv_uint32_t>(std::strlen(cls->name)) + 1;
    pv_uint32_t text_len = text != nullptr ? static_cast<pv_uint32_t>(std::strlen(text)) + 1 : 0;
    pv_uint32_t length = (128 + name_len + text_len + 7u) & ~7u;
    pv_uint32_t word = (x->flags & CTB_CLASS_CMD) ? HUBCP_CMD_CLASS_EVENT : HUBCP_CMD_EVENT;
    reg_answer(x);
    auto *rsp = static_cast<unsigned char *>(mcprsp_d_common({s, {x->peer_id[0], k.peer_ref()}},
                                                             word, HUBCP_NO_ID, 1, length, error_id,
                                                             nullptr, d, 0, 0));
    std::free(made);
    wr32(rsp, 16, k.reg_id());
    wr32(rsp, 56, 0);
    std::memcpy(rsp + 60, h, sizeof *h);
    std::memcpy(rsp + 128, cls->name, name_len);
    wr32(rsp, 80, 128);
    pv_int64_t sec = current_timestamp.tv_sec;
    std::memcpy(rsp + 88, &sec, 8);
    wr32(rsp, 96, static_cast<pv_uint32_t>(current_timestamp.tv_usec));
    wr32(rsp, 100, 0);
    // The caller's text replaces the detail's message.
    if (text != nullptr) {
        std::memcpy(rsp + 128 + name_len, text, text_len);
        wr32(rsp, 40, 128 + name_len);
    }
}

void reg_no_node_error(ctb *x, int node) {
    // The second node target names the peers the registration was sent to.
    bool sent = (x->flags & CTB_ONE_NODE2)
                    ? x->nodes2.node == node
                    : check_node_in_nlm(static_cast<const node_list_map *>(x->nodes2.list), node);
    if (!sent) return;
    evgen_take_time();
    ced *d = mcp_make_ced(x->locale, kMsgNodeLeft, "i", node);
    if (x->flags & CTB_CLASS_CMD) {
        const rsrc_class_ctrl_t *cls = rsrc_class_ctrl_ptrs[x->target_class];
        evgen_err_event_notify(x, &cls->class_handle, kErrNodeLeft, kMsgNodeLeft, d, nullptr);
    } else if (event_reg_t *b = event_reg_of(x)) {
        for (event_rsrc_cb *r = b->head.next; r != &b->head; r = r->next)
            if ((r->rhcb->handle.header >> 16) == static_cast<pv_uint32_t>(node))
                evgen_err_event_notify(x, &r->rhcb->handle, kErrNodeLeft, kMsgNodeLeft, d, nullptr);
    }
    std::free(d);
}
