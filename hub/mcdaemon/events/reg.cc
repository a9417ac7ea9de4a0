// The registration table of a session, the event registration block, the
// links between a registration and its variable instances, and the event
// resource list that match sets and partial unregistrations change.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "events/events.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro and clang through __has_feature, so both ways
// end in the one switch tested below.
#define HUBD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HUBD_ASAN 1
#endif
#endif
#ifdef HUBD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Free link blocks, each holding the next one while free; the sanitizer
// is told that a free block is not to be touched.
union link_block {
    link_block *next;
    alignas(reg_link_t) unsigned char bytes[sizeof(reg_link_t)];
};
constexpr size_t kLinksPerSlab = 1024;
// Head of the free chain. With the sanitizer on, its blocks are poisoned, so next may be read only
// after the block is unpoisoned.
link_block *free_links = nullptr;
// Every slab, out of static destruction: they live as long as the daemon.
std::vector<link_block *> &slabs = *new std::vector<link_block *>;

// Without the sanitizer this does nothing. With it, order matters: next is written before a block
// is poisoned and read after it is unpoisoned.
void link_block_poison(link_block *b, bool poison) {
#ifdef HUBD_ASAN
    if (poison)
        ASAN_POISON_MEMORY_REGION(b, sizeof *b);
    else
        ASAN_UNPOISON_MEMORY_REGION(b, sizeof *b);
#else
    (void)b;
    (void)poison;
#endif
}

// A session's table: (group << 16 | member) to the daemon registration
// index. A hash map: client ids may be sparse.
using reg_table = std::unordered_map<pv_uint32_t, pv_uint16_t>;

// The session holds its table behind an untyped pointer. It is made at the first registration
// (make true), so a lookup must be ready for null; reg_unreg_event_all deletes it.
reg_table *table_of(lccb *s, bool make) {
    auto *t = static_cast<reg_table *>(s->reg_table);
    if (t == nullptr && make) {
        t = new reg_table;
        s->reg_table = t;
    }
    return t;
}

// The table key of a client id; false when a part is out of range.
bool key_of(const lccb *s, pv_uint32_t id, pv_uint32_t *key) {
    // A shift of 32 or more means that the id has no such part, which then counts as 0. Example:
    // grp_shift 8, both masks 0xFF and mem_shift 0 split id 0x0203 into group 2 and member 3,
    // giving key 0x00020003.
    pv_uint64_t group = s->grp_shift < 32 ? (pv_uint64_t{id} >> s->grp_shift) & s->grp_mask : 0;
    pv_uint64_t member = s->mem_shift < 32 ? (pv_uint64_t{id} >> s->mem_shift) & s->mem_mask : 0;
    // Each part has 16 bits of the key; a wider one would run into the other part and make two ids
    // share a key. On false *key is left unwritten.
    if (group >= 0x10000 || member >= 0x10000) return false;
    *key = static_cast<pv_uint32_t>(group << 16 | member);
    return true;
}

// Kind 'D' searches the class's own attributes, any other kind those of its resources. The class
// must be loaded, as its control block is used unchecked. The result points into the class's
// table; null means no such id.
const cdb_dattr *dattr_of(pv_uint16_t class_id, char kind, pv_uint32_t id) {
    const rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[class_id];
    for (const cdb_dattr &a : kind == 'D' ? k->class_dattrs : k->rsrc_dattrs)
        if (a.file.attribute_id == id) return &a;
    return nullptr;
}

void trace_reg(const char *what, pv_uint32_t a, pv_uint32_t b) {
    if (trc_on(TRC_REG)) tr_record_printf_1(HUBD_TRC, "reg: %s %u %u\n", what, a, b);
}

// The list is a ring through b->head, which points to itself when empty, so neither end needs a
// null test. New blocks go to the tail.
void list_append(event_reg_t *b, event_rsrc_cb *r) {
    r->next = &b->head;
    r->prev = b->head.prev;
    b->head.prev->next = r;
    b->head.prev = r;
    ++b->count;
}
// Takes the block off the ring only: the tree entry, the handle reference and the memory stay the
// caller's business. As next is cleared here, a loop must read it beforehand.
void list_unlink(event_reg_t *b, event_rsrc_cb *r) {
    r->prev->next = r->next;
    r->next->prev = r->prev;
    r->next = r->prev = nullptr;
    --b->count;
}

}  // namespace

// Links come from a chain of equal blocks, refilled a slab at a time. The size check stops a
// larger derived type from overrunning its block.
void *reg_link_t::operator new(size_t size) {
    hubd_assert(size == sizeof(reg_link_t), static_cast<pv_uint32_t>(size), 0, "link size");
    if (free_links == nullptr) {
        // A slab's blocks are handed out in address order.
        auto *slab = static_cast<link_block *>(hubd_malloc(kLinksPerSlab * sizeof(link_block)));
        slabs.push_back(slab);
        for (size_t i = kLinksPerSlab; i-- > 0;) {
            slab[i].next = free_links;
            free_links = &slab[i];
            link_block_poison(&slab[i], true);
        }
    }
    link_block *b = free_links;
    // The block must be unpoisoned before the next line reads its chain pointer.
    link_block_poison(b, false);
    free_links = b->next;
    return b;
}

