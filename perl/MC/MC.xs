/* PV::MC: sessions with hubd and the blocking pointer-array commands of the
 * client library for Perl scripts. Each command sub stores the library's
 * response array in a response object and points an error object at the
 * first record's error part; the object classes read the records. */
#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <pv/mc.h>

#include "contact_rec.h"
#include "mc_cells.h"
#include "pv_mc_typemap.h"
#include "pv_typemap.h"

/* The session, response and error objects of a command sub, tested in that
 * order; 0 after the warning of the first that is not one. */
static int objects(pTHX_ const char *sub, SV *s, SV *r, SV *e, mc_sess_hndl_t **sess,
                   list_cell **resp, error_cell **err) {
    const char *bad = !(*sess = cell_of(aTHX_ s, SESS_CLASS))   ? "sessHandle"
                      : !(*resp = cell_of(aTHX_ r, NULL))       ? "response"
                      : !(*err = cell_of(aTHX_ e, ERRNUM_CLASS)) ? "error"
                                                                 : NULL;
    if (bad) Perl_warn(aTHX_ "PV::MC::mc_%s() -- %s is not a blessed SV reference", sub, bad);
    return bad == NULL;
}

/* What the command stored: the records with their count, and the error
 * object at the first record's error part. */
static void store(list_cell *resp, error_cell *err, int kind, void *array, pv_uint32_t count) {
    resp->list = array;
    resp->count = count;
    resp->kind = kind;
    resp->serial = live_add(array);
    err->error = array;
    err->serial = resp->serial;
}

/* A name list: an empty array is no list, and so is anything that is no
 * array (after the conversion's warning). 0 when it converted; 1 after a
 * warning when an entry is no string or the count asks for more names than
 * the list holds: the library would read null or past the end. */
static int names_arg(pTHX_ const char *sub, const char *arg, SV *sv, UV count, pv_char_t ***list) {
    pv_uint32_t have, bad;
    *list = unpack_string_list(aTHX_ sv, &have, &bad);
    if (!av_of(sv)) return 0;
    if (bad == 0 && (!*list || count <= have)) return 0;
    if (bad == 0)
        Perl_warn(aTHX_ "PV::MC::mc_%s() -- %s asks for %lu names of %u", sub, arg,
                  (unsigned long)count, (unsigned)have);
    release_string_list(*list, have);
    *list = NULL;
    return 1;
}

static const char *selection(pTHX_ SV *sv) {
    const char *s = SvPV_nolen(sv);
    return *s ? s : NULL;
}

/* Structured data input; null after a warning when it does not convert in
 * full (the library must not get an unfilled one). */
static pv_structured_data_t *sd_arg(pTHX_ SV *sv) {
    size_t bytes = calc_sd_memory(aTHX_ sv);
    if (!av_of(sv)) return NULL;
    size_t min = offsetof(pv_structured_data_t, elements);
    pv_structured_data_t *sd = safecalloc(bytes > min ? bytes : min, 1);
    if (unpack_sd(aTHX_ sv, sd) != 0) {
        release_sd_memory(sd);
        return NULL;
    }
    return sd;
}

static attribute_array_t *attrs_arg(pTHX_ SV *sv) { return XS_unpack_attribute_array_tPtr(aTHX_ sv); }

#define PUSH_RC(rc) XPUSHs(sv_2mortal(newSViv(rc)))

static const struct {
    const char *name;
    int value;
} constants[] = {
    {"MC_CMD_GRPS_LIMIT", 65535}, {"MC_CMD_GRP_LIMIT", 65535}, {"MC_EAGAIN", 19},
    {"MC_EAUTHENTICATE", 39},     {"MC_EAUTHORIZATION", 40},  {"MC_EBUSY", 17},
    {"MC_ECMDGRPLIMIT", 14},      {"MC_ECMDGRPSLIMIT", 13},   {"MC_ECMDTOOLARGE", 24},
    {"MC_EDEADLOCK", 34},         {"MC_EINVALIDCB", 20},      {"MC_EINVALIDCMD", 8},
    {"MC_EINVALIDCNTPTR", 22},    {"MC_EINVALIDCONTACT", 32}, {"MC_EINVALIDDATA", 12},
    {"MC_EINVALIDDATATYPE", 28},  {"MC_EINVALIDDSCRP", 7},    {"MC_EINVALIDEID", 15},
    {"MC_EINVALIDNAME", 35},      {"MC_EINVALIDOPT", 16},     {"MC_EINVALIDRSPPTR", 21},
    {"MC_EINVALIDRSRCCNT", 23},   {"MC_EINVALIDSBSLEN", 30},  {"MC_EINVALIDSDTYPE", 31},
    {"MC_EINVALIDSESS", 5},       {"MC_EINVALIDVALUEPTR", 29}, {"MC_ELIB", 1},
    {"MC_ELIBNOMEM", 25},         {"MC_ELIBSECURITY", 37},    {"MC_EMUTUALAUTHENT", 41},
    {"MC_ENOCMDS", 9},            {"MC_ENODSCRP", 6},         {"MC_ENOMEM", 18},
    {"MC_ENOTSUPPORTED", 33},     {"MC_EORDERGROUP", 26},     {"MC_ESENTENDED", 10},
    {"MC_ESENTINTRPT", 11},       {"MC_ESESSENDED", 4},       {"MC_ESESSINTRPT", 3},
    {"MC_ESESSREFUSED", 2},       {"MC_ESUBSECURITY", 38},    {"MC_ETARGETMISMATCH", 27},
    {"MC_VERSION", 1},
};

