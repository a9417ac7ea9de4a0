// Cached persistent attributes of resource instances: the values that
// events return, kept current by the manager's notifications of changes.
// Notification is enabled when the first user of an attribute arrives and
// disabled when the last leaves, with enables and disables that may
// overlap; the answers say whether the opposite command is due.
#include <pv/pmsg_value.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "road/inst.h"

namespace {

bool held_by_pointer(pv_uint32_t type) { return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY; }

const std::vector<cdb_pattr> &pattrs_of(const rsrc_class_ctrl_t *k, char kind) {
    return kind == 'P' || kind == 'D' ? k->class_pattrs : k->rsrc_pattrs;
}

void wr32(void *p, size_t at, pv_uint32_t v) { std::memcpy(static_cast<char *>(p) + at, &v, 4); }
void wr16(void *p, size_t at, pv_uint16_t v) { std::memcpy(static_cast<char *>(p) + at, &v, 2); }

void trace_pattr(const rsrc_inst_t *ri, const cached_pattr_t *e, char q, const char *what) {
    inst_trace(ri, e->def->name, q, what, e->flags, e->refs);
}

cached_pattr_t *new_entry(const cdb_pattr *def) {
    auto *e = new cached_pattr_t{};
    e->def = def;
    // A pointer-held value starts as zeroed bytes; a handle as the
    // daemon's invalid handle.
    if (def->file.data_type == PV_RSRC_HANDLE_PTR) {
        e->len = 24;
        e->buf = hubd_malloc_clear(24);
        std::memcpy(e->buf, &invalid_resource_handle, sizeof invalid_resource_handle);
    } else if (held_by_pointer(def->file.data_type)) {
        e->len = 8;
        e->buf = hubd_malloc_clear(8);
    }
    return e;
}

const cdb_pattr *def_of(const rsrc_class_ctrl_t *k, char kind, pv_uint32_t id) {
    for (const cdb_pattr &a : pattrs_of(k, kind))
        if (a.file.attribute_id == id) return &a;
    return nullptr;
}

bool gone(const rsrc_inst_t *ri) {
    return (ri->rhcb->flags & (RHCB_UNDEFINED | RHCB_NOT_DEFINED)) != 0;
}

road_class &road_of(const rsrc_inst_t *ri) { return *road_class_of(ri->cls->head.class_id); }

// Resources of one shared enable or disable command at most.
constexpr size_t kNotifyTargetsMax = 1024;

// The command's bytes: length, code, count and ids.
void write_notify(void *p, pv_uint32_t size, pv_uint16_t code,
                  const std::vector<pv_uint32_t> &ids) {
    wr32(p, 0, size);
    wr16(p, 4, code);
    wr32(p, 8, static_cast<pv_uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) wr32(p, 12 + 4 * i, ids[i]);
}
void mark_sent(bool enable, rsrc_inst_t *r, const std::vector<pv_uint32_t> &ids) {
    for (pv_uint32_t id : ids)
        r->pattrs[id]->flags |= enable ? PATTR_ENABLE_SENT : PATTR_DISABLE_SENT;
}
pv_uint32_t notify_size(const std::vector<pv_uint32_t> &ids) {
    return (12 + 4 * static_cast<pv_uint32_t>(ids.size()) + 7u) & ~7u;
}

// One command of ids for every instance of insts (one class instance, or
// resources of one class), kept as a draft while no ctb is left: the
// drafts of a request over many resources then wait as a few commands
// rather than one per resource.
void send_notify(bool enable, const std::vector<rsrc_inst_t *> &insts,
                 const std::vector<pv_uint32_t> &ids) {
    rsrc_inst_t *ri = insts.front();
    const auto targets = static_cast<pv_uint32_t>(insts.size());
    const pv_uint32_t size = notify_size(ids);
    const bool of_class = ri->kind == 'D';
    hubd_assert(!of_class || targets == 1, targets, ri->cls->head.class_id,
                "class instance among resources");
    void *p = nullptr;
    ctb *c = road_own_cmd(ri->cls->head.class_id, nullptr, size, &p);  // or its draft
    c->flags |= CTB_LOCAL_ONLY | (of_class ? CTB_CLASS_CMD : 0u);
    const pv_uint16_t code = enable ? RMI_CMD_ENABLE_PERS_NOTIFY : RMI_CMD_DISABLE_PERS_NOTIFY;
    c->cmd[0].code = code;
    c->cmd[0].expected = targets;
    c->outstanding = targets;
    write_notify(p, size, code, ids);
    for (rsrc_inst_t *r : insts) mark_sent(enable, r, ids);
    if (!of_class) {
        rhcl *t = alloc_rhcl(targets);
        rhcl_set_next(t, 0);
        t->words[1] = reinterpret_cast<void *>(static_cast<uintptr_t>(targets));
        for (rsrc_inst_t *r : insts) {
            rhcl_entry &e = t->entry[t->count++];
            e.rhcb = r->rhcb;
            rhcl_set_entry(e, 0, 0);
            ++r->rhcb->ref_count;
        }
        c->local_targets = t;
    }
    road_own_cmd_ready(c);
}

// Gathers the instances of a chain that need the same ids into shared
// commands; flush() sends what is gathered. Used while no ctb is left for
// a multi-command: the drafts then wait for one.
class notify_batch {
  public:
    explicit notify_batch(bool enable) : enable_(enable) {}
    void add(rsrc_inst_t *ri, std::vector<pv_uint32_t> &&ids) {
        if (ids.empty()) return;
        if (!insts_.empty() && (ids != ids_ || ri->kind == 'D' || insts_.front()->kind == 'D' ||
                                insts_.size() == kNotifyTargetsMax))
            flush();
        if (insts_.empty()) ids_ = std::move(ids);
        insts_.push_back(ri);
    }
    void flush() {
        if (insts_.empty()) return;
        send_notify(enable_, insts_, ids_);
        insts_.clear();
        ids_.clear();
    }
    ~notify_batch() { flush(); }

