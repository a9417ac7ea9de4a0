// Error records, the current error of each thread, and argument vectors.
//
// A record lives in a control block with two reference counts: how many
// threads hold it as their current error and how many references were handed
// to callers. It is freed when both reach 0; a count of -1 is permanent. Each
// record's mutex guards only its counts, is never held together with another
// record's, and is never held while freeing.
#include <pthread.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <pv/cu.h>

#include "error_internal.h"
#include "fmt.h"
#include "mem.h"

using namespace pv::cu;

namespace {

constexpr pv_uint32_t OWNS_STRINGS = 0x1;  // strings and vector are the record's

struct cu_error_ctrl_t {
    pthread_mutex_t cu_ctrl_mutex;
    pv_int32_t cu_thread_refs;
    pv_int32_t cu_external_refs;
    pv_uint32_t cu_ctrl_flags;
    cu_error_t cu_error;
};

char clerror[] = "clerror";
char ok_text[] = "XXXX-YYY No error to report.\n";
char internal_text[] = "XXXX-YYY Cannot report error because of internal failure.\n";

cu_error_ctrl_t ok_error_ctrl = {
    PTHREAD_MUTEX_INITIALIZER, -1, -1, 0, {0, nullptr, clerror, 1, 1, ok_text, 0, nullptr}};
cu_error_ctrl_t internal_error_ctrl = {
    PTHREAD_MUTEX_INITIALIZER, -1, -1, 0, {-1, nullptr, clerror, 1, 2, internal_text, 0, nullptr}};

cu_error_ctrl_t *ctrl_of(cu_error_t *e) {
    return reinterpret_cast<cu_error_ctrl_t *>(reinterpret_cast<char *>(e) -
                                               offsetof(cu_error_ctrl_t, cu_error));
}

cu_error_ctrl_t *ctrl_or_ok(cu_error_t *e) { return e == nullptr ? &ok_error_ctrl : ctrl_of(e); }

enum class Ref { thread, external };

void lock(cu_error_ctrl_t *c) {
    int rc = pthread_mutex_lock(&c->cu_ctrl_mutex);
    assert(rc == 0);
    (void)rc;
}

void unlock(cu_error_ctrl_t *c) {
    int rc = pthread_mutex_unlock(&c->cu_ctrl_mutex);
    assert(rc == 0);
    (void)rc;
}

void take_ref(cu_error_ctrl_t *c, Ref kind) {
    lock(c);
    pv_int32_t &count = kind == Ref::thread ? c->cu_thread_refs : c->cu_external_refs;
    // A record referenced that often is kept for the life of the process.
    if (count == INT32_MAX) count = -1;
    if (count >= 0) ++count;
    unlock(c);
}

void free_ctrl(cu_error_ctrl_t *c) {
    cu_error_t &e = c->cu_error;
    if (c->cu_ctrl_flags & OWNS_STRINGS) {
        mem_free(e.cu_ffdc_id);
        mem_free(e.cu_msg_cat);
        mem_free(e.cu_msg_default);
        cu_rel_error_args_1(e.cu_args, e.cu_arg_cnt);
    }
    pthread_mutex_destroy(&c->cu_ctrl_mutex);
    mem_free(c);
}

void drop_ref(cu_error_ctrl_t *c, Ref kind) {
    lock(c);
    pv_int32_t &count = kind == Ref::thread ? c->cu_thread_refs : c->cu_external_refs;
    if (count > 0) --count;
    bool unused = c->cu_thread_refs == 0 && c->cu_external_refs == 0;
    unlock(c);
    if (unused) free_ctrl(c);
}

// Builds a record with both counts 0; null when memory or the mutex fails.
cu_error_ctrl_t *build(int id, const pv_char_t *ffdc_id, const pv_char_t *cat, int set, int num,
                       const pv_char_t *text, bool copy) {
    auto *c = static_cast<cu_error_ctrl_t *>(mem_alloc(sizeof(cu_error_ctrl_t)));
    if (c == nullptr) return nullptr;
    if (pthread_mutex_init(&c->cu_ctrl_mutex, nullptr) != 0) {
        mem_free(c);
        return nullptr;
    }
    c->cu_thread_refs = 0;
    c->cu_external_refs = 0;
    c->cu_ctrl_flags = 0;
    cu_error_t &e = c->cu_error;
    e = cu_error_t{id, nullptr, nullptr, set, num, nullptr, 0, nullptr};
    if (!copy) {
        e.cu_ffdc_id = const_cast<pv_char_t *>(ffdc_id);
        e.cu_msg_cat = const_cast<pv_char_t *>(cat);
        e.cu_msg_default = const_cast<pv_char_t *>(text);
        return c;
    }
    c->cu_ctrl_flags = OWNS_STRINGS;
    const pv_char_t *from[3] = {ffdc_id, cat, text};
    pv_char_t **to[3] = {&e.cu_ffdc_id, &e.cu_msg_cat, &e.cu_msg_default};
    for (int i = 0; i < 3; ++i) {
        if (from[i] == nullptr) continue;
        *to[i] = mem_strdup(from[i]);
        if (*to[i] == nullptr) {
            free_ctrl(c);
            return nullptr;
        }
    }
    return c;
}

// A copied record with the argument vector that its format needs.
cu_error_ctrl_t *build_with_args(int id, const pv_char_t *ffdc_id, const pv_char_t *cat, int set,
                                 int num, const pv_char_t *format, va_list args) {
    if (format == nullptr) return nullptr;
    cu_error_ctrl_t *c = build(id, ffdc_id, cat, set, num, format, true);
    if (c == nullptr) return nullptr;
    if (cu_set_error_args_1(format, args, &c->cu_error.cu_args, &c->cu_error.cu_arg_cnt) != 0) {
        free_ctrl(c);
        return nullptr;
    }
    return c;
}

// The thread slot: one heap cell per thread under one process-wide key. Its
// destructor drops the thread's hold on its current error at thread exit.
struct Slot {
    cu_error_ctrl_t *current;
};

pthread_key_t cu_key;
pthread_once_t cu_once_ctrl = PTHREAD_ONCE_INIT;
bool cu_key_ok = false;

void cu_cleanup_thread_data(void *cell) {
    auto *slot = static_cast<Slot *>(cell);
    cu_error_ctrl_t *current = slot->current;
    slot->current = nullptr;
    mem_free(slot);
    if (current != nullptr) drop_ref(current, Ref::thread);
}

void make_key() { cu_key_ok = pthread_key_create(&cu_key, cu_cleanup_thread_data) == 0; }

Slot *thread_slot() {
    int rc = pthread_once(&cu_once_ctrl, make_key);
    assert(rc == 0);
    (void)rc;
    if (!cu_key_ok) return nullptr;
    auto *slot = static_cast<Slot *>(pthread_getspecific(cu_key));
    if (slot != nullptr) return slot;
    slot = static_cast<Slot *>(mem_alloc(sizeof(Slot)));
    if (slot == nullptr) return nullptr;
    slot->current = &ok_error_ctrl;
    if (pthread_setspecific(cu_key, slot) != 0) {
        mem_free(slot);
        return nullptr;
    }
    return slot;
}

// Makes c the slot's current record; c already carries the slot's reference.
void replace_current(Slot *slot, cu_error_ctrl_t *c) {
    cu_error_ctrl_t *old = slot->current;
    slot->current = c;
    if (old != c) drop_ref(old, Ref::thread);
}

}  // namespace

