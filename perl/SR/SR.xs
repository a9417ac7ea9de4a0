/* PV::SR: the registry for Perl scripts. Each registry sub calls one sr_
 * function and hands back its code; the objects only hold the interface's
 * handles and results. */
#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pv_typemap.h"
#include "sr_rows.h"

#define TREE "PV::SR::tree_handle_t"
#define TABLE "PV::SR::table_handle_t"
#define ENTRIES "PV::SR::entry_metadata_t"
#define METADATA "PV::SR::table_metadata_t"
#define RESOURCE_ID "PV::SR::resource_id_t"

typedef struct entry_rec {
    sr_entry_metadata_t *list;
    pv_uint32_t count;
} entry_rec;

typedef struct metadata_rec {
    sr_table_metadata_t *md; /* &own until the interface fills it */
    pv_int32_t count;        /* column definitions that md holds */
    sr_table_metadata_t own;
} metadata_rec;

typedef struct resource_id_rec {
    pv_resource_id_t *id;
    pv_resource_id_t own;
} resource_id_rec;

static int blessed_scalar(pTHX_ SV *sv, const char *cls) {
    /* The class is checked too: a record of another class read as this one
     * would be read past its end. */
    return sv && SvROK(sv) && SvOBJECT(SvRV(sv)) && SvTYPE(SvRV(sv)) <= SVt_PVMG &&
           SvIOK(SvRV(sv)) && SvIVX(SvRV(sv)) != 0 && (!cls || sv_derived_from(sv, cls));
}

/* The record of an object argument of a registry sub, or NULL after the
 * warning. A NULL class takes any object (records the interface never
 * reads). */
static void *object(pTHX_ SV *sv, const char *cls, const char *sub, const char *arg) {
    if (blessed_scalar(aTHX_ sv, cls)) return INT2PTR(void *, SvIVX(SvRV(sv)));
    Perl_warn(aTHX_ "PV::SR::sr_%s() -- %s is not a blessed SV reference", sub, arg);
    return NULL;
}

/* The record behind self of a method, or NULL after the warning. */
static void *self_of(pTHX_ SV *sv, const char *cls, const char *method) {
    char full[64];
    snprintf(full, sizeof full, "PV::SR::%s", cls);
    if (blessed_scalar(aTHX_ sv, full)) return INT2PTR(void *, SvIVX(SvRV(sv)));
    Perl_warn(aTHX_ "PV::SR::%s::%s() -- self is not a blessed SV reference", cls, method);
    return NULL;
}

static SV *new_object(pTHX_ const char *cls, void *record) {
    SV *sv = newSV(0);
    sv_setref_pv(sv, cls, record);
    return sv;
}

static const char *text(pTHX_ SV *sv) { return SvPV_nolen(sv); }

/* A data element argument; NULL after a warning when it did not convert. */
static data_element_t *element_arg(pTHX_ SV *sv, const char *sub, const char *arg) {
    int status;
    data_element_t *de = unpack_data_element(aTHX_ sv, &status);
    if (de && status == 0) return de;
    if (!de && !hv_of(sv))
        Perl_warn(aTHX_ "PV::SR::sr_%s() -- %s is not a data element", sub, arg);
    XS_release_data_element_tPtr(de);
    return NULL;
}

/* The type of a result data element: a hash whose "type" is an integer. */
static int result_type(pTHX_ SV *sv, const char *sub, pv_data_type_t *type) {
    HV *hv = hv_of(sv);
    SV *t = hv ? hv_field(aTHX_ hv, "type") : NULL;
    if (!t || !SvIOK(t)) {
        Perl_warn(aTHX_ "PV::SR::sr_%s() -- result is not a data element", sub);
        return 1;
    }
    *type = (pv_data_type_t)SvIV(t);
    return 0;
}

/* A list of column names; 0 when it converted (an empty array is no list),
 * 1 after the warning when it did not or holds a name that is no string. */
static int names_arg(pTHX_ SV *sv, pv_char_t ***list, pv_uint32_t *count) {
    pv_uint32_t bad;
    *list = unpack_string_list(aTHX_ sv, count, &bad);
    if (bad == 0) return 0;
    release_string_list(*list, *count);
    *list = NULL;
    return 1;
}

/* The interface reads as many names as the count says: more than the list
 * holds would be read past its end. */
static int count_fits(pTHX_ const char *sub, const char *arg, pv_uint32_t count, pv_uint32_t have) {
    if (count <= have) return 1;
    Perl_warn(aTHX_ "PV::SR::sr_%s() -- %s asks for %u names of %u", sub, arg, (unsigned)count,
              (unsigned)have);
    return 0;
}

