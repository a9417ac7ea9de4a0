/* The command natives of McApi: each converts its Java arguments, calls the
 * blocking (token 0) or asynchronous form of one client function, and for
 * the blocking form returns the result in its shape: one object, a Java
 * array, or a holder whose responses Java fetches with the getters. */
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "builders.h"
#include "callbacks.h"
#include "com_zel_pavo_hubjni_McApi.h"
#include "convert.h"
#include "errors.h"
#include "handles.h"
#include "jni_text.h"

using namespace pvjni;

namespace {

/* A name list for the library: null elements stay null. */
struct Names {
    // The pointers lead into the texts of the Args that built the list, so the list is usable only
    // while that Args lives.
    std::vector<const pv_char_t *> ptrs;
    // An empty list is handed over as a null pointer with count 0, since data() of an empty vector
    // has no defined value to rely on.
    const pv_char_t *const *data() const { return ptrs.empty() ? nullptr : ptrs.data(); }
    pv_uint32_t count() const { return static_cast<pv_uint32_t>(ptrs.size()); }
};

/* Everything converted for one call, released when the native returns.
 * After the first failure (an exception pending) every other conversion
 * does nothing and ok() is false. */
class Args {
  public:
    explicit Args(JNIEnv *env) : env_(env) {}
    ~Args() {
        // Attributes and structured data go back through the free functions of their converters,
        // raw blocks through free, and the strings and name lists go with their containers. This
        // happens as soon as the native returns, so after an asynchronous request too, even when
        // its answer is still to come.
        for (auto &a : attrs_) free_c_attributes(a.first, a.second);
        for (auto *sd : sds_) free_structured_data(sd);
        for (void *p : blocks_) free(p);
    }
    // A copy would free the same attributes, structured data and blocks a second time.
    Args(const Args &) = delete;
    Args &operator=(const Args &) = delete;

    // Looks at both the flag and the environment. The flag keeps a failure in force even if the
    // exception were cleared, and the exception check catches one that a JNI call raised without
    // the flag being set.
    bool ok() const { return ok_ && !env_->ExceptionCheck(); }

    // Null means either a null Java string or an earlier failure, so callers must ask ok() and not
    // test the pointer. The text belongs to this Args and is released with it.
    const pv_char_t *str(jstring s) {
        if (!ok() || !s) return nullptr;
        // The string is placed in the deque before it is filled, so the returned pointer leads to
        // its final place. Later conversions append more strings without moving this one.
        texts_.emplace_back();
        if (!utf8_from_java(env_, s, texts_.back())) ok_ = false;
        return texts_.back().c_str();
    }

    // Each call adds a list of its own and returns a reference to it, which stays valid when more
    // lists are added. A null array gives an empty list and is not a failure.
    const Names &names(jobjectArray a) {
        names_.emplace_back();
        Names &n = names_.back();
        if (!ok() || !a) return n;
        jsize len = env_->GetArrayLength(a);
        for (jsize i = 0; i < len && ok(); ++i) {
            Local<jstring> s(env_, static_cast<jstring>(env_->GetObjectArrayElement(a, i)));
            // An exception from the element read is recorded at once, which ends the loop at its
            // next test.
            if (env_->ExceptionCheck()) ok_ = false;
            // A null element keeps its place: an array of two names with a null between them gives
            // count 3 with a null pointer at index 1.
            n.ptrs.push_back(s ? str(s) : nullptr);
        }
        return n;
    }

    // Returns an all-zero handle when the conversion is skipped. That value is no sign of failure,
    // so callers check ok() before using it.
    pv_resource_handle_t handle(jintArray a) {
        pv_resource_handle_t h{};
        if (ok() && !handle_from_java(env_, a, h)) ok_ = false;
        return h;
    }

    /* An McAttribute[]; a null array is no attributes. */
    std::pair<mc_attribute_t *, pv_uint32_t> attributes(jobjectArray a) {
        mc_attribute_t *out = nullptr;
        pv_uint32_t n = 0;
        if (ok() && !create_c_mc_attributes(env_, a, out, n)) ok_ = false;
        // Anything the converter allocated is recorded even if it reported failure, so a partly
        // built list is released as well. The count is kept because the free function needs it.
        if (out) attrs_.emplace_back(out, n);
        return {out, n};
    }

    /* A PvStructuredData; null stays null. */
    pv_structured_data_t *data(jobject sd) {
        if (!ok() || !sd) return nullptr;
        Local<jclass> c(env_, env_->GetObjectClass(sd));
        // The elements are fetched through the object's own getData method, so Java code runs here
        // and may throw.
        jmethodID get =
            find_method(env_, "createCPvStructuredData", c, "com/zel/pavo/util/PvStructuredData",
                        "getData", "()[Lcom/zel/pavo/util/PvDataType;");
        if (!get) {
            ok_ = false;
            return nullptr;
        }
        Local<jobjectArray> elems(env_, static_cast<jobjectArray>(env_->CallObjectMethod(sd, get)));
        pv_structured_data_t *out = nullptr;
        // The exception check comes first, so the converter does not run on the result of a
        // getData call that threw.
        if (env_->ExceptionCheck() || !create_c_pv_structured_data(env_, elems, out)) {
            ok_ = false;
            return nullptr;
        }
        // Only a structure that exists is recorded for release.
        if (out) sds_.push_back(out);
        return out;
    }

    /* The ints of an array, copied; null for a null array. */
    std::vector<jint> ints(jintArray a) {
        // The null array is not a failure here: it yields an empty vector, the same as an array of
        // length 0. Natives that must tell the two apart test the array themselves.
        std::vector<jint> v;
        if (!ok() || !a) return v;
        jsize n = env_->GetArrayLength(a);
        jint *e = env_->GetIntArrayElements(a, nullptr);
        // A null pointer means the JVM could not provide the elements, and it has raised the
        // exception itself.
        if (!e) {
            ok_ = false;
            return v;
        }
        v.assign(e, e + n);
        // JNI_ABORT releases the elements without copying them back, which is enough because they
        // were only read. The vector holds its own copy by now.
        env_->ReleaseIntArrayElements(a, e, JNI_ABORT);
        return v;
    }

