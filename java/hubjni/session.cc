/* The session, descriptor, dispatch and command group natives of McApi. */
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "builders.h"
#include "callbacks.h"
#include "com_zel_pavo_hubjni_McApi.h"
#include "convert.h"
#include "envtable.h"
#include "errors.h"
#include "handles.h"
#include "jni_text.h"

using namespace pvjni;

namespace {

/* The contacts of a PvContactPoint[]; false with an exception pending. The
 * host names live in names, which must outlive the contacts. */
bool contacts_from_java(JNIEnv *env, jobjectArray array, std::vector<pv_contact_t> &contacts,
                        std::vector<std::string> &names) {
    // No array means no contacts, and JNIstartSession then passes a null list with a count of 0.
    if (!array) return true;
    Local<jclass> cp(env, env->FindClass("com/zel/pavo/util/PvContactPoint"));
    if (!cp) {
        // The JVM's error is cleared because throw_cu looks up a class itself, which may not be
        // done with an exception pending. The CuException takes its place.
        env->ExceptionClear();
        throw_cu(env, "Improper contact point class");
        return false;
    }
    Local<jclass> ip(env, env->FindClass("com/zel/pavo/util/PvIPContactPoint"));
    if (!ip) {
        env->ExceptionClear();
        throw_cu(env, "Improper contact point class");
        return false;
    }
    // Each lookup runs only if the one before it succeeded, since a failed GetMethodID leaves an
    // exception pending. Testing get_name alone therefore covers all three.
    jmethodID get_type = env->GetMethodID(cp, "getType", "()I");
    jmethodID get_port = get_type ? env->GetMethodID(ip, "getPort", "()I") : nullptr;
    jmethodID get_name =
        get_port ? env->GetMethodID(ip, "getName", "()Ljava/lang/String;") : nullptr;
    if (!get_name) {
        env->ExceptionClear();
        throw_cu(env, "Improper contact point method");
        return false;
    }
    jsize n = env->GetArrayLength(array);
    // Sized once, so that name i belongs to contact i. The two stay parallel because each pass of
    // the loop either pushes one contact or returns false; contacts that are not IP leave their
    // string empty.
    names.resize(static_cast<size_t>(n));
    for (jsize i = 0; i < n; ++i) {
        // Dropped at the end of each pass, so a long array does not pile up local references.
        Local<jobject> c(env, env->GetObjectArrayElement(array, i));
        if (env->ExceptionCheck()) return false;
        if (!c) {
            throw_cu(env, "Improper contact point type");
            return false;
        }
        // After a Java throw the returned int means nothing, so the exception is tested before
        // type is used.
        jint type = env->CallIntMethod(c, get_type);
        if (env->ExceptionCheck()) return false;
        // Zeroed because the PV_CONTACT_ENV_VAR and PV_CONTACT_LOCAL contacts set nothing but
        // their type.
        pv_contact_t pc{};
        pc.type = static_cast<pv_contact_type_t>(type);
        if (type == PV_CONTACT_IP) {
            // get_port and get_name were resolved on the IP class, and calling them on an object
            // of another class is undefined in JNI. The number returned by getType does not prove
            // the class.
            if (!env->IsInstanceOf(c, ip)) {
                throw_cu(env, "Improper contact point class");
                return false;
            }
            pc.point.IP_point.port = env->CallIntMethod(c, get_port);
            if (env->ExceptionCheck()) return false;
            Local<jstring> name(env, static_cast<jstring>(env->CallObjectMethod(c, get_name)));
            if (env->ExceptionCheck()) return false;
            if (!name) {
                // A null host name has to be stopped here, because utf8_from_java asks the JVM for
                // the string's length at once.
                throw_new(env, "java/lang/NullPointerException", "contact point host name");
                return false;
            }
            if (!utf8_from_java(env, name, names[static_cast<size_t>(i)])) return false;
        } else if (type != PV_CONTACT_ENV_VAR && type != PV_CONTACT_LOCAL) {
            throw_cu(env, "Improper contact point type");
            return false;
        }
        contacts.push_back(pc);
    }
    // The strings no longer move: point into them now.
    for (size_t i = 0; i < contacts.size(); ++i)
        if (contacts[i].type == PV_CONTACT_IP)
            contacts[i].point.IP_point.name = const_cast<pv_char_t *>(names[i].c_str());
    return true;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_zel_pavo_hubjni_McApi_JNIstartSession(JNIEnv *env, jclass,
                                                                       jobjectArray contacts,
                                                                       jint options) {
    cu_assume_utf8_1();
    std::vector<pv_contact_t> points;
    // Holds the host names that the contacts point into, so it has to live until
    // mc_start_session_1 has returned.
    std::vector<std::string> names;
    if (!contacts_from_java(env, contacts, points, names)) return 0;
    mc_sess_hndl_t session = MC_NO_HANDLE;
    int rc = mc_start_session_1(points.empty() ? nullptr : points.data(),
                                static_cast<pv_uint32_t>(points.size()),
                                static_cast<mc_session_opts_t>(options), &session);
    if (rc != 0) {
        check_return_code(env, rc);
        return 0;
    }
    // Widened without sign, so a handle of 0x80000001 reaches Java as 2147483649 and handle_from
    // accepts it on the way back.
    return to_java(session);
}

JNIEXPORT void JNICALL Java_com_zel_pavo_hubjni_McApi_JNIendSession(JNIEnv *env, jclass,
                                                                    jlong session) {
    // handle_from refuses a long outside 32 bits instead of cutting it: 0x100000005 becomes
    // MC_NO_HANDLE, not 5, which could be another session's handle.
    check_return_code(env, mc_end_session_1(handle_from(session)));
}

JNIEXPORT jint JNICALL Java_com_zel_pavo_hubjni_McApi_JNIgetDescriptor(JNIEnv *env, jclass,
                                                                       jlong session) {
    pv_int32_t fd = -1;
    int rc = mc_get_descriptor_1(handle_from(session), &fd);
    if (rc != 0) {
        check_return_code(env, rc);
        // Java never sees this 0: the exception set by check_return_code is raised as soon as the
        // native returns. The same holds for the other natives that return a value after a
        // failure.
        return 0;
    }
    return fd;
}

JNIEXPORT void JNICALL Java_com_zel_pavo_hubjni_McApi_JNIfreeDescriptor(JNIEnv *env, jclass,
                                                                        jlong session,
                                                                        jint descriptor) {
    check_return_code(env, mc_free_descriptor_1(handle_from(session), descriptor));
}

// Registers the calling thread for as long as mc_dispatch_1 runs, so that a callback on this
// thread can get env, class and method through find_env_item. The lookups come first, so a missing
// McCallback is reported before the library is entered.
JNIEXPORT void JNICALL Java_com_zel_pavo_hubjni_McApi_JNIdispatch(JNIEnv *env, jclass,
                                                                  jlong session, jint options) {
    const char *name = "com/zel/pavo/hubjni/McCallback";
    jclass cls = find_class(env, "McEventCB", name);
    if (!cls) return;
    Local<jclass> local(env, cls);
    jmethodID notify = find_static(env, "McEventCB", cls, name, "notifyConsumer", "(JJJI)V");
    if (!notify) return;
    // The entry needs a global reference because JNIcleanup may delete it from another thread,
    // while a local reference is valid only in the thread that made it.
    jclass global = static_cast<jclass>(env->NewGlobalRef(cls));
    if (!global) return;
    // Once saved, item belongs to the table and JNIcleanup may free it. From then on this function
    // does not look inside it; clear_env_item first searches for the pointer by address.
    auto *item = new env_item{env, handle_from(session), global, notify, pthread_self()};
    save_env_item(item);
    if (debug()) printf("In dispatch function\n");
    // A result of 4, the number that exception_class maps to McESessEnded, returns to Java
    // normally. Other nonzero results throw, unless a callback's exception is already pending,
    // since the lookups needed for a new one may not run in that state.
    int rc = mc_dispatch_1(handle_from(session), static_cast<mc_dispatch_opts_t>(options));
    if (debug()) printf("Back in dispatch function with rc = %d\n", rc);
    // The result is ignored because false only means that JNIcleanup has already taken the entry
    // and freed it.
    clear_env_item(env, item);
    // A callback may have left an exception; it surfaces as is.
    if (rc != 0 && rc != 4 && !env->ExceptionCheck()) check_return_code(env, rc);
}

JNIEXPORT jlong JNICALL Java_com_zel_pavo_hubjni_McApi_JNIstartCommandGroup(JNIEnv *env, jclass,
                                                                            jlong session,
                                                                            jint options) {
    mc_cmdgrp_hndl_t group = MC_NO_HANDLE;
    int rc =
        mc_start_cmd_grp_1(handle_from(session), static_cast<mc_cmd_grp_opts_t>(options), &group);
    if (rc != 0) {
        check_return_code(env, rc);
        return 0;
    }
    return to_java(group);
}

JNIEXPORT void JNICALL Java_com_zel_pavo_hubjni_McApi_JNIcancelCommandGroup(JNIEnv *env, jclass,
                                                                            jlong group) {
    // A result of 0 makes check_return_code do nothing, so the natives without a return value can
    // pass the library's result straight through.
    check_return_code(env, mc_cancel_cmd_grp_1(handle_from(group)));
}

// Hands the library McCompleteCB together with the token. The token is only carried as a
// pointer-sized value and is not dereferenced here.
JNIEXPORT void JNICALL Java_com_zel_pavo_hubjni_McApi_JNIsendCommandGroup(JNIEnv *env, jclass,
                                                                          jlong group,
                                                                          jlong token) {
    check_return_code(env,
                      mc_send_cmd_grp_1(handle_from(group), McCompleteCB, pointer_from(token)));
}

JNIEXPORT void JNICALL Java_com_zel_pavo_hubjni_McApi_JNIsendCommandGroupWait(JNIEnv *env, jclass,
                                                                              jlong group) {
    // No callback and no token are passed, so the return code is all that Java learns from this
    // call.
    check_return_code(env, mc_send_cmd_grp_wait_1(handle_from(group)));
}

/* Only arrays held by a live holder: a stale or made-up long never reaches
 * the library's free. */
JNIEXPORT void JNICALL Java_com_zel_pavo_hubjni_McApi_JNIfreeResponse(JNIEnv *env, jclass,
                                                                      jlong responses) {
    void *p = pointer_from(responses);
    // A zero long is a quiet no-op; without this test it would go on to release_held like a real
    // address.
    if (!p) return;
    // The hold is given up first, and the library frees the array only if that succeeded. A long
    // that release_held does not accept ends in IllegalArgumentException without touching the
    // library.
    if (!release_held(p)) {
        throw_new(env, "java/lang/IllegalArgumentException", "not a held response array");
        return;
    }
    check_return_code(env, mc_free_response_1(p));
}

JNIEXPORT void JNICALL Java_com_zel_pavo_hubjni_McApi_JNIcleanup(JNIEnv *env, jclass,
                                                                 jlong session) {
    // This also removes entries of dispatches that are still running; their own clear_env_item
    // then finds nothing and returns false. The number removed is not reported to Java.
    cleanup_session(env, handle_from(session));
}

JNIEXPORT void JNICALL Java_com_zel_pavo_hubjni_McApi_JNIsetDebug(JNIEnv *, jclass) {
    // The flag is one for the whole process, so this turns on tracing for every session and
    // thread.
    set_debug(true);
}

JNIEXPORT void JNICALL Java_com_zel_pavo_hubjni_McApi_JNIresetDebug(JNIEnv *, jclass) {
    set_debug(false);
}

JNIEXPORT jstring JNICALL Java_com_zel_pavo_hubjni_McApi_JNIformatMessage(JNIEnv *env, jclass,
                                                                          jstring format,
                                                                          jobject arguments) {
    if (!format) {
        throw_new(env, "java/lang/NullPointerException", "format");
        return nullptr;
    }
    std::string fmt;
    if (!utf8_from_java(env, format, fmt)) return nullptr;
    // Stays null when there are no arguments, and the format call then gets a null list and a
    // count of 0.
    pv_structured_data_t *sd = nullptr;
    if (arguments) {
        bool ok = true;
        Local<jclass> c(env, env->GetObjectClass(arguments));
        // The method is looked up on the object's own class; the class name given here only
        // appears in the report if getData is missing.
        jmethodID get =
            find_method(env, "JNIformatMessage", c, "com/zel/pavo/util/PvStructuredData", "getData",
                        "()[Lcom/zel/pavo/util/PvDataType;");
        if (!get) return nullptr;
        Local<jobjectArray> elems(env,
                                  static_cast<jobjectArray>(env->CallObjectMethod(arguments, get)));
        if (env->ExceptionCheck()) return nullptr;
        // A null array from getData is accepted and gives a null record, so formatting goes on
        // without arguments. On failure there is nothing to free, as the partial record is already
        // gone.
        ok = create_c_pv_structured_data(env, elems, sd);
        if (!ok) return nullptr;
    }
    pv_char_t *text = cu_fmt_msg_1(fmt.c_str(), sd ? sd->elements : nullptr,
                                   sd ? static_cast<int>(sd->element_count) : 0, nullptr);
    // The elements are an input of cu_fmt_msg_1, so they are given back only after it has
    // returned.
    free_structured_data(sd);
    // The text has to be copied into a Java string before it is released. If the JVM cannot make
    // the string, out is null with an exception pending, and the text is still released because
    // that call does not go through JNI.
    jstring out = java_from_utf8(env, text);
    cu_rel_errmsg_1(text);
    return out;
}

}  // extern "C"
