// The access control lists of hubd and their check.
#include "clients/acl.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cdb.h"
#include "clients/secthread.h"

namespace {

// Commands with this flag pass acl_check before any list is looked at.
constexpr pv_uint32_t kCtbInternal = 0x2;
constexpr pv_uint32_t kCtbClassCmd = 0x8;
constexpr int kLineMax = 1024;  // 1023 characters and the NUL

// Indexed by the codes of read_lists, with 0 for a failed open, so the order is fixed. Each text
// is given the path and one number and picks them by position; the last one uses the path alone.
const char *const acl_err_msgs[] = {
    "2610-219 Cannot open the ACL file %1$s, error number returned by fopen() is %2$d.\n",
    "2610-220 In the ACL file %1$s the entry on line %2$d is not within a stanza.\n",
    "2610-221 In the ACL file %1$s the entry on line %2$d must have at least a user "
    "identifier and object type specifier.\n",
    "2610-222 In the ACL file %1$s the class name specified on line %2$d is not defined.\n",
    "2610-223 In the ACL file %1$s a duplicate class name was detected on line %2$d.\n",
    "2610-224 In the ACL file %1$s no entries were found for the class specified on line "
    "%2$d.\n",
    "2610-225 In the ACL file %1$s an invalid object type is specified on line %2$d.\n",
    "2610-226 In the ACL file %1$s an invalid permission is specified on line %2$d.\n",
    "2610-227 The ACL file %1$s contains no ACLs.\n",
};

// Read through acl_fgets like a file: a stanza header in column 1, entries behind a blank. Their
// order counts, because the first matching entry decides; with the two entries swapped,
// root@LOCALHOST would match the bare host first and get only r.
const char *const builtin_lines[] = {"OTHER\n", " root@LOCALHOST * rw\n", " LOCALHOST      * r\n"};
// Position of the built-in reading, and below it how many lines the reading may see. Both outlast
// a call, so a reading must go on to its end, where acl_fgets resets them.
int builtin_next = 0;
int builtin_count = 3;

struct perm_letter {
    char letter;
    pv_uint32_t bits;
};
constexpr perm_letter perm_letters[] = {
    {'q', ACL_QUERY},  {'l', ACL_ENUMERATE}, {'e', ACL_EVENT},   {'v', ACL_VALIDATE},
    {'r', ACL_READ},   {'d', ACL_DEFINE},    {'c', ACL_REFRESH}, {'s', ACL_SET},
    {'o', ACL_ONLINE}, {'w', ACL_WRITE},     {'a', ACL_ADMIN},
};

// The lists in force, by class id: a plain table, so that no destructor at
// exit lets go of lists that classes still hold.
acl_t **acl_ptrs;
size_t acl_ptrs_count;
acl_command_source command_source;
std::FILE *err_stream;  // null: standard error

// The reference count starts at 0 from the cleared memory; acl_replace_acls raises it once for
// each class that uses the list.
acl_t *new_acl() {
    auto *a = static_cast<acl_t *>(hubd_malloc_clear(sizeof(acl_t)));
    std::memcpy(a->tag, "CLCA", 4);
    a->max = 16;
    a->entries = static_cast<acl_entry_t **>(hubd_malloc_clear(16 * sizeof(acl_entry_t *)));
    count_up(DC_ACL_CREATED);
    return a;
}

void free_list(acl_t *a) {
    for (pv_uint32_t i = 0; i < a->count; ++i) std::free(a->entries[i]);
    std::free(a->entries);
    std::memset(a->tag, 0, 4);
    std::free(a);
    count_up(DC_ACL_FREED);
}

// user points into the line and has no NUL of its own, hence len. The text shares the entry's
// allocation. "*" gives ACL_MATCH_ANY, "root@n1" ACL_MATCH_WHOLE and "n1" ACL_MATCH_HOST.
void append_entry(acl_t *a, pv_uint32_t perms, pv_uint8_t types, const char *user, size_t len) {
    if (a->count == a->max) {
        a->entries = static_cast<acl_entry_t **>(hubd_realloc_clear(
            a->entries, (a->max + 16) * sizeof(acl_entry_t *), a->max * sizeof(acl_entry_t *)));
        a->max += 16;
    }
    auto *e = static_cast<acl_entry_t *>(hubd_malloc(sizeof(acl_entry_t) + len + 1));
    e->perms = perms;
    e->types = types;
    if (len == 1 && user[0] == '*')
        e->flags = ACL_MATCH_ANY;
    else if (std::memchr(user, '@', len) != nullptr)
        e->flags = ACL_MATCH_WHOLE;
    else
        e->flags = ACL_MATCH_HOST;
    std::memcpy(e->user, user, len);
    e->user[len] = '\0';
    a->entries[a->count++] = e;
}

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

// Cuts comments and trailing blanks off a line; false for a comment or an
// empty line.
bool clean_line(char *line) {
    line[std::strcspn(line, "\n")] = '\0';
    const char *p = line;
    while (blank(*p)) ++p;
    if (*p == '#') return false;
    bool quoted = false;
    for (char *q = line; *q != '\0'; ++q) {
        if (*q == '"') {
            quoted = !quoted;
        } else if (!quoted && q[0] == '/' && q[1] == '/') {
            *q = '\0';
            break;
        }
    }
    // A line of nothing but blanks, quotes and slashes counts as empty. Past this test there is at
    // least one other character, which is why read_lists uses the first word without a null check.
    // Leading blanks stay, as they tell an entry from a header.
    if (line[std::strspn(line, " \t\"/")] == '\0') return false;
    size_t n = std::strlen(line);
    while (n > 0 && blank(line[n - 1])) line[--n] = '\0';
    return true;
}

// Splits off the next word: its start and length; null at the end.
const char *next_word(const char **p, size_t *len) {
    const char *s = *p;
    while (blank(*s)) ++s;
    if (*s == '\0') return nullptr;
    const char *e = s;
    while (*e != '\0' && !blank(*e)) ++e;
    *len = static_cast<size_t>(e - s);
    *p = e;
    return s;
}

// Permissions of a word; false for an unknown letter or one whose bits are
// already given.
bool parse_perms(const char *w, size_t len, pv_uint32_t *perms) {
    // *perms is written only on success. "rr" fails, as the second r finds its bits in have.
    pv_uint32_t have = 0;
    for (size_t i = 0; i < len; ++i) {
        pv_uint32_t bits = 0;
        for (const perm_letter &pl : perm_letters)
            if (pl.letter == w[i]) bits = pl.bits;
        if (bits == 0 || (have & bits) != 0) return false;
        have |= bits;
    }
    *perms = have;
    return true;
}

// The lists of one reading: by class id, and OTHER.
struct building {
    std::vector<acl_t *> per_class;
    acl_t *other = nullptr;
    // Frees whatever a failed reading leaves. After a successful one the pointers have to be
    // nulled first, as the destructor ignores reference counts.
    ~building() {
        for (acl_t *a : per_class)
            if (a != nullptr) free_list(a);
        if (other != nullptr) free_list(other);
    }
};

// 0, or the error code with *number its line.
int read_lists(std::FILE *f, building *b, int *number) {
    // Sized so that a class id is an index. Without a class table it is empty: a class name then
    // fails with code 3, while OTHER still works.
    b->per_class.assign(rsrc_class_ctrl_ptrs != nullptr ? CDB_max_class_id + 1u : 0u, nullptr);
    char line[kLineMax];
    acl_t *current = nullptr;
    int stanza_line = 0;
    bool any_stanza = false;
    for (int n = 1; acl_fgets(line, sizeof line, f) != nullptr; ++n) {
        if (!clean_line(line)) continue;
        const char *p = line;
        size_t len = 0;
        if (!blank(line[0])) {
            // A stanza is known to be empty only when the next one starts, so the error names the
            // earlier header's line. The last stanza gets the same test after the loop.
            if (current != nullptr && current->count == 0) {
                *number = stanza_line;
                return 5;
            }
            const char *w = next_word(&p, &len);
            std::string name(w, len);
            acl_t **slot;
            if (name == "OTHER") {
                slot = &b->other;
            } else {
                pv_uint16_t id = cdbi_get_class_id(name.c_str());
                if (id == HUB_CDB_NO_CLASS || id >= b->per_class.size()) {
                    *number = n;
                    return 3;
                }
                slot = &b->per_class[id];
            }
            if (*slot != nullptr) {
                *number = n;
                return 4;
            }
            // The list belongs to b from the start, so any later error return frees it.
            current = *slot = new_acl();
            stanza_line = n;
            any_stanza = true;
            continue;
        }
        *number = n;
        if (current == nullptr) return 1;
        size_t user_len = 0, type_len = 0, perm_len = 0;
        const char *user = next_word(&p, &user_len);
        const char *type = next_word(&p, &type_len);
        if (type == nullptr) return 2;
        pv_uint8_t types;
        if (type_len != 1) return 6;
        if (type[0] == 'C')
            types = ACL_OBJ_CLASS;
        else if (type[0] == 'R')
            types = ACL_OBJ_RSRC;
        else if (type[0] == '*')
            types = ACL_OBJ_BOTH;
        else
            return 6;
        // A missing third word leaves 0. Such an entry still matches in acl_check and refuses any
        // command that needs a right, which shuts out a user that a later entry would admit.
        pv_uint32_t perms = 0;
        const char *perm = next_word(&p, &perm_len);
        if (perm != nullptr && !parse_perms(perm, perm_len, &perms)) return 7;
        append_entry(current, perms, types, user, user_len);
    }
    if (!any_stanza) {
        *number = 0;
        return 8;
    }
    if (current->count == 0) {
        *number = stanza_line;
        return 5;
    }
    return 0;
}

// "LOCALHOST" names this node's own clients: an entry of that host (or the
// bare host) never matches a command received from a peer, whose identity
// was authenticated on another node.
bool names_localhost(const acl_entry_t *e) {
    const char *host = e->user;
    if (e->flags == ACL_MATCH_WHOLE) host = std::strchr(e->user, '@') + 1;
    return e->flags != ACL_MATCH_ANY && std::strcmp(host, "LOCALHOST") == 0;
}

// "*" matches every identity but the unauthenticated one, and does so for commands from peers too.
bool entry_matches(const acl_entry_t *e, const identity_rec *id, bool from_peer) {
    if (from_peer && names_localhost(e)) return false;
    switch (e->flags) {
        case ACL_MATCH_WHOLE:
            return std::strcmp(id->text, e->user) == 0;
        case ACL_MATCH_HOST:
            return std::strcmp(id->text + id->host_offset, e->user) == 0;
        default:
            return std::strcmp(id->text, unauthent_id) != 0;
    }
}

// The permissions of an action of the class; 0 (refused) out of range.
pv_uint32_t action_perms(pv_uint16_t class_id, bool class_cmd, pv_uint32_t index) {
    // 0 shares no bit with an entry, so an unknown class or action index ends in a refusal.
    if (rsrc_class_ctrl_ptrs == nullptr || class_id > CDB_max_class_id) return 0;
    const rsrc_class_ctrl_t *cls = rsrc_class_ctrl_ptrs[class_id];
    if (cls == nullptr) return 0;
    const std::vector<cdb_action> &actions = class_cmd ? cls->class_actions : cls->rsrc_actions;
    return index < actions.size() ? actions[index].file.permissions : 0;
}

}  // namespace

