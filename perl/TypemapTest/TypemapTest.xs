/* The shared conversion as Perl subs, for its tests. */
#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>

#include "pv_typemap.h"

/* Bytes of the block a converted value's cell points at (the cell itself
 * for the numbers). */
static size_t top_block(pv_data_type_t type, const pv_value_t *v) {
    switch (type) {
        case PV_CHAR_PTR:
            return strlen(v->ptr_char) + 1;
        case PV_BINARY_PTR:
            return offsetof(pv_binary_t, data) + v->ptr_binary->length;
        case PV_RSRC_HANDLE_PTR:
            return sizeof(pv_resource_handle_t);
        case PV_SD_PTR:
            return offsetof(pv_structured_data_t, elements) +
                   v->ptr_sd->element_count * sizeof(pv_structured_data_element_t);
        default:
            if (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY)
                return offsetof(pv_array_t, elements) +
                       v->ptr_array->element_count * sizeof(pv_value_t);
            return sizeof *v;
    }
}

MODULE = PV::TypemapTest	PACKAGE = PV::TypemapTest

void
roundtrip(type, value)
    pv_data_type_t type
    SV *value
  PPCODE:
    pv_value_t cell;
    memset(&cell, 0, sizeof cell);
    int st = unpack_value_t(aTHX_ type, value, &cell);
    SV *back = st == 0 ? pack_value_t(aTHX_ type, &cell) : newSV(0);
    release_value_memory(type, &cell);
    EXTEND(SP, 2);
    PUSHs(sv_2mortal(newSViv(st)));
    PUSHs(sv_2mortal(back));

void
native(type, value)
    pv_data_type_t type
    SV *value
  PPCODE:
    pv_value_t cell;
    memset(&cell, 0, sizeof cell);
    int st = unpack_value_t(aTHX_ type, value, &cell);
    SV *bytes;
    if (st != 0)
        bytes = newSV(0);
    else if (pv_is_pointer_type(type))
        bytes = newSVpvn(cell.ptr_char, top_block(type, &cell));
    else
        bytes = newSVpvn((const char *)&cell, sizeof cell);
    release_value_memory(type, &cell);
    EXTEND(SP, 2);
    PUSHs(sv_2mortal(newSViv(st)));
    PUSHs(sv_2mortal(bytes));

UV
size(type, value)
    pv_data_type_t type
    SV *value
  CODE:
    RETVAL = calc_memory_reqs(aTHX_ type, value);
  OUTPUT:
    RETVAL

SV *
pack_cell(type, bytes)
    pv_data_type_t type
    SV *bytes
  CODE:
    pv_value_t cell;
    STRLEN len;
    const char *b = SvPV(bytes, len);
    memset(&cell, 0, sizeof cell);
    memcpy(&cell, b, len < sizeof cell ? len : sizeof cell);
    RETVAL = pv_is_pointer_type(type) ? newSV(0) : pack_value_t(aTHX_ type, &cell);
  OUTPUT:
    RETVAL

int
display(type, value)
    pv_data_type_t type
    SV *value
  CODE:
    pv_value_t cell;
    memset(&cell, 0, sizeof cell);
    RETVAL = type == PV_NONE || (unsigned)type > PV_SD_PTR_ARRAY || type == PV_UNKNOWN ||
                     type == PV_SBS_PTR
                 ? 0
                 : unpack_value_t(aTHX_ type, value, &cell);
    if (RETVAL == 0) display_pv_value_t(type, cell);
    fflush(stdout);
    release_value_memory(type, &cell);
  OUTPUT:
    RETVAL

UV
heap_bytes()
  CODE:
    /* The sanitizer's count when it runs, else the C library's. */
    size_t (*asan)(void) = (size_t (*)(void))dlsym(RTLD_DEFAULT,
                                                    "__sanitizer_get_current_allocated_bytes");
    RETVAL = asan ? asan() : mallinfo2().uordblks;
  OUTPUT:
    RETVAL