/* The response cell of free_response: the library's error for a null
 * response pointer when the cell holds no live records. */
#define NO_RESPONSE 12

MODULE = PV::MC		PACKAGE = PV::MC

BOOT:
    register_object_methods(aTHX_ file);

void
constant(...)
  PPCODE:
    if (items != 2) croak_xs_usage(cv, "name,arg");
    const char *n = SvPV_nolen(ST(0));
    (void)SvIV(ST(1));
    NV value = 0;
    errno = EINVAL;
    if (n[0] == 'M') {
        for (size_t i = 0; i < sizeof constants / sizeof constants[0]; ++i) {
            if (strcmp(n, constants[i].name) == 0) {
                value = constants[i].value;
                errno = 0;
                break;
            }
        }
    }
    XPUSHs(sv_2mortal(newSVnv(value)));

void
start_session(server_list, options, sessHandle)
    SV *server_list
    SV *options
    SV *sessHandle
  PPCODE:
    mc_session_opts_t opts = (mc_session_opts_t)SvUV(options);
    contact_rec *list = cell_of(aTHX_ server_list, CONTACT_CLASS);
    mc_sess_hndl_t *sess = list ? cell_of(aTHX_ sessHandle, SESS_CLASS) : NULL;
    if (!list || !sess) {
        Perl_warn(aTHX_ "PV::MC::mc_start_session() -- %s is not a blessed SV reference",
                  list ? "sessHandle" : "server_list");
        XSRETURN_UNDEF;
    }
    PUSH_RC(mc_start_session_1(list->entries, list->count, opts, sess));

void
end_session(sessHandle)
    SV *sessHandle
  PPCODE:
    mc_sess_hndl_t *sess = cell_of(aTHX_ sessHandle, SESS_CLASS);
    if (!sess) {
        Perl_warn(aTHX_ "PV::MC::mc_end_session() -- sessHandle is not a blessed SV reference");
        XSRETURN_UNDEF;
    }
    PUSH_RC(mc_end_session_1(*sess));

void
get_descriptor(sessHandle, descriptor)
    SV *sessHandle
    SV *descriptor
  PPCODE:
    pv_int32_t d = (pv_int32_t)SvIV(descriptor);
    mc_sess_hndl_t *sess = cell_of(aTHX_ sessHandle, SESS_CLASS);
    if (!sess) {
        Perl_warn(aTHX_ "PV::MC::mc_get_descriptor() -- sessHandle is not a blessed SV reference");
        XSRETURN_UNDEF;
    }
    int rc = mc_get_descriptor_1(*sess, &d);
    sv_setiv(descriptor, d);
    SvSETMAGIC(descriptor);
    PUSH_RC(rc);

void
free_descriptor(session_hndl, descriptor)
    SV *session_hndl
    SV *descriptor
  PPCODE:
    pv_int32_t d = (pv_int32_t)SvIV(descriptor);
    mc_sess_hndl_t *sess = cell_of(aTHX_ session_hndl, SESS_CLASS);
    if (!sess) {
        Perl_warn(aTHX_ "PV::MC::mc_free_descriptor() -- session_hndl is not a blessed SV reference");
        XSRETURN_UNDEF;
    }
    PUSH_RC(mc_free_descriptor_1(*sess, d));

void
free_response(response)
    SV *response
  PPCODE:
    list_cell *r = cell_of(aTHX_ response, NULL);
    if (!r) {
        Perl_warn(aTHX_ "PV::MC::mc_free_response() -- response is not a blessed SV reference");
        XSRETURN_UNDEF;
    }
    /* A cell never filled, or freed already: the library would free the
     * records twice or read a stale address. */
    if (!r->list || !live_drop(r->serial)) {
        PUSH_RC(NO_RESPONSE);
    } else {
        PUSH_RC(mc_free_response_1(r->list));
    }

