// Access control lists: entries, lists of sub-lists, and their changes.
//
// A list comes from outside (sec_create_acl_from_data copies whatever it is
// given), so every change first walks the whole list and refuses one whose
// headers, offsets or entries do not add up, before anything is read
// through them. A change builds the new list in a new buffer and installs
// it only at the end: a failed change leaves the list as it was.
//
// Within a sub-list the entries are kept in identity order. The change
// works on an array of the sub-list's entries sorted by identity rather
// than a tree built from them: a stored list is already in order, and a
// tree built in that order is as deep as the list is long.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <pv/sec_acl.h>

#include "sec_internal.h"

using namespace pv::sec;

namespace {

constexpr std::uint32_t kAclMagic = 0xb0bc0de1;
constexpr std::uint32_t kSubAclMagic = 0xb0bc0de2;
constexpr std::uint32_t kAclVersion = 1;
constexpr std::size_t kAclHeadLen = 16;
constexpr std::size_t kSubHeadLen = 20;
constexpr std::size_t kEntryIdOff = 14;
constexpr std::size_t kEntryMin = 17;  // an entry without identity

// The list's statuses beyond the library's own.
enum : int { kSecNoEntry = 18 };

// Message numbers of set 1.
enum : int {
    kMsgParam = 35,      // 2650-031 (function, position, value)
    kMsgNoMemory = 36,   // 2650-032 (function, bytes)
    kMsgDuplicate = 37,  // 2650-033
    kMsgNoEntry = 39,    // 2650-035 (mechanism code, identity)
    kMsgDamaged = 42,    // 2650-038
};

std::uint16_t get_u16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void put_u16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

int done(const char *routine, int rc, sec_status_t st = nullptr) {
    sec__trace_routine_end(routine, rc, st);
    return rc;
}

// A pointer shown as a parameter value: its low 32 bits, as the message has
// room for.
unsigned value_of(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

int bad_param(const char *routine, int position, unsigned value) {
    return set_error(kSecArgs, kMsgParam, routine, position, value);
}

int no_memory(const char *routine, std::size_t size) {
    int bytes = size > static_cast<std::size_t>(std::numeric_limits<int>::max())
                    ? std::numeric_limits<int>::max()
                    : static_cast<int>(size);
    return set_error(kSecMemory, kMsgNoMemory, routine, bytes);
}

int damaged(int status) { return set_error(status, kMsgDamaged); }

const std::uint8_t *bytes_of(const void *p) { return static_cast<const std::uint8_t *>(p); }

// An entry at p within room bytes: its length covers the fixed fields and
// an identity that ends inside it. 0 when it is not such an entry.
std::uint32_t entry_length(const std::uint8_t *p, std::size_t room) {
    if (room < kEntryMin) return 0;
    std::uint32_t len = get_u32(p);
    if (len < kEntryMin || len > room) return 0;
    if (!std::memchr(p + kEntryIdOff, 0, len - kEntryIdOff)) return 0;
    return len;
}

const char *entry_id(const std::uint8_t *p) {
    return reinterpret_cast<const char *>(p + kEntryIdOff);
}
std::uint32_t entry_mech(const std::uint8_t *p) { return get_u32(p + 4); }
std::uint16_t entry_type(const std::uint8_t *p) { return get_u16(p + 12); }

// Identity order: strcmp on the identities. The stored form compares over
// the longer entry's identity area, which ends at the first NUL of either
// identity and so gives the same order.
bool id_less(const std::uint8_t *a, const std::uint8_t *b) {
    return std::strcmp(entry_id(a), entry_id(b)) < 0;
}

// A sub-list found in a list.
struct SubAcl {
    std::size_t off = 0;      // of its header
    std::size_t end = 0;      // one past its last entry
    std::uint32_t count = 0;  // entries
};

// What a change needs to know of a list.
struct AclLayout {
    bool found = false;
    SubAcl target;         // the sub-list of the entry's (type, mechanism)
    bool any = false;      // the list has sub-lists
    std::size_t last = 0;  // offset of the last sub-list's header
};

// Checks the entries of the sub-list at off, which run to end.
bool entries_fit(const std::uint8_t *p, std::size_t off, std::size_t end, std::uint32_t count) {
    std::size_t at = off + kSubHeadLen;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = entry_length(p + at, end - at);
        if (len == 0) return false;
        at += len;
    }
    return at == end;
}

// Walks the whole list (sec__find_subacl, with every header and entry
// checked on the way) and finds the first sub-list of (type, mech).
bool sec__find_subacl(const sec_buffer_desc *acl, std::uint16_t type, std::uint32_t mech,
                      AclLayout *layout) {
    const std::uint8_t *p = bytes_of(acl->value);
    std::size_t len = static_cast<std::size_t>(acl->length);
    if (len < kAclHeadLen || get_u32(p) != kAclMagic) return false;
    std::uint32_t start = get_u32(p + 4);
    if (start == 0) return len == kAclHeadLen;
    if (start != kAclHeadLen) return false;
    layout->any = true;
    std::size_t off = kAclHeadLen;
    for (;;) {
        if (len - off < kSubHeadLen || get_u32(p + off) != kSubAclMagic) return false;
        std::uint32_t next = get_u32(p + off + 12);
        std::size_t end = len;
        if (next != 0) {
            // Forward and past its own header: the walk ends, and the
            // entries lie between this header and the next.
            if (next < kSubHeadLen || next > len - off) return false;
            end = off + next;
        }
        SubAcl sub{off, end, get_u32(p + off + 16)};
        if (!entries_fit(p, off, end, sub.count)) return false;
        if (!layout->found && get_u16(p + off + 4) == type && get_u32(p + off + 8) == mech) {
            layout->found = true;
            layout->target = sub;
        }
        layout->last = off;
        if (next == 0) return true;
        off = end;
    }
}

// The empty list: its header alone (sec__create_acl).
void sec__create_acl(std::uint8_t *head) {
    put_u32(head, kAclMagic);
    put_u32(head + 4, 0);
    put_u32(head + 8, kAclVersion);
    put_u32(head + 12, 0);
}

// The entries of a sub-list in identity order (sec__aclelist_to_tree); a
// stored identity found twice is refused. *array is a new allocation of
// count + 1 pointers (room for one more).
int sec__aclelist_to_tree(const std::uint8_t *p, const SubAcl &sub, const std::uint8_t ***array) {
    std::size_t size = (std::size_t{sub.count} + 1) * sizeof(const std::uint8_t *);
    auto **v = static_cast<const std::uint8_t **>(mem_alloc(size));
    if (!v) return no_memory("sec__aclelist_to_tree", size);
    std::size_t at = sub.off + kSubHeadLen;
    for (std::uint32_t i = 0; i < sub.count; ++i) {
        v[i] = p + at;
        at += get_u32(p + at);
    }
    std::sort(v, v + sub.count, id_less);
    for (std::uint32_t i = 1; i < sub.count; ++i)
        if (!id_less(v[i - 1], v[i])) {
            mem_free(v);
            return set_error(kSecInternal, kMsgDuplicate);
        }
    *array = v;
    return kSecOk;
}

// Writes n entries back to back at out (sec__tree_to_aclelist).
std::uint8_t *sec__tree_to_aclelist(const std::uint8_t *const *v, std::size_t n,
                                    std::uint8_t *out) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t len = get_u32(v[i]);
        std::memcpy(out, v[i], len);
        out += len;
    }
    return out;
}