  private:
    bool enable_;
    std::vector<rsrc_inst_t *> insts_;
    std::vector<pv_uint32_t> ids_;
};

// The enables (or disables) of one request: a packet per instance in the
// class's multi-command, made on first need; one that is full is followed
// by another.
class notify_mcmds {
  public:
    explicit notify_mcmds(bool enable) : enable_(enable), drafts_(enable) {}
    // ri's ids; left: the instances of the request still to come after it.
    void add(rsrc_inst_t *ri, std::vector<pv_uint32_t> &&ids, pv_uint32_t left) {
        if (ids.empty()) return;
        pv_uint32_t slots = 0;
        y_ = inst_mcmd_room(y_, ri->cls->head.class_id, ri->kind == 'D', 1, pv_uint64_t{left} + 1,
                            &slots);
        if (y_ == nullptr) {
            drafts_.add(ri, std::move(ids));
            return;
        }
        cmdu_enable_disable_pattr_notify(enable_, ri, ids, y_, slots);
    }

  private:
    bool enable_;
    ctb *y_ = nullptr;
    notify_batch drafts_;
};

}  // namespace

void inst_free_cached_pattr(rsrc_inst_t *ri, pv_uint32_t id) {
    cached_pattr_t *&e = ri->pattrs[id];
    std::free(e->buf);
    delete e;
    e = nullptr;
}

pv_uint32_t inst_request_pattr_caching(rsrc_inst_t *chain, pv_uint32_t count, char kind,
                                       pv_uint32_t m, const pv_uint32_t *ids) {
    hubd_assert(chain != nullptr, count, m, "caching request without instances");
    const bool stale = (chain->rhcb->flags & RHCB_STALE) != 0;
    pv_uint32_t pending = 0, seen = 0;
    notify_mcmds batch(true);
    for (rsrc_inst_t *ri = chain; ri != nullptr && seen < count; ri = ri->chain, ++seen) {
        // The ids come ascending; the highest decides the array either way.
        pv_uint32_t highest = m > 0 ? *std::max_element(ids, ids + m) : 0;
        if (m > 0 && ri->pattrs.size() <= highest) ri->pattrs.resize(highest + 1u, nullptr);
        std::vector<pv_uint32_t> enable;
        for (pv_uint32_t i = 0; i < m; ++i) {
            cached_pattr_t *&e = ri->pattrs[ids[i]];
            if (e == nullptr) {
                const cdb_pattr *def = def_of(ri->cls, kind, ids[i]);
                hubd_assert(def != nullptr, ids[i], ri->cls->head.class_id,
                            "persistent attribute of an id");
                e = new_entry(def);
            }
            ++e->refs;
            trace_pattr(ri, e, 'r', "cache");
            if (stale || gone(ri)) continue;
            if (!(e->flags & (PATTR_VALID | PATTR_ERROR))) ++pending;
            // A valid entry is enabled at the manager already: a second
            // enable would only ask again for what it keeps sending.
            if (e->flags & (PATTR_ENABLE_WANTED | PATTR_VALID)) continue;
            e->flags =
                static_cast<pv_uint16_t>((e->flags | PATTR_ENABLE_WANTED) & ~PATTR_DISABLE_WANTED);
            if (!(e->flags & PATTR_OUTSTANDING)) enable.push_back(ids[i]);
        }
        road_of(ri).caching += static_cast<pv_uint32_t>(enable.size());
        batch.add(ri, std::move(enable), count - seen - 1);
    }
    return pending;
}

