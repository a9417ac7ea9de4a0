/* PV::CU: the cluster information and resource handle functions of the
 * common utilities. Each sub calls one cu_ function. */
#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

#include <errno.h>
#include <string.h>

#include <pv/cu.h>

#include "pv_typemap.h"

#define CLUSTER_INFO "PV::CU::cluster_info_t"
#define SERVER_LIST "PV::CU::registry_server_list_t"

typedef struct cluster_info_rec {
    cu_cluster_info_t *info; /* &own */
    cu_cluster_info_t own;
} cluster_info_rec;

typedef struct server_list_rec {
    cu_registry_server_list_t *list; /* &own */
    cu_registry_server_list_t own;
} server_list_rec;

static int blessed_scalar(pTHX_ SV *sv, const char *cls) {
    return sv && SvROK(sv) && SvOBJECT(SvRV(sv)) && SvTYPE(SvRV(sv)) <= SVt_PVMG &&
           SvIOK(SvRV(sv)) && SvIVX(SvRV(sv)) != 0 && sv_derived_from(sv, cls);
}

static void *object(pTHX_ SV *sv, const char *cls, const char *sub, const char *arg) {
    if (blessed_scalar(aTHX_ sv, cls)) return INT2PTR(void *, SvIVX(SvRV(sv)));
    Perl_warn(aTHX_ "PV::CU::cu_%s() -- %s is not a blessed SV reference", sub, arg);
    return NULL;
}

static void *self_of(pTHX_ SV *sv, const char *cls, const char *method) {
    if (blessed_scalar(aTHX_ sv, cls)) return INT2PTR(void *, SvIVX(SvRV(sv)));
    Perl_warn(aTHX_ "%s::%s() -- self is not a blessed SV reference", cls, method);
    return NULL;
}

/* A handle argument; 0 after the conversion's warning when it is not an
 * array reference (the library must not get it). */
static int handle_arg(pTHX_ SV *sv, pv_resource_handle_t *h) {
    if (!av_of(sv)) {
        (void)XS_unpack_resource_handle_t(aTHX_ sv); /* its warning */
        return 0;
    }
    *h = XS_unpack_resource_handle_t(aTHX_ sv);
    return 1;
}

static SV *handle_sv(pTHX_ pv_resource_handle_t h) {
    SV *sv = sv_newmortal();
    XS_pack_resource_handle_t(aTHX_ sv, h);
    return sv;
}

static SV *new_object(pTHX_ const char *cls, void *record) {
    SV *sv = newSV(0);
    sv_setref_pv(sv, cls, record);
    return sv_2mortal(sv);
}

MODULE = PV::CU		PACKAGE = PV::CU