    // Zero-filled memory that lives until the native returns. Fields a caller does not set
    // therefore read as zero, and the caller must not free the block.
    void *block(size_t size) {
        if (!ok()) return nullptr;
        void *p = calloc(1, size);
        if (!p) {
            throw_new(env_, "java/lang/OutOfMemoryError", "native arguments");
            ok_ = false;
            return nullptr;
        }
        blocks_.push_back(p);
        return p;
    }

    // The first failure wins: with one already recorded, no second exception is thrown over it. It
    // does not leave the native, so callers still test ok() afterwards.
    void fail(const char *exception_class, const char *message) {
        if (!ok()) return;
        throw_new(env_, exception_class, message);
        ok_ = false;
    }

  private:
    JNIEnv *env_;
    bool ok_ = true;
    std::deque<std::string> texts_;  // stable addresses
    // A deque because names() hands out references to its elements, which a growing vector would
    // leave dangling.
    std::deque<Names> names_;
    // Each list is paired with the element count that its release needs.
    std::vector<std::pair<mc_attribute_t *, pv_uint32_t>> attrs_;
    std::vector<pv_structured_data_t *> sds_;
    std::vector<void *> blocks_;
};

// Reads exactly five ints, the header first and then the four id words, with no length check, so
// the caller must ensure that w[0] to w[4] exist. Java has no unsigned int: a header passed as -1
// arrives as 4294967295.
void handle_of(const jint *w, pv_resource_handle_t &h) {
    h.header = static_cast<pv_uint32_t>(w[0]);
    h.id.id1 = static_cast<pv_uint32_t>(w[1]);
    h.id.id2 = static_cast<pv_uint32_t>(w[2]);
    h.id.id3 = static_cast<pv_uint32_t>(w[3]);
    h.id.id4 = static_cast<pv_uint32_t>(w[4]);
}

/* The asynchronous form answers through its callback. */
jobject async(JNIEnv *env, int rc) {
    // The code tells only how issuing the request went. Null is returned either way, so in the
    // asynchronous form a null result carries no meaning of its own.
    check_return_code(env, rc);
    return nullptr;
}

/* The result helpers take the record after the call has filled it: the
 * call is always made before them, never as one of their arguments. */
template <class Rec>
jobject single(JNIEnv *env, int rc, Rec *r) {
    // On an error code the record is neither read nor freed, so r matters only after a call that
    // returned 0.
    if (rc != 0) {
        check_return_code(env, rc);
        return nullptr;
    }
    // A null record gives a null object. The record is freed even when the build failed, and the
    // exception of that failure then reaches Java.
    jobject obj = build(env, r);
    if (r) mc_free_response_1(r);
    return obj;
}

/* One element per record; a record that cannot be converted leaves null. */
template <class Rec>
jobjectArray array(JNIEnv *env, int rc, Rec *r, pv_uint32_t n) {
    if (rc != 0) {
        check_return_code(env, rc);
        return nullptr;
    }
    // The class is chosen by the static type of the pointer, so this works for a null r as well.
    const char *name = response_class(r);
    jclass cls = find_class(env, "createJavaArray", name);
    // A null record pointer gives an array of length 0, not null. Null is returned only when the
    // class or the array could not be obtained.
    jobjectArray out =
        cls ? env->NewObjectArray(static_cast<jsize>(r ? n : 0), cls, nullptr) : nullptr;
    if (cls) env->DeleteLocalRef(cls);
    for (pv_uint32_t i = 0; out && r && i < n; ++i) {
        jobject e = build(env, &r[i]);
        if (env->ExceptionCheck()) {
            // The exception is cleared because the next JNI calls may not run with one pending.
            // With three records of which the second fails, Java gets an array of three whose
            // index 1 is null, and no exception.
            env->ExceptionClear();
            continue;
        }
        env->SetObjectArrayElement(out, static_cast<jsize>(i), e);
        // All elements are built within one native call, so without this a long response would
        // pile up one local reference per record.
        if (e) env->DeleteLocalRef(e);
    }
    // One free releases the whole array, and it is reached also when the class lookup or the array
    // creation failed.
    if (r) mc_free_response_1(r);
    return out;
}

template <class Rec>
jobject holder(JNIEnv *env, int rc, Rec *r, pv_uint32_t n) {
    if (rc != 0) {
        check_return_code(env, rc);
        return nullptr;
    }
    // Without records the holder must show a count of 0, whatever the call stored in n.
    if (!r) n = 0;
    jobject obj = new_object(env, "createMcCArrayHolder", "com/zel/pavo/hubjni/McCArrayHolder",
                             "(JI)V", to_java(static_cast<const void *>(r)), jint(n));
    if (!obj) {
        // Without a holder object Java would not know the address and could not free the records
        // later, so they are freed now.
        if (r) mc_free_response_1(r);
        return nullptr;
    }
    // Registered only once the holder exists, so the failure path above leaves no entry for freed
    // records. It is done before returning, since the getters refuse addresses that are not
    // registered. From here the records stay allocated until Java frees them.
    hold(r, n, response_class(r));
    return obj;
}

template <class Rec>
jobject get(JNIEnv *env, jlong address, jint index) {
    // The cast alone proves nothing about the address, which is an arbitrary Java long. Nothing is
    // read through it until held_count has found it on the register with this record type.
    auto *r = static_cast<Rec *>(pointer_from(address));
    if (!r) return nullptr;
    long n = held_count(r, response_class(r));
    // A query array passed to the getter for set responses also ends here, because the type it was
    // registered with differs.
    if (n < 0) {
        throw_new(env, "java/lang/IllegalArgumentException", "not a held response array");
        return nullptr;
    }
    // With three held records the indexes 0 to 2 pass and 3 throws. An array registered with count
    // 0 has no valid index.
    if (index < 0 || index >= n) {
        throw_new(env, "java/lang/IndexOutOfBoundsException", "response index");
        return nullptr;
    }
    // Each call builds a new Java object from the record. The array stays registered, so the same
    // index can be fetched again.
    return build(env, &r[index]);
}

// Turns the Java long back into the opaque pointer that the client library hands to the callback,
// where to_java makes it a long again.
void *tok(jlong token) { return pointer_from(token); }

}  // namespace