// The change itself: entry added to (or removed from) its sub-list, in a
// new buffer that replaces the list's only when everything succeeded.
int sec__modify_acles_in_acl(const std::uint8_t *entry, bool add, sec_buffer_t acl) {
    std::uint16_t type = entry_type(entry);
    std::uint32_t mech = entry_mech(entry);

    // An empty list is its header alone; it exists only once added to.
    std::uint8_t empty[kAclHeadLen];
    sec_buffer_desc old = *acl;
    bool was_empty = buffer_empty(acl);
    if (was_empty) {
        if (!add) return set_error(kSecNoEntry, kMsgNoEntry, mech, entry_id(entry));
        sec__create_acl(empty);
        old = {static_cast<pv_int32_t>(kAclHeadLen), empty};
    }
    AclLayout layout;
    if (!sec__find_subacl(&old, type, mech, &layout)) return damaged(kSecMemory);
    if (!layout.found && !add) return set_error(kSecNoEntry, kMsgNoEntry, mech, entry_id(entry));

    const std::uint8_t *p = bytes_of(old.value);
    std::size_t len = static_cast<std::size_t>(old.length);
    // A missing sub-list is appended (sec__create_subacl): an empty one at
    // the end of the list.
    SubAcl sub = layout.found ? layout.target : SubAcl{len, len + kSubHeadLen, 0};

    const std::uint8_t **v = nullptr;
    int rc = sec__aclelist_to_tree(p, sub, &v);
    if (rc != kSecOk) return rc;
    std::size_t n = sub.count;
    auto *pos = std::lower_bound(v, v + n, entry, id_less);
    bool same = pos != v + n && !id_less(entry, *pos);
    if (add && same) {
        *pos = entry;  // the stored entry of that identity is dropped
    } else if (add) {
        std::move_backward(pos, v + n, v + n + 1);
        *pos = entry;
        ++n;
    } else if (same) {
        std::move(pos + 1, v + n, pos);
        --n;
    } else {
        mem_free(v);
        return set_error(kSecNoEntry, kMsgNoEntry, mech, entry_id(entry));
    }

    std::size_t old_entries = sub.end - sub.off - kSubHeadLen;
    std::size_t new_entries = 0;
    for (std::size_t i = 0; i < n; ++i) new_entries += get_u32(v[i]);
    // sec__replace_subacl_in_acl: everything before the sub-list as it was,
    // the sub-list with its new entries, everything after it as it was.
    std::size_t size = len + (layout.found ? 0 : kSubHeadLen) - old_entries + new_entries;
    if (size > static_cast<std::size_t>(std::numeric_limits<pv_int32_t>::max())) {
        mem_free(v);
        return no_memory("sec__replace_subacl_in_acl", size);
    }
    auto *out = static_cast<std::uint8_t *>(mem_alloc(size));
    if (!out) {
        mem_free(v);
        return no_memory("sec__replace_subacl_in_acl", size);
    }
    std::memcpy(out, p, sub.off);
    std::uint8_t *h = out + sub.off;
    if (layout.found) {
        std::memcpy(h, p + sub.off, kSubHeadLen);
        if (get_u32(h + 12) != 0)
            put_u32(h + 12, static_cast<std::uint32_t>(kSubHeadLen + new_entries));
    } else {
        put_u32(h, kSubAclMagic);
        put_u16(h + 4, type);
        put_u16(h + 6, 0);
        put_u32(h + 8, mech);
        put_u32(h + 12, 0);
        // Linked from the list, or from the sub-list that was the last.
        if (layout.any)
            put_u32(out + layout.last + 12, static_cast<std::uint32_t>(sub.off - layout.last));
        else
            put_u32(out + 4, static_cast<std::uint32_t>(kAclHeadLen));
    }
    put_u32(h + 16, static_cast<std::uint32_t>(n));
    std::uint8_t *tail = sec__tree_to_aclelist(v, n, h + kSubHeadLen);
    if (layout.found) std::memcpy(tail, p + sub.end, len - sub.end);
    put_u32(out + 12, get_u32(out + 12) + static_cast<std::uint32_t>(n) - sub.count);
    mem_free(v);

    if (!was_empty) mem_free(acl->value);
    acl->value = out;
    acl->length = static_cast<pv_int32_t>(size);
    return kSecOk;
}