char *acl_fgets(char *buf, int size, std::FILE *f) {
    if (f != nullptr) return std::fgets(buf, size, f);
    if (builtin_next >= builtin_count) {
        // The end restores the full list, so the shortened count that acl_refresh sets holds for
        // one reading.
        builtin_next = 0;
        builtin_count = 3;
        return nullptr;
    }
    std::snprintf(buf, static_cast<size_t>(size), "%s", builtin_lines[builtin_next++]);
    return buf;
}

void acl_free_acl(acl_t *acl) {
    if (acl == nullptr) return;
    if (acl->ref_count > 0) --acl->ref_count;
    if (acl->ref_count == 0) free_list(acl);
}

// Each class takes its own list or else the shared other. With 5 classes and 2 stanzas of their
// own, other ends with a count of 3. New references are taken before the old table is released, so
// a list found in both never drops to 0 in between.
void acl_replace_acls(acl_t *const *per_class, acl_t *other) {
    size_t classes = rsrc_class_ctrl_ptrs != nullptr ? CDB_max_class_id + 1u : 0u;
    acl_t **old = acl_ptrs;
    size_t old_count = acl_ptrs_count;
    acl_ptrs = static_cast<acl_t **>(hubd_malloc_clear((classes + 1) * sizeof(acl_t *)));
    acl_ptrs_count = classes;
    for (size_t id = 0; id < classes; ++id) {
        if (rsrc_class_ctrl_ptrs[id] == nullptr) continue;
        acl_t *a = per_class != nullptr && per_class[id] != nullptr ? per_class[id] : other;
        if (a != nullptr) ++a->ref_count;
        acl_ptrs[id] = a;
    }
    for (size_t id = 0; id < old_count; ++id) acl_free_acl(old[id]);
    std::free(old);
}

