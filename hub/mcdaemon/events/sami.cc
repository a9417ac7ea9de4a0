// Match-set records: per match set the daemon asked a manager for, the
// registration by selection it serves, so that the manager's answer and
// its later changes become additions to and removals from the
// registration's event resource list, or, for a registration of a peer
// node, SAMI responses to that node.
#include <pv/hubcp_format.h>
#include <pv/rm_format.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "events/events.h"

namespace {

enum : pv_uint16_t {
    SAMI_REMOVE = 0x1,  // RM_MATCH_SET_REMOVE
    SAMI_ADD = 0x2,     // RM_MATCH_SET_ADD; a restart answers the complete set
    SAMI_ACTIVE = 0x4,
    SAMI_FAILED = 0x8,
};

}  // namespace

struct sami_record_t {
    sami_record_t *next, *prev;  // the class's list
    char tag[4];                 // "IMAS"
    pv_uint16_t index;
    pv_uint32_t sequence;
    pv_uint16_t class_id;
    pv_uint32_t reg_index, reg_sequence;
    pv_uint16_t flags;
    pv_uint16_t node;  // of the registration: this node or the peer's
    std::string selection;
    // The registration's locale, identity and scope: the record's requests
    // to the manager speak (and are checked) as the registration.
    std::vector<unsigned char> locale, identity;
    bool local_scope;
    gq_elem *parked;  // a stop waiting for the start's answer
};

namespace {

// Records by index (below 0x10000; 0xFFFF is never one) and by class.
std::vector<sami_record_t *> &records = *new std::vector<sami_record_t *>;
std::vector<sami_record_t *> &class_lists = *new std::vector<sami_record_t *>;
int alive = 0;
sami_peer_sender peer_sender = nullptr;
constexpr pv_uint32_t kMtypeSub = 0x2000;

void wr32(void *p, size_t at, pv_uint32_t v) { std::memcpy(static_cast<char *>(p) + at, &v, 4); }
void wr16(void *p, size_t at, pv_uint16_t v) { std::memcpy(static_cast<char *>(p) + at, &v, 2); }
pv_uint32_t rd32(const void *p, pv_uint32_t at) {
    pv_uint32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(p) + at, 4);
    return v;
}
pv_uint16_t rd16(const void *p, pv_uint32_t at) {
    pv_uint16_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(p) + at, 2);
    return v;
}

// The command of a match-set ctb (kinds 6 and 7) and its length; null when
// it has none.
const unsigned char *body_of(const ctb *s, pv_uint32_t *length) {
    const xcb *x = s->cmd_buf;
    if (x == nullptr || x->used == 0 || x->entry[0].data == nullptr) return nullptr;
    *length = x->entry[0].length;
    return static_cast<const unsigned char *>(x->entry[0].data);
}

// A match-set ctb that a peer daemon sent (not the daemon's own), and the
// node of the registration it serves: the peer's, or this one.
bool from_peer(const ctb *s) { return !(s->flags & CTB_INTERNAL); }
pv_uint16_t node_of(const ctb *s) {
    const auto *session = static_cast<const lccb *>(s->session);
    return static_cast<pv_uint16_t>(is_peer_session(session) ? session->node_number : node_number);
}

// The end of a match-set ctb's local step.
void sami_done(ctb *s) {
    if (s->outstanding > 0) --s->outstanding;
    if (s->outstanding == 0) free_ctb_check(s);
}

void trace(const char *what, const sami_record_t *r) {
    if (trc_on(TRC_SAMI))
        tr_record_printf_1(HUBD_TRC, "sami: %s record %u seq %u reg %u flags 0x%x\n", what,
                           r->index, r->sequence, r->reg_index, r->flags);
}

sami_record_t *&list_of(pv_uint16_t class_id) {
    if (class_lists.size() <= class_id) class_lists.resize(class_id + 1u, nullptr);
    return class_lists[class_id];
}

// The record of a registration (index, sequence number) of a node, or null.
sami_record_t *find_record(pv_uint16_t class_id, pv_uint32_t reg_index, pv_uint32_t reg_sequence,
                           pv_uint16_t node) {
    sami_record_t *head = list_of(class_id);
    for (sami_record_t *q = head; q != nullptr;) {
        if (q->reg_index == reg_index && q->reg_sequence == reg_sequence && q->node == node)
            return q;
        q = q->next;
        if (q == head) break;
    }
    return nullptr;
}

pv_uint16_t free_index() {
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i] == nullptr) return static_cast<pv_uint16_t>(i);
    hubd_assert(records.size() < 0xFFFF, static_cast<pv_uint32_t>(records.size()), 0,
                "match-set records full");
    records.push_back(nullptr);
    return static_cast<pv_uint16_t>(records.size() - 1);
}