// The block goes to the head of the free chain and is the next one handed out. Memory is not given
// back to the heap, so a slab's blocks stay reusable.
void reg_link_t::operator delete(void *p) {
    if (p == nullptr) return;
    auto *b = static_cast<link_block *>(p);
    b->next = free_links;
    free_links = b;
    link_block_poison(b, true);
}

namespace {

// The table exists only while the variable has links, so a null v->links means that nobody is
// registered on it. The link remembers its slot, which lets link_unlink find it without a search.
void link_append(var_inst_t *v, reg_link_t *l) {
    reg_link_table *t = links_of(v);
    if (t == nullptr) v->links = t = new reg_link_table;
    l->pos = static_cast<pv_uint32_t>(t->slots.size());
    t->slots.push_back(l);
    ++t->live;
}
// An evaluation walks a copy of the slots: closing up may happen any time.
void link_unlink(reg_link_t *l) {
    var_inst_t *v = l->var;
    reg_link_table *t = links_of(v);
    // The slot is emptied, not erased, so that the positions kept in the other links stay right.
    t->slots[l->pos] = nullptr;
    if (--t->live == 0) {
        delete t;
        v->links = nullptr;
        return;
    }
    // Closing up waits until at least half the slots are empty, which spreads its cost over many
    // removals. With 8 slots, 5 live links leave the table as it is (10 > 8); the fourth removal
    // leaves 4 and closes it up.
    if (2 * t->live > t->slots.size()) return;
    pv_uint32_t k = 0;
    // Works in place and keeps the order: k never passes the slot being read. Each moved link must
    // get its new position, or its later removal would empty another link's slot.
    for (reg_link_t *m : t->slots)
        if (m != nullptr) {
            m->pos = k;
            t->slots[k++] = m;
        }
    t->slots.resize(k);
}

// The stop and caching outs of one link that leaves its variable.
void unlinked(const reg_cmd &k, reg_link_t *l, unlink_outs *outs) {
    var_inst_t *v = l->var;
    // This comes before the test of v->links, which is null only once the last link has gone. The
    // link itself is not freed; that is left to the caller, who still has it in the registration's
    // block.
    link_unlink(l);
    if (v->links == nullptr && inst_request_stop_monitor_var(v, 'r') == 2) outs->stop.push_back(v);
    count_up(DC_INSTS_UNASSIGNED);
    // Caching was asked for only if the registration returns attributes. The search keeps an
    // instance from being listed twice, since the release later chains the instances through a
    // single field in each.
    if (k.count() > 0 &&
        std::find(outs->caching.begin(), outs->caching.end(), v->ri) == outs->caching.end())
        outs->caching.push_back(v->ri);
}

// Every link of the block undone.
void unlink_preds(const reg_cmd &k, event_reg_t *b, unlink_outs *outs) {
    for (reg_link_t *l : b->links) {
        // The link's variable is read here, so the delete has to come after.
        unlinked(k, l, outs);
        delete l;
    }
    b->links.clear();
}

// A registration that waits for caching holds the cached attributes of
// targets it has not linked yet: they are released with the linked ones.
// The disables wait for the enables' answers, and the registration stays
// alive (CTB_WAIT_PATTR) until its wake-up, which then only frees it.
void release_waiting(ctb *x, unlink_outs *outs) {
    if (!(x->flags & CTB_WAIT_PATTR)) return;
    const auto *t = static_cast<const rhcl *>(x->local_targets);
    // The range runs from the first target not yet linked up to, but without, the list's next
    // position: processed 2 and next 5 give targets 2, 3 and 4. With no target list the range is
    // empty, but a class command can still yield its class instance.
    for (rsrc_inst_t *ri :
         reg_caching_insts(x, event_reg_of(x)->processed, t != nullptr ? rhcl_next(t) : 0))
        if (std::find(outs->caching.begin(), outs->caching.end(), ri) == outs->caching.end())
            outs->caching.push_back(ri);
}

// The class's control block of a handle, made when the class has none.
rsrc_hndl_cb *intern(const pv_resource_handle_t &h) {
    // The low 13 bits of the header select the class.
    rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[h.header & 0x1FFF];
    hubd_assert(k != nullptr, h.header, 0, "handle of a class not loaded");
    auto *fresh = static_cast<rsrc_hndl_cb *>(alloc_element(POOL_RHCB));
    // A block is filled in and offered to the tree at once, instead of searching first. If the
    // handle is already there, rst_insert points obj at the held block, and the new one is given
    // back.
    std::memset(static_cast<void *>(fresh), 0, sizeof *fresh);
    fresh->handle = h;
    // The count starts at 1 for the class's own tree; a list that stores the block adds its own
    // reference.
    fresh->ref_count = 1;
    if (k->class_flags & CLASS_STALE) fresh->flags = RHCB_STALE;
    void *obj = fresh;
    if (rst_insert(&k->instances, &obj) == 1) return fresh;
    free_element(POOL_RHCB, fresh);
    return static_cast<rsrc_hndl_cb *>(obj);
}

}  // namespace