void
enumerate_resources_bp(sessHandle, response, error, rsrc_class_name, select_str)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_class_name
    SV *select_str
  PPCODE:
    const char *cls = SvPV_nolen(rsrc_class_name), *sel = selection(aTHX_ select_str);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "enumerate_resources_bp", sessHandle, response, error, &s, &r, &e))
        XSRETURN_UNDEF;
    mc_enumerate_rsp_t *a = NULL;
    pv_uint32_t n = 0;
    int rc = mc_enumerate_resources_bp_1(*s, &a, &n, cls, sel);
    store(r, e, K_ENUM, a, n);
    PUSH_RC(rc);

void
query_p_select_bp(sessHandle, response, error, rsrc_class_name, select_str, attr_names, attr_count)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_class_name
    SV *select_str
    SV *attr_names
    SV *attr_count
  ALIAS:
    query_d_select_bp = 1
  PPCODE:
    const char *sub = ix ? "query_d_select_bp" : "query_p_select_bp";
    const char *cls = SvPV_nolen(rsrc_class_name), *sel = selection(aTHX_ select_str);
    UV count = SvUV(attr_count);
    pv_char_t **names;
    int bad = names_arg(aTHX_ sub, "attr_names", attr_names, count, &names);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ sub, sessHandle, response, error, &s, &r, &e) || bad) {
        XS_release_char_ptr_tPtr(names);
        XSRETURN_UNDEF;
    }
    mc_query_rsp_t *a = NULL;
    pv_uint32_t n = 0;
    const pv_char_t *const *nl = (const pv_char_t *const *)names;
    int rc = ix ? mc_query_d_select_bp_1(*s, &a, &n, cls, sel, nl, (pv_uint32_t)count)
                : mc_query_p_select_bp_1(*s, &a, &n, cls, sel, nl, (pv_uint32_t)count);
    store(r, e, K_QUERY, a, n);
    XS_release_char_ptr_tPtr(names);
    PUSH_RC(rc);

void
query_p_handle_bp(sessHandle, response, error, rsrc_hndl, attr_names, attr_count)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_hndl
    SV *attr_names
    SV *attr_count
  ALIAS:
    query_d_handle_bp = 1
  PPCODE:
    const char *sub = ix ? "query_d_handle_bp" : "query_p_handle_bp";
    pv_resource_handle_t h = XS_unpack_resource_handle_t(aTHX_ rsrc_hndl);
    UV count = SvUV(attr_count);
    pv_char_t **names;
    int bad = names_arg(aTHX_ sub, "attr_names", attr_names, count, &names);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ sub, sessHandle, response, error, &s, &r, &e) || bad) {
        XS_release_char_ptr_tPtr(names);
        XSRETURN_UNDEF;
    }
    mc_query_rsp_t *a = NULL;
    const pv_char_t *const *nl = (const pv_char_t *const *)names;
    int rc = ix ? mc_query_d_handle_bp_1(*s, &a, h, nl, (pv_uint32_t)count)
                : mc_query_p_handle_bp_1(*s, &a, h, nl, (pv_uint32_t)count);
    store(r, e, K_QUERY, a, 1);
    XS_release_char_ptr_tPtr(names);
    PUSH_RC(rc);

void
class_query_p_bp(sessHandle, response, error, rsrc_class_name, attr_names, attr_count)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_class_name
    SV *attr_names
    SV *attr_count
  ALIAS:
    class_query_d_bp = 1
  PPCODE:
    const char *sub = ix ? "class_query_d_bp" : "class_query_p_bp";
    const char *cls = SvPV_nolen(rsrc_class_name);
    UV count = SvUV(attr_count);
    pv_char_t **names;
    int bad = names_arg(aTHX_ sub, "attr_names", attr_names, count, &names);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ sub, sessHandle, response, error, &s, &r, &e) || bad) {
        XS_release_char_ptr_tPtr(names);
        XSRETURN_UNDEF;
    }
    mc_class_query_rsp_t *a = NULL;
    const pv_char_t *const *nl = (const pv_char_t *const *)names;
    int rc = ix ? mc_class_query_d_bp_1(*s, &a, cls, nl, (pv_uint32_t)count)
                : mc_class_query_p_bp_1(*s, &a, cls, nl, (pv_uint32_t)count);
    store(r, e, K_CQUERY, a, 1);
    XS_release_char_ptr_tPtr(names);
    PUSH_RC(rc);