void remove_record(sami_record_t *r) {
    trace("removed", r);
    sami_record_t *&head = list_of(r->class_id);
    if (r->next == r) {
        head = nullptr;
    } else {
        r->prev->next = r->next;
        r->next->prev = r->prev;
        if (head == r) head = r->next;
    }
    records[r->index] = nullptr;
    std::memset(r->tag, 0, 4);
    // A stop parked in it goes with it (its peer is gone).
    if (gq_elem *e = r->parked) {
        r->parked = nullptr;
        sami_done(elem_take_off(e));
    }
    delete r;
    --alive;
    count_up(DC_SAMI_FREED);
}

// The registration the record serves, while it is in force.
ctb *registration_of(const sami_record_t *r) {
    ctb *x = get_reg_ctb(nullptr, r->reg_index, 0);
    if (x == nullptr || x->sequence != r->reg_sequence || x->kind != CTB_KIND_REGISTER ||
        !(x->flags & CTB_EVENT_REG))
        return nullptr;
    return x;
}

// The start (or stop) of the record's match set at the class's manager,
// as an internal class command on behalf of the registration.
void match_set_cmd(sami_record_t *r, bool start) {
    pv_uint32_t sel = static_cast<pv_uint32_t>(r->selection.size()) + 1;
    pv_uint32_t size = start ? (24 + sel + 7u) & ~7u : 16;
    void *p = nullptr;
    static unsigned char no_locale = 0;
    auto *origin = static_cast<ctb *>(hubd_malloc_clear(sizeof(ctb)));
    origin->locale_info = reinterpret_cast<pv_pmsg_locale_info_t *>(
        r->locale.empty() ? &no_locale : r->locale.data());
    origin->locale_info_len = static_cast<pv_uint32_t>(r->locale.size());
    origin->identity = r->identity.empty() ? nullptr : r->identity.data();
    origin->flags = r->local_scope ? pv_uint32_t{CTB_LOCAL_SCOPE} : 0u;
    // A draft while no ctb is left, sent once one frees.
    ctb *c = road_own_cmd(r->class_id, origin, size, &p);
    std::free(origin);
    c->flags |= CTB_LOCAL_ONLY | CTB_CLASS_CMD;
    if (start && (r->flags & SAMI_ADD)) c->flags |= CTB_MATCH_COMPLETE;
    pv_uint16_t code = start ? RMI_CMD_START_MATCH_SET : RMI_CMD_STOP_MATCH_SET;
    c->cmd[0].code = code;
    c->cmd[0].expected = 1;
    c->outstanding = 1;
    c->peer_id[0] = r->index;
    c->peer_id[1] = r->sequence;
    wr32(p, 0, size);
    wr16(p, 4, code);
    wr32(p, 8, r->index);
    wr32(p, 12, r->sequence);
    if (start) {
        wr32(p, 16, 2u | ((r->flags & SAMI_REMOVE) ? 1u : 0u));
        std::memcpy(static_cast<char *>(p) + 20, r->selection.c_str(), sel);
    }
    road_own_cmd_ready(c);
}

void common_match_rsp(sami_record_t *r, const pv_resource_handle_t *h, pv_uint32_t n, int change,
                      int error, const char *text) {
    if (r->node != static_cast<pv_uint16_t>(node_number)) {
        // The registration lives on the peer node: it hears of it there.
        if (peer_sender == nullptr) {
            trace("answer for a peer without a sender", r);
            return;
        }
        pv_uint32_t outcome = error == 0 ? 0u : error == 1 ? 1u : error == 2 ? 2u : 3u;
        peer_sender(r->node, outcome, r->reg_index, r->reg_sequence,
                    static_cast<pv_uint32_t>(change), error == 0 ? h : nullptr, error == 0 ? n : 0,
                    text);
        return;
    }
    ctb *x = registration_of(r);
    if (x == nullptr) {
        trace("answer for no registration", r);
        return;
    }
    if (error != 0) {
        pv_uint32_t id = error == 1 ? 0x4000D : error == 2 ? 0x4000E : 0x40010;
        int msg = error == 1 ? 129 : error == 2 ? 130 : 135;
        evgen_take_time();
        evgen_err_event_notify(x, &invalid_resource_handle, id, msg, nullptr, text);
        mcp_complete_response_queue();
    } else if (change == 3) {
        reg_remove_from_event_rsrc_list(x, h, n);
    } else {
        reg_add_refresh_event_rsrc_list(x, h, n, change, 3, static_cast<pv_uint32_t>(node_number));
    }
}