void pv::cu::error_ref_counts(cu_error_t *error, int *thread_refs, int *external_refs) {
    cu_error_ctrl_t *c = ctrl_or_ok(error);
    lock(c);
    *thread_refs = c->cu_thread_refs;
    *external_refs = c->cu_external_refs;
    unlock(c);
}

extern "C" {

int cu_set_no_error_1(void) {
    Slot *slot = thread_slot();
    if (slot != nullptr) replace_current(slot, &ok_error_ctrl);
    return 0;
}

int cu_vset_error_1(int error_id, const pv_char_t *ffdc_id, const pv_char_t *msg_cat, int msg_set,
                    int msg_num, const pv_char_t *msg_default, va_list args) {
    Slot *slot = thread_slot();
    if (slot == nullptr) return -1;
    // The new record is built before the old one is let go: the arguments may
    // well be strings of the current error.
    cu_error_ctrl_t *c =
        build_with_args(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args);
    if (c == nullptr) {
        replace_current(slot, &internal_error_ctrl);
        return -1;
    }
    c->cu_thread_refs = 1;
    replace_current(slot, c);
    return error_id;
}

int cu_set_error_1(int error_id, const pv_char_t *ffdc_id, const pv_char_t *msg_cat, int msg_set,
                   int msg_num, const pv_char_t *msg_default, ...) {
    va_list args;
    va_start(args, msg_default);
    int rc = cu_vset_error_1(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args);
    va_end(args);
    return rc;
}

int cu_pset_error_1(cu_error_t *error) {
    cu_error_ctrl_t *target = ctrl_or_ok(error);
    Slot *slot = thread_slot();
    if (slot == nullptr) return -1;
    if (slot->current != target) {
        take_ref(target, Ref::thread);
        replace_current(slot, target);
    }
    return target->cu_error.cu_error_id;
}

void cu_get_error_1(cu_error_t **out) {
    if (out == nullptr) return;
    Slot *slot = thread_slot();
    if (slot == nullptr) {
        *out = &internal_error_ctrl.cu_error;
        return;
    }
    take_ref(slot->current, Ref::external);
    *out = &slot->current->cu_error;
}

int cu_pkg_no_error_1(cu_error_t **out) {
    if (out != nullptr) *out = &ok_error_ctrl.cu_error;
    return 0;
}

int cu_vpkg_error_1(cu_error_t **out, int error_id, const pv_char_t *ffdc_id,
                    const pv_char_t *msg_cat, int msg_set, int msg_num,
                    const pv_char_t *msg_default, va_list args) {
    if (out == nullptr) return -1;
    cu_error_ctrl_t *c =
        build_with_args(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args);
    if (c == nullptr) {
        *out = &internal_error_ctrl.cu_error;
        return -1;
    }
    c->cu_external_refs = 1;
    *out = &c->cu_error;
    return error_id;
}

int cu_pkg_error_1(cu_error_t **out, int error_id, const pv_char_t *ffdc_id,
                   const pv_char_t *msg_cat, int msg_set, int msg_num, const pv_char_t *msg_default,
                   ...) {
    va_list args;
    va_start(args, msg_default);
    int rc = cu_vpkg_error_1(out, error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args);
    va_end(args);
    return rc;
}

int cu_apkg_error_1(cu_error_t **out, int error_id, const pv_char_t *ffdc_id,
                    const pv_char_t *msg_cat, int msg_set, int msg_num,
                    const pv_char_t *msg_default, cu_error_arg_t *args, pv_uint32_t arg_cnt) {
    if (out == nullptr) return -1;
    cu_error_ctrl_t *c = build(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, false);
    if (c == nullptr) {
        *out = &internal_error_ctrl.cu_error;
        return -1;
    }
    c->cu_error.cu_args = args;
    c->cu_error.cu_arg_cnt = arg_cnt;
    c->cu_external_refs = 1;
    *out = &c->cu_error;
    return error_id;
}

void cu_dup_error_1(cu_error_t *error, cu_error_t **out) {
    if (out == nullptr) return;
    cu_error_ctrl_t *c = ctrl_or_ok(error);
    take_ref(c, Ref::external);
    *out = &c->cu_error;
}

void cu_rel_error_1(cu_error_t *error) { drop_ref(ctrl_or_ok(error), Ref::external); }

}  // extern "C"