void
qdef_resource_class_bp(sessHandle, response, error, options, rsrc_class_name)
    SV *sessHandle
    SV *response
    SV *error
    SV *options
    SV *rsrc_class_name
  PPCODE:
    mc_qdef_opts_t opts = (mc_qdef_opts_t)SvUV(options);
    const char *cls = SvPV_nolen(rsrc_class_name);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "qdef_resource_class_bp", sessHandle, response, error, &s, &r, &e))
        XSRETURN_UNDEF;
    mc_qdef_rsrc_class_rsp_t *a = NULL;
    pv_uint32_t n = 0;
    int rc = mc_qdef_resource_class_bp_1(*s, &a, &n, opts, cls);
    store(r, e, K_QRC, a, n);
    PUSH_RC(rc);

void
qdef_p_attribute_bp(sessHandle, response, error, options, rsrc_class_name, qry_class_attrs, attr_names, attr_count)
    SV *sessHandle
    SV *response
    SV *error
    SV *options
    SV *rsrc_class_name
    SV *qry_class_attrs
    SV *attr_names
    SV *attr_count
  ALIAS:
    qdef_d_attribute_bp = 1
  PPCODE:
    const char *sub = ix ? "qdef_d_attribute_bp" : "qdef_p_attribute_bp";
    mc_qdef_opts_t opts = (mc_qdef_opts_t)SvUV(options);
    const char *cls = SvPV_nolen(rsrc_class_name);
    pv_uint32_t qca = (pv_uint32_t)SvUV(qry_class_attrs);
    UV count = SvUV(attr_count);
    pv_char_t **names;
    int bad = names_arg(aTHX_ sub, "attr_names", attr_names, count, &names);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ sub, sessHandle, response, error, &s, &r, &e) || bad) {
        XS_release_char_ptr_tPtr(names);
        XSRETURN_UNDEF;
    }
    void *a = NULL;
    pv_uint32_t n = 0;
    const pv_char_t *const *nl = (const pv_char_t *const *)names;
    int rc = ix ? mc_qdef_d_attribute_bp_1(*s, (mc_qdef_dattr_rsp_t **)&a, &n, opts, cls, qca,
                                           nl, (pv_uint32_t)count)
                : mc_qdef_p_attribute_bp_1(*s, (mc_qdef_pattr_rsp_t **)&a, &n, opts, cls, qca,
                                           nl, (pv_uint32_t)count);
    store(r, e, ix ? K_QDATTR : K_QPATTR, a, n);
    XS_release_char_ptr_tPtr(names);
    PUSH_RC(rc);

void
qdef_sd_bp(sessHandle, response, error, options, rsrc_class_name, sd_use, attr_names, attr_count)
    SV *sessHandle
    SV *response
    SV *error
    SV *options
    SV *rsrc_class_name
    SV *sd_use
    SV *attr_names
    SV *attr_count
  PPCODE:
    mc_qdef_opts_t opts = (mc_qdef_opts_t)SvUV(options);
    const char *cls = SvPV_nolen(rsrc_class_name);
    mc_sd_usage_t use = (mc_sd_usage_t)SvUV(sd_use);
    UV count = SvUV(attr_count);
    pv_char_t **names;
    int bad = names_arg(aTHX_ "qdef_sd_bp", "attr_names", attr_names, count, &names);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "qdef_sd_bp", sessHandle, response, error, &s, &r, &e) || bad) {
        XS_release_char_ptr_tPtr(names);
        XSRETURN_UNDEF;
    }
    mc_qdef_sd_rsp_t *a = NULL;
    pv_uint32_t n = 0;
    int rc = mc_qdef_sd_bp_1(*s, &a, &n, opts, cls, use, (const pv_char_t *const *)names,
                             (pv_uint32_t)count);
    store(r, e, K_QSD, a, n);
    XS_release_char_ptr_tPtr(names);
    PUSH_RC(rc);

void
qdef_actions_bp(sessHandle, response, error, options, rsrc_class_name, qry_class_actions, action_names, action_count)
    SV *sessHandle
    SV *response
    SV *error
    SV *options
    SV *rsrc_class_name
    SV *qry_class_actions
    SV *action_names
    SV *action_count
  PPCODE:
    mc_qdef_opts_t opts = (mc_qdef_opts_t)SvUV(options);
    const char *cls = SvPV_nolen(rsrc_class_name);
    pv_uint32_t qca = (pv_uint32_t)SvUV(qry_class_actions);
    UV count = SvUV(action_count);
    pv_char_t **names;
    int bad = names_arg(aTHX_ "qdef_actions_bp", "action_names", action_names, count, &names);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "qdef_actions_bp", sessHandle, response, error, &s, &r, &e) || bad) {
        XS_release_char_ptr_tPtr(names);
        XSRETURN_UNDEF;
    }
    mc_qdef_actions_rsp_t *a = NULL;
    pv_uint32_t n = 0;
    int rc = mc_qdef_actions_bp_1(*s, &a, &n, opts, cls, qca, (const pv_char_t *const *)names,
                                  (pv_uint32_t)count);
    store(r, e, K_QACT, a, n);
    XS_release_char_ptr_tPtr(names);
    PUSH_RC(rc);

