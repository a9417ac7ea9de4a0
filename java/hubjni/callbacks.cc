/* The callbacks the client library calls inside JNIdispatch, and the
 * conversion that Java calls back for an event. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "callbacks.h"

#include "builders.h"
#include "com_zel_pavo_hubjni_McCallback.h"
#include "convert.h"
#include "envtable.h"
#include "errors.h"
#include "handles.h"
#include "jni_text.h"

using namespace pvjni;

namespace {

/* Each callback runs in a local frame of its own: an ASSIGN dispatch may
 * deliver for the session's whole life inside one native call. */
class Frame {
  public:
    // PushLocalFrame returns 0 on success and otherwise leaves an OutOfMemoryError pending. The
    // result is kept because only a successful push may be matched by a pop. The 16 is the room
    // asked for, not a limit on the references a callback may create.
    explicit Frame(JNIEnv *env) : env_(env), ok_(env->PushLocalFrame(16) == 0) {}
    // Popping with a null result drops every local reference made since the push, so the callbacks
    // return from any point without deleting their objects or classes one by one. The pop is also
    // allowed while an exception is pending.
    ~Frame() {
        if (ok_) env_->PopLocalFrame(nullptr);
    }
    bool ok() const { return ok_; }

  private:
    JNIEnv *env_;
    bool ok_;
};

/* An exception the Java method threw is reported and cleared, so that the
 * next callback of the same dispatch still runs. */
void after_java_call(JNIEnv *env) {
    // ExceptionDescribe prints the stack trace and, as a side effect, clears the pending
    // exception, so no separate ExceptionClear follows.
    if (env->ExceptionCheck()) env->ExceptionDescribe();
}

template <class Rec>
void deliver(const char *cb, const char *method, const char *declared, mc_sess_hndl_t session,
             Rec *response, void *token) {
    JNIEnv *env = find_env();
    if (!env) {
        printf("Cannot find the java environment variable\n");
        mc_free_response_1(response);
        return;
    }
    // A failure of an earlier callback is still pending: it surfaces when the
    // dispatch returns, and nothing more reaches Java before.
    if (env->ExceptionCheck()) {
        // The callback owns the record, so the paths that leave before the conversion free it
        // themselves.
        mc_free_response_1(response);
        return;
    }
    Frame frame(env);
    if (!frame.ok()) {
        mc_free_response_1(response);
        return;
    }
    bool enumerate = strcmp(cb, "McEnumResourcesCB") == 0;
    if (debug()) {
        if (enumerate)
            printf("In enum resources rsp\n");
        else
            printf("Token is %ld\n", static_cast<long>(to_java(token)));
    }
    // The overload is chosen by the record type of the table row. A null response gives a null
    // object without an exception, and the Java method is then still called, with null.
    jobject obj = build(env, response);
    // Nothing below reads the record, so freeing it here covers all the later returns at once.
    if (response) mc_free_response_1(response);
    // A failed build leaves its exception pending on purpose: the check near the top then stops
    // the later callbacks of this dispatch.
    if (env->ExceptionCheck()) return;
    const char *name = "com/zel/pavo/hubjni/McCallback";
    jclass cls = find_class(env, cb, name);
    if (!cls) return;
    // For McSetCB the row gives McSetRsp, so the signature is (JJLcom/zel/pavo/hubjni/McSetRsp;)V:
    // session, token, response.
    std::string sig = std::string("(JJLcom/zel/pavo/hubjni/") + declared + ";)V";
    jmethodID m = find_static(env, cb, cls, name, method, sig.c_str());
    if (!m) return;
    env->CallStaticVoidMethod(cls, m, to_java(session), to_java(token), obj);
    after_java_call(env);
    if (debug() && enumerate) printf("Done with enum resources rsp\n");
}

/* Events: Java gets the record's address and converts it once through
 * JNIcreateMcEvent or JNIcreateMcClassEvent, which free it. */
template <class Ev>
void notify(Ev *event, mc_sess_hndl_t session, void *token, int kind) {
    // The item carries the callback class and the notify method id along with the environment, so
    // an event needs no lookup by name as deliver does.
    env_item *item = find_env_item();
    if (!item) {
        printf("Cannot find the java environment variable\n");
        mc_free_response_1(event);
        return;
    }
    JNIEnv *env = item->env;
    if (debug()) printf("in McEventCB with token = %ld\n", static_cast<long>(to_java(token)));
    if (env->ExceptionCheck()) {  // an earlier callback failed: deliver nothing more
        mc_free_response_1(event);
        return;
    }
    Frame frame(env);
    if (!frame.ok()) {
        mc_free_response_1(event);
        return;
    }
    // Registration has to come before the call: Java may convert the event inside notifyConsumer,
    // and event_in refuses an address that is not registered. From here on the record is left to
    // the conversion natives, and this function no longer frees it.
    event_out(event, kind);
    env->CallStaticVoidMethod(item->callback_class, item->notify, to_java(session), to_java(event),
                              to_java(token), jint(kind));
    after_java_call(env);
}

}  // namespace

