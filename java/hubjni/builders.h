/* The Java response objects of the command natives and callbacks: one
 * builder per client response record, and the holders that keep response
 * arrays Java has not converted yet.
 *
 * A builder returns a new local reference, null for a null record, or null
 * with a Java exception pending when it could not build. */
#ifndef PV_HUBJNI_BUILDERS_H
#define PV_HUBJNI_BUILDERS_H

#include <jni.h>

#include <pv/mc.h>

/* Every client response record and the Java class it becomes. */
#define PV_RESPONSE_RECORDS(X)                      \
    X(mc_reg_rsp_t, McRegRsp)                       \
    X(mc_unreg_rsp_t, McUnregRsp)                   \
    X(mc_enumerate_rsp_t, McEnumResourcesRsp)       \
    X(mc_query_rsp_t, McQueryRsp)                   \
    X(mc_class_query_rsp_t, McClassQueryRsp)        \
    X(mc_qdef_rsrc_class_rsp_t, McQdefRsrcClassRsp) \
    X(mc_qdef_pattr_rsp_t, McQdefPAttrRsp)          \
    X(mc_qdef_dattr_rsp_t, McQdefDAttrRsp)          \
    X(mc_qdef_sbs_rsp_t, McQdefSbsRsp)              \
    X(mc_qdef_sd_rsp_t, McQdefSdRsp)                \
    X(mc_qdef_valid_vals_rsp_t, McQdefValidValsRsp) \
    X(mc_qdef_actions_rsp_t, McQdefActionsRsp)      \
    X(mc_qdef_err_inject_rsp_t, McQdefErrInjectRsp) \
    X(mc_qdef_rsrc_deps_rsp_t, McQdefRsrcDepsRsp)   \
    X(mc_rsrc_hndl_rsp_t, McRsrcHndlRsp)            \
    X(mc_define_rsrc_rsp_t, McDefRsrcRsp)           \
    X(mc_undefine_rsrc_rsp_t, McUndefRsrcRsp)       \
    X(mc_class_name_rsp_t, McClassNameRsp)          \
    X(mc_integrity_chk_rsp_t, McIntegrityChkRsp)    \
    X(mc_set_rsp_t, McSetRsp)                       \
    X(mc_class_set_rsp_t, McClassSetRsp)            \
    X(mc_action_rsp_t, McActionRsp)                 \
    X(mc_class_action_rsp_t, McClassActionRsp)      \
    X(mc_constraint_rsp_t, McConstraintRsp)         \
    X(mc_control_log_rsp_t, McControlLogRsp)

namespace pvjni {

jobject build(JNIEnv *env, const mc_reg_rsp_t *r);
jobject build(JNIEnv *env, const mc_unreg_rsp_t *r);
jobject build(JNIEnv *env, const mc_enumerate_rsp_t *r);
jobject build(JNIEnv *env, const mc_query_rsp_t *r);
jobject build(JNIEnv *env, const mc_class_query_rsp_t *r);
jobject build(JNIEnv *env, const mc_qdef_rsrc_class_rsp_t *r);
jobject build(JNIEnv *env, const mc_qdef_pattr_rsp_t *r);
jobject build(JNIEnv *env, const mc_qdef_dattr_rsp_t *r);
jobject build(JNIEnv *env, const mc_qdef_sbs_rsp_t *r);
jobject build(JNIEnv *env, const mc_qdef_sd_rsp_t *r);
jobject build(JNIEnv *env, const mc_qdef_valid_vals_rsp_t *r);
jobject build(JNIEnv *env, const mc_qdef_actions_rsp_t *r);
jobject build(JNIEnv *env, const mc_qdef_err_inject_rsp_t *r);
jobject build(JNIEnv *env, const mc_qdef_rsrc_deps_rsp_t *r);
jobject build(JNIEnv *env, const mc_rsrc_hndl_rsp_t *r);
jobject build(JNIEnv *env, const mc_define_rsrc_rsp_t *r);
jobject build(JNIEnv *env, const mc_undefine_rsrc_rsp_t *r);
jobject build(JNIEnv *env, const mc_class_name_rsp_t *r);
jobject build(JNIEnv *env, const mc_integrity_chk_rsp_t *r);
jobject build(JNIEnv *env, const mc_set_rsp_t *r);
jobject build(JNIEnv *env, const mc_class_set_rsp_t *r);
jobject build(JNIEnv *env, const mc_action_rsp_t *r);
jobject build(JNIEnv *env, const mc_class_action_rsp_t *r);
jobject build(JNIEnv *env, const mc_constraint_rsp_t *r);
jobject build(JNIEnv *env, const mc_control_log_rsp_t *r);

/* The Java class of each record's object, "com/zel/pavo/hubjni/..." */
#define PV_RESPONSE_CLASS_OF(rec, cls) const char *response_class(const rec *);
PV_RESPONSE_RECORDS(PV_RESPONSE_CLASS_OF)
#undef PV_RESPONSE_CLASS_OF

/* Holders: a response array handed to Java in a McCArrayHolder stays
 * registered (address, count, the record type it holds) until
 * JNIfreeResponse; getters and the free accept registered addresses only,
 * so a stale or forged long never reaches the client library. */
void hold(const void *records, pv_uint32_t count, const char *type);
/* The count of a registered array of that type, or -1. */
long held_count(const void *records, const char *type);
/* Unregisters; false when the address was not registered. */
bool release_held(const void *records);

/* Event records handed to Java by address: registered from notifyConsumer
 * until converted once. kind 0 resource events, 1 class events. */
void event_out(const void *event, int kind);
/* Takes the record off the register when it is outstanding with that
 * kind; false otherwise (unknown, used, or the other kind). */
bool event_in(const void *event, int kind);

}  // namespace pvjni

#endif