/* A selection holding a substitution marker has no value to substitute:
 * the interface would read an argument that is not there. Only the first
 * "$" matters: the interface stops at a marker it does not know. */
static int has_marker(const char *s) {
    const char *p = strchr(s, '$');
    if (!p) return 0;
    int a = toupper((unsigned char)p[1]), b = a ? toupper((unsigned char)p[2]) : 0;
    return strchr("ILFDSB", a) != NULL && a != 0 ? 1
           : a == 'U'                            ? b == 'I' || b == 'L'
           : a == 'R'                            ? b == 'H'
                                                 : 0;
}

/* The selection as the interface takes it: an empty one is none. */
static const char *selection(pTHX_ SV *sv) {
    const char *s = SvPV_nolen(sv);
    return *s ? s : NULL;
}

static int uint64_arg(pTHX_ SV *sv, pv_uint64_t *out) { return unpack_uint64(aTHX_ sv, out); }

#define PUSH_RC(rc) XPUSHs(sv_2mortal(newSViv(rc)))

MODULE = PV::SR		PACKAGE = PV::SR

void
constant(...)
  PPCODE:
    /* The usage text keeps its historical spacing. */
    if (items != 2) croak_xs_usage(cv, "name,arg");
    SV *name = ST(0), *arg = ST(1);
    static const struct { const char *name; IV value; } known[] = {
        {"SR_READ", SR_READ},         {"SR_WRITE", SR_WRITE},
        {"SR_METADATA", SR_METADATA}, {"SR_BLOCKING", SR_BLOCKING},
        {"SR_NONBLOCKING", SR_NONBLOCKING}, {"SR_ACLS_PLACEHOLDER", 0}};
    const char *n = SvPV_nolen(name);
    (void)SvIV(arg);
    IV value = 0;
    errno = EINVAL;
    if (n[0] == 'S') {
        for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
            if (strcmp(n, known[i].name) == 0) {
                value = known[i].value;
                errno = 0;
                break;
            }
        }
    }
    XPUSHs(sv_2mortal(newSViv(value)));

void
putenv(value)
    SV *value
  PPCODE:
    /* The environment keeps this copy for the life of the process. */
    char *copy = strdup(SvPV_nolen(value));
    PUSH_RC(copy ? putenv(copy) : -1);

void
open_tree(TreeHandle, number_of_retries, timeout)
    SV *TreeHandle
    SV *number_of_retries
    SV *timeout
  PPCODE:
    pv_uint32_t retries = (pv_uint32_t)SvUV(number_of_retries);
    pv_uint64_t t;
    int bad = uint64_arg(aTHX_ timeout, &t);
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "open_tree", "TreeHandle");
    if (!tree || bad) XSRETURN_UNDEF;
    PUSH_RC(sr_open_tree(tree, (pv_int32_t)retries, (pv_int64_t)t));

void
mount_local_tree(tree_handle, directory_name, fs_directory_name, create)
    SV *tree_handle
    SV *directory_name
    SV *fs_directory_name
    SV *create
  PPCODE:
    const char *dir = text(aTHX_ directory_name), *fs = text(aTHX_ fs_directory_name);
    pv_int32_t c = (pv_int32_t)SvIV(create);
    sr_opaque_handle_t *tree = object(aTHX_ tree_handle, TREE, "mount_local_tree", "tree_handle");
    if (!tree) XSRETURN_UNDEF;
    PUSH_RC(sr_mount_local_tree(*tree, dir, fs, c));

void
mount_global_tree(tree_handle, directory_name, server_list)
    SV *tree_handle
    SV *directory_name
    SV *server_list
  PPCODE:
    const char *dir = text(aTHX_ directory_name);
    sr_opaque_handle_t *tree = object(aTHX_ tree_handle, TREE, "mount_global_tree", "tree_handle");
    if (!tree || !object(aTHX_ server_list, NULL, "mount_global_tree", "server_list"))
        XSRETURN_UNDEF;
    /* The interface takes the servers as a list it never reads. */
    PUSH_RC(sr_mount_global_tree(*tree, dir, NULL));

void
mount_directory(TreeHandle, directory_name, server_list)
    SV *TreeHandle
    SV *directory_name
    SV *server_list
  PPCODE:
    const char *dir = text(aTHX_ directory_name);
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "mount_directory", "TreeHandle");
    if (!tree || !object(aTHX_ server_list, NULL, "mount_directory", "server_list"))
        XSRETURN_UNDEF;
    PUSH_RC(sr_mount_directory(*tree, dir, NULL));