void
constant(...)
  PPCODE:
    if (items != 2) croak_xs_usage(cv, "name,arg");
    static const struct { const char *name; IV value; } known[] = {
        {"CU_EFAILURE", CU_EFAILURE},         {"CU_EINVALIDNAME", CU_EINVALIDNAME},
        {"CU_ID_LEN", CU_ID_LEN},             {"CU_IP_ADDR_LEN", CU_IP_ADDR_LEN},
        {"CU_MAX_NAME_LEN", CU_MAX_NAME_LEN}, {"CU_VERSION", CU_VERSION}};
    const char *n = SvPV_nolen(ST(0));
    (void)SvIV(ST(1));
    IV value = 0;
    errno = EINVAL;
    if (n[0] == 'C') {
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
get_cluster_info(cluster_info)
    SV *cluster_info
  PPCODE:
    cluster_info_rec *r = object(aTHX_ cluster_info, CLUSTER_INFO, "get_cluster_info", "cluster_info");
    if (!r) XSRETURN_UNDEF;
    XPUSHs(sv_2mortal(newSViv(cu_get_cluster_info_1(r->info))));

void
get_registry_server_list(cluster_name, registry_server_list)
    SV *cluster_name
    SV *registry_server_list
  PPCODE:
    const char *name = SvPV_nolen(cluster_name);
    server_list_rec *r = object(aTHX_ registry_server_list, SERVER_LIST,
                                "get_registry_server_list", "registry_server_list");
    if (!r) XSRETURN_UNDEF;
    XPUSHs(sv_2mortal(newSViv(cu_get_registry_server_list_1(name, r->list))));

void
free_registry_server_list(registry_server_list)
    SV *registry_server_list
  PPCODE:
    server_list_rec *r = object(aTHX_ registry_server_list, SERVER_LIST,
                                "free_registry_server_list", "registry_server_list");
    if (!r) XSRETURN_UNDEF;
    cu_free_registry_server_list_1(r->list);
    r->list->cu_list_size = 0;
    r->list->cu_server_list = NULL;
    XSRETURN_EMPTY;

void
get_cluster_ID(cluster_name, clusterID)
    SV *cluster_name
    SV *clusterID
  PPCODE:
    const char *name = SvPV_nolen(cluster_name);
    char id[CU_ID_LEN];
    /* The buffer starts as the variable's text: at most 63 bytes fit. */
    STRLEN len;
    const char *old = SvOK(clusterID) ? SvPV(clusterID, len) : "";
    strncpy(id, old, sizeof id - 1);
    id[sizeof id - 1] = '\0';
    int rc = cu_get_cluster_ID_1(name, id);
    id[sizeof id - 1] = '\0';
    sv_setpv(clusterID, id);
    SvSETMAGIC(clusterID);
    XPUSHs(sv_2mortal(newSViv(rc)));

void
get_resource_location(rsrc_hndl)
    SV *rsrc_hndl
  ALIAS:
    get_resource_class_id = 1
    get_resource_id = 2
    get_resource_id_ext = 3
    get_canon_hndl = 4
  PPCODE:
    pv_resource_handle_t h;
    if (!handle_arg(aTHX_ rsrc_hndl, &h)) XSRETURN_UNDEF;
    switch (ix) {
    case 0: XPUSHs(sv_2mortal(newSVuv(cu_get_resource_location_1(&h)))); break;
    case 1: XPUSHs(sv_2mortal(newSVuv(cu_get_resource_class_id_1(&h)))); break;
    /* An unsigned integer: a floating number would lose ids above 2^53. */
    case 2: XPUSHs(sv_2mortal(newSVuv((UV)cu_get_resource_id_1(&h)))); break;
    case 3: {
        pv_resource_id_t id = cu_get_resource_id_ext_1(&h);
        resource_id_ext_t e = {id.id1, id.id2, id.id3, id.id4};
        SV *sv = sv_newmortal();
        XS_pack_resource_id_ext_t(aTHX_ sv, e);
        XPUSHs(sv);
        break;
    }
    default: XPUSHs(handle_sv(aTHX_ cu_get_canon_hndl_1(&h))); break;
    }

void
gen_resource_handle(id, node_num, class_id, is_fixed)
    SV *id
    SV *node_num
    SV *class_id
    SV *is_fixed
  PPCODE:
    pv_uint64_t v;
    /* The id is taken exactly or not at all. */
    if (unpack_uint64(aTHX_ id, &v)) XSRETURN_UNDEF;
    pv_uint16_t node = (pv_uint16_t)SvUV(node_num), cls = (pv_uint16_t)SvUV(class_id);
    XPUSHs(handle_sv(aTHX_ cu_gen_resource_handle_1(v, node, cls, (int)SvIV(is_fixed))));

void
gen_resource_handle_ext(id, node_num, class_id, is_fixed)
    SV *id
    SV *node_num
    SV *class_id
    SV *is_fixed
  PPCODE:
    resource_id_ext_t e = XS_unpack_resource_id_ext_t(aTHX_ id);
    pv_resource_id_t rid = {e.id1, e.id2, e.id3, e.id4};
    pv_uint16_t node = (pv_uint16_t)SvUV(node_num), cls = (pv_uint16_t)SvUV(class_id);
    XPUSHs(handle_sv(aTHX_ cu_gen_resource_handle_ext_1(rid, node, cls, (int)SvIV(is_fixed))));

void
rsrcs_are_same(rsrc_hndl_1, rsrc_hndl_2)
    SV *rsrc_hndl_1
    SV *rsrc_hndl_2
  ALIAS:
    rsrc_hndl_cmp = 1
  PPCODE:
    pv_resource_handle_t a, b;
    if (!handle_arg(aTHX_ rsrc_hndl_1, &a) || !handle_arg(aTHX_ rsrc_hndl_2, &b)) XSRETURN_UNDEF;
    XPUSHs(sv_2mortal(newSViv(ix ? cu_rsrc_hndl_cmp_1(&a, &b) : cu_rsrcs_are_same_1(&a, &b))));

MODULE = PV::CU		PACKAGE = PV::CU::cluster_info_t

void
new(CLASS)
    char *CLASS
  PPCODE:
    cluster_info_rec *r;
    Newxz(r, 1, cluster_info_rec);
    r->info = &r->own;
    XPUSHs(new_object(aTHX_ CLASS, r));

void
DESTROY(self)
    SV *self
  PPCODE:
    cluster_info_rec *r = self_of(aTHX_ self, CLUSTER_INFO, "DESTROY");
    if (!r) XSRETURN_UNDEF;
    Safefree(r);
    XSRETURN_EMPTY;

void
get_cluster_ID(self)
    SV *self
  ALIAS:
    get_cluster_name = 1
    get_node_number = 2
  PPCODE:
    static const char *const names[] = {"get_cluster_ID", "get_cluster_name", "get_node_number"};
    cluster_info_rec *r = self_of(aTHX_ self, CLUSTER_INFO, names[ix]);
    if (!r) XSRETURN_UNDEF;
    const cu_cluster_info_t *i = r->info;
    if (ix == 2)
        XPUSHs(sv_2mortal(newSViv(i->cu_node_number)));
    else
        XPUSHs(sv_2mortal(newSVpvn(ix ? i->cu_cluster_name : i->cu_cluster_ID,
                                   strnlen(ix ? i->cu_cluster_name : i->cu_cluster_ID,
                                           CU_ID_LEN))));

int
CLONE_SKIP(...)
  CODE:
    RETVAL = 1;
  OUTPUT:
    RETVAL

MODULE = PV::CU		PACKAGE = PV::CU::registry_server_list_t

void
new(CLASS)
    char *CLASS
  PPCODE:
    server_list_rec *r;
    Newxz(r, 1, server_list_rec);
    r->list = &r->own;
    XPUSHs(new_object(aTHX_ CLASS, r));

void
DESTROY(self)
    SV *self
  PPCODE:
    server_list_rec *r = self_of(aTHX_ self, SERVER_LIST, "DESTROY");
    if (!r) XSRETURN_UNDEF;
    Safefree(r);
    XSRETURN_EMPTY;

void
get_list_size(self)
    SV *self
  PPCODE:
    server_list_rec *r = self_of(aTHX_ self, SERVER_LIST, "get_list_size");
    if (!r) XSRETURN_UNDEF;
    XPUSHs(sv_2mortal(newSViv(r->list->cu_list_size)));

void
get_ip_address(...)
  ALIAS:
    get_port_number = 1
  PPCODE:
    if (items != 2) croak_xs_usage(cv, "self,index");
    SV *self = ST(0), *index = ST(1);
    server_list_rec *r = self_of(aTHX_ self, SERVER_LIST, ix ? "get_port_number" : "get_ip_address");
    if (!r) XSRETURN_UNDEF;
    IV i = SvIV(index);
    const cu_registry_server_list_t *l = r->list;
    if (!l->cu_server_list || i < 0 || i >= l->cu_list_size) XSRETURN_UNDEF;
    const cu_registry_server_address_t *a = &l->cu_server_list[i];
    if (ix)
        XPUSHs(sv_2mortal(newSViv(a->cu_port_number)));
    else
        XPUSHs(sv_2mortal(newSVpvn(a->cu_ip_address, strnlen(a->cu_ip_address, CU_IP_ADDR_LEN))));

int
CLONE_SKIP(...)
  CODE:
    RETVAL = 1;
  OUTPUT:
    RETVAL
