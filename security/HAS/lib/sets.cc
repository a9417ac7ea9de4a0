// The trusted host list as a sorted list in memory, and its combinations.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "has_int.h"

namespace {

// Entries with this name are skipped in either input of a merge, before any comparison. They
// neither reach a result nor cause a conflict, even if the two lists hold different tokens for
// them.
const char kLocal[] = "localhost";

bool is_local(const sec_thlist_t n) { return strcmp(n->stl_hostname, kLocal) == 0; }

// Two lists hold different tokens for one host. The code is SEC_HAS_NOT_FOUND, so a caller of a
// merge tells a conflict by that code together with message 52.
int conflict(const char *routine, const char *host) {
    return sec__set_error(SEC_HAS_NOT_FOUND, 52, routine, host);
}

// Carries the head of the growing list through the void pointer that sec__walk_thl_image hands to
// add_record.
struct Reader {
    sec_thlist_t list = nullptr;
};

// Turns one record into a node of its own. Insertion sorts by name, so the order of records in the
// file matters only between equal names.
int add_record(void *arg, const char *name, sec_buffer_t token) {
    auto *r = static_cast<Reader *>(arg);
    sec_thlist_t node = nullptr;
    int rc = sec__create_thlist_entry(name, token, &node);
    if (rc == 0) rc = sec__insert_thlist_entry(node, &r->list);
    return rc;
}

// Copies of src's nodes (except localhost) that other lacks into out;
// conflicts fail. With other null, every node is copied.
int copy_missing(sec_thlist_t src, sec_thlist_t other, sec_thlist_t *out, const char *routine) {
    for (sec_thlist_t n = src; n != nullptr; n = n->stl_next) {
        if (is_local(n)) continue;
        sec_thlist_t found = nullptr;
        // Three outcomes: SEC_HAS_NOT_FOUND means the name is there with a different token, a
        // non-null found means the same name and token, and 0 with found null means that other
        // lacks the host.
        int rc = sec__find_entry_in_thlist(n, other, &found);
        if (rc == SEC_HAS_NOT_FOUND) return conflict(routine, n->stl_hostname);
        if (found != nullptr) continue;
        sec_thlist_t copy = nullptr;
        // A deep copy is needed because insertion rewrites the links of the node it is given, and
        // the input lists must stay as they are.
        rc = sec__create_thlist_entry(n->stl_hostname, n->stl_id, &copy);
        if (rc == 0) rc = sec__insert_thlist_entry(copy, out);
        // Nodes copied so far stay in out; sec_merge_thl_lists releases them.
        if (rc) return rc;
    }
    return 0;
}

}  // namespace

// Gives the copy its own descriptor and its own bytes, so either token can be released without
// touching the other.
extern "C" int sec__copy_host_token(sec_buffer_t token, sec_buffer_t *copy) {
    if (token == nullptr || copy == nullptr)
        return sec__bad_param("sec__copy_host_token", 1, 0, SEC_HAS_INTERNAL);
    *copy = nullptr;
    auto *t = static_cast<sec_buffer_t>(calloc(1, sizeof(sec_buffer_desc)));
    // A negative length is treated as 0. Such a copy has length 0 and still a non-null value,
    // since at least one byte is allocated.
    size_t len = token->length > 0 ? size_t(token->length) : 0;
    void *v = malloc(len ? len : 1);
    if (t == nullptr || v == nullptr) {
        free(t);
        free(v);
        return sec__no_memory("sec__copy_host_token", len);
    }
    if (len) memcpy(v, token->value, len);
    t->length = pv_int32_t(len);
    t->value = v;
    *copy = t;
    return 0;
}

// Copies both name and token, so the caller may release its own right after the call. The new node
// has null links and belongs to no list until sec__insert_thlist_entry takes it.
extern "C" int sec__create_thlist_entry(const char *name, sec_buffer_t token, sec_thlist_t *out) {
    if (name == nullptr || token == nullptr || out == nullptr)
        return sec__bad_param("sec__create_thlist_entry", 3, 0, SEC_HAS_INTERNAL);
    *out = nullptr;
    auto *n = static_cast<sec_thlist_t>(calloc(1, sizeof(sec_thlist_desc)));
    if (n == nullptr) return sec__no_memory("sec__create_thlist_entry(1)", sizeof(sec_thlist_desc));
    n->stl_hostname = strdup(name);
    if (n->stl_hostname == nullptr) {
        free(n);
        return sec__no_memory("sec__create_thlist_entry(2)", strlen(name) + 1);
    }
    // From here on a failure has to undo the name and the node, as the caller is given nothing to
    // release.
    int rc = sec__copy_host_token(token, &n->stl_id);
    if (rc) {
        free(n->stl_hostname);
        free(n);
        return rc;
    }
    *out = n;
    return 0;
}