/* The natives keep the C linkage the generated header declares. */

/* ---- Events ---- */

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIregEventSelect(
    JNIEnv *env, jclass, jlong target, jint options, jstring cls, jstring sel, jobjectArray attrs,
    jstring expr, jstring rearm, jlong event_token, jlong token) {
    Args a(env);
    // The texts and lists converted here must outlive the client call, which is why the Args is a
    // local of the native itself.
    const pv_char_t *c = a.str(cls);
    const pv_char_t *s = a.str(sel);
    const Names &n = a.names(attrs);
    const pv_char_t *e = a.str(expr);
    const pv_char_t *re = a.str(rearm);
    // One test after all conversions is enough, since those after a failure do nothing. It must
    // come before the client call, because a null pointer left by a failure looks just like an
    // argument Java passed as null.
    if (!a.ok()) return nullptr;
    auto o = static_cast<mc_reg_opts_t>(options);
    // Two tokens are in play: token goes to McRegCB with the answer to this registration,
    // event_token goes to McEventCB with each event. Events arrive through the callback in both
    // forms, so the blocking form passes event_token too.
    if (token)
        return async(
            env, mc_reg_event_select_ac_1(handle_from(target), McRegCB, tok(token), o, c, s,
                                          n.data(), n.count(), e, re, McEventCB, tok(event_token)));
    mc_reg_rsp_t *r = nullptr;
    // Kept as a statement of its own because the call fills r. Written as an argument of single,
    // it could run after r had been read as null.
    int rc = mc_reg_event_select_bp_1(handle_from(target), &r, o, c, s, n.data(), n.count(), e, re,
                                      McEventCB, tok(event_token));
    return single(env, rc, r);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIregEventHandle(
    JNIEnv *env, jclass, jlong target, jint options, jintArray handle, jobjectArray attrs,
    jstring expr, jstring rearm, jlong event_token, jlong token) {
    Args a(env);
    // Same course as the registration by selection, with one resource handle in place of class
    // name and selection string.
    pv_resource_handle_t h = a.handle(handle);
    const Names &n = a.names(attrs);
    const pv_char_t *e = a.str(expr);
    const pv_char_t *re = a.str(rearm);
    if (!a.ok()) return nullptr;
    auto o = static_cast<mc_reg_opts_t>(options);
    if (token)
        return async(
            env, mc_reg_event_handle_ac_1(handle_from(target), McRegCB, tok(token), o, h, n.data(),
                                          n.count(), e, re, McEventCB, tok(event_token)));
    mc_reg_rsp_t *r = nullptr;
    int rc = mc_reg_event_handle_bp_1(handle_from(target), &r, o, h, n.data(), n.count(), e, re,
                                      McEventCB, tok(event_token));
    return single(env, rc, r);
}

// Registers for events of a class, not of its resources, so it passes McClassEventCB. That
// callback registers its records with kind 1, and only JNIcreateMcClassEvent will convert them.
JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIregClassEvent(
    JNIEnv *env, jclass, jlong target, jint options, jstring cls, jobjectArray attrs, jstring expr,
    jstring rearm, jlong event_token, jlong token) {
    Args a(env);
    const pv_char_t *c = a.str(cls);
    const Names &n = a.names(attrs);
    const pv_char_t *e = a.str(expr);
    const pv_char_t *re = a.str(rearm);
    if (!a.ok()) return nullptr;
    auto o = static_cast<mc_reg_opts_t>(options);
    if (token)
        return async(
            env, mc_reg_class_event_ac_1(handle_from(target), McRegCB, tok(token), o, c, n.data(),
                                         n.count(), e, re, McClassEventCB, tok(event_token)));
    mc_reg_rsp_t *r = nullptr;
    int rc = mc_reg_class_event_bp_1(handle_from(target), &r, o, c, n.data(), n.count(), e, re,
                                     McClassEventCB, tok(event_token));
    return single(env, rc, r);
}

// Takes only numbers from Java, so there is nothing to convert or release and no Args is needed.
JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIunregEvent(JNIEnv *env, jclass,
                                                                       jlong target, jlong id,
                                                                       jlong token) {
    auto reg = static_cast<mc_registration_id_t>(id);  // the low 32 bits
    if (token)
        return async(env, mc_unreg_event_ac_1(handle_from(target), McUnregCB, tok(token), reg));
    mc_unreg_rsp_t *r = nullptr;
    int rc = mc_unreg_event_bp_1(handle_from(target), &r, reg);
    return single(env, rc, r);
}

/* ---- Enumeration and queries ---- */

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIenumResources(JNIEnv *env, jclass,
                                                                          jlong target, jstring cls,
                                                                          jstring sel,
                                                                          jlong token) {
    // A null class name or selection string is passed on as null, leaving its meaning to the
    // client library.
    Args a(env);
    const pv_char_t *c = a.str(cls);
    const pv_char_t *s = a.str(sel);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env, mc_enumerate_resources_ac_1(handle_from(target), McEnumResourcesCB,
                                                      tok(token), c, s));
    mc_enumerate_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_enumerate_resources_bp_1(handle_from(target), &r, &n, c, s);
    // The number of resources is not known beforehand, so the blocking form leaves the records in
    // native memory and lets Java convert them one at a time by index.
    return holder(env, rc, r, n);
}