void
validate_rsrc_hndl_bp(sessHandle, response, error, rsrc_hndls)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_hndls
  PPCODE:
    resource_handle_array_t *hs = XS_unpack_resource_handle_array_tPtr(aTHX_ rsrc_hndls);
    if (!hs && !av_of(rsrc_hndls))
        Perl_warn(aTHX_ "PV::MC::mc_validate_rsrc_hndl_bp() -- rsrc_hndls is not an array of handles");
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "validate_rsrc_hndl_bp", sessHandle, response, error, &s, &r, &e) || !hs) {
        XS_release_resource_handle_array_tPtr(hs);
        XSRETURN_UNDEF;
    }
    mc_rsrc_hndl_rsp_t *a = NULL;
    pv_uint32_t n = 0;
    int rc = mc_validate_rsrc_hndl_bp_1(*s, &a, &n, hs->handles, hs->count);
    store(r, e, K_HNDL, a, n);
    XS_release_resource_handle_array_tPtr(hs);
    PUSH_RC(rc);

void
define_resource_bp(sessHandle, response, error, rsrc_class_name, attributes)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_class_name
    SV *attributes
  PPCODE:
    const char *cls = SvPV_nolen(rsrc_class_name);
    attribute_array_t *at = attrs_arg(aTHX_ attributes);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "define_resource_bp", sessHandle, response, error, &s, &r, &e) || !at) {
        XS_release_attribute_array_tPtr(at);
        XSRETURN_UNDEF;
    }
    mc_define_rsrc_rsp_t *a = NULL;
    int rc = mc_define_resource_bp_1(*s, &a, cls, at->attrs, at->count, NULL);
    store(r, e, K_DEF, a, 1);
    XS_release_attribute_array_tPtr(at);
    PUSH_RC(rc);

void
undefine_resource_bp(sessHandle, response, error, rsrc_hndl)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_hndl
  ALIAS:
    offline_bp = 1
  PPCODE:
    const char *sub = ix ? "offline_bp" : "undefine_resource_bp";
    pv_resource_handle_t h = XS_unpack_resource_handle_t(aTHX_ rsrc_hndl);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ sub, sessHandle, response, error, &s, &r, &e)) XSRETURN_UNDEF;
    void *a = NULL;
    int rc = ix ? mc_offline_bp_1(*s, (mc_rsrc_hndl_rsp_t **)&a, h, NULL)
                : mc_undefine_resource_bp_1(*s, (mc_undefine_rsrc_rsp_t **)&a, h, NULL);
    store(r, e, ix ? K_HNDL : K_UNDEF, a, 1);
    PUSH_RC(rc);

void
online_bp(sessHandle, response, error, rsrc_hndl, target_node_number)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_hndl
    SV *target_node_number
  PPCODE:
    pv_resource_handle_t h = XS_unpack_resource_handle_t(aTHX_ rsrc_hndl);
    pv_uint32_t node = (pv_uint32_t)SvUV(target_node_number);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "online_bp", sessHandle, response, error, &s, &r, &e)) XSRETURN_UNDEF;
    mc_rsrc_hndl_rsp_t *a = NULL;
    int rc = mc_online_bp_1(*s, &a, h, node, NULL);
    store(r, e, K_HNDL, a, 1);
    PUSH_RC(rc);

void
refresh_config_bp(sessHandle, response, error, rsrc_class_name)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_class_name
  PPCODE:
    const char *cls = SvPV_nolen(rsrc_class_name);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "refresh_config_bp", sessHandle, response, error, &s, &r, &e))
        XSRETURN_UNDEF;
    mc_class_name_rsp_t *a = NULL;
    pv_uint32_t n = 0;
    int rc = mc_refresh_config_bp_1(*s, &a, &n, cls);
    store(r, e, K_CNAME, a, n);
    PUSH_RC(rc);