// An offset of all ones means that no re-arm text was given, and yields null. A text that is
// present but empty is a different result, so callers test for both.
const char *reg_cmd::rearm() const {
    return u32(40) == 0xFFFFFFFFu ? nullptr : reinterpret_cast<const char *>(p + u32(40));
}

// The result is a view into the command buffer, not a copy: it must not be used after the buffer
// is gone.
reg_cmd reg_cmd_of(const ctb *c) {
    return {static_cast<unsigned char *>(c->cmd_buf->entry[0].data)};
}
// The selection string is the buffer's second entry, and null when the command has just one.
const char *reg_selection_of(const ctb *c) {
    return c->cmd_buf->used > 1 ? static_cast<const char *>(c->cmd_buf->entry[1].data) : nullptr;
}
// Null before reg_register and again after free_event_reg, which is how other functions tell
// whether the registration still stands.
event_reg_t *event_reg_of(const ctb *c) { return static_cast<event_reg_t *>(c->buffer); }

// Without a session, id is the daemon's own index; with one, it is the client's id and goes
// through the session's table. A negative mode looks quietly, 0 traces a miss, and a positive mode
// also removes the entry, so the id can be registered again.
ctb *get_reg_ctb(lccb *s, pv_uint32_t id, int mode) {
    if (s == nullptr)
        return static_cast<ctb *>(
            ptr_for_index(idxctrl_cmd_trkng_blk, static_cast<pv_uint16_t>(id)));
    reg_table *t = table_of(s, false);
    pv_uint32_t key = 0;
    auto it = t != nullptr && key_of(s, id, &key) ? t->find(key) : reg_table::iterator{};
    if (t == nullptr || it == t->end()) {
        if (mode >= 0) trace_reg("no registration", s->lcid, id);
        return nullptr;
    }
    auto *c = static_cast<ctb *>(ptr_for_index(idxctrl_cmd_trkng_blk, it->second));
    // A table entry must not outlive its ctb, so whoever frees a registration has to take the
    // entry out first.
    hubd_assert(c != nullptr, id, it->second, "registration without its ctb");
    if (mode > 0) t->erase(it);
    return c;
}

// Returns 1 for an id out of range or already in use by the session, before anything is built, so
// there is nothing to undo. On 0 the ctb owns a new block with an empty resource list.
int reg_register(ctb *x, reg_cmd k) {
    auto *s = static_cast<lccb *>(x->session);
    pv_uint32_t key = 0;
    if (!key_of(s, k.reg_id(), &key)) return 1;
    reg_table *t = table_of(s, true);
    // emplace leaves an existing entry untouched, so a duplicate id cannot displace the earlier
    // registration.
    if (!t->emplace(key, static_cast<pv_uint16_t>(k.index())).second) return 1;
    auto *b = new event_reg_t{};
    std::memcpy(b->tag, "GERE", 4);
    rst_init(&b->tree, RST_KEY_RHCB);
    b->head.next = b->head.prev = &b->head;
    x->buffer = b;
    const cdb_dattr *a = dattr_of(x->target_class, k.kind(), k.attr_id());
    hubd_assert(a != nullptr, k.attr_id(), x->target_class, "registration's attribute");
    // A quantum variable has no expressions compiled; both stay null from the block's
    // initialisation.
    if (a->file.variable_type != kVarQuantum) {
        hubd_assert(mcp_compile_reg_expr(k.expr(), x->target_class, k.kind(), &b->expr) == 0,
                    x->index, 0, "a validated event expression does not compile");
        // A missing and an empty re-arm text are treated alike: the compiled re-arm expression
        // stays null.
        if (const char *r = k.rearm(); r != nullptr && *r != '\0')
            hubd_assert(mcp_compile_reg_expr(r, x->target_class, k.kind(), &b->rearm) == 0,
                        x->index, 1, "a validated re-arm expression does not compile");
    }
    count_up(DC_EVENTS_REGISTERED);
    trace_reg("registered", s->lcid, k.reg_id());
    return 0;
}