namespace {

using select_bp = int(mc_sess_hndl_t, mc_query_rsp_t **, pv_uint32_t *, const pv_char_t *,
                      const pv_char_t *, const pv_char_t *const *, pv_uint32_t);
using select_ac = int(mc_cmdgrp_hndl_t, mc_query_cb_t *, void *, const pv_char_t *,
                      const pv_char_t *, const pv_char_t *const *, pv_uint32_t);

// Common body of the two selection queries. They differ only in the pair of client functions,
// which must belong together: the answer goes to McQueryCB or into a holder of the same record
// type.
jobject query_select(JNIEnv *env, select_bp *bp, select_ac *ac, jlong target, jstring cls,
                     jstring sel, jobjectArray attrs, jlong token) {
    Args a(env);
    const pv_char_t *c = a.str(cls);
    const pv_char_t *s = a.str(sel);
    const Names &n = a.names(attrs);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env,
                     ac(handle_from(target), McQueryCB, tok(token), c, s, n.data(), n.count()));
    // Both outputs start as null and 0, so a call that returns 0 without storing records still
    // yields a proper, empty holder.
    mc_query_rsp_t *r = nullptr;
    pv_uint32_t k = 0;
    int rc = bp(handle_from(target), &r, &k, c, s, n.data(), n.count());
    return holder(env, rc, r, k);
}

using handle_bp = int(mc_sess_hndl_t, mc_query_rsp_t **, pv_resource_handle_t,
                      const pv_char_t *const *, pv_uint32_t);
using handle_ac = int(mc_cmdgrp_hndl_t, mc_query_cb_t *, void *, pv_resource_handle_t,
                      const pv_char_t *const *, pv_uint32_t);

// A handle names a single resource, so one record comes back and is converted at once. No holder
// is involved, and Java has nothing to free.
jobject query_handle(JNIEnv *env, handle_bp *bp, handle_ac *ac, jlong target, jintArray handle,
                     jobjectArray attrs, jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    const Names &n = a.names(attrs);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env, ac(handle_from(target), McQueryCB, tok(token), h, n.data(), n.count()));
    mc_query_rsp_t *r = nullptr;
    int rc = bp(handle_from(target), &r, h, n.data(), n.count());
    return single(env, rc, r);
}

using class_bp = int(mc_sess_hndl_t, mc_class_query_rsp_t **, const pv_char_t *,
                     const pv_char_t *const *, pv_uint32_t);
using class_ac = int(mc_cmdgrp_hndl_t, mc_class_query_cb_t *, void *, const pv_char_t *,
                     const pv_char_t *const *, pv_uint32_t);

// Queries the class itself, which gives one record of its own type. Hence the separate callback
// McClassQueryCB and a single object as the result.
jobject class_query(JNIEnv *env, class_bp *bp, class_ac *ac, jlong target, jstring cls,
                    jobjectArray attrs, jlong token) {
    Args a(env);
    const pv_char_t *c = a.str(cls);
    const Names &n = a.names(attrs);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env,
                     ac(handle_from(target), McClassQueryCB, tok(token), c, n.data(), n.count()));
    mc_class_query_rsp_t *r = nullptr;
    int rc = bp(handle_from(target), &r, c, n.data(), n.count());
    return single(env, rc, r);
}

/* The definition queries that take options, a class, a number passed on
 * and names. */
template <class Rec, class Cb>
jobject qdef_named(JNIEnv *env,
                   int (*bp)(mc_sess_hndl_t, Rec **, pv_uint32_t *, mc_qdef_opts_t,
                             const pv_char_t *, pv_uint32_t, const pv_char_t *const *, pv_uint32_t),
                   int (*ac)(mc_cmdgrp_hndl_t, Cb *, void *, mc_qdef_opts_t, const pv_char_t *,
                             pv_uint32_t, const pv_char_t *const *, pv_uint32_t),
                   Cb *cb, jlong target, jint options, jstring cls, jint pass, jobjectArray names,
                   jlong token) {
    // The record type is deduced from the blocking function and the callback type from the other
    // two arguments. A mismatch between the asynchronous function and its callback therefore does
    // not compile.
    Args a(env);
    const pv_char_t *c = a.str(cls);
    const Names &n = a.names(names);
    if (!a.ok()) return nullptr;
    auto o = static_cast<mc_qdef_opts_t>(options);
    // The number is handed through with no range check, so a negative Java int arrives as a large
    // unsigned value.
    auto p = static_cast<pv_uint32_t>(pass);
    if (token)
        return async(env, ac(handle_from(target), cb, tok(token), o, c, p, n.data(), n.count()));
    Rec *r = nullptr;
    pv_uint32_t k = 0;
    int rc = bp(handle_from(target), &r, &k, o, c, p, n.data(), n.count());
    // Definition records are all converted here and freed before returning, so Java gets a plain
    // array and no address to release.
    return array(env, rc, r, k);
}

}  // namespace