// number is the errno value for code 0 and a line number for the other texts that print one; the
// range check guards the table index.
void acl_log_err(int code, int number) {
    if (code < 0 || code > 8) return;
    std::fprintf(err_stream != nullptr ? err_stream : stderr, acl_err_msgs[code], kAclPath, number);
}

void acl_dump() {
    for (size_t id = 0; id < acl_ptrs_count; ++id) {
        const acl_t *a = acl_ptrs[id];
        if (a == nullptr) continue;
        tr_record_printf_1(HUBD_TRC, "acl: ACLs for class %s\n", rsrc_class_ctrl_ptrs[id]->name);
        tr_record_printf_1(HUBD_TRC, "    \taclcp=0x%016" PRIxPTR " ref_count=%d count=%d max=%d\n",
                           reinterpret_cast<uintptr_t>(a), static_cast<int>(a->ref_count),
                           static_cast<int>(a->count), static_cast<int>(a->max));
        for (pv_uint32_t i = 0; i < a->count; ++i) {
            const acl_entry_t *e = a->entries[i];
            tr_record_printf_1(HUBD_TRC, "    \t\tperms=0x%08x type=0x%02x flags=0x%02x user=%s\n",
                               e->perms, e->types, e->flags, e->user);
        }
    }
}

// The lists in force stay untouched until the whole input has been read without error.
int acl_refresh_from(std::FILE *f) {
    building b;
    int number = 0;
    int code = read_lists(f, &b, &number);
    if (f == nullptr && code != 0) {
        // Leave the built-in list at its start for the next reading.
        char line[kLineMax];
        while (acl_fgets(line, sizeof line, nullptr) != nullptr) {
        }
    }
    if (code != 0) {
        acl_log_err(code, number);
        return 1;
    }
    acl_replace_acls(b.per_class.data(), b.other);
    // The lists now belong to the classes; an unused OTHER list goes.
    for (acl_t *&a : b.per_class) a = nullptr;
    // A count of 0 means that no class fell back on OTHER. Otherwise the classes own it, and the
    // pointer is cleared below so that b does not free it.
    if (b.other != nullptr && b.other->ref_count == 0) free_list(b.other);
    b.other = nullptr;
    if (trc_level(TRC_CONFIG) > 1) acl_dump();
    return 0;
}