// Links the registration to each variable and sorts the variables: those whose monitoring has to
// begin are returned for the caller to start, and those that can be judged now are evaluated here,
// after the answer.
std::vector<var_inst_t *> reg_assgn_insts(reg_cmd k, const std::vector<var_inst_t *> &vars) {
    ctb *x = get_reg_ctb(nullptr, k.index(), 0);
    hubd_assert(x != nullptr, k.index(), 0, "registration index without its ctb");
    event_reg_t *b = event_reg_of(x);
    std::vector<var_inst_t *> start, eval;
    for (var_inst_t *v : vars) {
        auto *l = new reg_link_t{};
        l->var = v;
        // The link borrows the block's compiled expressions. The block owns them, so its links
        // must be gone before free_event_reg runs.
        l->expr = b->expr;
        l->rearm = b->rearm;
        l->reg_index = k.index();
        l->reg = x;
        l->session = static_cast<lccb *>(x->session);
        l->reg_id = k.reg_id();
        l->returned = k.count();
        l->answer_due = b->answer_due;
        if (k.options() & MC_REG_OPTS_REARM_EVENT) l->flags |= LINK_REARM_EVENTS;
        if (k.options() & MC_REG_OPTS_IMMED_EVAL) l->flags |= LINK_IMMED_EVAL;
        if (k.word() == HUBCP_CMD_REG_EVENT_SELECT) l->flags |= LINK_BY_SELECTION;
        link_append(v, l);
        // The link now stands in two lists, the variable's and the registration's, and must leave
        // both before it is deleted.
        b->links.push_back(l);
        // An answer of 2 puts the variable on the start list and skips evaluation here. Otherwise
        // an immediate registration evaluates it unless the masked state is VAR_AWAIT_VALUE, and
        // any registration does so when one of the 0x080E bits is set.
        int rc = inst_request_monitor_var(v, 'r');
        if (rc == 2)
            start.push_back(v);
        else if ((l->flags & LINK_IMMED_EVAL) && (v->flags & 0x080F) != VAR_AWAIT_VALUE)
            eval.push_back(v);
        else if (v->flags & 0x080E)
            eval.push_back(v);
    }
    count_up(DC_INSTS_ASSIGNED, static_cast<pv_int32_t>(vars.size()));
    // The answer goes before the first event of the registration.
    reg_answer_when_settled(x);
    if (!eval.empty()) evgen_eval(eval.data(), eval.size(), k.index());
    return start;
}

// May be called whenever something settles: it does nothing for a freed block or when no answer is
// due.
void reg_answer_when_settled(ctb *x) {
    event_reg_t *b = event_reg_of(x);
    if (b == nullptr || !b->answer_due) return;
    // One pending variable holds the answer back. A registration with no links has nothing to wait
    // for and is answered at once.
    for (const reg_link_t *l : b->links)
        if (l->var->flags & VAR_PENDING) return;
    reg_answer(x);
}

// Undoes reg_register's block, and a second call does nothing. The links must already be undone:
// they are not touched here, and variables would go on using freed expressions through them.
void free_event_reg(ctb *x) {
    event_reg_t *b = event_reg_of(x);
    if (b == nullptr) return;
    for (cu_compiled_expr_t e : {b->expr, b->rearm})
        if (e != nullptr) cu_free_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, &mcp_mem_funcs);
    for (event_rsrc_cb *r = b->head.next; r != &b->head;) {
        event_rsrc_cb *next = r->next;
        // Each resource in the list held one reference to its handle block.
        --r->rhcb->ref_count;
        free_element(POOL_ERCB, r);
        r = next;
    }
    rst_clean(&b->tree);
    std::memset(b->tag, 0, 4);
    delete b;
    x->buffer = nullptr;
}

// Sends what the unlinking gathered in outs. Both lists are emptied as they are used, so the same
// outs cannot send a stop twice.
void reg_release(ctb *x, unlink_outs *outs) {
    // The registration's one attribute: a stop command for the class's own
    // variable, and one for all its resources' (each of another instance).
    var_inst_t *chain = nullptr;
    pv_uint32_t count = 0;
    // Walking backwards while adding at the front keeps the original order: stop list A, B, C
    // becomes the chain A, B, C with count 3.
    for (auto v = outs->stop.rbegin(); v != outs->stop.rend(); ++v) {
        if ((*v)->kind == 'D') {
            (*v)->chain = nullptr;
            cmdu_stop_monitor(1, x->target_class, *v, 1);
            continue;
        }
        (*v)->chain = chain;
        chain = *v;
        ++count;
    }
    if (chain != nullptr) cmdu_stop_monitor(1, x->target_class, chain, count);
    outs->stop.clear();
    reg_release_caching(x, outs->caching);
    outs->caching.clear();
}

// With no instances or no returned attributes there is nothing to release, and the early return
// also guarantees that insts[0] exists below.
void reg_release_caching(ctb *x, const std::vector<rsrc_inst_t *> &insts) {
    reg_cmd k = reg_cmd_of(x);
    if (insts.empty() || k.count() == 0) return;
    std::vector<pv_uint32_t> ids(k.count());
    for (pv_uint32_t i = 0; i < k.count(); ++i) ids[i] = k.id(i);
    // The request takes a chain, not an array. The last instance gets null, which also cuts off
    // any older chain it was part of.
    for (size_t i = 0; i < insts.size(); ++i)
        insts[i]->chain = i + 1 < insts.size() ? insts[i + 1] : nullptr;
    inst_request_stop_pattr_caching(insts[0], static_cast<pv_uint32_t>(insts.size()),
                                    k.kind() == 'D' ? 'P' : 'p', k.count(), ids.data());
}

