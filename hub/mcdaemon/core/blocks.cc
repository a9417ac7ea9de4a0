/*
 * Allocates, links, counts and frees the blocks that carry a command group: xcbs with their
 * buffers, ctbs, smbs and rhcls. A ctb or smb gets its slot in an index table first and its
 * eye-catcher and counter after that, so a full table leaves no trace. Freeing runs from the ctb
 * outwards: free_ctb_check releases its target lists, smbs and command buffer, unlinks it, takes
 * it off its holder's count and drops its share of a locale block. The tables, the recycled
 * buffers, the shared locales and the holder counts are process-wide state without locks. The last
 * part checks resource handles against a class source set from outside.
 */
#include "blocks.h"

#include <clocale>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon.h"
#include "log.h"
#include "trace.h"

idx_table *idxctrl_cmd_trkng_blk;
idx_table *idxctrl_send_msg_blk;

namespace {

constexpr char kXcbEye[4] = {'0', 'B', 'C', 'X'};
// Out of static destruction: the buffers stay reachable at exit.
std::vector<void *> &recycled = *new std::vector<void *>;
constexpr char kCtbEye[4] = {'0', 'B', 'T', 'C'};
constexpr char kSmbEye[4] = {'0', 'B', 'M', 'S'};
constexpr char kRhclEye[4] = {'L', 'C', 'H', 'R'};

pv_uint64_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// The entries lie directly behind the fixed part in the same allocation, which is why realloc_xcb
// may move the whole xcb.
size_t xcb_bytes(size_t entries) { return sizeof(xcb) + entries * sizeof(xcb_entry); }

}  // namespace

// ---- xcb ----

xcb *alloc_xcb(xcb_list *list, int n, ...) {
    // The upper bound also keeps the count within the 16 bits of allocated.
    hubd_assert(n >= 1 && n <= kXcbEntriesMax, n, 0, "xcb entry count");
    auto *x = static_cast<xcb *>(hubd_malloc_clear(xcb_bytes(static_cast<size_t>(n))));
    std::memcpy(x->eye, kXcbEye, 4);
    count_up(DC_XCB_ALLOCATED);
    x->allocated = static_cast<pv_uint16_t>(n);
    va_list ap;
    va_start(ap, n);
    int previous = 0;
    for (int i = 0; i < n; ++i) {
        int size = va_arg(ap, int);
        // No argument is read after a 0 or a -1, so callers end their size list there.
        if (size == 0) break;
        if (size == -1) {
            // Sizes 1, 100, -1 with n = 4 leave entry 0 without a buffer and give entries 1, 2 and
            // 3 100 bytes each. With -1 first, or right after a 1, the size is 512.
            int repeat = previous > 1 ? previous : 512;
            for (; i < n; ++i) {
                x->entry[i].data = hubd_malloc(static_cast<size_t>(repeat));
                x->entry[i].capacity = static_cast<pv_uint32_t>(repeat);
            }
            break;
        }
        // A buffer given here does not count as used: used and length stay 0 until someone fills
        // the entry.
        if (size > 1) {
            x->entry[i].data = hubd_malloc(static_cast<size_t>(size));
            x->entry[i].capacity = static_cast<pv_uint32_t>(size);
        }
        previous = size;
    }
    va_end(ap);
    if (list != nullptr) queue_append(list->head, list->tail, x);
    return x;
}

void *xcb_add_buffer(xcb *x, pv_uint32_t size) {
    hubd_assert(x->used < x->allocated, x->used, x->allocated, "xcb without a free entry");
    // The entry's old pointer is overwritten, not freed, so entries from used onwards must not
    // have received a buffer from alloc_xcb.
    xcb_entry &e = x->entry[x->used++];
    e.data = hubd_malloc(size);
    e.capacity = e.length = size;
    return e.data;
}

// Hands out the buffer freed last, with its old contents still in it. The caller owns it; it comes
// back to the list when free_xcb finds it in an entry whose capacity is exactly kXcbRecycledSize.
void *xcb_recycled_buffer() {
    if (recycled.empty()) return hubd_malloc(kXcbRecycledSize);
    void *p = recycled.back();
    recycled.pop_back();
    return p;
}

