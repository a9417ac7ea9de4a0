/* The callbacks the client library calls inside JNIdispatch, and the
 * conversion that Java calls back for an event. */
#include <stdio.h>

#include "com_zel_pavo_hubjni_McCallback.h"
#include "convert.h"
#include "envtable.h"
#include "errors.h"
#include "handles.h"
#include "jni_text.h"

using namespace pvjni;

extern "C" {

/* Resource events: Java gets the record's address and converts it through
 * JNIcreateMcEvent, which frees it. */
JNIEXPORT void McEventCB(mc_sess_hndl_t session, mc_event_t *event, void *token) {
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
    env->CallStaticVoidMethod(item->callback_class, item->notify, to_java(session), to_java(event),
                              to_java(token), jint(0));
}

JNIEXPORT void McCompleteCB(mc_sess_hndl_t group, int errnum, void *token) {
    JNIEnv *env = find_env();
    if (!env) {
        printf("Cannot find the java environment variable\n");
        return;
    }
    if (env->ExceptionCheck()) return;
    if (debug())
        printf("In complete callback function 1 with token = %ld\n",
               static_cast<long>(to_java(token)));
    jobject ex = nullptr;
    if (errnum != 0) {
        if (debug()) printf("Return Code Error %d\n", errnum);
        cu_error_t *record = nullptr;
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
        Local<jclass> cug(env, cu);
        jmethodID init = find_method(env, "McCompleteCB", cu, "com/zel/pavo/util/CuException",
                                     "<init>", "(Ljava/lang/String;)V");
        if (!init) return;
        Local<jstring> text(env,
                            env->NewStringUTF("CuException in McCompleteCB callback function"));
        if (!text) return;
        ex = env->NewObject(cu, init, text.get());
        if (!ex) return;
    }
    Local<jobject> exg(env, ex);
    const char *name = "com/zel/pavo/hubjni/McCallback";
    jclass cls = find_class(env, "McCompleteCB", name);
    if (!cls) return;
    Local<jclass> clsg(env, cls);
    jmethodID m = find_static(env, "McCompleteCB", cls, name, "JNICompleteCB",
                              "(JLcom/zel/pavo/util/CuException;J)V");
    if (!m) return;
    env->CallStaticVoidMethod(cls, m, to_java(group), ex, to_java(token));
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_hubjni_McCallback_JNIcreateMcEvent(JNIEnv *env, jclass,
                                                                               jlong address) {
    auto *event = static_cast<mc_event_t *>(pointer_from(address));
    if (!event) return nullptr;
    jobject obj = create_mc_event(env, event);
    mc_free_response_1(event);
    return obj;
}

}  // extern "C"
