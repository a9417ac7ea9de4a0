/* Value structures and column arrays of PV::SR. */
#define PERL_NO_GET_CONTEXT
#include "sr_rows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A range test, so it depends on the order of the pv_data_type_t values; PV_SBS_PTR lies inside
   the range and is excluded by hand. */
static int convertible(pv_data_type_t t) {
    return t >= PV_INT32 && t <= PV_SD_PTR_ARRAY && t != PV_SBS_PTR;
}

/* Never returns NULL: a missing element becomes an empty string. The text is cut at its first NUL,
   so "ab\0cd" of length 5 gives n = 2 and a zeroed block of 3 bytes whose last byte is the
   terminator. The caller releases the copy with Safefree. */
static char *copy_text(pTHX_ SV *sv) {
    STRLEN len;
    const char *s = sv ? SvPV(sv, len) : "";
    if (!sv) len = 0;
    size_t n = strnlen(s, len);
    char *c = safecalloc(n + 1, 1);
    memcpy(c, s, n);
    return c;
}

/* The shape of the input is checked in full before anything is allocated, so the early returns
   have nothing to release. After that, every failure goes through release_value_struct. With two
   types and no values, the result has two zeroed cells ready to be filled. */
value_struct_t *unpack_value_struct(pTHX_ SV *sv) {
    AV *av = av_of(sv);
    if (!av) {
        Perl_warn(aTHX_ "XS_unpack_value_struct_tPtr: RV is not an AV ref.");
        return NULL;
    }
    /* The types come first because their number sets the field count that the values are measured
       against. */
    AV *types = av_of(av_element(aTHX_ av, 1));
    if (!types) {
        Perl_warn(aTHX_ "XS_unpack_value_struct_tPtr: second array entry was not an AV ref");
        return NULL;
    }
    SSize_t n = av_top_index(types) + 1;
    if (n == 0) {
        Perl_warn(aTHX_ "XS_unpack_value_struct_tPtr: Empty type array");
        return NULL;
    }
    AV *values = av_of(av_element(aTHX_ av, 0));
    if (!values) {
        Perl_warn(aTHX_ "XS_unpack_value_struct_tPtr: first array entry was not an AV ref");
        return NULL;
    }
    SSize_t have = av_top_index(values) + 1;
    /* Either no values or exactly one per type: for three types, 0 or 3 pass and 2 is refused. */
    if (have != 0 && have != n) {
        Perl_warn(aTHX_ "XS_unpack_value_struct_tPtr: %ld values for %ld types", (long)have,
                  (long)n);
        return NULL;
    }
    value_struct_t *vs = safecalloc(1, sizeof *vs);
    vs->cells = safecalloc((size_t)n, sizeof *vs->cells);
    vs->types = safecalloc((size_t)n, sizeof *vs->types);
    /* The full count is set before the cells exist. This works because the arrays start zeroed and
       the release skips null cells: with three types and an unsupported one at index 1, only cell
       0 is there to free. */
    vs->count = (pv_int32_t)n;
    int failed = 0;
    for (SSize_t i = 0; i < n && !failed; ++i) {
        SV *t = av_element(aTHX_ types, i);
        vs->types[i] = (pv_data_type_t)(t ? SvIV(t) : 0);
        if (!convertible(vs->types[i])) {
            printf("assign_value_memory: type not supported yet: %d\n", (int)vs->types[i]);
            fflush(stdout);
            Perl_warn(aTHX_ "unpack_value_t: unsupported data type %d", (int)vs->types[i]);
            failed = 1;
            break;
        }
        /* The cell is allocated even when there is no value to convert, and is stored before the
           conversion so that a failure there still frees it. */
        vs->cells[i] = safecalloc(1, sizeof(pv_value_t));
        if (have)
            failed = unpack_value_t(aTHX_ vs->types[i], av_element(aTHX_ values, i), vs->cells[i]);
    }
    if (failed) {
        release_value_struct(vs);
        return NULL;
    }
    return vs;
}

/* The first two entries have the layout unpack_value_struct reads, so a result can be passed back
   in; the third, the count, is ignored there. Fields 7 and "ok" give [[7, "ok"], [their types],
   2]. vs is only read and stays with the caller. */