extern "C" {

#define PV_DEFINE_RESPONSE_CB(cb, rec, method, declared)                    \
    JNIEXPORT void cb(mc_sess_hndl_t session, rec *response, void *token) { \
        deliver(#cb, #method, #declared, session, response, token);         \
    }
PV_RESPONSE_CALLBACKS(PV_DEFINE_RESPONSE_CB)
#undef PV_DEFINE_RESPONSE_CB

JNIEXPORT void McEventCB(mc_sess_hndl_t session, mc_event_t *event, void *token) {
    notify(event, session, token, 0);
}

JNIEXPORT void McClassEventCB(mc_sess_hndl_t session, mc_class_event_t *event, void *token) {
    notify(event, session, token, 1);
}

// Completion of a command group carries no response record, so the early returns have nothing to
// free.
JNIEXPORT void McCompleteCB(mc_sess_hndl_t group, int errnum, void *token) {
    JNIEnv *env = find_env();
    if (!env) {
        printf("Cannot find the java environment variable\n");
        return;
    }
    if (env->ExceptionCheck()) return;
    Frame frame(env);
    if (!frame.ok()) return;
    if (debug())
        printf("In complete callback function 1 with token = %ld\n",
               static_cast<long>(to_java(token)));
    // Stays null when errnum is 0, which is how Java sees a group that completed without error.
    jobject ex = nullptr;
    if (errnum != 0) {
        if (debug()) printf("Return Code Error %d\n", errnum);
        cu_error_t *record = nullptr;
        // The client library's error record serves only the debug output and is released here. The
        // Java exception gets a fixed text, so neither errnum nor the library's message reaches
        // Java.
        cu_get_error_1(&record);
        if (record) {
            if (debug()) {
                pv_char_t *text = cu_get_errmsg_1(record, nullptr);
                printf("%s\n", text);
                cu_rel_errmsg_1(text);
            }
            cu_rel_error_1(record);
        }
        jclass cu = find_class(env, "McCompleteCB", "com/zel/pavo/util/CuException");
        if (!cu) return;
        jmethodID init = find_method(env, "McCompleteCB", cu, "com/zel/pavo/util/CuException",
                                     "<init>", "(Ljava/lang/String;)V");
        if (!init) return;
        jstring text = env->NewStringUTF("CuException in McCompleteCB callback function");
        if (!text) return;
        ex = env->NewObject(cu, init, text);
        if (!ex) return;
    }
    const char *name = "com/zel/pavo/hubjni/McCallback";
    jclass cls = find_class(env, "McCompleteCB", name);
    if (!cls) return;
    jmethodID m = find_static(env, "McCompleteCB", cls, name, "JNICompleteCB",
                              "(JLcom/zel/pavo/util/CuException;J)V");
    if (!m) return;
    env->CallStaticVoidMethod(cls, m, to_java(group), ex, to_java(token));
    after_java_call(env);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McCallback_JNIcreateMcEvent(JNIEnv *env, jclass,
                                                                               jlong address) {
    auto *event = static_cast<mc_event_t *>(pointer_from(address));
    // event_in also takes the address off the register, so a second call with the same address
    // returns null instead of reading a freed record. An address registered as a class event is
    // refused here too.
    if (!event || !event_in(event, 0)) return nullptr;
    jobject obj = create_mc_event(env, event);
    // Freed whether or not the conversion worked: the address is already off the register, so no
    // later call could reach the record.
    mc_free_response_1(event);
    return obj;
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McCallback_JNIcreateMcClassEvent(JNIEnv *env,
                                                                                    jclass,
                                                                                    jlong address) {
    auto *event = static_cast<mc_class_event_t *>(pointer_from(address));
    // The kind must be 1, the value McClassEventCB registered, since the address is about to be
    // read as a class event record.
    if (!event || !event_in(event, 1)) return nullptr;
    jobject obj = create_mc_class_event(env, event);
    mc_free_response_1(event);
    return obj;
}

}  // extern "C"