// The road's answer of a start made here.
void match_answer(ctb *c, const pv_resource_handle_t *h, pv_uint32_t n, int error_kind) {
    int change = (c->flags & CTB_MATCH_COMPLETE) ? 2 : 1;
    sami_match_rsp(c->peer_id[0], c->peer_id[1], h, n, change, error_kind, nullptr);
}

}  // namespace

int sami_record_count() { return alive; }

bool reg_on_peers(const ctb *x) {
    return (x->flags & CTB_MTYPE_MASK) == kMtypeSub && !(x->flags & CTB_LOCAL_SCOPE);
}

namespace {

// The match-set command of a registration, or false when no ctb is left.
bool make_sami(const ctb *x, int keep, int node, const char *selection) {
    bool start = selection != nullptr;
    pv_uint32_t sel = start ? static_cast<pv_uint32_t>(std::strlen(selection)) : 0;
    ctb *s = alloc_ctb(1, x->locale_info, x->locale_info_len, x->identity,
                       (x->flags & CTB_LOCAL_SCOPE) != 0);
    if (s == nullptr) return false;
    s->flags |= CTB_INTERNAL;
    s->peer_group = -1;
    s->kind = start ? CTB_KIND_SAMI_START : CTB_KIND_SAMI_STOP;
    s->target_class = x->target_class;
    s->cmd[0].code = start ? RMI_CMD_START_MATCH_SET : RMI_CMD_STOP_MATCH_SET;
    if (node >= 0 || reg_on_peers(x)) {
        // Routed by the class's management type: this node's share is
        // counted there, each peer's as it is sent.
        s->flags |= x->flags & CTB_MTYPE_MASK;
        if (node >= 0) {
            s->nodes.node = node;
            s->flags |= CTB_ONE_NODE;
        } else if (x->flags & CTB_ONE_NODE) {
            s->nodes.node = x->nodes.node;
            s->flags |= CTB_ONE_NODE;
        } else if (const auto *l = static_cast<const node_list *>(x->nodes.list)) {
            size_t size = sizeof(node_list) + l->count * sizeof l->range[0];
            s->nodes.list = hubd_malloc(size);
            std::memcpy(s->nodes.list, l, size);
        }
    } else {
        s->flags |= CTB_LOCAL_ONLY;
        s->outstanding = 1;
    }
    pv_uint32_t length = start ? (sel + 25u + 7u) & ~7u : 24;
    unsigned char *b = ctb_record(s, length);
    wr32(b, 4, x->index);
    wr32(b, 8, x->sequence);
    wr32(b, 12, (!start || keep == 0 ? 1u : 0u) | (node >= 0 ? 2u : 0u));
    wr16(b, 16, static_cast<pv_uint16_t>(sel));
    if (start) std::memcpy(b + 18, selection, sel + 1);
    mcp_queue_for_routing(s);
    return true;
}

// What a match-set command needs of its registration, kept while it waits
// for a ctb: the registration may end meanwhile, and its stop then waits
// behind its start.
struct sami_wait {
    pv_uint16_t index;
    pv_uint32_t sequence, flags;
    pv_uint16_t target_class;
    pv_int32_t one_node;
    std::vector<unsigned char> locale, identity, nodes;
    int keep, node;
    bool start;
    std::string selection;

    bool attempt() const {
        static unsigned char no_locale = 0;
        std::vector<unsigned char> block(sizeof(ctb), 0);
        auto *x = reinterpret_cast<ctb *>(block.data());
        x->index = index;
        x->sequence = sequence;
        x->flags = flags;
        x->target_class = target_class;
        x->locale_info = reinterpret_cast<pv_pmsg_locale_info_t *>(
            const_cast<unsigned char *>(locale.empty() ? &no_locale : locale.data()));
        x->locale_info_len = static_cast<pv_uint32_t>(locale.size());
        x->identity = identity.empty() ? nullptr : const_cast<unsigned char *>(identity.data());
        if (flags & CTB_ONE_NODE)
            x->nodes.node = one_node;
        else
            x->nodes.list = nodes.empty() ? nullptr : const_cast<unsigned char *>(nodes.data());
        return make_sami(x, keep, node, start ? selection.c_str() : nullptr);
    }
};

}  // namespace