// Links the node itself, not a copy, so the list owns it from then on. Order is by strcmp on the
// name bytes, which sec__find_entry_in_thlist relies on.
extern "C" int sec__insert_thlist_entry(sec_thlist_t node, sec_thlist_t *list) {
    if (node == nullptr || list == nullptr)
        return sec__bad_param("sec__insert_thlist_entry", 1, 0, SEC_HAS_INTERNAL);
    sec_thlist_t prev = nullptr, cur = *list;
    // Equal names are passed over as well, so a duplicate goes behind those already there: a
    // second b inserted into a, b, c stops at c and gives a, b, b, c.
    while (cur != nullptr && strcmp(cur->stl_hostname, node->stl_hostname) <= 0) {
        prev = cur;
        cur = cur->stl_next;
    }
    node->stl_prev = prev;
    node->stl_next = cur;
    if (cur != nullptr) cur->stl_prev = node;
    // Without a predecessor the node becomes the new head, which also covers the empty list.
    if (prev != nullptr)
        prev->stl_next = node;
    else
        *list = node;
    return 0;
}

// A return of 0 does not mean that the entry is there; the caller must look at found. If the name
// exists with another token, found is set too and the return is SEC_HAS_NOT_FOUND.
extern "C" int sec__find_entry_in_thlist(sec_thlist_t node, sec_thlist_t list,
                                         sec_thlist_t *found) {
    if (found == nullptr)
        return sec__bad_param("sec__find_entry_in_thlist", 3, 0, SEC_HAS_INTERNAL);
    *found = nullptr;
    if (node == nullptr) return 0;
    for (sec_thlist_t n = list; n != nullptr; n = n->stl_next) {
        int c = strcmp(n->stl_hostname, node->stl_hostname);
        // The list is sorted, so a larger name ends the search: looking for beta in alpha, gamma
        // stops at gamma. An unsorted list would give false misses.
        if (c > 0) return 0;
        if (c == 0) {
            *found = n;
            // Lengths are compared first, so memcmp never runs past the shorter token. Only the
            // first node with the name is compared.
            bool same = n->stl_id->length == node->stl_id->length &&
                        (n->stl_id->length <= 0 || memcmp(n->stl_id->value, node->stl_id->value,
                                                          size_t(n->stl_id->length)) == 0);
            return same ? 0 : SEC_HAS_NOT_FOUND;
        }
    }
    return 0;
}

extern "C" int sec__release_thlist(sec_thlist_t list) {
    while (list != nullptr) {
        // Saved first, because the node is gone by the time the loop moves on. A null list is
        // simply empty.
        sec_thlist_t next = list->stl_next;
        if (list->stl_hostname != nullptr)
            sec__safe_free(list->stl_hostname, strlen(list->stl_hostname) + 1);
        sec_release_host_token(&list->stl_id);
        sec__safe_free(list, sizeof *list);
        list = next;
    }
    return 0;
}

extern "C" int sec_release_thl_list(sec_thlist_t list) { return sec__release_thlist(list); }

// Builds the list in a local Reader and hands it over only when the whole image has been walked.
// On failure the partial list is released and the caller's pointer is left alone.
extern "C" int sec__conv_thl_to_list(const unsigned char *buf, size_t len, sec_thlist_t *list) {
    Reader r;
    int rc = sec__walk_thl_image(buf, len, add_record, &r);
    if (rc) {
        sec__release_thlist(r.list);
        return rc;
    }
    *list = r.list;
    return 0;
}

// Clears the caller's pointer first, so it stays null on any later failure and also when the list
// file holds no live records.
extern "C" int sec_get_thl_list(sec_thlist_t *list) {
    if (list == nullptr) return sec__bad_param("sec_get_thl_list", 1, 0, SEC_HAS_BAD_PARAM);
    *list = nullptr;
    unsigned char *buf = nullptr;
    size_t len = 0;
    int rc = sec__setup_utf8_hdls();
    if (rc == 0) rc = sec__load_thl(&buf, &len);
    if (rc == 0) rc = sec__conv_thl_to_list(buf, len, list);
    // The image can go now, because the nodes hold their own copies of names and tokens.
    if (buf != nullptr) sec__safe_free(buf, len ? len : 1);
    return rc ? rc : cu_set_no_error_1();
}

extern "C" int sec__union_thlists(sec_thlist_t l1, sec_thlist_t l2, sec_thlist_t *out) {
    // With a null second list nothing can match, so all of l1 but localhost is copied. The entries
    // of l2 are then compared with that result: alpha in both lists with the same token is kept
    // once, and with different tokens it is a conflict.
    int rc = copy_missing(l1, nullptr, out, "sec__union_thlists");
    return rc ? rc : copy_missing(l2, *out, out, "sec__union_thlists");
}