// Java calls JNIgetQueryRsp for the records of the returned holder. The variant below shares that
// getter, because both produce mc_query_rsp_t.
JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIqueryPSelect(
    JNIEnv *env, jclass, jlong target, jstring cls, jstring sel, jobjectArray attrs, jlong token) {
    return query_select(env, mc_query_p_select_bp_1, mc_query_p_select_ac_1, target, cls, sel,
                        attrs, token);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIqueryDSelect(
    JNIEnv *env, jclass, jlong target, jstring cls, jstring sel, jobjectArray attrs, jlong token) {
    return query_select(env, mc_query_d_select_bp_1, mc_query_d_select_ac_1, target, cls, sel,
                        attrs, token);
}

// Unlike the selection form, this returns the response object directly, and an asynchronous answer
// comes through the same McQueryCB.
JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIqueryPHandle(
    JNIEnv *env, jclass, jlong target, jintArray handle, jobjectArray attrs, jlong token) {
    return query_handle(env, mc_query_p_handle_bp_1, mc_query_p_handle_ac_1, target, handle, attrs,
                        token);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIqueryDHandle(
    JNIEnv *env, jclass, jlong target, jintArray handle, jobjectArray attrs, jlong token) {
    return query_handle(env, mc_query_d_handle_bp_1, mc_query_d_handle_ac_1, target, handle, attrs,
                        token);
}

// The two class queries differ only in the client functions passed, so a change to argument
// handling belongs in class_query.
JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIclassQueryP(JNIEnv *env, jclass,
                                                                        jlong target, jstring cls,
                                                                        jobjectArray attrs,
                                                                        jlong token) {
    return class_query(env, mc_class_query_p_bp_1, mc_class_query_p_ac_1, target, cls, attrs,
                       token);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIclassQueryD(JNIEnv *env, jclass,
                                                                        jlong target, jstring cls,
                                                                        jobjectArray attrs,
                                                                        jlong token) {
    return class_query(env, mc_class_query_d_bp_1, mc_class_query_d_ac_1, target, cls, attrs,
                       token);
}

/* ---- Definition queries ---- */

JNIEXPORT jobjectArray JNICALL Java_com_zel_pavo_hubjni_McApi_JNIqueryDefResourceClass(
    JNIEnv *env, jclass, jlong target, jint options, jstring cls, jlong token) {
    // Takes no list of names and no extra number, so it does not fit qdef_named and repeats the
    // pattern by hand.
    Args a(env);
    const pv_char_t *c = a.str(cls);
    if (!a.ok()) return nullptr;
    auto o = static_cast<mc_qdef_opts_t>(options);
    if (token)
        return static_cast<jobjectArray>(async(
            env,
            mc_qdef_resource_class_ac_1(handle_from(target), McQdefRsrcClassCB, tok(token), o, c)));
    mc_qdef_rsrc_class_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_qdef_resource_class_bp_1(handle_from(target), &r, &n, o, c);
    // A call that succeeds without records gives Java an array of length 0.
    return array(env, rc, r, n);
}

// Builds one native per definition query. The family name is pasted into both client functions:
// qdef_sbs gives mc_qdef_sbs_bp_1 and mc_qdef_sbs_ac_1, so the two forms cannot be mixed up. The
// cast to jobjectArray holds because qdef_named returns either an array or null.
#define PV_QDEF_NAMED(native, fam, cb)                                                          \
    JNIEXPORT jobjectArray JNICALL Java_com_zel_pavo_hubjni_McApi_##native(                     \
        JNIEnv *env, jclass, jlong target, jint options, jstring cls, jint pass,                \
        jobjectArray names, jlong token) {                                                      \
        return static_cast<jobjectArray>(qdef_named(env, mc_##fam##_bp_1, mc_##fam##_ac_1, cb,  \
                                                    target, options, cls, pass, names, token)); \
    }
PV_QDEF_NAMED(JNIqueryDefPAttribute, qdef_p_attribute, McQdefPAttrCB)
PV_QDEF_NAMED(JNIqueryDefDAttribute, qdef_d_attribute, McQdefDAttrCB)
PV_QDEF_NAMED(JNIqueryDefSbs, qdef_sbs, McQdefSbsCB)
PV_QDEF_NAMED(JNIqueryDefSd, qdef_sd, McQdefSdCB)
PV_QDEF_NAMED(JNIqueryDefValidValues, qdef_valid_values, McQdefValidValsCB)
PV_QDEF_NAMED(JNIqueryDefActions, qdef_actions, McQdefActionsCB)
#undef PV_QDEF_NAMED

JNIEXPORT jobjectArray JNICALL Java_com_zel_pavo_hubjni_McApi_JNIqueryDefErrInject(
    JNIEnv *env, jclass, jlong target, jint options, jstring cls, jlong token) {
    // Follows JNIqueryDefResourceClass, with only options and a class name to pass on.
    Args a(env);
    const pv_char_t *c = a.str(cls);
    if (!a.ok()) return nullptr;
    auto o = static_cast<mc_qdef_opts_t>(options);
    if (token)
        return static_cast<jobjectArray>(async(
            env,
            mc_qdef_err_inject_ac_1(handle_from(target), McQdefErrInjectCB, tok(token), o, c)));
    mc_qdef_err_inject_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_qdef_err_inject_bp_1(handle_from(target), &r, &n, o, c);
    return array(env, rc, r, n);
}

// The one definition query here without options: the class name is all it sends.
JNIEXPORT jobjectArray JNICALL Java_com_zel_pavo_hubjni_McApi_JNIqueryDefDependencies(
    JNIEnv *env, jclass, jlong target, jstring cls, jlong token) {
    Args a(env);
    const pv_char_t *c = a.str(cls);
    if (!a.ok()) return nullptr;
    if (token)
        return static_cast<jobjectArray>(async(
            env, mc_qdef_dependencies_ac_1(handle_from(target), McQdefRsrcDepsCB, tok(token), c)));
    mc_qdef_rsrc_deps_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_qdef_dependencies_bp_1(handle_from(target), &r, &n, c);
    return array(env, rc, r, n);
}

/* ---- Validating, defining and removing resources ---- */

JNIEXPORT jobjectArray JNICALL Java_com_zel_pavo_hubjni_McApi_JNIvalidateRsrcHandle(
    JNIEnv *env, jclass, jlong target, jintArray handles, jlong token) {
    Args a(env);
    // Tested by hand because ints() turns a null array into an empty vector, which would send a
    // request with no handles instead of reporting the mistake.
    if (!handles) {
        throw_new(env, "java/lang/NullPointerException", "resource handles");
        return nullptr;
    }
    std::vector<jint> w = a.ints(handles);
    if (!a.ok()) return nullptr;
    // Handles lie in the array one after another, five ints each. Ten ints give two handles, the
    // second read from w[5] to w[9]. The division drops an incomplete group at the end, so
    // handle_of stays inside the vector.
    std::vector<pv_resource_handle_t> hs(w.size() / 5);
    for (size_t i = 0; i < hs.size(); ++i) handle_of(&w[5 * i], hs[i]);
    // An empty Java array becomes a null pointer with count 0, as for name lists.
    const pv_resource_handle_t *p = hs.empty() ? nullptr : hs.data();
    auto n = static_cast<pv_uint32_t>(hs.size());
    if (token)
        return static_cast<jobjectArray>(async(
            env,
            mc_validate_rsrc_hndl_ac_1(handle_from(target), McValRsrcHndlCB, tok(token), p, n)));
    mc_rsrc_hndl_rsp_t *r = nullptr;
    pv_uint32_t k = 0;
    int rc = mc_validate_rsrc_hndl_bp_1(handle_from(target), &r, &k, p, n);
    return array(env, rc, r, k);
}

JNIEXPORT jobject JNICALL
Java_com_zel_pavo_hubjni_McApi_JNIdefineResource(JNIEnv *env, jclass, jlong target, jstring cls,
                                                 jobjectArray attrs, jobject options, jlong token) {
    Args a(env);
    const pv_char_t *c = a.str(cls);
    // The pair holds the list and its count. A null array gives no attributes, while a null
    // options object further down stays a null pointer.
    auto at = a.attributes(attrs);
    pv_structured_data_t *sd = a.data(options);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env, mc_define_resource_ac_1(handle_from(target), McDefineRsrcCB, tok(token),
                                                  c, at.first, at.second, sd));
    mc_define_rsrc_rsp_t *r = nullptr;
    int rc = mc_define_resource_bp_1(handle_from(target), &r, c, at.first, at.second, sd);
    // The record type here is mc_define_rsrc_rsp_t, not the general handle response, and the
    // overload of build picks the Java class from it.
    return single(env, rc, r);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIundefineResource(
    JNIEnv *env, jclass, jlong target, jintArray handle, jobject options, jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    // The options are optional: a null object is passed to the library as null.
    pv_structured_data_t *sd = a.data(options);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env, mc_undefine_resource_ac_1(handle_from(target), McUndefineRsrcCB,
                                                    tok(token), h, sd));
    mc_undefine_rsrc_rsp_t *r = nullptr;
    int rc = mc_undefine_resource_bp_1(handle_from(target), &r, h, sd);
    return single(env, rc, r);
}

// Can answer with several class names, so the blocking form returns an array with one object per
// record.
JNIEXPORT jobjectArray JNICALL Java_com_zel_pavo_hubjni_McApi_JNIrefreshConfig(JNIEnv *env, jclass,
                                                                               jlong target,
                                                                               jstring cls,
                                                                               jlong token) {
    Args a(env);
    const pv_char_t *c = a.str(cls);
    if (!a.ok()) return nullptr;
    if (token)
        return static_cast<jobjectArray>(
            async(env, mc_refresh_config_ac_1(handle_from(target), McRefreshCfgCB, tok(token), c)));
    mc_class_name_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_refresh_config_bp_1(handle_from(target), &r, &n, c);
    return array(env, rc, r, n);
}

JNIEXPORT jobjectArray JNICALL Java_com_zel_pavo_hubjni_McApi_JNIdoIntegrityCheck(
    JNIEnv *env, jclass, jlong target, jint check_type, jint options, jstring cls, jlong token) {
    Args a(env);
    const pv_char_t *c = a.str(cls);
    if (!a.ok()) return nullptr;
    auto o = static_cast<mc_integrity_check_opts_t>(options);
    // Java passes the check type before the options, while the client functions take the options
    // first. The two casts to different enum types let the compiler reject a swap.
    auto t = static_cast<hub_integrity_check_type_t>(check_type);
    if (token)
        return static_cast<jobjectArray>(
            async(env, mc_do_integrity_check_ac_1(handle_from(target), McIntegrityChkCB, tok(token),
                                                  o, t, c)));
    mc_integrity_chk_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_do_integrity_check_bp_1(handle_from(target), &r, &n, o, t, c);
    return array(env, rc, r, n);
}

/* ---- Setting attributes and invoking actions ---- */

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIsetSelect(
    JNIEnv *env, jclass, jlong target, jstring cls, jstring sel, jobjectArray attrs, jlong token) {
    Args a(env);
    const pv_char_t *c = a.str(cls);
    const pv_char_t *s = a.str(sel);
    // The attributes are built as native copies that the Args frees on return, on the error paths
    // as well.
    auto at = a.attributes(attrs);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env, mc_set_select_ac_1(handle_from(target), McSetCB, tok(token), c, s,
                                             at.first, at.second));
    mc_set_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_set_select_bp_1(handle_from(target), &r, &n, c, s, at.first, at.second);
    // A selection can match many resources, so the answer is a holder, read with JNIgetSetRsp.
    return holder(env, rc, r, n);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIsetHandle(
    JNIEnv *env, jclass, jlong target, jintArray handle, jobjectArray attrs, jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    auto at = a.attributes(attrs);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env, mc_set_handle_ac_1(handle_from(target), McSetCB, tok(token), h, at.first,
                                             at.second));
    // With a single handle there is one set response and no count, so the result is the object
    // itself and not a holder.
    mc_set_rsp_t *r = nullptr;
    int rc = mc_set_handle_bp_1(handle_from(target), &r, h, at.first, at.second);
    return single(env, rc, r);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIclassSet(JNIEnv *env, jclass,
                                                                     jlong target, jstring cls,
                                                                     jobjectArray attrs,
                                                                     jlong token) {
    Args a(env);
    const pv_char_t *c = a.str(cls);
    auto at = a.attributes(attrs);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env, mc_class_set_ac_1(handle_from(target), McClassSetCB, tok(token), c,
                                            at.first, at.second));
    mc_class_set_rsp_t *r = nullptr;
    int rc = mc_class_set_bp_1(handle_from(target), &r, c, at.first, at.second);
    // Setting attributes of the class gives one answer for the class, in a record type different
    // from that of JNIsetHandle.
    return single(env, rc, r);
}