xcb *realloc_xcb(xcb *x, int k) {
    // Computed as long so that the sum can't wrap before it is checked. With 10 entries and k = 3
    // the xcb grows to 17.
    long grown = static_cast<long>(x->allocated) + k + 4;
    hubd_assert(k >= 0 && grown <= kXcbEntriesMax, x->allocated, k, "xcb entry count");
    // The block may move. Queue links, owners and smbs that still hold the old address must be
    // given the returned one.
    x = static_cast<xcb *>(
        hubd_realloc_clear(x, xcb_bytes(static_cast<size_t>(grown)), xcb_bytes(x->allocated)));
    x->allocated = static_cast<pv_uint16_t>(grown);
    return x;
}

// Does not take x out of a queue or smb chain; the caller has to unlink it or save its next
// pointer first.
void free_xcb(xcb *x) {
    count_up(DC_XCB_FREE);
    int k = x->kind;
    // Kinds 2 and 3 do not exist, so kinds 4 to 11 move down by two to keep the counters dense:
    // kind 6 gives DC_XCB_FREE_KIND0 + 4, labelled "xcb free frmpeer". Other values count as
    // unknown.
    dcount c = k == 0              ? DC_XCB_FREE_KIND0
               : k == 1            ? static_cast<dcount>(DC_XCB_FREE_KIND0 + 1)
               : k >= 4 && k <= 11 ? static_cast<dcount>(DC_XCB_FREE_KIND0 + k - 2)
                                   : DC_XCB_FREE_UNKNOWN;
    count_up(c);
    // Runs to allocated, not used, because alloc_xcb may have given buffers to entries that were
    // never filled.
    for (int i = 0; i < x->allocated; ++i) {
        const xcb_entry &e = x->entry[i];
        // An entry with data but capacity 0 does not own its memory, so it is left alone.
        if (e.data == nullptr || e.capacity == 0) continue;
        // At most 64 buffers of 64 KiB are kept, 4 MiB in all; further ones go back to the heap.
        if (e.capacity == kXcbRecycledSize && recycled.size() < kXcbRecycledKept)
            recycled.push_back(e.data);
        else
            std::free(e.data);
    }
    std::memset(x->eye, 0, 4);
    std::free(x);
}

// ---- ctb ----

// ---- Shared locale blocks ----

namespace {

// One locale block kept for every ctb that names it, found by its bytes.
struct shared_locale {
    // One per ctb that names the block; the block goes when this reaches 0.
    pv_uint32_t refs;
    pv_uint32_t length;
    // Aligned because callers see these bytes as a pv_pmsg_locale_info_t. The map's key is a view
    // of them too, so they must not change while the block is in the map.
    alignas(8) unsigned char bytes[];
};
// Out of static destruction, like the recycled buffers.
std::unordered_map<std::string_view, shared_locale *> &locales =
    *new std::unordered_map<std::string_view, shared_locale *>;

// Returns the address of the bytes, not of the block. locale_release steps back from it to the
// header, so it must be given nothing but pointers from here, or null.
pv_pmsg_locale_info_t *locale_hold(const void *info, pv_uint32_t length) {
    // This key views the caller's memory and serves the lookup alone; the stored key further down
    // views the block's own copy, which lives as long as the entry.
    std::string_view key(static_cast<const char *>(info), length);
    if (auto it = locales.find(key); it != locales.end()) {
        ++it->second->refs;
        return reinterpret_cast<pv_pmsg_locale_info_t *>(it->second->bytes);
    }
    // At least one byte, so that an empty block still has an address.
    auto *l = static_cast<shared_locale *>(
        hubd_malloc(offsetof(shared_locale, bytes) + (length != 0 ? length : 1)));
    l->refs = 1;
    l->length = length;
    if (length != 0)
        std::memcpy(l->bytes, info, length);
    else
        l->bytes[0] = 0;
    locales.emplace(std::string_view(reinterpret_cast<char *>(l->bytes), length), l);
    return reinterpret_cast<pv_pmsg_locale_info_t *>(l->bytes);
}

void locale_release(pv_pmsg_locale_info_t *info) {
    if (info == nullptr) return;
    auto *l = reinterpret_cast<shared_locale *>(reinterpret_cast<unsigned char *>(info) -
                                                offsetof(shared_locale, bytes));
    if (--l->refs != 0) return;
    // Must come before the free, since the key being erased points into the block.
    locales.erase(std::string_view(reinterpret_cast<char *>(l->bytes), l->length));
    std::free(l);
}

}  // namespace