extern "C" int sec__intersect_thlists(sec_thlist_t l1, sec_thlist_t l2, sec_thlist_t *out) {
    // With either list empty the result is empty and there is nothing to compare, so no conflict
    // can arise.
    if (l1 == nullptr || l2 == nullptr) return 0;
    for (sec_thlist_t n = l1; n != nullptr; n = n->stl_next) {
        if (is_local(n)) continue;
        sec_thlist_t found = nullptr;
        int rc = sec__find_entry_in_thlist(n, l2, &found);
        if (rc == SEC_HAS_NOT_FOUND) return conflict("sec__intersect_thlists", n->stl_hostname);
        // Hosts missing from l2 are dropped. For the rest the tokens are equal, so copying from l1
        // loses nothing.
        if (found == nullptr) continue;
        sec_thlist_t copy = nullptr;
        rc = sec__create_thlist_entry(n->stl_hostname, n->stl_id, &copy);
        if (rc == 0) rc = sec__insert_thlist_entry(copy, out);
        if (rc) return rc;
    }
    return 0;
}

// A symmetric difference: first the hosts of l1 that l2 lacks, then those of l2 that l1 lacks.
// Both passes compare with the inputs, not with the growing result.
extern "C" int sec__differ_thlists(sec_thlist_t l1, sec_thlist_t l2, sec_thlist_t *out) {
    int rc = copy_missing(l1, l2, out, "sec__differ_thlists");
    return rc ? rc : copy_missing(l2, l1, out, "sec__differ_thlists");
}

// The lists are built in a local variable and the inputs are only read. The caller releases the
// result as well as both inputs.
extern "C" int sec_merge_thl_lists(sec_thlist_t l1, sec_thlist_t l2, int operation,
                                   sec_thlist_t *out) {
    const char *r = "sec_merge_thl_lists";
    if (out == nullptr) return sec__bad_param(r, 4, 0, SEC_HAS_BAD_PARAM);
    *out = nullptr;
    // The range test lets the last branch of the choice below stand for SEC_THL_DIFFER without
    // naming it.
    if (operation < 0 || operation > 2)
        return sec__bad_param(r, 3, unsigned(operation), SEC_HAS_BAD_PARAM);
    sec_thlist_t res = nullptr;
    int rc = operation == SEC_THL_UNION       ? sec__union_thlists(l1, l2, &res)
             : operation == SEC_THL_INTERSECT ? sec__intersect_thlists(l1, l2, &res)
                                              : sec__differ_thlists(l1, l2, &res);
    // A conflict can come after some hosts were copied, such as alpha before a clash on beta.
    // Those copies are released and the caller's pointer stays null.
    if (rc) {
        sec__release_thlist(res);
        return rc;
    }
    *out = res;
    return cu_set_no_error_1();
}

// The time at since is both input and output: the caller keeps it between calls, starting with 0,
// and it moves forward when a change is reported.
extern "C" int sec_is_thl_modified(pv_int64_t *since, int *modified) {
    const char *r = "sec_is_thl_modified";
    if (since == nullptr) return sec__bad_param(r, 1, 0, SEC_HAS_BAD_PARAM);
    if (modified == nullptr) return sec__bad_param(r, 2, 0, SEC_HAS_BAD_PARAM);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // A time ahead of the clock is refused, since it would hide changes until the clock caught up.
    if (*since != 0 && *since > now.tv_sec)
        return sec__bad_param(r, 1, unsigned(*since), SEC_HAS_BAD_PARAM);
    char *path = nullptr;
    int rc = sec__get_thl_filename(&path);
    if (rc) return rc;
    struct stat st;
    if (stat(path, &st) != 0) {
        // Saved at once, as the calls that follow may change errno.
        int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP)
            rc = sec__set_error(SEC_HAS_FILE, 17, path, 292, err);
        else if (err == EACCES)
            rc = sec__set_error(SEC_HAS_ACCESS, 17, path, 292, err);
        else if (err == ENOMEM)
            rc = sec__no_memory("stat", 0);
        else
            rc = sec__internal("stat", err, r);
        free(path);
        return rc;
    }
    free(path);
    *modified = 0;
    // With since at 100 and a file time of 105, modified becomes 1 and since becomes 105; the next
    // call finds 105 > 105 false and reports 0.
    if (st.st_mtime > *since) {
        *modified = 1;
        *since = st.st_mtime;
    }
    return cu_set_no_error_1();
}