int inst_complete_pattr_caching(rsrc_inst_t *ri, cached_pattr_t *e, pv_uint32_t result) {
    trace_pattr(ri, e, 'x', "enable answered");
    road_class &rc = road_of(ri);
    if (rc.caching > 0) --rc.caching;
    if (result != 0) {
        e->flags = 0;
        if (result == 0x1000A)
            ri->rhcb->flags |= RHCB_UNDEFINED;
        else
            e->flags = PATTR_ERROR;
        return 0;
    }
    e->flags &= static_cast<pv_uint16_t>(~PATTR_ENABLE_SENT);
    if (e->flags & PATTR_DISABLE_WANTED) return 1;
    e->flags = PATTR_VALID;
    return 0;
}

void inst_request_stop_pattr_caching(rsrc_inst_t *chain, pv_uint32_t count, char, pv_uint32_t m,
                                     const pv_uint32_t *ids) {
    pv_uint32_t seen = 0;
    notify_mcmds batch(false);
    for (rsrc_inst_t *ri = chain; ri != nullptr && seen < count; ri = ri->chain, ++seen) {
        hubd_assert(m == 0 || ri->pattrs.size() > *std::max_element(ids, ids + m), m,
                    ri->cls->head.class_id, "cache array of a release");
        const bool stale = (ri->rhcb->flags & RHCB_STALE) != 0;
        std::vector<pv_uint32_t> disable;
        for (pv_uint32_t i = 0; i < m; ++i) {
            cached_pattr_t *e = ri->pattrs[ids[i]];
            hubd_assert(e != nullptr && e->refs > 0, ids[i], ri->cls->head.class_id,
                        "cached attribute of a release");
            --e->refs;
            trace_pattr(ri, e, 'r', "release");
            if (e->refs > 0 || stale) continue;
            // A resource that is gone has no notification left to disable.
            if ((e->flags & PATTR_ERROR) || (gone(ri) && !(e->flags & PATTR_OUTSTANDING))) {
                inst_free_cached_pattr(ri, ids[i]);
                continue;
            }
            e->flags = static_cast<pv_uint16_t>((e->flags & ~(PATTR_VALID | PATTR_ENABLE_WANTED)) |
                                                PATTR_DISABLE_WANTED);
            if (!(e->flags & PATTR_OUTSTANDING)) disable.push_back(ids[i]);
        }
        batch.add(ri, std::move(disable), count - seen - 1);
    }
}

int inst_complete_stop_pattr_caching(rsrc_inst_t *ri, pv_uint32_t id, pv_uint32_t result) {
    cached_pattr_t *e = ri->pattrs[id];
    trace_pattr(ri, e, 'x', "disable answered");
    if (result != 0) {
        ri->rhcb->flags |= RHCB_UNDEFINED;
        inst_free_cached_pattr(ri, id);
        return 0;
    }
    e->flags &= static_cast<pv_uint16_t>(~PATTR_DISABLE_SENT);
    if (e->flags & PATTR_ENABLE_WANTED) return 1;
    inst_free_cached_pattr(ri, id);
    return 0;
}

void cmdu_enable_disable_pattr_notify(bool enable, rsrc_inst_t *ri,
                                      const std::vector<pv_uint32_t> &ids, ctb *mcmd,
                                      pv_uint32_t slots) {
    if (mcmd == nullptr) {
        // A multi-command of its own; while no ctb is left, a draft.
        mcmd = inst_mcmd_room(nullptr, ri->cls->head.class_id, ri->kind == 'D', 1, 1, &slots);
        if (mcmd == nullptr) {
            send_notify(enable, {ri}, ids);
            return;
        }
    }
    const pv_uint32_t size = notify_size(ids);
    void *p = cmdu_add_mcmd(mcmd, ri->kind == 'D' ? nullptr : ri->rhcb, size, slots);
    write_notify(p, size, enable ? RMI_CMD_ENABLE_PERS_NOTIFY : RMI_CMD_DISABLE_PERS_NOTIFY, ids);
    mark_sent(enable, ri, ids);
}

namespace {

struct unreached {
    std::vector<rsrc_inst_t *> insts;
};
void pattr_unreached(void *arg, pv_uint16_t code, const pv_uint8_t *body, rsrc_inst_t *ri) {
    if (code != RMI_CMD_ENABLE_PERS_NOTIFY && code != RMI_CMD_DISABLE_PERS_NOTIFY) return;
    static_cast<unreached *>(arg)->insts.push_back(ri);
    road_class &rc = road_of(ri);
    pv_uint32_t n = 0;
    std::memcpy(&n, body + 8, 4);
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t id = 0;
        std::memcpy(&id, body + 12 + 4 * i, 4);
        if (id >= ri->pattrs.size() || ri->pattrs[id] == nullptr) continue;
        cached_pattr_t *e = ri->pattrs[id];
        if (code == RMI_CMD_ENABLE_PERS_NOTIFY) {
            // No manager will keep the value current: what waits goes on.
            if (e->flags & PATTR_ENABLE_SENT) {
                if (rc.caching > 0) --rc.caching;
                e->flags = PATTR_ERROR;
            }
        } else if (e->flags & PATTR_DISABLE_SENT) {
            e->flags &= static_cast<pv_uint16_t>(~PATTR_DISABLE_SENT);
            if (e->refs == 0 && !(e->flags & PATTR_ENABLE_WANTED)) inst_free_cached_pattr(ri, id);
        }
    }
}

}  // namespace