void cmdu_make_sami_cmd(ctb *x, int keep, int node, const char *selection) {
    static size_t waiting = 0;  // of this room's commands in the road's retries
    if (waiting == 0 && make_sami(x, keep, node, selection)) return;
    // Every tracking block is taken: the command waits for one, so that
    // the registration's match set is neither lost nor left behind.
    if (trc_on(TRC_SAMI))
        tr_record_printf_1(HUBD_TRC, "sami: match-set command of ctb %u waits for a ctb\n",
                           static_cast<unsigned>(x->index));
    sami_wait w{};
    w.index = x->index;
    w.sequence = x->sequence;
    w.flags = x->flags;
    w.target_class = x->target_class;
    const auto *l = reinterpret_cast<const unsigned char *>(x->locale_info);
    if (l != nullptr) w.locale.assign(l, l + x->locale_info_len);
    if (x->identity != nullptr) {
        pv_uint32_t n;
        std::memcpy(&n, x->identity, 4);
        const auto *i = static_cast<const unsigned char *>(x->identity);
        w.identity.assign(i, i + n);
    }
    if (x->flags & CTB_ONE_NODE) {
        w.one_node = x->nodes.node;
    } else if (const auto *nl = static_cast<const node_list *>(x->nodes.list)) {
        const auto *b = reinterpret_cast<const unsigned char *>(nl);
        w.nodes.assign(b, b + sizeof(node_list) + nl->count * sizeof nl->range[0]);
    }
    w.keep = keep;
    w.node = node;
    w.start = selection != nullptr;
    if (selection != nullptr) w.selection = selection;
    ++waiting;
    road_when_ctb_frees([w] {
        if (!w.attempt()) return false;
        --waiting;
        return true;
    });
}

void cmd_sami(gq_elem *e) {
    ctb *s = elem_take_off(e);
    pv_uint32_t length = 0;
    const unsigned char *b = body_of(s, &length);
    pv_uint16_t sel = b != nullptr && length >= 18 ? rd16(b, 16) : 0;
    // A peer's start whose peer is gone, or whose selection does not end
    // inside its command, makes nothing.
    if (b == nullptr || length < 19u + sel || b[18 + sel] != 0 ||
        (from_peer(s) && s->session == nullptr)) {
        if (trc_on(TRC_SAMI))
            tr_record_printf_1(HUBD_TRC, "sami: start dropped ctb %u\n", s->index);
        sami_done(s);
        return;
    }
    // A peer may send the start of one registration's match set twice (a
    // start routed as the node joined, and the one the join sent): its one
    // stop would leave the second record, and its match set, behind.
    if (from_peer(s) && find_record(s->target_class, rd32(b, 4), rd32(b, 8), node_of(s))) {
        if (trc_on(TRC_SAMI))
            tr_record_printf_1(HUBD_TRC, "sami: repeated start dropped ctb %u\n", s->index);
        sami_done(s);
        return;
    }
    auto *r = new sami_record_t{};
    std::memcpy(r->tag, "IMAS", 4);
    r->index = free_index();
    records[r->index] = r;
    r->sequence = unique_sequence_number();
    r->class_id = s->target_class;
    r->reg_index = rd32(b, 4);
    r->reg_sequence = rd32(b, 8);
    r->flags = static_cast<pv_uint16_t>(rd32(b, 12) & (SAMI_REMOVE | SAMI_ADD));
    r->node = node_of(s);
    r->selection.assign(reinterpret_cast<const char *>(b) + 18, sel);
    const auto *locale = reinterpret_cast<const unsigned char *>(s->locale_info);
    r->locale.assign(locale, locale + s->locale_info_len);
    if (s->identity != nullptr) {
        const auto *id = static_cast<const unsigned char *>(s->identity);
        r->identity.assign(id, id + rd32(id, 0));
    }
    r->local_scope = (s->flags & CTB_LOCAL_SCOPE) != 0;
    sami_record_t *&head = list_of(r->class_id);
    if (head == nullptr) {
        r->next = r->prev = r;
        head = r;
    } else {
        r->next = head;
        r->prev = head->prev;
        head->prev->next = r;
        head->prev = r;
    }
    ++alive;
    count_up(DC_SAMI_CREATED);
    trace("made", r);
    match_set_cmd(r, true);
    sami_done(s);
}