// Gives the instances of targets from up to, but without, to, cut off at the list's end, with the
// class instance last. It is empty when the registration returns no attributes, as nothing is
// cached then.
std::vector<rsrc_inst_t *> reg_caching_insts(ctb *x, pv_uint32_t from, pv_uint32_t to) {
    std::vector<rsrc_inst_t *> insts;
    if (reg_cmd_of(x).count() == 0) return insts;
    if (const auto *t = static_cast<const rhcl *>(x->local_targets))
        for (pv_uint32_t i = from; i < to && i < t->count; ++i) {
            auto *ri = static_cast<rsrc_inst_t *>(t->entry[i].rhcb->instance);
            hubd_assert(ri != nullptr, x->index, i, "cached target without its instance");
            insts.push_back(ri);
        }
    // The class instance does not depend on the range: it is added for a class command until
    // CTB_CLASS_REG_HERE is set.
    if ((x->flags & CTB_CLASS_CMD) && !(x->flags & CTB_CLASS_REG_HERE)) {
        rsrc_inst_t *ri = inst_class_instance(rsrc_class_ctrl_ptrs[x->target_class]);
        hubd_assert(ri != nullptr, x->index, 0, "cached class without its instance");
        insts.push_back(ri);
    }
    return insts;
}

// Ends one registration but sends no stops: they are left in outs, and the returned ctb is still
// the caller's to pass to reg_release and to free. Null means that the id was not registered.
ctb *reg_unreg_event(lccb *s, pv_uint32_t id, unlink_outs *outs) {
    ctb *x = get_reg_ctb(s, id, 1);
    if (x == nullptr) return nullptr;
    event_reg_t *b = event_reg_of(x);
    // Its client hears of the registration before it hears of its end.
    reg_answer(x);
    unlink_preds(reg_cmd_of(x), b, outs);
    // This reads the processed count in the event block, so it has to come before free_event_reg.
    release_waiting(x, outs);
    free_event_reg(x);
    count_up(DC_EVENTS_UNREGISTERED);
    return x;
}

// Ends all registrations of a session. Entries are not taken out of the id table one by one; the
// whole table goes at the end.
void reg_unreg_event_all(lccb *s) {
    // The session's list head is viewed as a ctb so that its address can mark the end of the ring.
    ctb *head = reinterpret_cast<ctb *>(&s->reg_groups);
    while (s->reg_groups.next != head) {
        ctb *x = s->reg_groups.next;
        // A ctb without an event block has nothing to undo, but still has to leave the session's
        // list.
        if (event_reg_of(x) != nullptr) {
            unlink_outs outs;
            unlink_preds(reg_cmd_of(x), event_reg_of(x), &outs);
            release_waiting(x, &outs);
            reg_release(x, &outs);
            free_event_reg(x);
            cmdu_make_runreg_cmd(x);
            if (x->flags & CTB_SAMI_STARTED) cmdu_make_sami_cmd(x, 0, -1, nullptr);
            count_up(DC_EVENTS_UNREGISTERED);
        }
        x->flags &= ~CTB_EVENT_REG;
        // Unlinking is what moves the loop on, as each round takes the first entry again.
        ctb_unlink(x);
        // The ctb may live on after the session, for instance while it waits for caching, and must
        // not keep a pointer to it.
        x->session = nullptr;
        free_ctb_check(x);
    }
    delete table_of(s, false);
    s->reg_table = nullptr;
}

// Takes the resources targeted by p out of registration r, which goes on with the rest. Null means
// that r had already ended.
ctb *reg_punreg_event(ctb *p, ctb *r, unlink_outs *outs) {
    if (event_reg_of(r) == nullptr) return nullptr;
    event_reg_t *b = event_reg_of(r);
    reg_cmd k = reg_cmd_of(r);
    const auto *t = static_cast<const rhcl *>(p->local_targets);
    for (pv_uint32_t i = 0; t != nullptr && i < t->count; ++i) {
        auto *ri = static_cast<rsrc_inst_t *>(t->entry[i].rhcb->instance);
        // The attribute id is the index into the instance's variables, so it is checked against
        // their number first.
        if (ri == nullptr || k.attr_id() >= ri->vars.size()) continue;
        var_inst_t *v = ri->vars[k.attr_id()];
        if (v == nullptr || v->links == nullptr) continue;
        reg_link_t *found = nullptr;
        // Closed slots are null and are skipped. The registration's index identifies its link,
        // since a variable may serve several registrations.
        for (reg_link_t *l : links_of(v)->slots)
            if (l != nullptr && l->reg_index == r->index) {
                found = l;
                break;
            }
        if (found == nullptr) continue;
        // A variable whose resource is already gone gets no such event here. Otherwise the
        // evaluation must come before the unlinking, while the link can still carry it.
        if (!(v->flags & VAR_RSRC_GONE)) {
            // The client's last event for the resource.
            found->flags |= LINK_UNASSIGN | LINK_REARM_EVENTS;
            var_inst_t *one = v;
            evgen_eval(&one, 1, r->index);
        }
        unlinked(k, found, outs);
        std::erase(b->links, found);
        delete found;
    }
    // What it waited for may have been the resource that left.
    reg_answer_when_settled(r);
    return r;
}