void
unmount_directory(TreeHandle, directory_name)
    SV *TreeHandle
    SV *directory_name
  PPCODE:
    const char *dir = text(aTHX_ directory_name);
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "unmount_directory", "TreeHandle");
    if (!tree) XSRETURN_UNDEF;
    PUSH_RC(sr_unmount_directory(*tree, dir));

void
close_tree(TreeHandle)
    SV *TreeHandle
  PPCODE:
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "close_tree", "TreeHandle");
    if (!tree) XSRETURN_UNDEF;
    int rc = sr_close_tree(*tree);
    *tree = 0;
    PUSH_RC(rc);

void
change_current_directory(TreeHandle, directory_name)
    SV *TreeHandle
    SV *directory_name
  PPCODE:
    const char *dir = text(aTHX_ directory_name);
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "change_current_directory", "TreeHandle");
    if (!tree) XSRETURN_UNDEF;
    PUSH_RC(sr_change_current_directory(*tree, dir));

void
get_current_directory(TreeHandle, directory_name)
    SV *TreeHandle
    SV *directory_name
  PPCODE:
    char *dir = SvPV_nolen(directory_name);
    char *start = dir;
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "get_current_directory", "TreeHandle");
    if (!tree) XSRETURN_UNDEF;
    int rc = sr_get_current_directory(*tree, &dir);
    if (dir != start) {
        sv_setpv(directory_name, dir);
        free(dir);
    }
    SvSETMAGIC(directory_name);
    PUSH_RC(rc);

void
create_directory(TreeHandle, directory_name, storage, force)
    SV *TreeHandle
    SV *directory_name
    SV *storage
    SV *force
  PPCODE:
    const char *dir = text(aTHX_ directory_name);
    sr_storage_t s = (sr_storage_t)SvIV(storage);
    pv_int32_t f = (pv_int32_t)SvIV(force);
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "create_directory", "TreeHandle");
    if (!tree) XSRETURN_UNDEF;
    PUSH_RC(sr_create_directory(*tree, dir, s, f));

void
delete_directory(TreeHandle, directory_name, recursive)
    SV *TreeHandle
    SV *directory_name
    SV *recursive
  PPCODE:
    const char *dir = text(aTHX_ directory_name);
    pv_int32_t r = (pv_int32_t)SvIV(recursive);
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "delete_directory", "TreeHandle");
    if (!tree) XSRETURN_UNDEF;
    PUSH_RC(sr_delete_directory(*tree, dir, r));

void
get_directory_list(TreeHandle, directory_name, recursive, entryMetaData)
    SV *TreeHandle
    SV *directory_name
    SV *recursive
    SV *entryMetaData
  PPCODE:
    const char *dir = text(aTHX_ directory_name);
    pv_int32_t r = (pv_int32_t)SvIV(recursive);
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "get_directory_list", "TreeHandle");
    if (!tree) XSRETURN_UNDEF;
    entry_rec *e = object(aTHX_ entryMetaData, ENTRIES, "get_directory_list", "entryMetaData");
    if (!e) XSRETURN_UNDEF;
    /* A listing the object still holds would be lost when overwritten. */
    if (e->list) sr_free_directory_list(e->list, (pv_int32_t)e->count);
    e->list = NULL;
    pv_int32_t n = 0;
    int rc = sr_get_directory_list(*tree, dir, r, &e->list, &n);
    if (rc != 0 || n < 0) {
        if (rc == 0) sr_free_directory_list(e->list, n);
        e->list = NULL;
        n = 0;
    }
    e->count = (pv_uint32_t)n;
    PUSH_RC(rc);

void
free_directory_list(entryMetaData)
    SV *entryMetaData
  PPCODE:
    entry_rec *e = object(aTHX_ entryMetaData, ENTRIES, "free_directory_list", "entryMetaData");
    if (!e) XSRETURN_UNDEF;
    int rc = sr_free_directory_list(e->list, (pv_int32_t)e->count);
    e->list = NULL;
    e->count = 0;
    PUSH_RC(rc);