// Argument vectors.
namespace {

// One use of an argument in a format.
struct cu_error_arg_ref_t {
    cu_error_arg_type_t cu_ref_type;
    int cu_ref_position;
    int cu_ref_precision;
    unsigned cu_ref_flags;
};

constexpr unsigned REF_PRECISION_NUMBER = 0x1;  // precision written in the format
constexpr unsigned REF_PRECISION_ARG = 0x2;     // precision from argument cu_ref_precision
constexpr unsigned REF_STRING = 0x4;            // a "%s" use

struct Refs {
    cu_error_arg_ref_t *items = nullptr;
    int count = 0, capacity = 0;
    ~Refs() { mem_free(items); }

    bool add(cu_error_arg_type_t type, long position, int precision, unsigned flags) {
        if (position < 1 || position > INT32_MAX) return false;
        if (capacity - count < 3) {
            void *grown = mem_realloc(items, sizeof(cu_error_arg_ref_t) * (capacity + 10));
            if (grown == nullptr) return false;
            items = static_cast<cu_error_arg_ref_t *>(grown);
            capacity += 10;
        }
        items[count++] = {type, static_cast<int>(position), precision, flags};
        return true;
    }
};

// Parses every conversion of format into its uses; false on a format that
// cannot be typed.
bool parse_uses(const char *format, Refs *refs) {
    return for_each_argument_use(format, [refs](const ArgumentUse &u) {
        unsigned flags = 0;
        int precision = 0;
        const Conversion &c = *u.conversion;
        if (u.is_value && c.conversion == 's') {
            flags = REF_STRING;
            if (c.precision_star) {
                flags |= REF_PRECISION_ARG;
                precision = static_cast<int>(u.precision_position);
            } else if (c.precision_start >= 0) {
                flags |= REF_PRECISION_NUMBER;
                precision = c.precision > INT32_MAX ? INT32_MAX : static_cast<int>(c.precision);
            }
        }
        return refs->add(u.type, u.position, precision, flags);
    });
}

}  // namespace