void cmd_unsami(gq_elem *e) {
    ctb *s = e->cmd;
    pv_uint32_t length = 0;
    const unsigned char *b = body_of(s, &length);
    // A peer's stop whose peer is gone: its records went with it, and
    // without the session its node would read as this one's.
    if (from_peer(s) && s->session == nullptr) b = nullptr;
    sami_record_t *r = b != nullptr && length >= 16
                           ? find_record(s->target_class, rd32(b, 4), rd32(b, 8), node_of(s))
                           : nullptr;
    // A peer may stop what it never started here (this node joined its
    // class later): that is no reason to end the daemon.
    if (r == nullptr && (from_peer(s) || b == nullptr)) {
        if (trc_on(TRC_SAMI))
            tr_record_printf_1(HUBD_TRC, "sami: stop of no record ctb %u\n", s->index);
        sami_done(elem_take_off(e));
        return;
    }
    hubd_assert(r != nullptr, s->index, rd32(b, 4), "match-set stop without its record");
    if (!(r->flags & (SAMI_ACTIVE | SAMI_FAILED))) {
        // A peer's second stop while its first waits stops nothing more.
        if (r->parked != nullptr && from_peer(s)) {
            if (trc_on(TRC_SAMI))
                tr_record_printf_1(HUBD_TRC, "sami: second stop dropped ctb %u\n", s->index);
            sami_done(elem_take_off(e));
            return;
        }
        // The start is not answered yet: the stop waits for the answer.
        hubd_assert(r->parked == nullptr, r->index, s->index, "two parked match-set stops");
        r->parked = e;
        return;
    }
    elem_take_off(e);
    if (r->flags & SAMI_ACTIVE) {
        // The stop names the record while it still exists.
        sami_record_t copy = *r;
        remove_record(r);
        void *p = nullptr;
        ctb *c = road_own_cmd(copy.class_id, nullptr, 16, &p);
        c->flags |= CTB_LOCAL_ONLY | CTB_CLASS_CMD;
        c->cmd[0].code = RMI_CMD_STOP_MATCH_SET;
        c->cmd[0].expected = 1;
        c->outstanding = 1;
        wr32(p, 0, 16);
        wr16(p, 4, RMI_CMD_STOP_MATCH_SET);
        wr32(p, 8, copy.index);
        wr32(p, 12, copy.sequence);
        road_own_cmd_ready(c);
    } else {
        remove_record(r);
    }
    sami_done(s);
}

void sami_match_rsp(pv_uint32_t index, pv_uint32_t sequence, const pv_resource_handle_t *h,
                    pv_uint32_t n, int change, int error, const char *text) {
    sami_record_t *r = index < records.size() ? records[index] : nullptr;
    if (r == nullptr || r->sequence != sequence) {
        if (trc_on(TRC_SAMI))
            tr_record_printf_1(HUBD_TRC, "sami: answer for no record %u seq %u\n", index, sequence);
        return;
    }
    if (n > 0 || error != 0 || change == 2) common_match_rsp(r, h, n, change, error, text);
    if (error == 0) {
        r->flags |= SAMI_ACTIVE;
    } else {
        r->flags = static_cast<pv_uint16_t>((r->flags & ~SAMI_ACTIVE) | SAMI_FAILED);
    }
    if (gq_elem *e = r->parked) {
        r->parked = nullptr;
        if (!(e->cmd->flags & CTB_ON_ROUTING)) {
            elem_requeue(e);
        } else {
            elem_take_off(e);
        }
    }
}

void sami_undefine_not(const pv_resource_handle_t *h, pv_uint32_t n) {
    auto class_id = static_cast<pv_uint16_t>(h[0].header & 0x1FFF);
    sami_record_t *head = list_of(class_id);
    std::vector<sami_record_t *> all;
    for (sami_record_t *q = head; q != nullptr;) {
        all.push_back(q);
        q = q->next;
        if (q == head) break;
    }
    for (sami_record_t *q : all) common_match_rsp(q, h, n, 3, 0, nullptr);
}

void sami_re_enable_notification(rsrc_class_ctrl_t *k) {
    sami_record_t *head = list_of(k->head.class_id);
    for (sami_record_t *q = head; q != nullptr;) {
        q->flags = static_cast<pv_uint16_t>((q->flags & ~SAMI_FAILED) | SAMI_ADD);
        match_set_cmd(q, true);
        q = q->next;
        if (q == head) break;
    }
}

void sami_clean_up(int node) {
    for (sami_record_t *r : records)
        if (r != nullptr && r->node == node) remove_record(r);
}

void sami_set_peer_sender(sami_peer_sender fn) { peer_sender = fn; }

void events_reset_for_tests() {
    for (sami_record_t *&r : records) {
        if (r == nullptr) continue;
        delete r;
        r = nullptr;
    }
    records.clear();
    class_lists.clear();
    alive = 0;
    // Registrations still waiting for caching wait no more: their ctbs go
    // with the tests' tables.
    for (pv_uint16_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id)
        if (rsrc_class_ctrl_ptrs[id] != nullptr) sched_cancel_wait(rsrc_class_ctrl_ptrs[id], -1);
}

void sami_start() { road_set_match_answer(match_answer); }