// Adds handles to the registration's list. With change 0 they are just listed; otherwise new ones
// also become targets and are queued. With change 2 the call is part of a complete set from node:
// mode bit 1 opens it and bit 2 closes it, removing what was not confirmed.
void reg_add_refresh_event_rsrc_list(ctb *x, const pv_resource_handle_t *h, pv_uint32_t n,
                                     int change, int mode, pv_uint32_t node) {
    event_reg_t *b = event_reg_of(x);
    // Example: generation 4 becomes 5, handles named in the set are marked 5, and at the close
    // those of this node still at 4 are dropped. A set with no handles therefore drops all of the
    // node's resources.
    if (change == 2 && (mode & 1)) ++b->generation;
    bool queued = false;
    for (pv_uint32_t i = 0; i < n; ++i) {
        rsrc_hndl_cb *cb = intern(h[i]);
        auto *r = static_cast<event_rsrc_cb *>(alloc_element(POOL_ERCB));
        std::memset(static_cast<void *>(r), 0, sizeof *r);
        r->rhcb = cb;
        void *obj = r;
        // The tree finds duplicates by handle: a result of 0 means that the resource is listed,
        // and obj then points at the held block.
        if (rst_insert(&b->tree, &obj) == 0) {
            free_element(POOL_ERCB, r);
            // Held already: only confirmed in this generation.
            static_cast<event_rsrc_cb *>(obj)->generation = b->generation;
            continue;
        }
        r->generation = b->generation;
        list_append(b, r);
        ++cb->ref_count;
        if (change == 0) continue;
        // The upper half of the header names the node; a command of local scope stays on this node
        // whatever the handle says. The value 0xFFFF also counts as local.
        pv_uint32_t where = (x->flags & CTB_LOCAL_SCOPE) ? static_cast<pv_uint32_t>(node_number)
                                                         : h[i].header >> 16;
        bool local = where == static_cast<pv_uint32_t>(node_number) || where == 0xFFFF;
        rhcl *list = grow_rhcl(local ? &x->local_targets : &x->peer_targets, n);
        rhcl_entry &e = list->entry[list->count++];
        e.rhcb = cb;
        rhcl_set_entry(e, 0, 0);
        // A second reference, for the target entry; the one above belongs to the event resource
        // list. The two are given up separately.
        ++cb->ref_count;
        queued = true;
    }
    // A ctb already on the routing queue will find the new targets there; it must not be queued
    // twice.
    if (queued && !(x->flags & CTB_ON_ROUTING)) mcp_queue_for_routing(x);
    if (change == 2 && (mode & 2)) {
        std::vector<rsrc_hndl_cb *> removed;
        for (event_rsrc_cb *r = b->head.next; r != &b->head;) {
            event_rsrc_cb *next = r->next;
            const pv_resource_handle_t &rh = r->rhcb->handle;
            // A subdivided class's resource lives on the node its handle
            // names: one node's complete set says nothing of another's,
            // though several answer at once (a rejoin addresses them all).
            const bool own_node = (x->flags & CTB_MTYPE_MASK) == 0x2000 &&
                                  !(x->flags & CTB_LOCAL_SCOPE) && (rh.header >> 16) != 0 &&
                                  (rh.header >> 16) != 0xFFFF;
            // With node 3, an unconfirmed handle that names node 5 and has bit 0x4000 set stays
            // listed, as node 3's set does not speak for it.
            bool here = (rh.header >> 16) == node || (!(rh.header & 0x4000) && !own_node);
            if (r->generation < b->generation && here) {
                list_unlink(b, r);
                void *obj = r;
                hubd_assert(rst_delete(&b->tree, &obj) == 1 && obj == r, x->index, 0,
                            "event resource tree lost a block");
                // The removal list takes over the registration's reference.
                removed.push_back(r->rhcb);
                free_element(POOL_ERCB, r);
            }
            r = next;
        }
        if (!removed.empty()) cmdu_make_punreg_cmd(x, removed);
    }
}

namespace {

// The handles out of the registration's event resource list: their
// blocks, each holding the reference the list held.
std::vector<rsrc_hndl_cb *> take_from_list(ctb *x, const pv_resource_handle_t *h, pv_uint32_t n) {
    // The caller must pass on or drop the references in the result. Handles that are not listed,
    // or are repeated in h, are passed over.
    event_reg_t *b = event_reg_of(x);
    std::vector<rsrc_hndl_cb *> removed;
    if (b == nullptr || b->count == 0) return removed;
    rsrc_hndl_cb key{};
    event_rsrc_cb probe{};
    // The search goes by the handle inside rhcb, so a probe on the stack with nothing else filled
    // in is enough. On success obj points at the real block in place of the probe.
    probe.rhcb = &key;
    for (pv_uint32_t i = 0; i < n; ++i) {
        key.handle = h[i];
        void *obj = &probe;
        if (rst_delete(&b->tree, &obj) == 0) continue;
        auto *r = static_cast<event_rsrc_cb *>(obj);
        list_unlink(b, r);
        removed.push_back(r->rhcb);
        free_element(POOL_ERCB, r);
    }
    return removed;
}

// Copies the handles from position from onwards; a null list or a start past its end gives an
// empty result.
std::vector<pv_resource_handle_t> handles_of(const rhcl *t, pv_uint32_t from) {
    std::vector<pv_resource_handle_t> h;
    for (pv_uint32_t i = from; t != nullptr && i < t->count; ++i)
        h.push_back(t->entry[i].rhcb->handle);
    return h;
}

}  // namespace