SV *
data_element(de)
    data_element_tPtr de
  CODE:
    RETVAL = newSV(0);
    if (de) XS_pack_data_element_tPtr(aTHX_ RETVAL, de);
  OUTPUT:
    RETVAL
  CLEANUP:
    XS_release_data_element_tPtr(de);

void
data_element_status(sv)
    SV *sv
  PPCODE:
    int st;
    data_element_t *de = unpack_data_element(aTHX_ sv, &st);
    XPUSHs(sv_2mortal(newSViv(de ? st : -1)));
    XS_release_data_element_tPtr(de);

SV *
handle_array(a)
    resource_handle_array_tPtr a
  CODE:
    RETVAL = newSV(0);
    if (a) XS_pack_resource_handle_array_tPtr(aTHX_ RETVAL, a);
  OUTPUT:
    RETVAL
  CLEANUP:
    XS_release_resource_handle_array_tPtr(a);

resource_handle_t
handle(h)
    resource_handle_t h
  CODE:
    RETVAL = h;
  OUTPUT:
    RETVAL

SV *
handle_ptr(h)
    resource_handle_tPtr h
  CODE:
    RETVAL = newSV(0);
    if (h) XS_pack_resource_handle_tPtr(aTHX_ RETVAL, h);
  OUTPUT:
    RETVAL
  CLEANUP:
    XS_release_resource_handle_tPtr(h);

resource_id_ext_t
id_ext(id)
    resource_id_ext_t id
  CODE:
    RETVAL = id;
  OUTPUT:
    RETVAL

void
string_list(sv)
    SV *sv
  PPCODE:
    pv_uint32_t count, bad;
    pv_char_t **list = unpack_string_list(aTHX_ sv, &count, &bad);
    SV *out = newSV(0);
    if (list) {
        /* Holes show as undef, so a test sees where they are. */
        AV *av = newAV();
        for (pv_uint32_t i = 0; i < count; ++i)
            av_store(av, i, list[i] ? newSVpv(list[i], 0) : newSV(0));
        sv_setsv(out, sv_2mortal(newRV_noinc((SV *)av)));
        if (list[count]) croak("string list not terminated");
    }
    release_string_list(list, count);
    EXTEND(SP, 3);
    PUSHs(sv_2mortal(out));
    PUSHs(sv_2mortal(newSVuv(count)));
    PUSHs(sv_2mortal(newSVuv(bad)));

SV *
pack_string_list(list)
    char_ptr_tPtr list
  CODE:
    RETVAL = newSV(0);
    if (list) XS_pack_char_ptr_tPtr(aTHX_ RETVAL, list);
  OUTPUT:
    RETVAL
  CLEANUP:
    XS_release_char_ptr_tPtr(list);

SV *
sd_array(a)
    structured_data_array_tPtr a
  CODE:
    RETVAL = newSV(0);
    if (a) XS_pack_structured_data_array_tPtr(aTHX_ RETVAL, a);
  OUTPUT:
    RETVAL
  CLEANUP:
    XS_release_structured_data_array_tPtr(a);

SV *
sd_ptr(sd)
    structured_data_tPtr sd
  CODE:
    RETVAL = newSV(0);
    XS_pack_structured_data_tPtr(aTHX_ RETVAL, sd);
  OUTPUT:
    RETVAL
  CLEANUP:
    XS_release_structured_data_tPtr(sd);

int
value_in(v)
    value_tPtr v
  CODE:
    RETVAL = v != NULL;
  OUTPUT:
    RETVAL
  CLEANUP:
    XS_release_value_tPtr(v);

SV *
value_out(type, sv)
    pv_data_type_t type
    SV *sv
  CODE:
    value_t *v = safecalloc(1, sizeof *v);
    v->data_type = type;
    v->value = safecalloc(1, sizeof *v->value);
    RETVAL = newSV(0);
    if (unpack_value_t(aTHX_ type, sv, v->value) == 0) XS_pack_value_tPtr(aTHX_ RETVAL, v);
    XS_release_value_tPtr(v);
  OUTPUT:
    RETVAL