void
is_in_directory(TreeHandle, directory_name, entry_name, entry_type, entry_storage)
    SV *TreeHandle
    SV *directory_name
    SV *entry_name
    SV *entry_type
    SV *entry_storage
  PPCODE:
    const char *dir = text(aTHX_ directory_name), *name = text(aTHX_ entry_name);
    sr_entry_t type = (sr_entry_t)SvIV(entry_type);
    sr_storage_t storage = (sr_storage_t)SvIV(entry_storage);
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "is_in_directory", "TreeHandle");
    if (!tree) XSRETURN_UNDEF;
    int rc = sr_is_in_directory(*tree, dir, name, &type, &storage);
    sv_setiv(entry_type, type);
    SvSETMAGIC(entry_type);
    sv_setiv(entry_storage, storage);
    SvSETMAGIC(entry_storage);
    PUSH_RC(rc);

void
move_entry(TreeHandle, source_entry_name, target_entry_name, overwrite)
    SV *TreeHandle
    SV *source_entry_name
    SV *target_entry_name
    SV *overwrite
  ALIAS:
    copy_entry = 1
  PPCODE:
    const char *from = text(aTHX_ source_entry_name), *to = text(aTHX_ target_entry_name);
    pv_int32_t o = (pv_int32_t)SvIV(overwrite);
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, ix ? "copy_entry" : "move_entry", "TreeHandle");
    if (!tree) XSRETURN_UNDEF;
    PUSH_RC(ix ? sr_copy_entry(*tree, from, to, o) : sr_move_entry(*tree, from, to, o));

void
create_table(tree_handle, table_name, columns, result_table_handle)
    SV *tree_handle
    SV *table_name
    SV *columns
    SV *result_table_handle
  PPCODE:
    const char *name = text(aTHX_ table_name);
    column_array_t *ca = unpack_column_array(aTHX_ columns);
    sr_opaque_handle_t *tree = object(aTHX_ tree_handle, TREE, "create_table", "tree_handle");
    sr_opaque_handle_t *table =
        tree ? object(aTHX_ result_table_handle, TABLE, "create_table", "result_table_handle") : NULL;
    if (!tree || !table || !ca) {
        release_column_array(ca);
        XSRETURN_UNDEF;
    }
    int rc = sr_create_table(*tree, name, ca->columns, ca->count, table);
    release_column_array(ca);
    PUSH_RC(rc);

void
delete_table(tree_handle, table_name)
    SV *tree_handle
    SV *table_name
  PPCODE:
    const char *name = text(aTHX_ table_name);
    sr_opaque_handle_t *tree = object(aTHX_ tree_handle, TREE, "delete_table", "tree_handle");
    if (!tree) XSRETURN_UNDEF;
    PUSH_RC(sr_delete_table(*tree, name));

void
add_columns(table_handle, new_columns)
    SV *table_handle
    SV *new_columns
  PPCODE:
    column_array_t *ca = unpack_column_array(aTHX_ new_columns);
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, "add_columns", "table_handle");
    if (!table || !ca) {
        release_column_array(ca);
        XSRETURN_UNDEF;
    }
    int rc = sr_add_columns(*table, ca->columns, ca->count);
    release_column_array(ca);
    PUSH_RC(rc);

void
delete_columns(table_handle, column_names, array_count)
    SV *table_handle
    SV *column_names
    SV *array_count
  PPCODE:
    pv_char_t **names;
    pv_uint32_t have;
    int bad = names_arg(aTHX_ column_names, &names, &have);
    pv_uint32_t count = (pv_uint32_t)SvUV(array_count);
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, "delete_columns", "table_handle");
    if (!table || bad || !count_fits(aTHX_ "delete_columns", "array_count", count, have)) {
        release_string_list(names, have);
        XSRETURN_UNDEF;
    }
    int rc = sr_delete_columns(*table, names, count);
    release_string_list(names, have);
    PUSH_RC(rc);

void
get_table_metadata(table_handle, all_metadata, metadata)
    SV *table_handle
    SV *all_metadata
    SV *metadata
  PPCODE:
    pv_int32_t all = (pv_int32_t)SvIV(all_metadata);
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, "get_table_metadata", "table_handle");
    if (!table) XSRETURN_UNDEF;
    metadata_rec *m = object(aTHX_ metadata, METADATA, "get_table_metadata", "metadata");
    if (!m) XSRETURN_UNDEF;
    sr_table_metadata_t *got = NULL;
    int rc = sr_get_table_metadata(*table, all, &got);
    m->count = 0;
    if (rc == 0 && got) {
        /* Metadata the object held before would be lost when replaced. */
        if (m->md != &m->own) sr_free_table_metadata(m->md);
        m->md = got;
        m->count = got->column_definitions ? (pv_int32_t)got->number_of_columns : 0;
    }
    PUSH_RC(rc);