void reg_remove_from_event_rsrc_list(ctb *x, const pv_resource_handle_t *h, pv_uint32_t n) {
    hubd_assert(n != 0, x->index, 0, "removal of no resources");
    // The references taken from the list pass to the partial unregistration made below, so they
    // are not counted down here.
    std::vector<rsrc_hndl_cb *> removed = take_from_list(x, h, n);
    if (!removed.empty()) cmdu_make_punreg_cmd(x, removed);
}

// With change 0 the mode and node arguments have no effect, and the resources are not queued as
// targets again: they come from a target list already.
void reg_add_targets_to_event_rsrc_list(ctb *x, const rhcl *t, pv_uint32_t from) {
    std::vector<pv_resource_handle_t> h = handles_of(t, from);
    if (!h.empty())
        reg_add_refresh_event_rsrc_list(x, h.data(), static_cast<pv_uint32_t>(h.size()), 0, 3, 0);
}

// Unlike reg_remove_from_event_rsrc_list, this makes no partial unregistration, so the references
// are given up here.
void reg_drop_targets_from_event_rsrc_list(ctb *x, const rhcl *t) {
    std::vector<pv_resource_handle_t> h = handles_of(t, 0);
    if (h.empty()) return;
    for (rsrc_hndl_cb *r : take_from_list(x, h.data(), static_cast<pv_uint32_t>(h.size())))
        --r->ref_count;
}

// Checks a peer's record from the outside in: the fixed part, the id count, the texts, then the
// attributes and expressions. Later checks read through offsets that earlier ones have bounded, so
// the order matters.
bool reg_peer_record_sound(const ctb *x) {
    const xcb *c = x->cmd_buf;
    if (c == nullptr || c->used == 0 || c->entry[0].data == nullptr) return false;
    const pv_uint32_t len = c->entry[0].length;
    if (len < 48) return false;
    reg_cmd k = reg_cmd_of(x);
    // Dividing the space left, rather than multiplying the count, keeps a huge count from wrapping
    // around. A record of 60 bytes has room for (60 - 48) / 4 = 3 ids.
    if (k.u32(0) > len || k.count() > (len - 48) / 4) return false;
    // Its texts end inside it, after the returned attribute ids.
    auto text_ok = [&](pv_uint32_t at) {
        // With 2 ids a text may begin at byte 56 at the earliest. The test against len comes
        // before memchr, so its length cannot go below zero.
        return at >= 48 + 4 * k.count() && at < len &&
               std::memchr(k.p + at, 0, len - at) != nullptr;
    };
    // The expression text must be there; the re-arm text may be absent, marked by the all-ones
    // offset.
    if (!text_ok(k.u32(36)) || (k.u32(40) != 0xFFFFFFFFu && !text_ok(k.u32(40)))) return false;
    const bool of_class = (x->flags & CTB_CLASS_CMD) != 0;
    if (k.kind() != (of_class ? 'D' : 'd')) return false;
    const rsrc_class_ctrl_t *cls = rsrc_class_ctrl_ptrs[x->target_class];
    const cdb_dattr *a = dattr_of(x->target_class, k.kind(), k.attr_id());
    // reg_register asserts that the attribute exists, so an unknown one has to be turned down
    // here.
    if (a == nullptr) return false;
    for (pv_uint32_t i = 0; i < k.count(); ++i) {
        bool known = false;
        for (const cdb_pattr &p : of_class ? cls->class_pattrs : cls->rsrc_pattrs)
            known |= p.file.attribute_id == k.id(i);
        if (!known) return false;
    }
    if (a->file.variable_type == kVarQuantum) return true;
    // The expressions compile, as a client's were checked to.
    for (const char *e : {k.expr(), k.rearm()}) {
        if (e == nullptr || *e == '\0') continue;
        cu_compiled_expr_t compiled = nullptr;
        if (mcp_compile_reg_expr(e, x->target_class, k.kind(), &compiled) != 0) return false;
        // This compilation is just a trial and is freed at once; reg_register makes the one that
        // is kept.
        cu_free_expr_1(compiled, CU_EXPR_OPT_MEM_FUNCS, &mcp_mem_funcs);
    }
    return true;
}