JNIEXPORT jobject JNICALL
Java_com_zel_pavo_hubjni_McApi_JNIinvokeAction(JNIEnv *env, jclass, jlong target, jintArray handle,
                                               jstring action, jobject input, jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    const pv_char_t *act = a.str(action);
    // The action's input is optional: a null object reaches the library as a null pointer.
    pv_structured_data_t *sd = a.data(input);
    if (!a.ok()) return nullptr;
    if (token)
        return async(
            env, mc_invoke_action_ac_1(handle_from(target), McActionCB, tok(token), h, act, sd));
    mc_action_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_invoke_action_bp_1(handle_from(target), &r, &n, h, act, sd);
    // The client call returns a record count even for a single handle, so the result is a holder
    // and not one object. Java reads it with JNIgetActionRsp.
    return holder(env, rc, r, n);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIinvokeClassAction(
    JNIEnv *env, jclass, jlong target, jstring cls, jstring action, jobject input, jlong token) {
    Args a(env);
    const pv_char_t *c = a.str(cls);
    const pv_char_t *act = a.str(action);
    pv_structured_data_t *sd = a.data(input);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env, mc_invoke_class_action_ac_1(handle_from(target), McClassActionCB,
                                                      tok(token), c, act, sd));
    mc_class_action_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_invoke_class_action_bp_1(handle_from(target), &r, &n, c, act, sd);
    // These records have a type of their own: the holder must be read with JNIgetClassActionRsp,
    // and JNIgetActionRsp refuses its address.
    return holder(env, rc, r, n);
}

