/* Attribute hashes into attribute arrays. */
#define PERL_NO_GET_CONTEXT
#include "pv_mc_typemap.h"

#include <string.h>

#include "pv_typemap.h"

void XS_release_attribute_array_tPtr(attribute_array_t *a) {
    if (!a) return;
    /* Only the first count entries are visited, which is how a half-built array from
       XS_unpack_attribute_array_tPtr can be released too. */
    for (pv_uint32_t i = 0; i < a->count; ++i) {
        Safefree(a->attrs[i].mc_at_name);
        release_value_memory(a->attrs[i].mc_at_dtype, &a->attrs[i].mc_at_value);
    }
    /* The attributes share this block with the header, so attrs is never freed on its own. */
    Safefree(a);
}

/* Always returns NULL, so a caller can warn, release and leave in one statement; a is null when
   nothing was allocated yet. */
static attribute_array_t *refuse(pTHX_ attribute_array_t *a, const char *why) {
    Perl_warn(aTHX_ "XS_unpack_attribute_array_tPtr: %s", why);
    XS_release_attribute_array_tPtr(a);
    return NULL;
}

attribute_array_t *XS_unpack_attribute_array_tPtr(pTHX_ SV *sv) {
    HV *hv = hv_of(sv);
    if (!hv) return refuse(aTHX_ NULL, "rv was not a HV ref");
    I32 n = hv_iterinit(hv);
    size_t bytes = sizeof(attribute_array_t) + (size_t)n * sizeof(mc_attribute_t);
    attribute_array_t *a = safecalloc(bytes, 1);
    a->attrs = (mc_attribute_t *)(a + 1);
    /* Released attribute by attribute: count grows as each one is taken. */
    a->count = 0;
    /* The outer keys are not read: the name comes from at_name inside each inner hash. */
    for (I32 i = 0; i < n; ++i) {
        HE *he = hv_iternext(hv);
        HV *attr = he ? hv_of(HeVAL(he)) : NULL;
        if (!attr) return refuse(aTHX_ a, "attr key value was not a HV ref");
        mc_attribute_t *at = &a->attrs[a->count++];
        /* Until the type has been read, a refusal must not release the value under a real type. */
        at->mc_at_dtype = PV_UNKNOWN;
        SV *name = hv_field(aTHX_ attr, "at_name");
        if (!name || !SvPOK(name)) return refuse(aTHX_ a, "at_name not a string\n");
        const char *s = SvPV_nolen(name);
        /* The copy ends at the first NUL, so "ab\0cd" becomes "ab". */
        at->mc_at_name = savepvn(s, strlen(s));
        at->mc_at_id = 0;
        SV *dtype = hv_field(aTHX_ attr, "at_dtype");
        if (!dtype || !SvIOK(dtype)) return refuse(aTHX_ a, "data_type not an INT\n");
        pv_data_type_t t = (pv_data_type_t)SvIV(dtype);
        SV *value = hv_field(aTHX_ attr, "at_value");
        if (!value) return refuse(aTHX_ a, "at_value missing\n");
        int status = unpack_value_t(aTHX_ t, value, &at->mc_at_value);
        at->mc_at_dtype = t; /* its blocks are released by this type now */
        if (status != 0) {
            XS_release_attribute_array_tPtr(a);
            return NULL;
        }
    }
    return a;
}