void
free_table_metadata(metadata)
    SV *metadata
  PPCODE:
    metadata_rec *m = object(aTHX_ metadata, METADATA, "free_table_metadata", "metadata");
    if (!m) XSRETURN_UNDEF;
    /* The record's own metadata is not the interface's to release. */
    int rc = sr_free_table_metadata(m->md == &m->own ? NULL : m->md);
    m->md = &m->own;
    m->count = 0;
    PUSH_RC(rc);

void
change_column_name(table_handle, column_name, new_name)
    SV *table_handle
    SV *column_name
    SV *new_name
  PPCODE:
    const char *from = text(aTHX_ column_name), *to = text(aTHX_ new_name);
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, "change_column_name", "table_handle");
    if (!table) XSRETURN_UNDEF;
    PUSH_RC(sr_change_column_name(*table, from, to));

void
change_default_value(table_handle, column_name, new_value)
    SV *table_handle
    SV *column_name
    SV *new_value
  PPCODE:
    const char *name = text(aTHX_ column_name);
    data_element_t *de = element_arg(aTHX_ new_value, "change_default_value", "new_value");
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, "change_default_value", "table_handle");
    /* The registry takes a zero value of type 0 as a new default of zero:
     * a value that did not convert must not reach it. */
    if (!table || !de) {
        XS_release_data_element_tPtr(de);
        XSRETURN_UNDEF;
    }
    int rc = sr_change_default_value(*table, name, de->cell, de->data_type);
    XS_release_data_element_tPtr(de);
    PUSH_RC(rc);

void
open_table(tree_handle, table_name, mode, result_table_handle)
    SV *tree_handle
    SV *table_name
    SV *mode
    SV *result_table_handle
  PPCODE:
    const char *name = text(aTHX_ table_name);
    pv_int32_t m = (pv_int32_t)SvIV(mode);
    sr_opaque_handle_t *tree = object(aTHX_ tree_handle, TREE, "open_table", "tree_handle");
    if (!tree) XSRETURN_UNDEF;
    sr_opaque_handle_t *table = object(aTHX_ result_table_handle, TABLE, "open_table", "result_table_handle");
    if (!table) XSRETURN_UNDEF;
    PUSH_RC(sr_open_table(*tree, name, m, table));

void
close_table(table_handle)
    SV *table_handle
  PPCODE:
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, "close_table", "table_handle");
    if (!table) XSRETURN_UNDEF;
    int rc = sr_close_table(*table);
    *table = 0;
    PUSH_RC(rc);

void
select(...)
  PPCODE:
    if (items != 5)
        croak_xs_usage(cv, "table_handle, column_names, array_count,result_table_handle, selection_string");
    SV *table_handle = ST(0), *column_names = ST(1), *array_count = ST(2);
    SV *result_table_handle = ST(3), *selection_string = ST(4);
    pv_char_t **names;
    pv_uint32_t have;
    int bad = names_arg(aTHX_ column_names, &names, &have);
    pv_uint32_t count = (pv_uint32_t)SvUV(array_count);
    const char *sel = selection(aTHX_ selection_string);
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, "select", "table_handle");
    sr_opaque_handle_t *result =
        table ? object(aTHX_ result_table_handle, TABLE, "select", "result_table_handle") : NULL;
    /* No list selects every column, whatever the count. */
    if (!table || !result || bad || (names && !count_fits(aTHX_ "select", "array_count", count, have))) {
        release_string_list(names, have);
        XSRETURN_UNDEF;
    }
    int rc = sel && has_marker(sel) ? SR_SE_NO_VAR_PARAMETER
                                    : sr_select(*table, names, names ? count : 0, result, sel);
    release_string_list(names, have);
    PUSH_RC(rc);