// The common part of adding and deleting.
int change(const char *routine, sec_acle_t entry, sec_boolean_t release, sec_acl_t acl, bool add) {
    if (!entry) return bad_param(routine, 1, 0);
    if (!acl) return bad_param(routine, 3, 0);
    const std::uint8_t *e = bytes_of(entry);
    // The caller's entry is read within the length it claims.
    std::uint32_t len = get_u32(e);
    if (len < kEntryMin || !std::memchr(e + kEntryIdOff, 0, len - kEntryIdOff))
        return bad_param(routine, 1, value_of(entry));
    // An entry that lies inside the list is not an allocation of its own.
    const std::uint8_t *lo = bytes_of(acl->value);
    bool inside = !buffer_empty(acl) && e >= lo && e < lo + acl->length;
    int rc = sec__modify_acles_in_acl(e, add, acl);
    if (rc == kSecOk && release && !inside) mem_free(entry);
    return rc;
}

bool context_established(sec_token_t token) {
    auto *ctx = static_cast<const sec_ctx_token_s *>(token);
    return ctx->magic == kCtxMagic && (ctx->state & kCtxDone);
}

// A list given to a permission check: empty, or one that begins as a list.
bool acl_plausible(const sec_buffer_desc *acl) {
    if (buffer_empty(acl)) return true;
    return static_cast<std::size_t>(acl->length) >= sizeof kAclMagic &&
           get_u32(bytes_of(acl->value)) == kAclMagic;
}