size_t ctb_shared_locales() { return locales.size(); }

// The table pointer is null until the first ctb is made, which counts as none in use.
pv_uint32_t ctbs_in_use() {
    return idxctrl_cmd_trkng_blk != nullptr ? idxctrl_cmd_trkng_blk->used : 0;
}

// The limit is 65535 - 4096 = 61439, so the answer turns false once that many slots are taken.
bool ctb_room_for_outside() { return ctbs_in_use() < kCtbOutsideMax; }

namespace {
// Holders with at least one ctb, and how many each has.
std::unordered_map<pv_uint64_t, pv_uint32_t> &held_by =
    *new std::unordered_map<pv_uint64_t, pv_uint32_t>;
pv_uint32_t held_total = 0;  // the sum of held_by
}  // namespace

void ctb_hold(ctb *c, pv_uint64_t holder) {
    // A ctb can be given a holder once. A second call would raise a count that free_ctb_check
    // lowers a single time.
    hubd_assert(c->holder == 0 && holder != 0, c->index, 0, "ctb holder");
    c->holder = holder;
    ++held_by[holder];
    ++held_total;
}

pv_uint32_t ctbs_held(pv_uint64_t holder) {
    // Looks up with find, so that asking about an unknown holder doesn't leave an empty entry
    // behind.
    auto it = held_by.find(holder);
    return it != held_by.end() ? it->second : 0;
}

pv_uint32_t ctbs_held_by_all() { return held_total; }

// The new ctb is in no list, has no holder and a use count of 0, so free_ctb_check would free it
// at once. The caller links it, and takes a use or sets a keep flag if it must outlive such a
// call.
ctb *alloc_ctb(int count, const void *locale_info, pv_uint32_t locale_len, const void *identity,
               int local_scope) {
    hubd_assert(count >= 0 && count <= 0xFFFF, count, 0, "ctb command count");
    // Command entries and the identity share the ctb's allocation: with 3 commands the identity
    // starts 3 * 12 = 36 bytes after cmd.
    size_t head = offsetof(ctb, cmd) + static_cast<size_t>(count) * sizeof(ctb_cmd);
    pv_uint32_t identity_len = 0;
    if (identity != nullptr) std::memcpy(&identity_len, identity, 4);
    auto *c = static_cast<ctb *>(hubd_malloc_clear(head + identity_len));
    // A full table refuses before anything is counted.
    int index = save_ptr_get_index(&idxctrl_cmd_trkng_blk, c);
    if (index == kIdxFull) {
        std::free(c);
        return nullptr;
    }
    std::memcpy(c->eye, kCtbEye, 4);
    count_up(DC_CTB_CREATED);
    char *tail = reinterpret_cast<char *>(c) + head;
    c->locale_info = locale_hold(locale_info, locale_len);
    c->locale_info_len = locale_len;
    if (identity != nullptr) {
        char *place = tail;
        pv_uint32_t second = 0;
        // An identity shorter than 8 bytes has no second word and is treated as if that were 0:
        // c->identity is set, but its bytes stay zero.
        if (identity_len >= 8) std::memcpy(&second, static_cast<const char *>(identity) + 4, 4);
        if (second != 0) std::memcpy(place, identity, identity_len);
        c->identity = place;
    }
    const char *name = nullptr;
    // The session layer checked the block; a client whose process names no
    // locale sends one without the messages category, and its session is
    // answered in the daemon's own texts.
    if (pv_pmsg_get_locale_1(c->locale_info, locale_len, LC_MESSAGES, &name) != 0) name = nullptr;
    c->locale = name;
    c->peer_group = -1;
    c->target_class = 0x1FFF;
    c->commands = static_cast<pv_uint16_t>(count);
    if (local_scope != 0) c->flags = CTB_LOCAL_SCOPE;
    c->index = static_cast<pv_uint16_t>(index);
    c->sequence = unique_sequence_number();
    if (trc_on(TRC_CMDPROC))
        tr_record_values_64_1(HUBD_TRC, 124, 2, pv_uint64_t{c->index}, addr(c));
    return c;
}

