/* PV::PV: arrays of contact points for the server list of a PV::MC
 * session. */
#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

#include <errno.h>
#include <string.h>

#include "contact_rec.h"

static contact_rec *self_of(pTHX_ SV *sv, const char *method) {
    if (sv && SvROK(sv) && SvOBJECT(SvRV(sv)) && SvTYPE(SvRV(sv)) <= SVt_PVMG &&
        SvIOK(SvRV(sv)) && SvIVX(SvRV(sv)) != 0 && sv_derived_from(sv, CONTACT_CLASS))
        return INT2PTR(contact_rec *, SvIVX(SvRV(sv)));
    Perl_warn(aTHX_ "PV::PV::contact_t::%s() -- self is not a blessed SV reference", method);
    return NULL;
}

static void release_entries(contact_rec *r) {
    for (pv_uint32_t i = 0; r->entries && i < r->count; ++i)
        Safefree(r->entries[i].point.IP_point.name);
    Safefree(r->entries);
    r->entries = NULL;
    r->count = 0;
}

/* Entry index, or NULL: an entry past the count warns (the array has no
 * such entry); no array at all is undef without a word. */
static pv_contact_t *entry(pTHX_ contact_rec *r, SV *index, const char *method) {
    UV i = SvUV(index);
    if (!r->entries) return NULL;
    if (i >= r->count) {
        Perl_warn(aTHX_ "PV::PV::contact_t::%s() -- index %lu is past the count %u", method,
                  (unsigned long)i, (unsigned)r->count);
        return NULL;
    }
    return &r->entries[i];
}

MODULE = PV::PV		PACKAGE = PV::PV

void
constant(...)
  PPCODE:
    if (items != 2) croak_xs_usage(cv, "name,arg");
    const char *n = SvPV_nolen(ST(0));
    (void)SvIV(ST(1));
    IV value = 0;
    errno = EINVAL;
    if (n[0] == '_' && strcmp(n, "_H_PV") == 0) errno = 0;
    XPUSHs(sv_2mortal(newSViv(value)));

MODULE = PV::PV		PACKAGE = PV::PV::contact_t

void
new(CLASS)
    char *CLASS
  PPCODE:
    contact_rec *r;
    Newxz(r, 1, contact_rec);
    SV *sv = newSV(0);
    sv_setref_pv(sv, CLASS, r);
    XPUSHs(sv_2mortal(sv));

void
DESTROY(self)
    SV *self
  PPCODE:
    contact_rec *r = self_of(aTHX_ self, "DESTROY");
    if (!r) XSRETURN_UNDEF;
    release_entries(r);
    Safefree(r);
    XSRETURN_EMPTY;

void
set_array_count(self, count)
    SV *self
    SV *count
  PPCODE:
    UV n = SvUV(count);
    contact_rec *r = self_of(aTHX_ self, "set_array_count");
    if (!r) XSRETURN_UNDEF;
    release_entries(r);
    if (n > 0) {
        /* Perl's allocator dies rather than fail: refuse sizes it cannot
         * take first. */
        if (n > (UV)0xFFFFFFFFu || n > (UV)(SSize_t_MAX / sizeof(pv_contact_t))) {
            Perl_warn(aTHX_ "unable to allocate array of contact_t");
            XSRETURN_UNDEF;
        }
        Newxz(r->entries, n, pv_contact_t);
        r->count = (pv_uint32_t)n;
    }
    XSRETURN_EMPTY;

void
set_contact_point(self, index, name, port)
    SV *self
    SV *index
    SV *name
    SV *port
  PPCODE:
    const char *text = SvPV_nolen(name);
    IV p = SvIV(port);
    contact_rec *r = self_of(aTHX_ self, "set_contact_point");
    if (!r) XSRETURN_UNDEF;
    pv_contact_t *e = entry(aTHX_ r, index, "set_contact_point");
    if (!e) XSRETURN_UNDEF;
    Safefree(e->point.IP_point.name);
    e->point.IP_point.name = savepvn(text, strlen(text));
    e->point.IP_point.port = (pv_int32_t)p;
    XSRETURN_EMPTY;

void
set_contact_type(self, index, type)
    SV *self
    SV *index
    SV *type
  PPCODE:
    IV t = SvIV(type);
    contact_rec *r = self_of(aTHX_ self, "set_contact_type");
    if (!r) XSRETURN_UNDEF;
    pv_contact_t *e = entry(aTHX_ r, index, "set_contact_type");
    if (!e) XSRETURN_UNDEF;
    e->type = (pv_contact_type_t)t;
    XSRETURN_EMPTY;

void
get_array_count(self)
    SV *self
  PPCODE:
    contact_rec *r = self_of(aTHX_ self, "get_array_count");
    if (!r) XSRETURN_UNDEF;
    XPUSHs(sv_2mortal(newSVuv(r->count)));

void
get_contact_type(self, index)
    SV *self
    SV *index
  PPCODE:
    contact_rec *r = self_of(aTHX_ self, "get_contact_type");
    if (!r) XSRETURN_UNDEF;
    pv_contact_t *e = entry(aTHX_ r, index, "get_contact_type");
    if (!e) XSRETURN_UNDEF;
    XPUSHs(sv_2mortal(newSViv((IV)e->type)));

void
get_contact_name(self, index)
    SV *self
    SV *index
  PPCODE:
    contact_rec *r = self_of(aTHX_ self, "get_contact_name");
    if (!r) XSRETURN_UNDEF;
    pv_contact_t *e = entry(aTHX_ r, index, "get_contact_name");
    if (!e || !e->point.IP_point.name || !*e->point.IP_point.name) XSRETURN_UNDEF;
    XPUSHs(sv_2mortal(newSVpv(e->point.IP_point.name, 0)));

void
get_contact_port(self, index)
    SV *self
    SV *index
  PPCODE:
    contact_rec *r = self_of(aTHX_ self, "get_contact_port");
    if (!r) XSRETURN_UNDEF;
    pv_contact_t *e = entry(aTHX_ r, index, "get_contact_port");
    if (!e) XSRETURN_UNDEF;
    XPUSHs(sv_2mortal(newSViv((IV)e->point.IP_point.port)));

int
CLONE_SKIP(...)
  CODE:
    /* A cloned object would free its array twice. */
    RETVAL = 1;
  OUTPUT:
    RETVAL