void
set_select_bp(sessHandle, response, error, rsrc_class_name, select_str, attributes)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_class_name
    SV *select_str
    SV *attributes
  PPCODE:
    const char *cls = SvPV_nolen(rsrc_class_name), *sel = selection(aTHX_ select_str);
    attribute_array_t *at = attrs_arg(aTHX_ attributes);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "set_select_bp", sessHandle, response, error, &s, &r, &e) || !at) {
        XS_release_attribute_array_tPtr(at);
        XSRETURN_UNDEF;
    }
    mc_set_rsp_t *a = NULL;
    pv_uint32_t n = 0;
    int rc = mc_set_select_bp_1(*s, &a, &n, cls, sel, at->attrs, at->count);
    store(r, e, K_SET, a, n);
    XS_release_attribute_array_tPtr(at);
    PUSH_RC(rc);

void
set_handle_bp(sessHandle, response, error, rsrc_hndl, attributes)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_hndl
    SV *attributes
  PPCODE:
    pv_resource_handle_t h = XS_unpack_resource_handle_t(aTHX_ rsrc_hndl);
    attribute_array_t *at = attrs_arg(aTHX_ attributes);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "set_handle_bp", sessHandle, response, error, &s, &r, &e) || !at) {
        XS_release_attribute_array_tPtr(at);
        XSRETURN_UNDEF;
    }
    mc_set_rsp_t *a = NULL;
    int rc = mc_set_handle_bp_1(*s, &a, h, at->attrs, at->count);
    store(r, e, K_SET, a, 1);
    XS_release_attribute_array_tPtr(at);
    PUSH_RC(rc);

void
class_set_bp(sessHandle, response, error, rsrc_class_name, attributes)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_class_name
    SV *attributes
  PPCODE:
    const char *cls = SvPV_nolen(rsrc_class_name);
    attribute_array_t *at = attrs_arg(aTHX_ attributes);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "class_set_bp", sessHandle, response, error, &s, &r, &e) || !at) {
        XS_release_attribute_array_tPtr(at);
        XSRETURN_UNDEF;
    }
    mc_class_set_rsp_t *a = NULL;
    int rc = mc_class_set_bp_1(*s, &a, cls, at->attrs, at->count);
    store(r, e, K_CSET, a, 1);
    XS_release_attribute_array_tPtr(at);
    PUSH_RC(rc);

void
invoke_action_bp(sessHandle, response, error, rsrc_hndl, action_name, sd)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_hndl
    SV *action_name
    SV *sd
  PPCODE:
    pv_resource_handle_t h = XS_unpack_resource_handle_t(aTHX_ rsrc_hndl);
    const char *act = SvPV_nolen(action_name);
    pv_structured_data_t *data = sd_arg(aTHX_ sd);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "invoke_action_bp", sessHandle, response, error, &s, &r, &e) || !data) {
        XS_release_structured_data_tPtr(data);
        XSRETURN_UNDEF;
    }
    mc_action_rsp_t *a = NULL;
    pv_uint32_t n = 0;
    int rc = mc_invoke_action_bp_1(*s, &a, &n, h, act, data);
    store(r, e, K_ACT, a, n);
    XS_release_structured_data_tPtr(data);
    PUSH_RC(rc);

void
invoke_class_action_bp(sessHandle, response, error, rsrc_class_name, action_name, sd)
    SV *sessHandle
    SV *response
    SV *error
    SV *rsrc_class_name
    SV *action_name
    SV *sd
  PPCODE:
    const char *cls = SvPV_nolen(rsrc_class_name), *act = SvPV_nolen(action_name);
    pv_structured_data_t *data = sd_arg(aTHX_ sd);
    mc_sess_hndl_t *s; list_cell *r; error_cell *e;
    if (!objects(aTHX_ "invoke_class_action_bp", sessHandle, response, error, &s, &r, &e) ||
        !data) {
        XS_release_structured_data_tPtr(data);
        XSRETURN_UNDEF;
    }
    mc_class_action_rsp_t *a = NULL;
    pv_uint32_t n = 0;
    int rc = mc_invoke_class_action_bp_1(*s, &a, &n, cls, act, data);
    store(r, e, K_CACT, a, n);
    XS_release_structured_data_tPtr(data);
    PUSH_RC(rc);

MODULE = PV::MC		PACKAGE = PV::MC::sess_hndl_t

void
new(CLASS)
    char *CLASS
  PPCODE:
    mc_sess_hndl_t *h;
    Newxz(h, 1, mc_sess_hndl_t);
    XPUSHs(new_object(aTHX_ CLASS, h));

void
DESTROY(self)
    SV *self
  PPCODE:
    mc_sess_hndl_t *h = cell_of(aTHX_ self, SESS_CLASS);
    if (!h) {
        warn_self(aTHX_ "PV::MC::sess_hndl_t::DESTROY");
        XSRETURN_UNDEF;
    }
    Safefree(h);
    XSRETURN_EMPTY;