// Both permission checks after their arguments: nothing is granted.
int deny(sec_status_t st, sec_token_t token, sec_acl_t acl, sec_boolean_t *result,
         pv_uint32_t *mod) {
    clear_status(st);
    if (!context_established(token)) return set_error(kSecArgs, kMsgToken);
    if (!acl_plausible(acl)) return damaged(kSecInternal);
    *result = 0;
    *mod = 0;
    return kSecOk;
}

}  // namespace

extern "C" {

int sec_create_acle(pv_uint32_t mech, pv_uint32_t perm, pv_uint32_t type, const char *id,
                    sec_acle_t *entry) {
    constexpr const char kName[] = "sec_create_acle";
    bool named = type == SEC_C_ACLTYPE_UNSPECIFIED3 || type == SEC_C_ACLTYPE_UNSPECIFIED4;
    if (!entry) return done(kName, bad_param(kName, 5, 0));
    *entry = nullptr;
    if (named && (!id || !*id)) return done(kName, bad_param(kName, 4, value_of(id)));
    // The entry keeps 16 bits of the type: a wider one would be stored as
    // another type.
    if (type > 0xffff) return done(kName, bad_param(kName, 3, type));
    std::size_t idlen = id ? std::strlen(id) : 0;
    std::size_t size = idlen + kEntryMin;
    if (size > std::numeric_limits<pv_int32_t>::max()) return done(kName, no_memory(kName, size));
    auto *p = static_cast<std::uint8_t *>(mem_calloc(1, size));
    if (!p) return done(kName, no_memory(kName, size));
    put_u32(p, static_cast<std::uint32_t>(size));
    put_u32(p + 4, mech);
    put_u32(p + 8, perm);
    put_u16(p + 12, static_cast<std::uint16_t>(type));
    if (named) std::memcpy(p + kEntryIdOff, id, idlen);
    *entry = reinterpret_cast<sec_acle_t>(p);
    return done(kName, kSecOk);
}

int sec_display_acle_id(sec_acle_t entry, sec_buffer_t id) {
    constexpr const char kName[] = "sec_display_acle_id";
    if (!entry) return done(kName, bad_param(kName, 1, 0));
    const std::uint8_t *e = bytes_of(entry);
    std::uint32_t len = get_u32(e);
    std::size_t room = len > kEntryIdOff ? len - kEntryIdOff : 0;
    std::size_t idlen = strnlen(entry_id(e), room);
    if (len < kEntryMin || idlen == 0 || idlen == room)
        return done(kName, bad_param(kName, 1, value_of(entry)));
    if (!id) return done(kName, bad_param(kName, 2, 0));
    clear_buffer(id);
    char *out = static_cast<char *>(mem_alloc(idlen + 1));
    if (!out) return done(kName, no_memory(kName, idlen + 1));
    std::memcpy(out, entry_id(e), idlen + 1);
    id->value = out;
    id->length = static_cast<pv_int32_t>(idlen + 1);
    return done(kName, kSecOk);
}

int sec_release_acle(sec_acle_t *entry) {
    constexpr const char kName[] = "sec_release_acle";
    if (!entry || !*entry) return done(kName, bad_param(kName, 1, 0));
    mem_free(*entry);
    *entry = nullptr;
    return done(kName, kSecOk);
}

int sec_create_acl_from_data(pv_int32_t length, const void *data, sec_acl_t acl) {
    constexpr const char kName[] = "sec_create_acl_from_data";
    if (length < 0) return done(kName, bad_param(kName, 1, static_cast<unsigned>(length)));
    if (!data) return done(kName, bad_param(kName, 2, 0));
    if (!acl) return done(kName, bad_param(kName, 3, 0));
    clear_buffer(acl);
    if (length == 0) return done(kName, kSecOk);
    auto size = static_cast<std::size_t>(length);
    void *out = mem_alloc(size);
    if (!out) return done(kName, no_memory(kName, size));
    std::memcpy(out, data, size);
    acl->value = out;
    acl->length = length;
    return done(kName, kSecOk);
}

int sec_add_acle_to_acl(sec_acle_t entry, sec_boolean_t release, sec_acl_t acl) {
    constexpr const char kName[] = "sec_add_acle_to_acl";
    return done(kName, change(kName, entry, release, acl, true));
}

int sec_del_acle_from_acl(sec_acle_t entry, sec_boolean_t release, sec_acl_t acl) {
    constexpr const char kName[] = "sec_del_acle_from_acl";
    return done(kName, change(kName, entry, release, acl, false));
}

int sec_release_acl(sec_acl_t acl) {
    constexpr const char kName[] = "sec_release_acl";
    if (!acl || buffer_empty(acl)) return done(kName, kSecOk);
    if (static_cast<std::size_t>(acl->length) < sizeof kAclMagic ||
        get_u32(bytes_of(acl->value)) != kAclMagic)
        return done(kName, damaged(kSecMemory));
    mem_free(acl->value);
    clear_buffer(acl);
    return done(kName, kSecOk);
}

int sec_release_acle_list(sec_acle_list_t *list) {
    if (list && *list) {
        mem_free((*list)->elements);
        mem_free(*list);
        *list = nullptr;
    }
    return done("sec_release_acle_list", kSecOk);
}

int sec_sec_verify_perm_from_ctx(sec_status_t st, sec_token_t ctx_token, pv_uint32_t, sec_acl_t acl,
                                 sec_boolean_t *result, pv_uint32_t *mod) {
    constexpr const char kName[] = "sec_sec_verify_perm_from_ctx";
    if (!st) return done(kName, bad_param(kName, 1, 0));
    int rc = !ctx_token ? bad_param(kName, 2, 0)
             : !acl     ? bad_param(kName, 4, 0)
             : !result  ? bad_param(kName, 5, 0)
             : !mod     ? bad_param(kName, 6, 0)
                        : deny(st, ctx_token, acl, result, mod);
    return done(kName, rc, st);
}

int sec_sec_verify_perm_from_cab(sec_status_t st, sec_token_t ctx_token, sec_buffer_t cab,
                                 pv_uint32_t, sec_acl_t acl, sec_boolean_t *result,
                                 pv_uint32_t *mod) {
    constexpr const char kName[] = "sec_sec_verify_perm_from_cab";
    if (!st) return done(kName, bad_param(kName, 1, 0));
    int rc = !ctx_token ? bad_param(kName, 2, 0)
             : !cab     ? bad_param(kName, 3, 0)
             : !acl     ? bad_param(kName, 5, 0)
             : !result  ? bad_param(kName, 6, 0)
             : !mod     ? bad_param(kName, 7, 0)
                        : deny(st, ctx_token, acl, result, mod);
    return done(kName, rc, st);
}

}  // extern "C"