void
join(first_table_handle, first_prefix, first_column_names, first_column_count, second_table_handle, second_prefix, second_column_names, second_column_count, foreign_key, new_table_handle, selection_string)
    SV *first_table_handle
    SV *first_prefix
    SV *first_column_names
    SV *first_column_count
    SV *second_table_handle
    SV *second_prefix
    SV *second_column_names
    SV *second_column_count
    SV *foreign_key
    SV *new_table_handle
    SV *selection_string
  PPCODE:
    const char *p1 = text(aTHX_ first_prefix);
    pv_char_t **n1, **n2;
    pv_uint32_t h1, h2;
    int bad = names_arg(aTHX_ first_column_names, &n1, &h1);
    pv_uint32_t c1 = (pv_uint32_t)SvUV(first_column_count);
    const char *p2 = text(aTHX_ second_prefix);
    bad |= names_arg(aTHX_ second_column_names, &n2, &h2);
    pv_uint32_t c2 = (pv_uint32_t)SvUV(second_column_count);
    const char *key = text(aTHX_ foreign_key), *sel = selection(aTHX_ selection_string);
    sr_opaque_handle_t *t1 = object(aTHX_ first_table_handle, TABLE, "join", "first_table_handle");
    sr_opaque_handle_t *t2 = t1 ? object(aTHX_ second_table_handle, TABLE, "join", "second_table_handle") : NULL;
    sr_opaque_handle_t *out = t2 ? object(aTHX_ new_table_handle, TABLE, "join", "new_table_handle") : NULL;
    int rc = 0;
    if (out && !bad) {
        rc = sel && has_marker(sel) ? SR_SE_NO_VAR_PARAMETER
                                    : sr_join(*t1, p1, n1, c1, *t2, p2, n2, c2, key, out, sel);
    }
    release_string_list(n1, h1);
    release_string_list(n2, h2);
    if (!out || bad) XSRETURN_UNDEF;
    PUSH_RC(rc);

void
copy_table(TableHandle, target_table_name, overwrite)
    SV *TableHandle
    SV *target_table_name
    SV *overwrite
  ALIAS:
    move_table = 1
  PPCODE:
    const char *to = text(aTHX_ target_table_name);
    pv_int32_t o = (pv_int32_t)SvIV(overwrite);
    sr_opaque_handle_t *table = object(aTHX_ TableHandle, TABLE, ix ? "move_table" : "copy_table", "TableHandle");
    if (!table) XSRETURN_UNDEF;
    PUSH_RC(ix ? sr_move_table(*table, to, o) : sr_copy_table(*table, to, o));

void
add_row(table_handle, columns, values)
    SV *table_handle
    SV *columns
    SV *values
  PPCODE:
    pv_char_t **names;
    pv_uint32_t have;
    int bad = names_arg(aTHX_ columns, &names, &have);
    value_struct_t *vs = unpack_value_struct(aTHX_ values);
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, "add_row", "table_handle");
    if (!table || bad || !vs || !count_fits(aTHX_ "add_row", "values", (pv_uint32_t)vs->count, have)) {
        release_string_list(names, have);
        release_value_struct(vs);
        XSRETURN_UNDEF;
    }
    int rc = sr_add_row(*table, names, vs->cells, vs->types, (pv_uint32_t)vs->count);
    release_string_list(names, have);
    release_value_struct(vs);
    PUSH_RC(rc);

void
delete_rows(table_handle, selection_criteria)
    SV *table_handle
    SV *selection_criteria
  PPCODE:
    const char *sel = selection(aTHX_ selection_criteria);
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, "delete_rows", "table_handle");
    if (!table) XSRETURN_UNDEF;
    PUSH_RC(sel && has_marker(sel) ? SR_SE_NO_VAR_PARAMETER : sr_delete_rows(*table, sel));

void
get_field_by_key(table_handle, row_key, column_name, result)
    SV *table_handle
    SV *row_key
    SV *column_name
    SV *result
  ALIAS:
    get_field_by_index = 1
  PPCODE:
    const char *sub = ix ? "get_field_by_index" : "get_field_by_key";
    data_element_t *key = NULL;
    pv_int32_t row = 0;
    int bad = 0;
    if (ix)
        row = (pv_int32_t)SvIV(row_key);
    else
        bad = !(key = element_arg(aTHX_ row_key, sub, "row_key"));
    const char *name = text(aTHX_ column_name);
    pv_data_type_t type = PV_UNKNOWN;
    bad |= result_type(aTHX_ result, sub, &type);
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, sub, "table_handle");
    if (!table || bad) {
        XS_release_data_element_tPtr(key);
        XSRETURN_UNDEF;
    }
    pv_value_t cell;
    memset(&cell, 0, sizeof cell);
    int rc = ix ? sr_get_field_by_index(*table, row, name, &cell)
                : sr_get_field_by_key(*table, key->cell, key->data_type, name, &cell);
    XS_release_data_element_tPtr(key);
    PUSH_RC(rc);
    if (rc == 0) {
        data_element_t out;
        memset(&out, 0, sizeof out);
        out.data_type = type;
        out.value = &out.cell;
        out.cell = cell;
        SV *sv = sv_newmortal();
        XS_pack_data_element_tPtr(aTHX_ sv, &out);
        free_registry_value(type, &cell);
        XPUSHs(sv);
    }