void inst_pattr_unreachable(ctb *c) {
    // Every target: those already answered have their flags settled.
    unreached u;
    inst_each_own_cmd(c, pattr_unreached, &u);
    if (u.insts.empty()) return;
    if (road_of(u.insts.front()).caching == 0)
        sched_wakeup(u.insts.front()->cls, static_cast<sched_arg>(-1), 0);
}

int do_pattr_update(rsrc_inst_t *ri, cached_pattr_t *e, const pv_uint8_t *entry,
                    const pv_uint8_t *data, pv_uint32_t data_len) {
    pv_uint32_t type;
    std::memcpy(&type, entry + 4, 4);
    if (type != e->def->file.data_type) return RMPE_TYPE;
    if (!(e->flags & PATTR_VALID)) {
        trace_pattr(ri, e, 'x', "value while not cached");
        return 0;
    }
    if (held_by_pointer(type)) {
        pv_uint32_t len = 0;
        void *copy = inst_copy_entry_bytes(entry, data, data_len, &len);
        if (copy == nullptr) return RMPE_BOUNDS;
        std::free(e->buf);
        e->buf = copy;
        e->len = len;
    } else {
        std::memcpy(&e->value, entry + 8, 8);
    }
    trace_pattr(ri, e, 'x', "value");
    return 0;
}

int inst_pattrs_modified(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t) {
    attr_note note;
    if (int rc = val_attr_modified_not(pkt, &note); rc != 0) return rc;
    for (pv_uint32_t i = 0; i < note.count; ++i) {
        const pv_uint8_t *entry = pkt + 32 + 16 * i;
        pv_uint32_t id;
        std::memcpy(&id, entry, 4);
        // An attribute the daemon never asked for is the manager's fault.
        rsrc_inst_t *ri = note.ri;
        if (id >= ri->pattrs.size() || ri->pattrs[id] == nullptr) return RMPE_TYPE;
        if (int rc = do_pattr_update(ri, ri->pattrs[id], entry, note.data, note.data_len); rc != 0)
            return rc;
    }
    return 0;
}

pv_uint32_t inst_mark_cached_pattrs(rsrc_inst_t *ri, int mode) {
    pv_uint32_t cancelled = 0;
    const bool bound = mode == 0 && (ri->rhcb->flags & RHCB_BOUND) != 0;
    road_class &rc = road_of(ri);
    for (cached_pattr_t *e : ri->pattrs) {
        if (e == nullptr) continue;
        if (bound) {
            if (e->flags & PATTR_DISABLE_SENT)
                e->flags &= static_cast<pv_uint16_t>(~PATTR_ENABLE_WANTED);
            continue;
        }
        if (mode == 0 && (e->flags & PATTR_ENABLE_SENT)) {
            if (rc.caching > 0) --rc.caching;
            ++cancelled;
        }
        e->flags &= PATTR_ERROR;
    }
    return cancelled;
}

bool inst_refresh_cached_pattrs(rsrc_inst_t *ri, ctb *mcmd, pv_uint32_t slots) {
    std::vector<pv_uint32_t> enable;
    for (pv_uint32_t id = 0; id < ri->pattrs.size(); ++id) {
        cached_pattr_t *e = ri->pattrs[id];
        if (e == nullptr) continue;
        if (e->refs == 0) {
            inst_free_cached_pattr(ri, id);
            continue;
        }
        e->flags = PATTR_ENABLE_WANTED;
        enable.push_back(id);
    }
    if (enable.empty()) return false;
    cmdu_enable_disable_pattr_notify(true, ri, enable, mcmd, slots);
    road_of(ri).caching += static_cast<pv_uint32_t>(enable.size());
    return true;
}

bool inst_free_cached_pattrs(rsrc_inst_t *ri) {
    bool busy = false;
    for (pv_uint32_t id = 0; id < ri->pattrs.size(); ++id) {
        cached_pattr_t *e = ri->pattrs[id];
        if (e == nullptr) continue;
        if (e->refs > 0 || (e->flags & ~PATTR_ERROR) != 0) {
            busy = true;
            continue;
        }
        inst_free_cached_pattr(ri, id);
    }
    return busy;
}
