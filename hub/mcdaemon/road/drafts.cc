// Own commands of the daemon that found the tracking table full (road.h,
// road_own_cmd): kept as drafts and sent once a ctb frees.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "commands/cmdgrp.h"
#include "road/road.h"

namespace {

struct draft {
    ctb *stand_in;  // outside the table: what the caller set
    void *buffer;
    pv_uint32_t size;
    pv_uint16_t class_id;
    bool has_origin, local_scope;
    std::vector<unsigned char> locale, identity;
};
// Drafts being filled by their makers, and what waits for a ctb, in order.
std::vector<std::shared_ptr<draft>> open;
std::deque<std::function<bool()>> waiting;
// Every draft not sent yet.
std::vector<draft *> unsent;

std::shared_ptr<draft> take_open(const ctb *c) {
    for (auto i = open.begin(); i != open.end(); ++i)
        if ((*i)->stand_in == c) {
            std::shared_ptr<draft> d = *i;
            open.erase(i);
            return d;
        }
    return nullptr;
}

// The origin a draft keeps, as cmdu_make_common_cmd reads it.
ctb *origin_of(draft &d) {
    static unsigned char no_locale = 0;
    auto *o = static_cast<ctb *>(hubd_malloc_clear(sizeof(ctb)));
    o->locale_info =
        reinterpret_cast<pv_pmsg_locale_info_t *>(d.locale.empty() ? &no_locale : d.locale.data());
    o->locale_info_len = static_cast<pv_uint32_t>(d.locale.size());
    o->identity = d.identity.empty() ? nullptr : d.identity.data();
    o->flags = d.local_scope ? pv_uint32_t{CTB_LOCAL_SCOPE} : 0u;
    return o;
}

// Sends a ready draft; false while the table is full.
bool send(draft &d) {
    ctb *o = d.has_origin ? origin_of(d) : nullptr;
    void *p = nullptr;
    ctb *n = cmdu_make_common_cmd(d.class_id, o, d.size, &p);
    std::free(o);
    if (n == nullptr) return false;
    std::memcpy(p, d.buffer, d.size);
    const ctb *s = d.stand_in;
    // Counted in its class's recovery once: as the draft, or as made now.
    if ((s->flags & CTB_RECOVERING) && (n->flags & CTB_RECOVERING)) {
        road_class *rc = road_class_of(d.class_id);
        if (rc->recovering > 0) --rc->recovering;
    }
    n->flags |= s->flags;
    n->outstanding = s->outstanding;
    n->cmd[0] = s->cmd[0];
    n->local_targets = s->local_targets;
    n->peer_targets = s->peer_targets;
    n->peer_id[0] = s->peer_id[0];
    n->peer_id[1] = s->peer_id[1];
    mcp_make_cmd_grp_pkt_hdr(n);
    std::free(d.buffer);
    std::free(d.stand_in);
    d.buffer = nullptr;
    d.stand_in = nullptr;
    std::erase(unsent, &d);
    return true;
}

}  // namespace

ctb *road_own_cmd(pv_uint16_t class_id, ctb *origin, pv_uint32_t size, void **out) {
    if (open.empty() && waiting.empty()) {
        ctb *c = cmdu_make_common_cmd(class_id, origin, size, out);
        if (c != nullptr) return c;
    }
    // Behind drafts already waiting, so that a stop never overtakes its start.
    if (trc_on(TRC_CMDPROC))
        tr_record_printf_1(HUBD_TRC, "cmdproc: own command of class %u waits for a ctb\n",
                           static_cast<unsigned>(class_id));
    auto d = std::make_shared<draft>();
    d->stand_in = static_cast<ctb *>(hubd_malloc_clear(sizeof(ctb) + sizeof(ctb_cmd)));
    d->stand_in->commands = 1;
    d->stand_in->peer_group = -1;
    d->stand_in->target_class = class_id;
    d->buffer = hubd_malloc_clear(size);
    d->size = size;
    d->class_id = class_id;
    // Made while its class refreshes, it is one of the class's recovering
    // commands even though it leaves later.
    road_class *rc = road_class_of(class_id);
    if (rc->recovery & ROAD_RECOV_REFRESHING) {
        ++rc->recovering;
        d->stand_in->flags |= CTB_RECOVERING;
    }
    unsent.push_back(d.get());
    if (origin != nullptr) {
        d->has_origin = true;
        d->local_scope = (origin->flags & CTB_LOCAL_SCOPE) != 0;
        const auto *l = reinterpret_cast<const unsigned char *>(origin->locale_info);
        if (l != nullptr) d->locale.assign(l, l + origin->locale_info_len);
        if (origin->identity != nullptr) {
            pv_uint32_t n;
            std::memcpy(&n, origin->identity, 4);
            const auto *i = static_cast<const unsigned char *>(origin->identity);
            d->identity.assign(i, i + n);
        }
    }
    open.push_back(d);
    *out = d->buffer;
    return d->stand_in;
}

void road_own_cmd_ready(ctb *c) {
    std::shared_ptr<draft> d = take_open(c);
    if (d == nullptr) {
        mcp_make_cmd_grp_pkt_hdr(c);
        return;
    }
    road_when_ctb_frees([d] { return send(*d); });
}

void road_when_ctb_frees(std::function<bool()> attempt) {
    waiting.push_back(std::move(attempt));
    road_send_drafts();
}

void road_send_drafts() {
    // In order: a later command never overtakes one that waits.
    while (!waiting.empty()) {
        if (!waiting.front()()) return;  // still full: the next pass tries again
        waiting.pop_front();
    }
}

size_t road_drafts_waiting() { return open.size() + waiting.size(); }

void road_drafts_uncount(pv_uint16_t class_id) {
    for (draft *d : unsent)
        if (d->class_id == class_id) d->stand_in->flags &= ~CTB_RECOVERING;
}
