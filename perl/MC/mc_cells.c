/* Cells, the live set of response arrays, and the table-driven field
 * accessors of the PV::MC object classes. */
#define PERL_NO_GET_CONTEXT
#include "mc_cells.h"

#include <XSUB.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pv_typemap.h"

/* Indexed by the K_ constants. The name is the last part of the Perl package, used to check
   objects and to register methods; the size is the step from one record to the next in record_at.
   A wrong size would make every index after 0 read the wrong bytes. */
static const struct {
    const char *name;
    size_t size;
} kinds[] = {
    [K_NONE] = {"", 0},
    [K_ENUM] = {"enumerate_rsp_t", sizeof(mc_enumerate_rsp_t)},
    [K_QUERY] = {"query_rsp_t", sizeof(mc_query_rsp_t)},
    [K_CQUERY] = {"class_query_rsp_t", sizeof(mc_class_query_rsp_t)},
    [K_QRC] = {"qdef_rsrc_class_rsp_t", sizeof(mc_qdef_rsrc_class_rsp_t)},
    [K_QPATTR] = {"qdef_pattr_rsp_t", sizeof(mc_qdef_pattr_rsp_t)},
    [K_QDATTR] = {"qdef_dattr_rsp_t", sizeof(mc_qdef_dattr_rsp_t)},
    [K_QSD] = {"qdef_sd_rsp_t", sizeof(mc_qdef_sd_rsp_t)},
    [K_QACT] = {"qdef_actions_rsp_t", sizeof(mc_qdef_actions_rsp_t)},
    [K_DEF] = {"define_rsrc_rsp_t", sizeof(mc_define_rsrc_rsp_t)},
    [K_UNDEF] = {"undefine_rsrc_rsp_t", sizeof(mc_undefine_rsrc_rsp_t)},
    [K_HNDL] = {"rsrc_hndl_rsp_t", sizeof(mc_rsrc_hndl_rsp_t)},
    [K_CNAME] = {"class_name_rsp_t", sizeof(mc_class_name_rsp_t)},
    [K_SET] = {"set_rsp_t", sizeof(mc_set_rsp_t)},
    [K_CSET] = {"class_set_rsp_t", sizeof(mc_class_set_rsp_t)},
    [K_ACT] = {"action_rsp_t", sizeof(mc_action_rsp_t)},
    [K_CACT] = {"class_action_rsp_t", sizeof(mc_class_action_rsp_t)},
    [K_ATTR] = {"attribute_t", sizeof(mc_attribute_t)},
    [K_ACTION] = {"action_t", sizeof(mc_action_t)},
};

/* ---- The live set: shared by every interpreter of the process. ---- */
static pthread_mutex_t live_mu = PTHREAD_MUTEX_INITIALIZER;
/* Serial numbers in no particular order, the first live_n of live_cap slots in use, read and
   changed only under live_mu. Numbers serve better than addresses here: the allocator may give a
   freed array's address to a new one, and an old object would then seem alive. */
static pv_uint64_t *live;
static size_t live_n, live_cap;
/* Starts at 1 because 0 stands for "no array" in all the functions below. */
static pv_uint64_t next_serial = 1;

/* Gives the array a fresh serial, which the caller keeps beside the pointer. The address itself is
   only tested for null and not stored. A result of 0 means a null array or no room. */
pv_uint64_t live_add(void *array) {
    if (!array) return 0;
    pthread_mutex_lock(&live_mu);
    pv_uint64_t s = 0;
    if (live_n == live_cap) {
        /* The room grows 16, 32, 64 and so on. The new block goes to p first, so that a failed
           realloc leaves the old block and its serials in use. */
        size_t cap = live_cap ? live_cap * 2 : 16;
        pv_uint64_t *p = realloc(live, cap * sizeof *p);
        if (p) {
            live = p;
            live_cap = cap;
        }
    }
    /* Without room the array is simply never marked alive: nothing reads
     * it, and free_response refuses it. */
    if (live_n < live_cap) {
        /* Numbers are handed out under the lock, so two threads cannot get the same one, and a
           dropped number is not given out again. */
        s = next_serial++;
        live[live_n++] = s;
    }
    pthread_mutex_unlock(&live_mu);
    return s;
}

/* A linear search. The caller must hold live_mu, as the index is good only until the set changes. */
static ssize_t live_find(pv_uint64_t serial) {
    for (size_t i = 0; i < live_n; ++i)
        if (live[i] == serial) return (ssize_t)i;
    return -1;
}