void
print(self)
    SV *self
  PPCODE:
    mc_sess_hndl_t *h = cell_of(aTHX_ self, SESS_CLASS);
    if (!h) {
        warn_self(aTHX_ "PV::MC::sess_hndl_t::print");
        XSRETURN_UNDEF;
    }
    printf("sess_hndl_t is %ld  %#lx \n", (long)PTR2IV(h), (unsigned long)PTR2UV(h));
    printf("mc_sess_hndl_t is %d %#x \n", (int)*h, (unsigned)*h);
    fflush(stdout);
    XSRETURN_EMPTY;

int
CLONE_SKIP(...)
  CODE:
    RETVAL = 1;
  OUTPUT:
    RETVAL

MODULE = PV::MC		PACKAGE = PV::MC::errnum_t

void
new(CLASS)
    char *CLASS
  PPCODE:
    error_cell *e;
    Newxz(e, 1, error_cell);
    XPUSHs(new_object(aTHX_ CLASS, e));

void
DESTROY(self)
    SV *self
  PPCODE:
    error_cell *e = cell_of(aTHX_ self, ERRNUM_CLASS);
    if (!e) {
        warn_self(aTHX_ "PV::MC::errnum_t::DESTROY");
        XSRETURN_UNDEF;
    }
    Safefree(e);
    XSRETURN_EMPTY;

void
errnum(self)
    SV *self
  ALIAS:
    ffdc_id = 1
    error_msg = 2
    arg_count = 3
  PPCODE:
    static const char *const names[] = {"errnum", "ffdc_id", "error_msg", "arg_count"};
    char full[64];
    snprintf(full, sizeof full, "PV::MC::errnum_t::%s", names[ix]);
    error_cell *c = cell_of(aTHX_ self, ERRNUM_CLASS);
    if (!c) {
        warn_self(aTHX_ full);
        XSRETURN_UNDEF;
    }
    if (!c->error) XSRETURN_UNDEF;
    if (!live_has(c->serial)) {
        Perl_warn(aTHX_ "%s() -- the records were freed", full);
        XSRETURN_UNDEF;
    }
    const mc_errnum_t *e = c->error;
    const char *s = ix == 1 ? e->mc_ffdc_id : e->mc_error_msg;
    if (ix == 0)
        XPUSHs(sv_2mortal(newSVuv((pv_uint32_t)e->mc_errnum)));
    else if (ix == 3)
        XPUSHs(sv_2mortal(newSVuv(e->mc_arg_count)));
    else
        XPUSHs(s ? sv_2mortal(newSVpv(s, 0)) : &PL_sv_undef);

int
CLONE_SKIP(...)
  CODE:
    RETVAL = 1;
  OUTPUT:
    RETVAL

MODULE = PV::MC		PACKAGE = PV::MC::attribute_t

void
init(self, attr_ptr, attr_cnt)
    SV *self
    SV *attr_ptr
    SV *attr_cnt
  PPCODE:
    UV n = SvUV(attr_cnt);
    list_cell *c = cell_of(aTHX_ self, "PV::MC::attribute_t");
    if (!c) {
        warn_self(aTHX_ "PV::MC::attribute_t::init");
        XSRETURN_UNDEF;
    }
    ptr_cell *p = cell_of(aTHX_ attr_ptr, ATTR_PTR_CLASS);
    if (!p) croak("attr_ptr is not of type mc_attribute_tPtr");
    /* More attributes than the record holds would be read past its list. */
    if (n > p->count) {
        Perl_warn(aTHX_ "PV::MC::attribute_t::init() -- attr_cnt %lu is more than the %u attributes",
                  (unsigned long)n, (unsigned)p->count);
        XSRETURN_UNDEF;
    }
    c->list = p->list;
    c->count = (pv_uint32_t)n;
    c->serial = p->serial;
    XSRETURN_EMPTY;

MODULE = PV::MC		PACKAGE = PV::MC::qdef_actions_rsp_t

void
actions(self, index, action)
    SV *self
    SV *index
    SV *action
  PPCODE:
    const char *full = "PV::MC::qdef_actions_rsp_t::actions";
    UV i = SvUV(index);
    if (!cell_of(aTHX_ self, "PV::MC::qdef_actions_rsp_t")) {
        warn_self(aTHX_ full);
        XSRETURN_UNDEF;
    }
    list_cell *a = cell_of(aTHX_ action, "PV::MC::action_t");
    if (!a) {
        Perl_warn(aTHX_ "%s() -- action is not a blessed SV reference", full);
        XSRETURN_UNDEF;
    }
    list_cell *c = NULL;
    const mc_qdef_actions_rsp_t *rec = record_at(aTHX_ self, K_QACT, full, i, &c);
    a->list = rec ? rec->mc_actions : NULL;
    a->count = rec && rec->mc_actions ? rec->mc_action_count : 0;
    a->serial = rec ? c->serial : 0;
    XSRETURN_EMPTY;