// Does nothing for a ctb that is in no list. The list runs in a circle through its head, so both
// neighbours exist and the ends need no special case.
void ctb_unlink(ctb *c) {
    if (c->owner == nullptr) return;
    --static_cast<ctb_list *>(c->owner)->count;
    c->prev->next = c->next;
    c->next->prev = c->prev;
    c->next = c->prev = nullptr;
    c->owner = nullptr;
}

// After a 0 the ctb is untouched, and whoever drops the last use or clears the last keep flag has
// to call again. After a 1 the pointer is dead.
int free_ctb_check(ctb *c) {
    if (trc_on(TRC_CMDPROC))
        tr_record_values_64_1(HUBD_TRC, 125, 10, pv_uint64_t{c->index}, addr(c),
                              pv_uint64_t{c->use_count}, pv_uint64_t{c->outstanding},
                              pv_uint64_t{c->flags}, addr(c->nodes.list), addr(c->local_targets),
                              addr(c->peer_targets), addr(c->cmd_buf), addr(c->owner));
    if (c->use_count != 0 || c->outstanding != 0 ||
        (c->flags & (CTB_KEEP_1 | CTB_EVENT_REG | CTB_KEEP_3)) != 0)
        return 0;
    // With CTB_ONE_NODE the union holds a node number, and freeing it would take that number for
    // an address.
    if (!(c->flags & CTB_ONE_NODE)) std::free(c->nodes.list);
    if (!(c->flags & CTB_ONE_NODE2)) std::free(c->nodes2.list);
    for (void *targets : {c->local_targets, c->peer_targets}) {
        if (targets == nullptr) continue;
        // For this kind the targets are plain blocks without counted references, so free_rhcl
        // would read entries that aren't there.
        if (c->kind == CTB_KIND_DEF_QUERY) {
            std::memset(targets, 0, 4);
            std::free(targets);
        } else {
            free_rhcl(static_cast<rhcl *>(targets));
        }
    }
    std::free(c->buffer);
    // Comes before the ctb is freed, because smbs still awaiting answers have their cmd pointer
    // cleared here.
    free_smbs(c);
    if (c->cmd_buf != nullptr) free_xcb(c->cmd_buf);
    ctb_unlink(c);
    if (c->holder != 0) {
        auto it = held_by.find(c->holder);
        if (it != held_by.end()) {
            --held_total;
            // Holders without a ctb leave the map, so it doesn't grow with every holder ever seen.
            if (--it->second == 0) held_by.erase(it);
        }
    }
    if (trc_on(TRC_CMDPROC))
        tr_record_values_64_1(HUBD_TRC, 126, 2, pv_uint64_t{c->index}, addr(c));
    remove_ptr_for_index(&idxctrl_cmd_trkng_blk, c->index);
    locale_release(c->locale_info);
    std::memset(c->eye, 0, 4);
    std::free(c);
    count_up(DC_CTB_FREED);
    return 1;
}

// ---- smb ----

smb *alloc_smb() {
    // The block is cleared, so the expected, answered and failed counts start at 0.
    auto *s = static_cast<smb *>(hubd_malloc_clear(sizeof(smb)));
    int index = save_ptr_get_index(&idxctrl_send_msg_blk, s);
    if (index == kIdxFull) {
        std::free(s);
        return nullptr;
    }
    std::memcpy(s->eye, kSmbEye, 4);
    s->index = static_cast<pv_uint16_t>(index);
    // Never 0 when handed out, which lets a cleared sequence number mark a block whose failure was
    // answered.
    s->sequence = unique_sequence_number();
    count_up(DC_SMB_CREATED);
    if (trc_on(TRC_CMDPROC))
        tr_record_values_64_1(HUBD_TRC, 167, 2, pv_uint64_t{s->index}, addr(s));
    return s;
}