/* Serial 0 is answered without the lock, because live_add stores no such number. */
int live_has(pv_uint64_t serial) {
    if (!serial) return 0;
    pthread_mutex_lock(&live_mu);
    int r = live_find(serial) >= 0;
    pthread_mutex_unlock(&live_mu);
    return r;
}

/* Finds and removes in one hold of the lock and returns 1 only if the serial was there. Of two
   callers that drop the same serial, in whatever threads, one gets 1 and the other 0, so the
   result can decide who frees the array. */
int live_drop(pv_uint64_t serial) {
    if (!serial) return 0;
    pthread_mutex_lock(&live_mu);
    ssize_t i = live_find(serial);
    /* The last serial fills the gap. With 5, 6, 7 in the set, dropping 5 leaves 7, 6. Dropping the
       last one copies it onto itself and shortens the set. */
    if (i >= 0) live[i] = live[--live_n];
    pthread_mutex_unlock(&live_mu);
    return i >= 0;
}

/* ---- Objects ---- */
void *cell_of(pTHX_ SV *sv, const char *cls) {
    /* The tests run from left to right, each making the next one possible: a reference, to
       something blessed, that is a plain scalar and not an array or hash, with a valid integer in
       it that is not 0. Reading SvIVX without them could touch a body that has no such slot. */
    if (!(sv && SvROK(sv) && SvOBJECT(SvRV(sv)) && SvTYPE(SvRV(sv)) <= SVt_PVMG &&
          SvIOK(SvRV(sv)) && SvIVX(SvRV(sv)) != 0))
        return NULL;
    /* A null cls accepts any response class. Otherwise the object may also be of a subclass, as
       sv_derived_from follows inheritance. */
    if (cls ? !sv_derived_from(sv, cls) : !is_response_object(aTHX_ sv)) return NULL;
    return INT2PTR(void *, SvIVX(SvRV(sv)));
}

/* Tries the response classes one by one. It depends on the K_ constants from K_ENUM to K_RESPONSES
   being exactly the responses, without a gap. */
int is_response_object(pTHX_ SV *sv) {
    char full[64];
    for (int k = K_ENUM; k <= K_RESPONSES; ++k) {
        snprintf(full, sizeof full, "PV::MC::%s", kinds[k].name);
        if (sv_derived_from(sv, full)) return 1;
    }
    return 0;
}

/* Returns a reference to a new blessed scalar whose integer slot holds the cell's address, the
   form cell_of looks for. The result is mortal: a caller that wants it beyond the current
   statement must raise its reference count. */
SV *new_object(pTHX_ const char *cls, void *cell) {
    SV *sv = newSV(0);
    sv_setref_pv(sv, cls, cell);
    return sv_2mortal(sv);
}

/* A wrong self gives a warning and not an exception; the callers then return undef or a null
   record. */
void warn_self(pTHX_ const char *full) {
    Perl_warn(aTHX_ "%s() -- self is not a blessed SV reference", full);
}

/* The one way from a Perl object to a record's address. It checks, in this order, the class, that
   there is a list, its layout, that it is still alive, and the index. A wrong class, a wrong
   layout and freed records give a warning; a missing list or an index past the end returns NULL
   silently. */
void *record_at(pTHX_ SV *self, int kind, const char *full, UV index, list_cell **cellp) {
    char cls[64];
    snprintf(cls, sizeof cls, "PV::MC::%s", kinds[kind].name);
    list_cell *c = cell_of(aTHX_ self, cls);
    if (!c) {
        warn_self(aTHX_ full);
        return NULL;
    }
    /* Set as soon as self is accepted, so it may point to a cell although NULL is returned later.
       Callers should use it only with a record in hand. */
    if (cellp) *cellp = c;
    /* An object fresh from new has no list yet, which is no error. */
    if (!c->list) return NULL;
    /* A record of another layout would be read at the wrong offsets. */
    if (kind <= K_RESPONSES && c->kind != kind) {
        Perl_warn(aTHX_ "%s() -- the response holds %s records", full, kinds[c->kind].name);
        return NULL;
    }
    /* Must come before any use of the list: the cell keeps its pointer and count after the records
       are gone, and only the serial tells. */
    if (!live_has(c->serial)) {
        Perl_warn(aTHX_ "%s() -- the records were freed", full);
        return NULL;
    }
    /* The index is unsigned, so a -1 from Perl arrives as a huge number and is refused here as
       well. */
    if (index >= c->count) return NULL;
    /* Counts in bytes: index 2 lies two record sizes after the start of the list. */
    return (char *)c->list + index * kinds[kind].size;
}