void
get_fields_by_key(table_handle, row_key, column_names, result)
    SV *table_handle
    SV *row_key
    SV *column_names
    SV *result
  ALIAS:
    get_fields_by_index = 1
  PPCODE:
    const char *sub = ix ? "get_fields_by_index" : "get_fields_by_key";
    data_element_t *key = NULL;
    pv_int32_t row = 0;
    int bad = 0;
    if (ix)
        row = (pv_int32_t)SvIV(row_key);
    else
        bad = !(key = element_arg(aTHX_ row_key, sub, "row_key"));
    pv_char_t **names;
    pv_uint32_t have;
    bad |= names_arg(aTHX_ column_names, &names, &have);
    value_struct_t *vs = unpack_value_struct(aTHX_ result);
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, sub, "table_handle");
    if (!table || bad || !vs || !count_fits(aTHX_ sub, "result", (pv_uint32_t)vs->count, have)) {
        XS_release_data_element_tPtr(key);
        release_string_list(names, have);
        release_value_struct(vs);
        XSRETURN_UNDEF;
    }
    /* The interface overwrites the cells with values of its own. */
    clear_value_struct(vs);
    int rc = ix ? sr_get_fields_by_index(*table, row, names, vs->cells, (pv_uint32_t)vs->count)
                : sr_get_fields_by_key(*table, key->cell, key->data_type, names, vs->cells,
                                       (pv_uint32_t)vs->count);
    XS_release_data_element_tPtr(key);
    release_string_list(names, have);
    PUSH_RC(rc);
    if (rc == 0) XPUSHs(sv_2mortal(pack_value_struct(aTHX_ vs)));
    /* What the interface wrote is freed even after a failure half-way. */
    free_registry_cells(vs);
    release_value_struct(vs);

void
set_field_by_key(table_handle, row_key, column_name, new_field)
    SV *table_handle
    SV *row_key
    SV *column_name
    SV *new_field
  ALIAS:
    set_field_by_index = 1
  PPCODE:
    const char *sub = ix ? "set_field_by_index" : "set_field_by_key";
    data_element_t *key = NULL;
    pv_int32_t row = 0;
    int bad = 0;
    if (ix)
        row = (pv_int32_t)SvIV(row_key);
    else
        bad = !(key = element_arg(aTHX_ row_key, sub, "row_key"));
    const char *name = text(aTHX_ column_name);
    data_element_t *value = element_arg(aTHX_ new_field, sub, "new_field");
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, sub, "table_handle");
    int rc = 0;
    if (table && !bad && value)
        rc = ix ? sr_set_field_by_index(*table, row, name, &value->cell, value->data_type)
                : sr_set_field_by_key(*table, key->cell, key->data_type, name, &value->cell,
                                      value->data_type);
    XS_release_data_element_tPtr(key);
    XS_release_data_element_tPtr(value);
    if (!table || bad || !value) XSRETURN_UNDEF;
    PUSH_RC(rc);

void
set_fields_by_key(table_handle, row_key, column_names, values)
    SV *table_handle
    SV *row_key
    SV *column_names
    SV *values
  ALIAS:
    set_fields_by_index = 1
  PPCODE:
    const char *sub = ix ? "set_fields_by_index" : "set_fields_by_key";
    data_element_t *key = NULL;
    pv_int32_t row = 0;
    int bad = 0;
    if (ix)
        row = (pv_int32_t)SvIV(row_key);
    else
        bad = !(key = element_arg(aTHX_ row_key, sub, "row_key"));
    pv_char_t **names;
    pv_uint32_t have;
    bad |= names_arg(aTHX_ column_names, &names, &have);
    value_struct_t *vs = unpack_value_struct(aTHX_ values);
    sr_opaque_handle_t *table = object(aTHX_ table_handle, TABLE, sub, "table_handle");
    int ok = table && !bad && vs && count_fits(aTHX_ sub, "values", (pv_uint32_t)vs->count, have);
    int rc = 0;
    if (ok)
        rc = ix ? sr_set_fields_by_index(*table, row, names, vs->cells, vs->types,
                                         (pv_uint32_t)vs->count)
                : sr_set_fields_by_key(*table, key->cell, key->data_type, names, vs->cells,
                                       vs->types, (pv_uint32_t)vs->count);
    XS_release_data_element_tPtr(key);
    release_string_list(names, have);
    release_value_struct(vs);
    if (!ok) XSRETURN_UNDEF;
    PUSH_RC(rc);