SV *pack_value_struct(pTHX_ const value_struct_t *vs) {
    AV *values = newAV(), *types = newAV(), *out = newAV();
    for (pv_int32_t i = 0; i < vs->count; ++i) {
        /* av_store takes over the new reference, so nothing is decremented here. */
        av_store(values, i, pack_value_t(aTHX_ vs->types[i], vs->cells[i]));
        av_store(types, i, newSViv(vs->types[i]));
    }
    av_store(out, 0, newRV_noinc((SV *)values));
    av_store(out, 1, newRV_noinc((SV *)types));
    av_store(out, 2, newSViv(vs->count));
    return newRV_noinc((SV *)out);
}

void clear_value_struct(value_struct_t *vs) {
    for (pv_int32_t i = 0; i < vs->count; ++i) {
        if (!vs->cells[i]) continue;
        release_value_memory(vs->types[i], vs->cells[i]);
        /* Zeroing keeps a later release_value_struct from freeing the same blocks again; the cells
           and types stay usable. */
        memset(vs->cells[i], 0, sizeof(pv_value_t));
    }
}

/* These blocks come from malloc and need free, not Safefree. ptr_char stands in for whichever
   pointer the type uses. A non-pointer value is left as it is, and nulling the pointer makes a
   second call harmless. */
void free_registry_value(pv_data_type_t type, pv_value_t *value) {
    if (!pv_is_pointer_type(type)) return;
    free(value->ptr_char);
    value->ptr_char = NULL;
}

/* Run this before release_value_struct when the registry filled the cells: the nulled pointers
   keep that function from handing malloc blocks to the release meant for converted values. */
void free_registry_cells(value_struct_t *vs) {
    for (pv_int32_t i = 0; i < vs->count; ++i)
        if (vs->cells[i]) free_registry_value(vs->types[i], vs->cells[i]);
}

void release_value_struct(value_struct_t *vs) {
    if (!vs) return;
    for (pv_int32_t i = 0; i < vs->count; ++i) {
        if (!vs->cells[i]) continue;
        /* The type selects how the value is freed, so the types array must outlive this loop. */
        release_value_memory(vs->types[i], vs->cells[i]);
        Safefree(vs->cells[i]);
    }
    Safefree(vs->cells);
    Safefree(vs->types);
    Safefree(vs);
}

/* Returns 1 so that callers can warn and set their failure flag in one expression. */
static int column_failed(pTHX_ const char *what) {
    Perl_warn(aTHX_ "XS_unpack_column_array_tPtr: %s", what);
    return 1;
}

/* sd_defn: [ [names], [types] ], one field per type. */
static int unpack_sd_defn(pTHX_ SV *sv, sr_sd_def_t **out) {
    AV *av = av_of(sv);
    /* A missing or empty definition is not an error: *out stays null and the column simply has
       none. */
    if (!av || av_top_index(av) < 0) return 0;
    AV *names = av_of(av_element(aTHX_ av, 0)), *types = av_of(av_element(aTHX_ av, 1));
    if (!names || !types)
        return column_failed(aTHX_ "sd_defn needs an array of names and an array of types");
    SSize_t n = av_top_index(types) + 1;
    /* Surplus names are accepted and ignored: three names with two types give two fields. */
    if (av_top_index(names) + 1 < n)
        return column_failed(aTHX_ "sd_defn has fewer names than types");
    /* The fields trail the header, so the size is counted from their offset, but never less than
       the whole struct. */
    size_t bytes = offsetof(sr_sd_def_t, fields) + (size_t)n * sizeof(sr_sd_field_def_t);
    sr_sd_def_t *d = safecalloc(bytes > sizeof *d ? bytes : sizeof *d, 1);
    d->number_of_fields = (pv_uint32_t)n;
    *out = d;
    for (SSize_t k = 0; k < n; ++k) {
        SV *t = av_element(aTHX_ types, k);
        d->fields[k].type = (pv_data_type_t)(t ? SvIV(t) : 0);
        d->fields[k].name = copy_text(aTHX_ av_element(aTHX_ names, k));
    }
    return 0;
}

/* An empty Perl array gives a valid result with count 0, not NULL. The first bad column ends the
   loop and everything built so far is released. */