// Joins a peer's repeated registration to the one already held under the same id. Returns 1 when
// there is none and x goes on by itself, 0 when its new targets have moved to the prior one.
int reg_check_for_prior_reg(ctb *x, reg_cmd k) {
    auto *s = static_cast<lccb *>(x->session);
    auto *t = static_cast<rhcl *>(x->local_targets);
    hubd_assert(is_peer_session(s) && t != nullptr, x->index, 0,
                "prior registration looked for outside a peer's registration");
    // Mode -1, because finding nothing is an ordinary outcome and needs no trace.
    ctb *prior = get_reg_ctb(s, k.reg_id(), -1);
    if (prior == nullptr) return 1;
    // The new resources, with the references their entries hold, join the
    // prior registration's targets and its event resource list; one it
    // holds already stays with x (and is released with it), so that no
    // resource is linked twice.
    event_reg_t *b = event_reg_of(prior);
    pv_uint32_t from = rhcl_next(t), kept = from;
    auto *list = static_cast<rhcl *>(prior->local_targets);
    pv_uint32_t first = list != nullptr ? list->count : 0;
    // Entries before from stay with x. Example: 5 entries, from 1, and only entry 2 held already:
    // it moves down to slot 1, entries 1, 3 and 4 go to the prior registration, and x is left with
    // 2.
    for (pv_uint32_t i = from; i < t->count; ++i) {
        event_rsrc_cb probe{};
        probe.rhcb = t->entry[i].rhcb;
        void *obj = &probe;
        if (rst_find(&b->tree, &obj) == 1) {
            t->entry[kept++] = t->entry[i];
            continue;
        }
        // The list keeps its capacity as a number in the pointer-sized words[1].
        pv_uint32_t cap =
            list != nullptr ? static_cast<pv_uint32_t>(reinterpret_cast<uintptr_t>(list->words[1]))
                            : 0;
        if (list == nullptr) {
            cap = t->count - i;
            list = alloc_rhcl(cap);
            rhcl_set_next(list, 0);
        } else if (list->count == cap) {
            // Grows by all the entries still to be looked at, so one enlargement is enough for the
            // whole merge.
            cap += t->count - i;
            list = static_cast<rhcl *>(hubd_realloc(list, sizeof(rhcl) + cap * sizeof(rhcl_entry)));
        }
        list->words[1] = reinterpret_cast<void *>(static_cast<uintptr_t>(cap));
        list->entry[list->count++] = t->entry[i];
        // The list may have moved when it grew, so the prior registration must get the new address
        // before anything reads its targets again.
        prior->local_targets = list;
        // Listing each resource as soon as it is moved lets the search above catch a repetition
        // later in the same command.
        reg_add_targets_to_event_rsrc_list(prior, list, list->count - 1);
    }
    t->count = kept;
    trace_reg("merged into", x->index, prior->index);
    // If all the resources were held already, the prior registration has nothing new to do and is
    // not queued.
    if (list != nullptr && list->count > first) {
        prior->flags |= CTB_LOCAL_ONLY;
        if (!(prior->flags & CTB_ON_ROUTING)) mcp_queue_for_routing(prior);
    }
    return 0;
}

// Makes targets again of the listed resources whose handles name the given node, so that the
// registration is sent there. The event resource list itself does not change.
void reg_scan_event_rsrc_list_for_send(ctb *x, int node) {
    event_reg_t *b = event_reg_of(x);
    if (b == nullptr) return;
    bool queued = false;
    for (event_rsrc_cb *r = b->head.next; r != &b->head; r = r->next) {
        if ((r->rhcb->handle.header >> 16) != static_cast<pv_uint32_t>(node)) continue;
        // The list's own count is asked for as room, since this walk can add no more than that.
        rhcl *list = grow_rhcl(&x->peer_targets, b->count);
        rhcl_entry &e = list->entry[list->count++];
        e.rhcb = r->rhcb;
        rhcl_set_entry(e, 0, 0);
        // The new target entry holds its own reference, beside the one of the event resource list.
        ++r->rhcb->ref_count;
        queued = true;
    }
    if (queued && !(x->flags & CTB_ON_ROUTING)) mcp_queue_for_routing(x);
}

// Brings a node that has joined up to date with the clients' registrations. Those on resources
// send it the resources it holds and their match set; class registrations are put back on the
// routing queue.
void cmdu_reg_to_new_nodes(int node) {
    const idx_table *t = idxctrl_log_conn_cb;
    for (pv_uint32_t k = 0; t != nullptr && k <= t->highest; ++k) {
        auto *s = static_cast<lccb *>(t->slot[k]);
        if (s == nullptr || s->socket < 0) continue;  // clients only, not peers
        ctb *head = reinterpret_cast<ctb *>(&s->reg_groups);
        for (ctb *x = s->reg_groups.next; x != head; x = x->next) {
            if (x->kind != CTB_KIND_REGISTER || !(x->flags & CTB_EVENT_REG)) continue;
            if (!(x->flags & CTB_CLASS_CMD)) {
                reg_scan_event_rsrc_list_for_send(x, node);
                // Its match set on that node, which has just joined.
                const char *sel = reg_selection_of(x);
                // The match set is started on the new node only if it was started before, has a
                // selection string and is one that runs on peers.
                if ((x->flags & CTB_SAMI_STARTED) && sel != nullptr && reg_on_peers(x))
                    cmdu_make_sami_cmd(x, (reg_cmd_of(x).options() & MC_REG_OPTS_KEEP_REG) ? 1 : 0,
                                       node, sel);
            } else if (!(x->flags & CTB_ON_ROUTING))
                mcp_queue_for_routing(x);  // routing leaves out where it is registered
        }
    }
}