/* ---- Constraints, control and errors ---- */

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIenumConstraints(JNIEnv *env, jclass,
                                                                            jlong target,
                                                                            jintArray handle,
                                                                            jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    if (!a.ok()) return nullptr;
    if (token)
        return async(
            env, mc_enum_constraints_ac_1(handle_from(target), McEnumConstraintsCB, tok(token), h));
    mc_constraint_rsp_t *r = nullptr;
    int rc = mc_enum_constraints_bp_1(handle_from(target), &r, h);
    // One response record covers the resource, so the constraints arrive inside a single Java
    // object.
    return single(env, rc, r);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIdefineConstraint(
    JNIEnv *env, jclass, jlong target, jintArray handle, jintArray constraint, jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    // Reported here because ints() would make an empty vector of a null array, and the length
    // check would then complain of a short array. After this failure ints() does nothing.
    if (a.ok() && !constraint) a.fail("java/lang/NullPointerException", "constraint");
    std::vector<jint> w = a.ints(constraint);
    // id, handle (5), type, current resource (5), policy, modifiers, n, then
    // n handles: every int read must lie inside the array.
    constexpr size_t kFixed = 15;
    // The length is tested before w[14] is read and before the subtraction, which would wrap
    // around in unsigned arithmetic. With w[14] = 2 the array needs 15 + 10 = 25 ints: at 24, (24
    // - 15) / 5 is 1 and the call is refused. Ints beyond the last handle are accepted and
    // ignored.
    if (a.ok() &&
        (w.size() < kFixed || w[14] < 0 || (w.size() - kFixed) / 5 < static_cast<size_t>(w[14])))
        a.fail("java/lang/IllegalArgumentException", "constraint array too short");
    hub_constraint_t *c = nullptr;
    // The size is worked out only once the count has passed the check, so it is bounded by the
    // real array length. The struct has room for one handle itself: counts 0 and 1 add nothing, a
    // count of 3 adds two handles.
    if (a.ok()) {
        auto n = static_cast<size_t>(w[14]);
        c = static_cast<hub_constraint_t *>(
            a.block(sizeof(hub_constraint_t) + (n > 1 ? n - 1 : 0) * sizeof(pv_resource_handle_t)));
    }
    // Also covers a failed allocation, so c is not null below this line.
    if (!a.ok()) return nullptr;
    c->constraint_id = w[0];
    // Five ints from w[1] to w[5], which puts the type at w[6]. The second handle takes w[7] to
    // w[11], and policy, modifiers and count follow at w[12] to w[14].
    handle_of(&w[1], c->constraint_handle);
    c->type = static_cast<hub_constraint_type_t>(w[6]);
    handle_of(&w[7], c->cur_resource);
    c->equ_policy = static_cast<hub_equivalency_policy_t>(w[12]);
    c->equ_modifiers = static_cast<hub_equivalency_modifiers_t>(w[13]);
    c->sup_rsrc_count = static_cast<pv_uint32_t>(w[14]);
    // Handle i starts at w[15 + 5 * i], so the second of two occupies w[20] to w[24]. The check
    // above and the size of the block both rest on this same count, so they must change together.
    for (pv_uint32_t i = 0; i < c->sup_rsrc_count; ++i)
        handle_of(&w[kFixed + 5 * i], c->sup_rsrc_list[i]);
    if (token)
        return async(env, mc_define_constraint_ac_1(handle_from(target), McDefineConstraintCB,
                                                    tok(token), h, c));
    mc_rsrc_hndl_rsp_t *r = nullptr;
    int rc = mc_define_constraint_bp_1(handle_from(target), &r, h, c);
    // The blocking form converts a plain resource handle response. The constraint block itself is
    // freed by the Args on return.
    return single(env, rc, r);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIundefineConstraint(
    JNIEnv *env, jclass, jlong target, jintArray handle, jint id, jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env, mc_undefine_constraint_ac_1(handle_from(target), McUndefineConstraintCB,
                                                      tok(token), h, id));
    mc_rsrc_hndl_rsp_t *r = nullptr;
    // The constraint is named by its resource and its number together, and the number is passed on
    // as a signed int without any check.
    int rc = mc_undefine_constraint_bp_1(handle_from(target), &r, h, id);
    return single(env, rc, r);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIonline(JNIEnv *env, jclass,
                                                                   jlong target, jintArray handle,
                                                                   jint node, jobject options,
                                                                   jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    pv_structured_data_t *sd = a.data(options);
    if (!a.ok()) return nullptr;
    // The node number is passed on as unsigned, with no range check here.
    auto nn = static_cast<pv_uint32_t>(node);
    if (token)
        return async(env, mc_online_ac_1(handle_from(target), McOnlineCB, tok(token), h, nn, sd));
    mc_rsrc_hndl_rsp_t *r = nullptr;
    int rc = mc_online_bp_1(handle_from(target), &r, h, nn, sd);
    return single(env, rc, r);
}

namespace {

using control_bp = int(mc_sess_hndl_t, mc_rsrc_hndl_rsp_t **, pv_resource_handle_t,
                       const pv_structured_data_t *);
using control_ac = int(mc_cmdgrp_hndl_t, mc_val_rsrc_hndl_cb_t *, void *, pv_resource_handle_t,
                       const pv_structured_data_t *);

// Common body of the natives that act on one resource with optional data. Their callbacks share
// one function type, so the compiler cannot tell them apart: the caller must pass the callback
// that belongs to the given client functions, or the answer reaches the wrong Java method.
jobject control(JNIEnv *env, control_bp *bp, control_ac *ac, mc_val_rsrc_hndl_cb_t *cb,
                jlong target, jintArray handle, jobject options, jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    pv_structured_data_t *sd = a.data(options);
    if (!a.ok()) return nullptr;
    // The same cb is used for whichever request is issued. In the blocking form it is not used at
    // all.
    if (token) return async(env, ac(handle_from(target), cb, tok(token), h, sd));
    mc_rsrc_hndl_rsp_t *r = nullptr;
    int rc = bp(handle_from(target), &r, h, sd);
    return single(env, rc, r);
}

}  // namespace

// JNIonline stays apart from this pair because its client functions take a node number as well.
JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIoffline(JNIEnv *env, jclass,
                                                                    jlong target, jintArray handle,
                                                                    jobject options, jlong token) {
    return control(env, mc_offline_bp_1, mc_offline_ac_1, McOfflineCB, target, handle, options,
                   token);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIreset(JNIEnv *env, jclass, jlong target,
                                                                  jintArray handle, jobject options,
                                                                  jlong token) {
    return control(env, mc_reset_bp_1, mc_reset_ac_1, McResetCB, target, handle, options, token);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIconstraintAdvisory(
    JNIEnv *env, jclass, jlong target, jintArray handle, jintArray alternates, jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    // A null array gives no alternates: the remainder check passes for size 0, and the request
    // goes out with a null pointer and count 0.
    std::vector<jint> w = a.ints(alternates);
    // Each alternate: constraint id, affected resource (5), replacement (5).
    if (a.ok() && w.size() % 11 != 0)
        a.fail("java/lang/IllegalArgumentException", "alternates are 11 ints each");
    // Past this point the length is a multiple of 11, so the division below leaves nothing over
    // and each alternate is complete. 23 ints have been refused by now, while 22 give two
    // alternates.
    if (!a.ok()) return nullptr;
    std::vector<hub_constraint_alternate_resource_t> alts(w.size() / 11);
    for (size_t i = 0; i < alts.size(); ++i) {
        // The second alternate starts at w[11] with its constraint id, has its affected resource
        // at w[12] to w[16] and its replacement at w[17] to w[21].
        alts[i].constraint_id = w[11 * i];
        handle_of(&w[11 * i + 1], alts[i].affected_resource);
        handle_of(&w[11 * i + 6], alts[i].replacement_resource);
    }
    // The vector lives until the native returns, so the pointer is valid for the whole client call
    // in either form.
    const hub_constraint_alternate_resource_t *p = alts.empty() ? nullptr : alts.data();
    auto n = static_cast<pv_uint32_t>(alts.size());
    if (token)
        return async(env, mc_constraint_advisory_ac_1(handle_from(target), McAdvisoryCB, tok(token),
                                                      h, p, n));
    mc_rsrc_hndl_rsp_t *r = nullptr;
    int rc = mc_constraint_advisory_bp_1(handle_from(target), &r, h, p, n);
    return single(env, rc, r);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIgetControlLog(JNIEnv *env, jclass,
                                                                          jlong target,
                                                                          jintArray handle,
                                                                          jlong token) {
    Args a(env);
    pv_resource_handle_t h = a.handle(handle);
    if (!a.ok()) return nullptr;
    if (token)
        return async(env,
                     mc_get_control_log_ac_1(handle_from(target), McGetCntlLogCB, tok(token), h));
    mc_control_log_rsp_t *r = nullptr;
    int rc = mc_get_control_log_bp_1(handle_from(target), &r, h);
    // The log comes back as one record, converted and freed here, so Java receives a finished
    // object with nothing to release.
    return single(env, rc, r);
}

JNIEXPORT jobject JNICALL
Java_com_zel_pavo_hubjni_McApi_JNIinjectError(JNIEnv *env, jclass, jlong target, jintArray handle,
                                              jstring error, jobject input, jlong token) {
    Args a(env);
    // Handle, error name and optional input are converted in turn. A failure in one skips the
    // rest, and the single check below stops the request.
    pv_resource_handle_t h = a.handle(handle);
    const pv_char_t *e = a.str(error);
    pv_structured_data_t *sd = a.data(input);
    if (!a.ok()) return nullptr;
    if (token)
        return async(
            env, mc_inject_error_ac_1(handle_from(target), McInjectErrorCB, tok(token), h, e, sd));
    mc_rsrc_hndl_rsp_t *r = nullptr;
    int rc = mc_inject_error_bp_1(handle_from(target), &r, h, e, sd);
    return single(env, rc, r);
}

/* ---- Getters of held responses ---- */

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIgetEnumResourcesRsp(JNIEnv *env, jclass,
                                                                                jlong address,
                                                                                jint index) {
    // The template argument must match the record type the holder was made with, here that of
    // JNIenumResources. The register compares the types, so a wrong pairing throws
    // IllegalArgumentException.
    return get<mc_enumerate_rsp_t>(env, address, index);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIgetQueryRsp(JNIEnv *env, jclass,
                                                                        jlong address, jint index) {
    // Serves the holders of both JNIqueryPSelect and JNIqueryDSelect. The queries by handle do not
    // need it, as they return their object directly.
    return get<mc_query_rsp_t>(env, address, index);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIgetSetRsp(JNIEnv *env, jclass,
                                                                      jlong address, jint index) {
    // Reads the holders of JNIsetSelect. An address of 0, which a holder without records carries,
    // gives null before any check of the index.
    return get<mc_set_rsp_t>(env, address, index);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIgetActionRsp(JNIEnv *env, jclass,
                                                                         jlong address,
                                                                         jint index) {
    // Reads the holders of JNIinvokeAction. Fetching does not use the record up: it remains until
    // the whole array is freed.
    return get<mc_action_rsp_t>(env, address, index);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McApi_JNIgetClassActionRsp(JNIEnv *env, jclass,
                                                                              jlong address,
                                                                              jint index) {
    // Reads the holders of JNIinvokeClassAction, and like the other getters it must not be called
    // for an array that Java has already freed: the address is then off the register and the call
    // throws.
    return get<mc_class_action_rsp_t>(env, address, index);
}