// Frees the block wherever it stands: the caller must already have taken it off its ctb's chain
// and its node's anchor.
void free_smb(smb *s) {
    if (s->handles != nullptr) free_rhcl(static_cast<rhcl *>(s->handles));
    std::free(s->buffer);
    for (xcb *x = s->messages; x != nullptr;) {
        // Read first, because free_xcb releases the memory the link lies in.
        xcb *next = x->next;
        free_xcb(x);
        x = next;
    }
    if (trc_on(TRC_CMDPROC))
        tr_record_values_64_1(HUBD_TRC, 168, 2, pv_uint64_t{s->index}, addr(s));
    remove_ptr_for_index(&idxctrl_send_msg_blk, s->index);
    std::memset(s->eye, 0, 4);
    std::free(s);
    count_up(DC_SMB_FREED);
}

void free_smbs(ctb *c) {
    smb *s = c->smbs;
    c->smbs = nullptr;
    while (s != nullptr) {
        smb *next = s->next;
        // A block without packets (its node outside the cluster, or no
        // room) is done only once its failure was answered (its sequence
        // number cleared); until then it waits on its node's anchor, and
        // the sending frees it.
        if (s->expected == s->answered + s->failed && (s->expected != 0 || s->sequence == 0)) {
            free_smb(s);
        } else {
            // Whoever still expects its answers frees it.
            s->cmd = nullptr;
            // The chain belonged to the ctb, which is about to go, so a waiting block must not
            // keep a link into it.
            s->next = nullptr;
        }
        s = next;
    }
}

// ---- rhcl ----

rhcl *alloc_rhcl(pv_uint32_t n) {
    // The memory is not cleared and n is not stored. Whoever adds an entry keeps within n, fills
    // the entry and then raises count, since free_rhcl reads as many entries as count says.
    auto *r = static_cast<rhcl *>(hubd_malloc(sizeof(rhcl) + n * sizeof(rhcl_entry)));
    std::memcpy(r->eye, kRhclEye, 4);
    r->words[0] = r->words[1] = nullptr;
    r->count = 0;
    count_up(DC_RHCL_CREATED);
    return r;
}

// Gives back one reference per filled entry but doesn't free a control block whose count reaches
// 0.
void free_rhcl(rhcl *r) {
    for (pv_uint32_t i = 0; i < r->count; ++i)
        if (r->entry[i].rhcb != nullptr) --r->entry[i].rhcb->ref_count;
    std::memset(r->eye, 0, 4);
    std::free(r);
    count_up(DC_RHCL_FREED);
}

// ---- Resource handles ----

namespace {
const hubd_class_source *class_source;
make_detail_fn detail_maker;
constexpr int kMsgBadHandle = 93;
}  // namespace

void set_class_source(const hubd_class_source *source) { class_source = source; }
const hubd_class_source *get_class_source() { return class_source; }
void set_detail_maker(make_detail_fn fn) { detail_maker = fn; }

// On success *detail is not written, so the caller must not read it unless the result is non-zero.
int check_resource_handle(const pv_resource_handle_t *handle, pv_uint16_t *class_id, void **detail,
                          void *context) {
    // The low 13 bits are the class and the high 16 the node: header 0x00050012 is class 0x12 on
    // node 5.
    pv_uint16_t id = static_cast<pv_uint16_t>(handle->header & 0x1FFF);
    pv_uint16_t node = static_cast<pv_uint16_t>(handle->header >> 16);
    pv_uint32_t header = 0;
    // Without a class source every handle is refused. The range test comes first, so class_header
    // is asked about ids up to the maximum only.
    bool known = class_source != nullptr && id <= class_source->max_class_id() &&
                 class_source->class_header(id, &header);
    int rc = 0;
    if (!known)
        rc = kBadResourceHandle;
    else if ((header & 0xE000) == 0x2000 ? node > 4096 : node > 4096 && node != 0xFFFF)
        rc = kBadResourceHandle;
    if (rc != 0 && detail != nullptr)
        *detail = detail_maker != nullptr ? detail_maker(context, kMsgBadHandle) : nullptr;
    *class_id = id;
    return rc;
}