int acl_refresh(int restricted) {
    if (restricted != 0) {
        // Two lines are the header and root's entry, so the list then admits root@LOCALHOST alone;
        // the file is not opened.
        builtin_next = 0;
        builtin_count = 2;
        return acl_refresh_from(nullptr);
    }
    std::FILE *f = std::fopen(kAclPath, "r");
    if (f == nullptr) {
        // Only a missing file falls back on the built-in list; any other open error keeps the
        // lists in force.
        if (errno != ENOENT) {
            acl_log_err(0, errno);
            return 1;
        }
        return acl_refresh_from(nullptr);
    }
    int rc = acl_refresh_from(f);
    std::fclose(f);
    return rc;
}

// The pointer is borrowed: the next replacement may free the list.
const acl_t *acl_of_class(pv_uint16_t class_id) {
    return class_id < acl_ptrs_count ? acl_ptrs[class_id] : nullptr;
}

void acl_set_command_source(acl_command_source source) { command_source = source; }

void acl_set_error_stream(std::FILE *f) { err_stream = f; }

// Returns 0 to allow and 1 to refuse. The first entry that fits type and identity decides for all
// commands of the block; entries after it are not read.
int acl_check(const ctb *c, const void * /*racl*/) {
    if ((c->flags & kCtbInternal) != 0 || (c->kind >= 5 && c->kind <= 7)) return 0;
    // Made on the first call that gets this far and then kept, for clients without an identity.
    static identity_rec *unauthent = make_identity_rec(unauthent_id);
    const auto *id =
        c->identity != nullptr ? static_cast<const identity_rec *>(c->identity) : unauthent;
    hubd_assert(id->kind == 1, id->kind, c->index, "identity record kind");
    if (command_source.target_class == nullptr || command_source.rights == nullptr) return 1;
    const bool class_cmd = (c->flags & kCtbClassCmd) != 0;
    const pv_uint8_t type = class_cmd ? ACL_OBJ_CLASS : ACL_OBJ_RSRC;
    const pv_uint16_t class_id = command_source.target_class(c);
    const acl_t *a = acl_of_class(class_id);
    if (a == nullptr || a->count == 0) return 1;
    for (pv_uint32_t i = 0; i < a->count; ++i) {
        const acl_entry_t *e = a->entries[i];
        if ((e->types & type) == 0 || !entry_matches(e, id, (c->flags & CTB_FROM_PEER) != 0))
            continue;
        for (int k = 0; k < c->commands; ++k) {
            pv_uint32_t action = 0;
            pv_uint32_t rights = command_source.rights(c, k, &action);
            // This value asks for nothing of the entry beyond the match itself.
            if (rights == kAclRightsQdef) continue;
            if (rights == kAclRightsAction)
                rights = action_perms(class_id, class_cmd, action);
            else
                hubd_assert((rights & 0x80000000u) == 0, rights, k, "command rights");
            // One shared bit is enough: rights 0x6 pass with perms 0x2 and fail with 0x1. Rights
            // of 0 fail with any entry, and one refused command refuses the whole block.
            if ((e->perms & rights) == 0) return 1;
        }
        return 0;
    }
    return 1;
}