column_array_t *unpack_column_array(pTHX_ SV *sv) {
    AV *av = av_of(sv);
    if (!av) {
        Perl_warn(aTHX_ "XS_unpack_column_array_tPtr: RV is not an AV ref.");
        return NULL;
    }
    SSize_t n = av_top_index(av) + 1;
    column_array_t *ca = safecalloc(1, sizeof *ca);
    ca->columns = safecalloc(n ? (size_t)n : 1, sizeof *ca->columns);
    int failed = 0;
    for (SSize_t i = 0; i < n && !failed; ++i) {
        sr_column_struct_t *c = &ca->columns[i];
        /* The count includes the current column before it is filled, so a failure at index 2
           releases three columns. Zeroed memory makes the fields not yet set null. */
        ca->count = (pv_uint32_t)i + 1;
        HV *hv = hv_of(av_element(aTHX_ av, i));
        if (!hv) {
            failed = column_failed(aTHX_ "something wrong with the input hash");
            break;
        }
        SV *type = hv_field(aTHX_ hv, "type"), *name = hv_field(aTHX_ hv, "name");
        if (!type) {
            failed = column_failed(aTHX_ "column type required");
            break;
        }
        /* Stored before the default is converted, because release_column_array frees the default
           by this type. */
        c->type = (pv_data_type_t)SvIV(type);
        if (!name) {
            failed = column_failed(aTHX_ "column name required");
            break;
        }
        c->name = copy_text(aTHX_ name);
        SV *q = hv_field(aTHX_ hv, "qualifier");
        /* Qualifier and properties are optional and stay 0 when absent. */
        if (q) c->qualifier = (sr_qualifier_t)SvIV(q);
        if (c->type == PV_SD_PTR || c->type == PV_SD_PTR_ARRAY)
            failed = unpack_sd_defn(aTHX_ hv_field(aTHX_ hv, "sd_defn"), &c->sd_defn);
        SV *p = hv_field(aTHX_ hv, "properties");
        if (p) c->properties = (pv_int32_t)SvIV(p);
        SV *d = hv_field(aTHX_ hv, "default");
        /* Skipped after a bad sd_defn; otherwise a default that converts would overwrite the
           failure with success. */
        if (!failed && d) failed = unpack_value_t(aTHX_ c->type, d, &c->default_value);
    }
    if (failed) {
        release_column_array(ca);
        return NULL;
    }
    return ca;
}

/* Builds the same keys unpack_column_array reads. The columns are only read, so freeing them
   remains the caller's task. */
SV *pack_column_array(pTHX_ const sr_column_struct_t *columns, pv_uint32_t count) {
    AV *av = newAV();
    for (pv_uint32_t i = 0; i < count; ++i) {
        const sr_column_struct_t *c = &columns[i];
        HV *hv = newHV();
        (void)hv_stores(hv, "name", c->name ? newSVpv(c->name, 0) : newSV(0));
        (void)hv_stores(hv, "type", newSViv(c->type));
        (void)hv_stores(hv, "qualifier", newSViv(c->qualifier));
        (void)hv_stores(hv, "properties", newSViv(c->properties));
        (void)hv_stores(hv, "default", pack_value_t(aTHX_ c->type, &c->default_value));
        /* The key is left out when there is no definition, which unpack_sd_defn accepts. */
        if (c->sd_defn) {
            AV *names = newAV(), *types = newAV(), *defn = newAV();
            for (pv_uint32_t k = 0; k < c->sd_defn->number_of_fields; ++k) {
                const sr_sd_field_def_t *f = &c->sd_defn->fields[k];
                av_store(names, k, f->name ? newSVpv(f->name, 0) : newSV(0));
                av_store(types, k, newSViv(f->type));
            }
            av_store(defn, 0, newRV_noinc((SV *)names));
            av_store(defn, 1, newRV_noinc((SV *)types));
            (void)hv_stores(hv, "sd_defn", newRV_noinc((SV *)defn));
        }
        SV *rv = newRV_noinc((SV *)hv);
        if (!av_store(av, i, rv)) {
            Perl_warn(aTHX_ "XS_pack_column_array_tPtr: could not store column %d", (int)i);
            /* A failed av_store does not take the reference, so it is dropped here. */
            SvREFCNT_dec(rv);
        }
    }
    return newRV_noinc((SV *)av);
}

/* Meant for arrays from unpack_column_array, whose names and definitions come from Perl's
   allocator. Each definition's field names go before the block that holds their pointers. */
void release_column_array(column_array_t *ca) {
    if (!ca) return;
    for (pv_uint32_t i = 0; i < ca->count; ++i) {
        sr_column_struct_t *c = &ca->columns[i];
        release_value_memory(c->type, &c->default_value);
        if (c->sd_defn) {
            for (pv_uint32_t k = 0; k < c->sd_defn->number_of_fields; ++k)
                Safefree(c->sd_defn->fields[k].name);
            Safefree(c->sd_defn);
        }
        Safefree(c->name);
    }
    Safefree(ca->columns);
    Safefree(ca);
}