MODULE = PV::MC		PACKAGE = PV::MC::set_rsp_t

void
at_error(self, index, error, attr_index)
    SV *self
    SV *index
    SV *error
    SV *attr_index
  ALIAS:
    PV::MC::class_set_rsp_t::at_error = 1
  PPCODE:
    const char *full = ix ? "PV::MC::class_set_rsp_t::at_error" : "PV::MC::set_rsp_t::at_error";
    UV i = ix ? 0 : SvUV(index), j = SvUV(attr_index);
    if (!cell_of(aTHX_ self, ix ? "PV::MC::class_set_rsp_t" : "PV::MC::set_rsp_t")) {
        warn_self(aTHX_ full);
        XSRETURN_UNDEF;
    }
    error_cell *e = cell_of(aTHX_ error, ERRNUM_CLASS);
    if (!e) {
        Perl_warn(aTHX_ "%s() -- error is not a blessed SV reference", full);
        XSRETURN_UNDEF;
    }
    list_cell *c = NULL;
    const void *rec = record_at(aTHX_ self, ix ? K_CSET : K_SET, full, i, &c);
    mc_error_attr_t *list = !rec ? NULL
                            : ix  ? ((const mc_class_set_rsp_t *)rec)->mc_error_attrs
                                  : ((const mc_set_rsp_t *)rec)->mc_error_attrs;
    pv_uint32_t n = !rec ? 0
                    : ix ? ((const mc_class_set_rsp_t *)rec)->mc_attr_count
                         : ((const mc_set_rsp_t *)rec)->mc_attr_count;
    e->error = list && j < n ? &list[j].mc_error : NULL;
    e->serial = e->error ? c->serial : 0;
    XSRETURN_EMPTY;

MODULE = PV::MC		PACKAGE = PV::MC::action_rsp_t

void
data(self, index)
    SV *self
    SV *index
  ALIAS:
    PV::MC::class_action_rsp_t::data = 1
  PPCODE:
    const char *full = ix ? "PV::MC::class_action_rsp_t::data" : "PV::MC::action_rsp_t::data";
    const void *rec = record_at(aTHX_ self, ix ? K_CACT : K_ACT, full, SvUV(index), NULL);
    if (!rec) XSRETURN_UNDEF;
    structured_data_array_t tmp;
    tmp.count = ix ? ((const mc_class_action_rsp_t *)rec)->mc_count
                   : ((const mc_action_rsp_t *)rec)->mc_count;
    tmp.sds = ix ? ((const mc_class_action_rsp_t *)rec)->mc_data
                 : ((const mc_action_rsp_t *)rec)->mc_data;
    if (!tmp.sds) tmp.count = 0;
    SV *sv = sv_newmortal();
    XS_pack_structured_data_array_tPtr(aTHX_ sv, &tmp);
    XPUSHs(sv);

MODULE = PV::MC		PACKAGE = PV::MC::enumerate_rsp_t

void
rsrc_handles(self, index)
    SV *self
    SV *index
  PPCODE:
    const mc_enumerate_rsp_t *rec = record_at(aTHX_ self, K_ENUM,
                                              "PV::MC::enumerate_rsp_t::rsrc_handles",
                                              SvUV(index), NULL);
    if (!rec) XSRETURN_UNDEF;
    resource_handle_array_t tmp = {rec->mc_rsrc_handles ? rec->mc_rsrc_handle_count : 0,
                                   rec->mc_rsrc_handles};
    SV *sv = sv_newmortal();
    XS_pack_resource_handle_array_tPtr(aTHX_ sv, &tmp);
    XPUSHs(sv);

MODULE = PV::MC		PACKAGE = mc_attribute_tPtr

void
DESTROY(self)
    SV *self
  ALIAS:
    mc_variety_tPtr::DESTROY = 1
  PPCODE:
    /* The pointer cell only; the list is the response's. */
    ptr_cell *p = cell_of(aTHX_ self, ix ? VARIETY_PTR_CLASS : ATTR_PTR_CLASS);
    if (p) Safefree(p);
    XSRETURN_EMPTY;

int
CLONE_SKIP(...)
  ALIAS:
    mc_variety_tPtr::CLONE_SKIP = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    RETVAL = 1;
  OUTPUT:
    RETVAL