/* ---- Field accessors ---- */
enum {
    F_STR,     /* s */
    F_U32,     /* u */
    F_U16,     /* u, 16-bit field */
    F_I32,     /* i */
    F_HANDLE,  /* h */
    F_VALUE,   /* v: aux is the data type field */
    F_ATTRS,   /* p: mc_attribute_tPtr; aux is the count field */
    F_VARIETY, /* p: mc_variety_tPtr; aux is the count field */
};

/* The order matters. args_of and xs_field treat everything from A_NESTED on as a call with three
   arguments, so a new mode with fewer has to go before it. */
enum {
    A_INDEX,  /* (self, index): record index */
    A_ZERO,   /* (self): record 0 */
    A_ZERO_I, /* (self, index): record 0, index not used */
    A_NESTED, /* (self, index, nested index): element of a list in record index */
    A_NESTED0 /* (self, index, nested index): element of a list in record 0 */
};

/* One row describes one Perl method: which class it belongs to, how its arguments choose a record,
   and where and as what the field is read. A nonzero esize marks a nested list; off then counts
   from the element, while list_off and count_off count from the record. */
typedef struct field {
    int kind;
    const char *method;
    const char *sig;
    int how;
    int type;
    size_t off; /* in the record, or in the nested element */
    size_t aux;
    size_t list_off, count_off, esize; /* nested lists */
} field;

/* These texts appear only in the usage message. The number of arguments is checked by the access
   mode, so the two must be kept in agreement by hand. */
#define S_I "self, index"
#define S_0 "self"
/* The method name is written bare and turned into a string. The offset comes from the record's C
   type, which must be the type whose size kinds gives for k, or the field would be read from
   another place. */