void
who_has_lock(tree_handle, table_name, result)
    SV *tree_handle
    SV *table_name
    SV *result
  PPCODE:
    const char *name = text(aTHX_ table_name);
    sr_opaque_handle_t *tree = object(aTHX_ tree_handle, TREE, "who_has_lock", "tree_handle");
    if (!tree || !object(aTHX_ result, NULL, "who_has_lock", "result")) XSRETURN_UNDEF;
    sr_lock_owner_t *owners = NULL;
    pv_int32_t count = 0;
    PUSH_RC(sr_who_has_lock(*tree, name, &owners, &count));

void
lock_tables(blocking_flag, timeout, lock_id, ...)
    SV *blocking_flag
    SV *timeout
    SV *lock_id
  PPCODE:
    pv_int32_t blocking = (pv_int32_t)SvIV(blocking_flag);
    pv_uint64_t t;
    int bad = uint64_arg(aTHX_ timeout, &t);
    resource_id_rec *id = object(aTHX_ lock_id, RESOURCE_ID, "lock_tables", "lock_id");
    if (!id || bad) XSRETURN_UNDEF;
    AV *lists[2] = {NULL, NULL};
    for (int l = 0; l < 2; ++l) {
        if (items <= 4 + l) continue;
        SV *sv = ST(4 + l);
        if ((lists[l] = av_of(sv)) == NULL && l == 0)
            Perl_warn(aTHX_ "SvTYPE for input: %d", SvROK(sv) ? (int)SvTYPE(SvRV(sv)) : (int)SvTYPE(sv));
    }
    SSize_t n0 = lists[0] ? av_top_index(lists[0]) + 1 : 0;
    SSize_t n1 = lists[1] ? av_top_index(lists[1]) + 1 : 0;
    sr_opaque_handle_t *handles = safecalloc((size_t)(n0 + n1) + 1, sizeof *handles);
    sr_lock_t *kinds = safecalloc((size_t)(n0 + n1) + 1, sizeof *kinds);
    SSize_t k = 0;
    for (int l = 0; l < 2; ++l) {
        for (SSize_t i = 0; lists[l] && i <= av_top_index(lists[l]); ++i, ++k) {
            SV **e = av_fetch(lists[l], i, 0);
            if (!e || !blessed_scalar(aTHX_ *e, TABLE)) {
                Perl_warn(aTHX_ "PV::SR::table_handle_t: Entry %d is not a blessed object", (int)i);
                Safefree(handles);
                Safefree(kinds);
                XSRETURN_UNDEF;
            }
            handles[k] = *INT2PTR(sr_opaque_handle_t *, SvIVX(SvRV(*e)));
            /* The first list is read, the second written. */
            kinds[k] = l == 0 ? SR_READ_LOCK : SR_WRITE_LOCK;
        }
    }
    /* The interface's lock id is 64 bits: it travels in id1 and id2. */
    sr_opaque_handle_t lock = (sr_opaque_handle_t)id->id->id1 | (sr_opaque_handle_t)id->id->id2 << 32;
    int rc = sr_lock_tables(blocking, (pv_int64_t)t, &lock, handles, kinds, (pv_uint32_t)k);
    id->id->id1 = (pv_uint32_t)lock;
    id->id->id2 = (pv_uint32_t)(lock >> 32);
    Safefree(handles);
    Safefree(kinds);
    PUSH_RC(rc);

void
unlock_tables(lock_id)
    SV *lock_id
  PPCODE:
    resource_id_rec *id = object(aTHX_ lock_id, RESOURCE_ID, "unlock_tables", "lock_id");
    if (!id) XSRETURN_UNDEF;
    PUSH_RC(sr_unlock_tables((sr_opaque_handle_t)id->id->id1 | (sr_opaque_handle_t)id->id->id2 << 32));

void
dump_tree(TreeHandle)
    SV *TreeHandle
  PPCODE:
    sr_opaque_handle_t *tree = object(aTHX_ TreeHandle, TREE, "dump_tree", "TreeHandle");
    if (!tree) XSRETURN_UNDEF;
    int rc = sr_dump_tree(*tree);
    fflush(stdout);
    PUSH_RC(rc);

void
dump_table(TableHandle)
    SV *TableHandle
  PPCODE:
    sr_opaque_handle_t *table = object(aTHX_ TableHandle, TABLE, "dump_table", "TableHandle");
    if (!table) XSRETURN_UNDEF;
    int rc = sr_dump_table(*table);
    fflush(stdout);
    PUSH_RC(rc);

void
server_acknowledge()
  PPCODE:
    PUSH_RC(sr_server_acknowledge());

INCLUDE: objects.xsh