extern "C" {

int cu_set_error_args_1(const pv_char_t *format, va_list args, cu_error_arg_t **vector,
                        pv_uint32_t *count) {
    if (format == nullptr || vector == nullptr || count == nullptr) return -1;
    Refs refs;
    if (!parse_uses(format, &refs)) return -1;
    if (refs.count == 0) {
        *vector = nullptr;
        *count = 0;
        return 0;
    }
    int n = 0;
    for (int i = 0; i < refs.count; ++i)
        if (refs.items[i].cu_ref_position > n) n = refs.items[i].cu_ref_position;
    // Every position from 1 to n must be used, so n cannot exceed the number
    // of uses; checking first keeps a format like "%999999$d" from asking for
    // a huge vector.
    if (n > refs.count) return -1;

    auto *vec = static_cast<cu_error_arg_t *>(mem_calloc(n, sizeof(cu_error_arg_t)));
    if (vec == nullptr) return -1;
    for (int i = 0; i < n; ++i) vec[i].cu_arg_type = CU_ERROR_ARG_RESERVED;  // unused so far
    for (int i = 0; i < refs.count; ++i) {
        cu_error_arg_t &a = vec[refs.items[i].cu_ref_position - 1];
        if (a.cu_arg_type == CU_ERROR_ARG_RESERVED) {
            a.cu_arg_type = refs.items[i].cu_ref_type;
        } else if (a.cu_arg_type != refs.items[i].cu_ref_type) {
            mem_free(vec);
            return -1;
        }
    }
    for (int i = 0; i < n; ++i) {
        cu_error_arg_t &a = vec[i];
        switch (a.cu_arg_type) {
            case CU_ERROR_ARG_INT:
                a.cu_arg_value.cu_arg_int = va_arg(args, int);
                break;
            case CU_ERROR_ARG_LONG:
                a.cu_arg_value.cu_arg_long = va_arg(args, long);
                break;
            case CU_ERROR_ARG_LONG_LONG:
                a.cu_arg_value.cu_arg_long_long = va_arg(args, long long);
                break;
            case CU_ERROR_ARG_DOUBLE:
                a.cu_arg_value.cu_arg_double = va_arg(args, double);
                break;
            case CU_ERROR_ARG_CHAR_STR:
                a.cu_arg_value.cu_arg_char_str = va_arg(args, pv_char_t *);
                break;
            case CU_ERROR_ARG_VOID_PTR:
                a.cu_arg_value.cu_arg_void_ptr = va_arg(args, void *);
                break;
            default:  // a gap in the positions
                mem_free(vec);
                return -1;
        }
    }

    // Each string is copied, as much of it as its uses can print: a caller's
    // buffer with a precision need not be terminated within it.
    for (int i = 0; i < n; ++i) {
        if (vec[i].cu_arg_type != CU_ERROR_ARG_CHAR_STR) continue;
        const pv_char_t *s = vec[i].cu_arg_value.cu_arg_char_str;
        vec[i].cu_arg_value.cu_arg_char_str = nullptr;  // not yet ours
        if (s == nullptr) continue;
        bool whole = false;
        long longest = 0;
        for (int r = 0; r < refs.count; ++r) {
            const cu_error_arg_ref_t &u = refs.items[r];
            if (u.cu_ref_position != i + 1 || !(u.cu_ref_flags & REF_STRING)) continue;
            long p;
            if (u.cu_ref_flags & REF_PRECISION_NUMBER) {
                p = u.cu_ref_precision;
            } else if (u.cu_ref_flags & REF_PRECISION_ARG) {
                p = vec[u.cu_ref_precision - 1].cu_arg_value.cu_arg_int;
            } else {
                p = -1;
            }
            if (p < 0) whole = true;
            if (p > longest) longest = p;
        }
        pv_char_t *copy = whole ? mem_strdup(s) : mem_strndup(s, strnlen(s, longest));
        if (copy == nullptr) {
            // Later string arguments still point to the caller's strings.
            cu_rel_error_args_1(vec, i);
            return -1;
        }
        vec[i].cu_arg_value.cu_arg_char_str = copy;
    }
    *vector = vec;
    *count = static_cast<pv_uint32_t>(n);
    return 0;
}

void cu_rel_error_args_1(cu_error_arg_t *vector, pv_uint32_t count) {
    if (vector == nullptr) return;
    for (pv_uint32_t i = 0; i < count; ++i)
        if (vector[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            mem_free(vector[i].cu_arg_value.cu_arg_char_str);
    mem_free(vector);
}

}  // extern "C"