#define F(k, m, sig, a, t, rec, fld) \
    { k, #m, sig, a, t, offsetof(rec, fld), 0, 0, 0, 0 }
/* Adds a second field of the same record that is needed to read the first: the data type of a
   value, or the count of a list. */
#define FX(k, m, sig, a, t, rec, fld, x) \
    { k, #m, sig, a, t, offsetof(rec, fld), offsetof(rec, x), 0, 0, 0 }
/* For a field inside a list that the record points to: el is the element's type, lst the pointer
   and cnt the number of elements. The aux offset stays 0, so types that need it cannot be used
   with this form. */
#define FN(k, m, sig, a, t, rec, lst, cnt, el, fld) \
    { k, #m, sig, a, t, offsetof(el, fld), 0, offsetof(rec, lst), offsetof(rec, cnt), sizeof(el) }

#define QRC mc_qdef_rsrc_class_rsp_t
#define QPA mc_qdef_pattr_rsp_t
#define QDA mc_qdef_dattr_rsp_t
#define V_SIG "self, index, variety_index"

/* A row's position is the number stored with its Perl method at registration, so rows may be moved
   or added freely without changing other code. The same method name may appear under several
   kinds, since each kind is a package of its own. */
static const field fields[] = {
    F(K_ENUM, class_name, S_I, A_INDEX, F_STR, mc_enumerate_rsp_t, mc_class_name),
    F(K_ENUM, rsrc_handle_count, "self,index", A_INDEX, F_U32, mc_enumerate_rsp_t,
      mc_rsrc_handle_count),

    F(K_QUERY, rsrc_hndl, S_I, A_INDEX, F_HANDLE, mc_query_rsp_t, mc_rsrc_hndl),
    FX(K_QUERY, attrs, S_I, A_INDEX, F_ATTRS, mc_query_rsp_t, mc_attrs, mc_attr_count),
    F(K_QUERY, attr_count, S_I, A_INDEX, F_U32, mc_query_rsp_t, mc_attr_count),

    F(K_CQUERY, class_name, S_0, A_ZERO, F_STR, mc_class_query_rsp_t, mc_class_name),
    FX(K_CQUERY, attrs, S_0, A_ZERO, F_ATTRS, mc_class_query_rsp_t, mc_attrs, mc_attr_count),
    F(K_CQUERY, attr_count, S_0, A_ZERO, F_U32, mc_class_query_rsp_t, mc_attr_count),

    F(K_QRC, properties, S_I, A_INDEX, F_I32, QRC, mc_properties),
    F(K_QRC, class_name, S_I, A_INDEX, F_STR, QRC, mc_class_name),
    F(K_QRC, class_id, S_I, A_INDEX, F_U16, QRC, mc_class_id),
    F(K_QRC, display_name, S_I, A_INDEX, F_STR, QRC, mc_display_name),
    F(K_QRC, description, S_I, A_INDEX, F_STR, QRC, mc_description),
    F(K_QRC, locator, S_I, A_INDEX, F_STR, QRC, mc_locator),
    F(K_QRC, class_pattr_count, S_I, A_INDEX, F_U32, QRC, mc_class_pattr_count),
    F(K_QRC, class_dattr_count, S_I, A_INDEX, F_U32, QRC, mc_class_dattr_count),
    F(K_QRC, class_action_count, S_I, A_INDEX, F_U32, QRC, mc_class_action_count),
    F(K_QRC, pattr_count, S_I, A_INDEX, F_U32, QRC, mc_pattr_count),
    F(K_QRC, dattr_count, S_I, A_INDEX, F_U32, QRC, mc_dattr_count),
    F(K_QRC, action_count, S_I, A_INDEX, F_U32, QRC, mc_action_count),
    F(K_QRC, error_count, S_I, A_INDEX, F_U32, QRC, mc_error_count),
    FN(K_QRC, mgr_name, "self, rsp_index, mgr_index", A_NESTED, F_STR, QRC, mc_rsrc_mgrs,
       mc_rsrc_mgr_count, mc_rsrc_mgr_t, mc_mgr_name),
    FN(K_QRC, first_key, "self, rsp_index, mgr_index", A_NESTED, F_U32, QRC, mc_rsrc_mgrs,
       mc_rsrc_mgr_count, mc_rsrc_mgr_t, mc_first_key),
    FN(K_QRC, last_key, "self, rsp_index, mgr_index", A_NESTED, F_U32, QRC, mc_rsrc_mgrs,
       mc_rsrc_mgr_count, mc_rsrc_mgr_t, mc_last_key),
    F(K_QRC, rsrc_mgr_count, S_I, A_INDEX, F_U32, QRC, mc_rsrc_mgr_count),

#define ATTR_DEF(K, R)                                                                      \
    F(K, properties, S_I, A_INDEX, F_I32, R, mc_properties),                                \
        F(K, program_name, S_I, A_INDEX, F_STR, R, mc_program_name),                        \
        F(K, display_name, S_I, A_INDEX, F_STR, R, mc_display_name),                        \
        F(K, group_name, S_I, A_INDEX, F_STR, R, mc_group_name),                            \
        F(K, description, S_I, A_INDEX, F_STR, R, mc_description),                          \
        F(K, attribute_id, S_I, A_INDEX, F_I32, R, mc_attribute_id),                        \
        F(K, group_id, S_I, A_INDEX, F_U32, R, mc_group_id),                                \
        F(K, data_type, S_I, A_INDEX, F_I32, R, mc_data_type),                              \
        FX(K, variety_list, S_I, A_INDEX, F_VARIETY, R, mc_variety_list, mc_variety_count), \
        FN(K, first_variety, V_SIG, A_NESTED, F_U32, R, mc_variety_list, mc_variety_count,  \
           mc_variety_t, mc_first_variety),                                                 \
        FN(K, last_variety, V_SIG, A_NESTED, F_U32, R, mc_variety_list, mc_variety_count,   \
           mc_variety_t, mc_last_variety),                                                  \
        F(K, variety_count, S_I, A_INDEX, F_U32, R, mc_variety_count)
    ATTR_DEF(K_QPATTR, QPA),
    FX(K_QPATTR, default_value, S_I, A_INDEX, F_VALUE, QPA, mc_default_value, mc_data_type),
    ATTR_DEF(K_QDATTR, QDA),
    F(K_QDATTR, variable_type, S_I, A_INDEX, F_I32, QDA, mc_variable_type),
    FX(K_QDATTR, init_value, S_I, A_INDEX, F_VALUE, QDA, mc_init_value, mc_data_type),
    FX(K_QDATTR, min_value, S_I, A_INDEX, F_VALUE, QDA, mc_min_value, mc_data_type),
    FX(K_QDATTR, max_value, S_I, A_INDEX, F_VALUE, QDA, mc_max_value, mc_data_type),
    F(K_QDATTR, expression, S_I, A_INDEX, F_STR, QDA, mc_expression),
    F(K_QDATTR, expression_description, S_I, A_INDEX, F_STR, QDA, mc_expression_description),
    F(K_QDATTR, rearm_expression, S_I, A_INDEX, F_STR, QDA, mc_rearm_expression),
    F(K_QDATTR, rearm_description, S_I, A_INDEX, F_STR, QDA, mc_rearm_description),
    F(K_QDATTR, PTX_name, S_I, A_INDEX, F_STR, QDA, mc_PTX_name),

    F(K_QSD, element_count, S_I, A_INDEX, F_U32, mc_qdef_sd_rsp_t, mc_element_count),
    F(K_QSD, id, S_I, A_INDEX, F_U32, mc_qdef_sd_rsp_t, mc_id),
    F(K_QSD, program_name, S_I, A_INDEX, F_STR, mc_qdef_sd_rsp_t, mc_program_name),
    F(K_QSD, sd_usage_t, S_I, A_INDEX, F_I32, mc_qdef_sd_rsp_t, mc_usage),
#define SD_EL(m, t, fld)                                                                     \
    FN(K_QSD, m, "self, rsp_index, el_index", A_NESTED, t, mc_qdef_sd_rsp_t, mc_sd_elements, \
       mc_element_count, mc_sd_element_t, fld)
    SD_EL(element_name, F_STR, mc_element_name),
    SD_EL(display_name, F_STR, mc_display_name),
    SD_EL(description, F_STR, mc_description),
    SD_EL(element_data_type, F_I32, mc_element_data_type),
    SD_EL(element_index, F_U32, mc_element_index),

    F(K_QACT, action_count, S_I, A_INDEX, F_U32, mc_qdef_actions_rsp_t, mc_action_count),
    F(K_QACT, class_id, S_I, A_INDEX, F_U16, mc_qdef_actions_rsp_t, mc_class_id),

    F(K_DEF, class_name, S_0, A_ZERO, F_STR, mc_define_rsrc_rsp_t, mc_class_name),
    F(K_DEF, rsrc_hndl, S_0, A_ZERO, F_HANDLE, mc_define_rsrc_rsp_t, mc_rsrc_hndl),
    F(K_UNDEF, class_name, S_0, A_ZERO, F_STR, mc_undefine_rsrc_rsp_t, mc_class_name),
    F(K_UNDEF, rsrc_hndl, S_0, A_ZERO, F_HANDLE, mc_undefine_rsrc_rsp_t, mc_rsrc_hndl),

    F(K_HNDL, rsrc_hndl, "self,index", A_INDEX, F_HANDLE, mc_rsrc_hndl_rsp_t, mc_rsrc_hndl),
    F(K_CNAME, class_name, S_I, A_INDEX, F_STR, mc_class_name_rsp_t, mc_class_name),

    F(K_SET, rsrc_hndl, S_I, A_INDEX, F_HANDLE, mc_set_rsp_t, mc_rsrc_hndl),
    FN(K_SET, at_name, "self, index, attr_index", A_NESTED, F_STR, mc_set_rsp_t, mc_error_attrs,
       mc_attr_count, mc_error_attr_t, mc_at_name),
    F(K_SET, attr_count, S_I, A_INDEX, F_U32, mc_set_rsp_t, mc_attr_count),
    F(K_CSET, class_name, S_I, A_ZERO_I, F_STR, mc_class_set_rsp_t, mc_class_name),
    FN(K_CSET, at_name, "self, index, attr_index", A_NESTED0, F_STR, mc_class_set_rsp_t,
       mc_error_attrs, mc_attr_count, mc_error_attr_t, mc_at_name),
    F(K_CSET, attr_count, S_I, A_ZERO_I, F_U32, mc_class_set_rsp_t, mc_attr_count),

    F(K_ACT, rsrc_hndl, S_I, A_INDEX, F_HANDLE, mc_action_rsp_t, mc_rsrc_hndl),
    F(K_ACT, count, S_I, A_INDEX, F_U32, mc_action_rsp_t, mc_count),
    F(K_CACT, class_name, S_I, A_INDEX, F_STR, mc_class_action_rsp_t, mc_class_name),
    F(K_CACT, count, S_I, A_INDEX, F_U32, mc_class_action_rsp_t, mc_count),

    F(K_ATTR, at_name, S_I, A_INDEX, F_STR, mc_attribute_t, mc_at_name),
    F(K_ATTR, at_id, S_I, A_INDEX, F_I32, mc_attribute_t, mc_at_id),
    F(K_ATTR, at_dtype, S_I, A_INDEX, F_I32, mc_attribute_t, mc_at_dtype),
    FX(K_ATTR, at_value, S_I, A_INDEX, F_VALUE, mc_attribute_t, mc_at_value, mc_at_dtype),

    F(K_ACTION, properties, S_I, A_INDEX, F_I32, mc_action_t, mc_properties),
    F(K_ACTION, action_name, S_I, A_INDEX, F_STR, mc_action_t, mc_action_name),
    F(K_ACTION, display_name, S_I, A_INDEX, F_STR, mc_action_t, mc_display_name),
    F(K_ACTION, description, S_I, A_INDEX, F_STR, mc_action_t, mc_description),
    F(K_ACTION, confirm_prompt, S_I, A_INDEX, F_STR, mc_action_t, mc_confirm_prompt),
    F(K_ACTION, action_id, S_I, A_INDEX, F_I32, mc_action_t, mc_action_id),
    FX(K_ACTION, variety_list, S_I, A_INDEX, F_VARIETY, mc_action_t, mc_variety_list,
       mc_variety_count),
    FN(K_ACTION, first_variety, V_SIG, A_NESTED, F_U32, mc_action_t, mc_variety_list,
       mc_variety_count, mc_variety_t, mc_first_variety),
    FN(K_ACTION, last_variety, V_SIG, A_NESTED, F_U32, mc_action_t, mc_variety_list,
       mc_variety_count, mc_variety_t, mc_last_variety),
    F(K_ACTION, variety_count, S_I, A_INDEX, F_U32, mc_action_t, mc_variety_count),
    F(K_ACTION, timeout, S_I, A_INDEX, F_U32, mc_action_t, mc_timeout),
    F(K_ACTION, permissions, S_I, A_INDEX, F_U32, mc_action_t, mc_permissions),
};

/* Reads a value at a byte offset. The compiler cannot check the type against the field; the row's
   F_ type has to fit it. */
#define FIELD(p, off, type) (*(const type *)((const char *)(p) + (off)))

/* Wraps a list inside a record without copying it. The new cell carries the serial of the response
   the list belongs to, so its users can tell when that response has been freed. */
static SV *pointer_object(pTHX_ const char *cls, const void *list, pv_uint32_t count,
                          pv_uint64_t serial) {
    ptr_cell *p;
    Newxz(p, 1, ptr_cell);
    p->list = (void *)list;
    p->count = count;
    p->serial = serial;
    return new_object(aTHX_ cls, p);
}

/* Turns one field into a mortal Perl value, or undef. With el set, the offsets count from the
   nested element, otherwise from the record. The serial is needed only for the list types, whose
   result still points into the response. */
static SV *field_sv(pTHX_ const field *f, const void *rec, const void *el, pv_uint64_t serial) {
    const void *at = el ? el : rec;
    switch (f->type) {
        case F_STR: {
            const char *s = FIELD(at, f->off, const char *);
            /* A null string becomes undef, not an empty string. The length 0 makes newSVpv measure
               the text, and it copies it, so the result outlives the response. */
            return s ? sv_2mortal(newSVpv(s, 0)) : &PL_sv_undef;
        }
        case F_U32:
            return sv_2mortal(newSVuv(FIELD(at, f->off, pv_uint32_t)));
        case F_U16:
            /* Read in its own width: a 32-bit read would mix in the two bytes beside it. */
            return sv_2mortal(newSVuv(FIELD(at, f->off, pv_uint16_t)));
        case F_I32:
            return sv_2mortal(newSViv(FIELD(at, f->off, pv_int32_t)));
        case F_HANDLE: {
            SV *sv = sv_newmortal();
            XS_pack_resource_handle_t(aTHX_ sv, FIELD(at, f->off, pv_resource_handle_t));
            return sv;
        }
        case F_VALUE: {
            /* The value does not say what it holds; the type field next to it does, and so it must
               be read first. */
            pv_data_type_t t = FIELD(at, f->aux, pv_data_type_t);
            pv_value_t *v = (pv_value_t *)((const char *)at + f->off);
            /* Only for pointer types does zero mean "no value". An integer 0 goes on to the packer
               and reaches Perl as a number. */
            if (pv_is_pointer_type(t) && !v->ptr_char) return &PL_sv_undef;
            /* A local that points into the record, so it must not be kept after this call. */
            value_t vt = {t, v};
            SV *sv = sv_newmortal();
            XS_pack_value_tPtr(aTHX_ sv, &vt);
            return sv;
        }
        /* The remaining types are the two lists. A new F_ type without a case of its own would
           land here and be taken for a variety list. */
        default:
            return pointer_object(aTHX_ f->type == F_ATTRS ? ATTR_PTR_CLASS : VARIETY_PTR_CLASS,
                                  FIELD(at, f->off, void *), FIELD(at, f->aux, pv_uint32_t),
                                  serial);
    }
}

/* Registration and warnings build the name here, so a warning names the method as Perl knows it.
   The longest in the table, PV::MC::qdef_rsrc_class_rsp_t::class_action_count, has 49 characters
   and fits the callers' 96 bytes. */
static void full_name(char *buf, size_t n, int kind, const char *method) {
    snprintf(buf, n, "PV::MC::%s::%s", kinds[kind].name, method);
}

/* Counts self too: 1 for A_ZERO, 2 for A_INDEX and A_ZERO_I, 3 for the nested modes. */
static int args_of(int how) { return how == A_ZERO ? 1 : how >= A_NESTED ? 3 : 2; }

/* The single body behind all the table's methods. The number stored with the called method arrives
   as ix and picks the row; the row then leads from self to the record, perhaps to a nested
   element, and to the field. */
XS(xs_field);
XS(xs_field) {
    dXSARGS;
    dXSI32;
    const field *f = &fields[ix];
    if (items != args_of(f->how)) croak_xs_usage(cv, f->sig);
    char full[96];
    full_name(full, sizeof full, f->kind, f->method);
    /* A_ZERO_I and A_NESTED0 demand an index argument but do not look at it: record 0 is read even
       for index 5. */
    UV index = f->how == A_INDEX || f->how == A_NESTED ? SvUV(ST(1)) : 0;
    UV nested = f->how >= A_NESTED ? SvUV(ST(2)) : 0;
    list_cell *cell = NULL;
    const void *rec = record_at(aTHX_ ST(0), f->kind, full, index, &cell);
    if (!rec) XSRETURN_UNDEF;
    const void *el = NULL;
    if (f->esize) {
        const void *lst = FIELD(rec, f->list_off, const void *);
        /* The bound comes from the same record as the list. With a count of 2 the elements are 0
           and 1, and 2 gives undef without a warning. */
        if (!lst || nested >= FIELD(rec, f->count_off, pv_uint32_t)) XSRETURN_UNDEF;
        el = (const char *)lst + nested * f->esize;
    }
    /* Overwrites self's place on the stack with the result, after the record and its cell have
       been found through it. */
    ST(0) = field_sv(aTHX_ f, rec, el, cell->serial);
    XSRETURN(1);
}

/* ---- Methods every list class has: new, DESTROY, array_count, error ---- */
XS(xs_new);
/* Makes an empty object: the zeroed cell has no list, count 0 and serial 0, which is not alive, so
   accessors return undef. The class name is taken from the argument, so a subclass gets objects of
   its own class. */
XS(xs_new) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "CLASS");
    list_cell *c;
    Newxz(c, 1, list_cell);
    ST(0) = new_object(aTHX_ SvPV_nolen(ST(0)), c);
    XSRETURN(1);
}

XS(xs_destroy);
XS(xs_destroy) {
    dXSARGS;
    /* Here and in the methods below ix is the object's kind; in xs_field it is a row number. */
    dXSI32;
    if (items != 1) croak_xs_usage(cv, "self");
    char full[96];
    full_name(full, sizeof full, ix, "DESTROY");
    char cls[64];
    snprintf(cls, sizeof cls, "PV::MC::%s", kinds[ix].name);
    list_cell *c = cell_of(aTHX_ ST(0), cls);
    if (!c) {
        warn_self(aTHX_ full);
        XSRETURN_UNDEF;
    }
    /* The cell only: the records are freed by free_response. */
    Safefree(c);
    XSRETURN_EMPTY;
}

/* Takes the count from the cell without asking the live set, so it touches no record and needs
   none to be alive. A fresh object gives 0. */
XS(xs_array_count);
XS(xs_array_count) {
    dXSARGS;
    dXSI32;
    if (items != 1) croak_xs_usage(cv, "self");
    char full[96], cls[64];
    full_name(full, sizeof full, ix, "array_count");
    snprintf(cls, sizeof cls, "PV::MC::%s", kinds[ix].name);
    list_cell *c = cell_of(aTHX_ ST(0), cls);
    if (!c) {
        warn_self(aTHX_ full);
        XSRETURN_UNDEF;
    }
    ST(0) = sv_2mortal(newSVuv(c->count));
    XSRETURN(1);
}

/* error(self, error, index): the error object addresses record index's
 * error part, or nothing. class_set_rsp_t reads record 0 whatever index. */
XS(xs_error);
/* Nothing is copied: the caller's error object is pointed at the record, and the method itself
   returns an empty list. */
XS(xs_error) {
    dXSARGS;
    dXSI32;
    if (items != 3) croak_xs_usage(cv, "self, error, index");
    char full[96], cls[64];
    full_name(full, sizeof full, ix, "error");
    snprintf(cls, sizeof cls, "PV::MC::%s", kinds[ix].name);
    UV index = ix == K_CSET ? 0 : SvUV(ST(2));
    /* record_at checks self again, but by then its NULL would clear the error object. Checking
       here first leaves that object as it was when self is wrong. */
    if (!cell_of(aTHX_ ST(0), cls)) {
        warn_self(aTHX_ full);
        XSRETURN_UNDEF;
    }
    error_cell *e = cell_of(aTHX_ ST(1), ERRNUM_CLASS);
    if (!e) {
        Perl_warn(aTHX_ "%s() -- error is not a blessed SV reference", full);
        XSRETURN_UNDEF;
    }
    list_cell *c = NULL;
    /* NULL also for freed records or an index past the end. The two lines below then empty the
       error object, so it does not go on showing an earlier record. */
    mc_errnum_t *rec = record_at(aTHX_ ST(0), ix, full, index, &c);
    e->error = rec; /* every record begins with its error part */
    /* With the response's serial, the error object's address can be checked against the live set
       before it is read. */
    e->serial = rec ? c->serial : 0;
    XSRETURN_EMPTY;
}

XS(xs_clone_skip);
/* Perl calls this by name for each class when a thread starts. A true answer keeps the class's
   objects from being copied into the new thread, which sees undefined values in their place. */
XS(xs_clone_skip) {
    dXSARGS;
    PERL_UNUSED_VAR(items);
    /* A cloned object would free its cell twice. */
    ST(0) = sv_2mortal(newSViv(1));
    XSRETURN(1);
}

/* Creates the Perl method and stores a number with it, which dXSI32 reads back as ix at each call.
   The file name is not copied by newXS, so it must stay valid as long as the method does. */
static void add(pTHX_ int kind, const char *method, XSUBADDR_t sub, I32 any, const char *file) {
    char full[96];
    full_name(full, sizeof full, kind, method);
    CV *cv = newXS(full, sub, file);
    CvXSUBANY(cv).any_i32 = any;
}

/* Registers the table's accessors first, each with its row number, then the common methods, each
   with its kind. Both must match what the functions take ix for. */
void register_object_methods(pTHX_ const char *file) {
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
        add(aTHX_ fields[i].kind, fields[i].method, xs_field, (I32)i, file);
    /* The attribute and action classes lie after K_RESPONSES: they get new, DESTROY and
       CLONE_SKIP, but no array_count or error. */
    for (int k = K_ENUM; k <= K_ACTION; ++k) {
        add(aTHX_ k, "new", xs_new, k, file);
        add(aTHX_ k, "DESTROY", xs_destroy, k, file);
        add(aTHX_ k, "CLONE_SKIP", xs_clone_skip, k, file);
        if (k <= K_RESPONSES) add(aTHX_ k, "array_count", xs_array_count, k, file);
        /* The three kinds left out are those whose table methods take no index; they get no error
           method from here. */
        if (k <= K_RESPONSES && k != K_CQUERY && k != K_DEF && k != K_UNDEF)
            add(aTHX_ k, "error", xs_error, k, file);
    }
}
