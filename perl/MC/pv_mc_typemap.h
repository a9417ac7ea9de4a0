/* Attribute hashes of the define and set subs into the client library's
 * attribute array. */
#ifndef PV_PERL_MC_TYPEMAP_H
#define PV_PERL_MC_TYPEMAP_H

#include <EXTERN.h>
#include <perl.h>
#include <pv/mc.h>

/* One block: the header, then count attributes; attrs points behind it. */
typedef struct attribute_array {
    pv_uint32_t count;
    mc_attribute_t *attrs;
} attribute_array_t;
typedef attribute_array_t *attribute_array_tPtr;

/* A reference to a hash of {at_name, at_dtype, at_value} hashes, taken in
 * the hash's order; null after a warning when anything does not convert
 * (what was built is released). */
attribute_array_t *XS_unpack_attribute_array_tPtr(pTHX_ SV *sv);
/* Frees the names, the values and the block; null is accepted. */
void XS_release_attribute_array_tPtr(attribute_array_t *a);

#endif
