/* The natives of com.zel.pavo.util.UtilApi. They keep no state. */
#include <locale.h>
#include <regex.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <pv/cu.h>

#include "com_zel_pavo_util_UtilApi.h"
#include "jni_text.h"

using namespace pvjni;

namespace {

// Gives the natives one way to read a required string: a null reference raises
// NullPointerException with what as its text, and false tells the caller to return at once.
bool text_arg(JNIEnv *env, jstring s, const char *what, std::string &out) {
    if (!s) {
        throw_new(env, "java/lang/NullPointerException", what);
        return false;
    }
    return utf8_from_java(env, s, out);
}

// The jlong is narrowed to pointer width first, so the cast also holds where pointers are 32 bits
// wide.
cu_error_t *record_from(jlong v) {
    return reinterpret_cast<cu_error_t *>(static_cast<intptr_t>(v));
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_zel_pavo_util_UtilApi_JNImatch(JNIEnv *env, jclass,
                                                                   jstring subject,
                                                                   jstring pattern) {
    std::string s, p;
    // The || stops at the first failure, so the pattern is not read once the subject has failed.
    if (!text_arg(env, subject, "subject", s) || !text_arg(env, pattern, "pattern", p))
        return JNI_FALSE;
    regex_t re;
    // POSIX extended syntax. The pattern is not anchored, so it may match anywhere in the subject
    // unless it uses ^ and $.
    int rc = regcomp(&re, p.c_str(), REG_EXTENDED);
    if (rc != 0) {
        // A pattern that does not compile matches nothing: say why instead.
        char why[256];
        regerror(rc, &re, why, sizeof why);
        throw_cu(env, why);
        return JNI_FALSE;
    }
    // No match offsets are asked for, only the outcome. regexec gives 0 for a match and a nonzero
    // code otherwise, and that code is what the caller receives.
    rc = regexec(&re, s.c_str(), 0, nullptr, 0);
    regfree(&re);
    return static_cast<jboolean>(rc & 0xFF);
}

JNIEXPORT jstring JNICALL Java_com_zel_pavo_util_UtilApi_JNIsetLocale(JNIEnv *env, jclass,
                                                                      jstring locale) {
    std::string name;
    // A null locale is allowed here, unlike the strings read through text_arg: setlocale then only
    // reports the current locale. With a name it changes the locale of the whole process, not just
    // of the calling thread.
    if (locale && !utf8_from_java(env, locale, name)) return nullptr;
    const char *r = setlocale(LC_ALL, locale ? name.c_str() : nullptr);
    return java_from_utf8(env, r);
}

JNIEXPORT jobject JNICALL Java_com_zel_pavo_util_UtilApi_JNIgetErrorData(JNIEnv *env, jclass,
                                                                         jlong address) {
    // The record is only read here. It stays allocated until its address is passed to
    // JNIfreeErrorData.
    cu_error_t *record = record_from(address);
    if (!record) {
        throw_new(env, "java/lang/NullPointerException", "error record");
        return nullptr;
    }
    Local<jclass> cls(env, env->FindClass("com/zel/pavo/util/CuErrorData"));
    if (!cls) {
        // FindClass leaves its own exception pending, and that has to be cleared before another
        // one is raised in its place.
        env->ExceptionClear();
        throw_new(env, "java/lang/Exception", "Null class error");
        return nullptr;
    }
    jmethodID init = env->GetMethodID(cls, "<init>", "(ILjava/lang/String;Ljava/lang/String;)V");
    if (!init) {
        env->ExceptionClear();
        throw_new(env, "java/lang/Exception", "Null method ID error");
        return nullptr;
    }
    // The message text belongs to the cu library and goes back through cu_rel_errmsg_1. That
    // happens before the exception check, so the text is released even when making the Java string
    // failed.
    pv_char_t *text = cu_get_errmsg_1(record, nullptr);
    Local<jstring> msg(env, java_from_utf8(env, text));
    cu_rel_errmsg_1(text);
    if (env->ExceptionCheck()) return nullptr;
    Local<jstring> ffdc(env, java_from_utf8(env, record->cu_ffdc_id));
    if (env->ExceptionCheck()) return nullptr;
    // The constructor takes the FFDC id before the message, the reverse of the order in which the
    // two strings are made.
    return env->NewObject(cls, init, jint(record->cu_error_id), ffdc.get(), msg.get());
}

JNIEXPORT void JNICALL Java_com_zel_pavo_util_UtilApi_JNIfreeErrorData(JNIEnv *, jclass,
                                                                       jlong address) {
    // An address of 0 is ignored. Any other address must be a live error record and must not be
    // used again afterwards.
    if (cu_error_t *record = record_from(address)) cu_rel_error_1(record);
}

JNIEXPORT jboolean JNICALL Java_com_zel_pavo_util_UtilApi_JNIcuRsrcsAreSame(JNIEnv *env, jclass,
                                                                            jintArray a,
                                                                            jintArray b) {
    pv_resource_handle_t ha, hb;
    if (!handle_from_java(env, a, ha) || !handle_from_java(env, b, hb)) return JNI_FALSE;
    // Only a result of exactly 1 counts as the same resource.
    return cu_rsrcs_are_same_1(&ha, &hb) == 1 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_com_zel_pavo_util_UtilApi_JNIcuGetRsrcId(JNIEnv *env, jclass,
                                                                      jintArray handle) {
    pv_resource_handle_t h;
    // A handle that cannot be read also yields 0.
    if (!handle_from_java(env, handle, h)) return 0;
    return static_cast<jlong>(cu_get_resource_id_1(&h));
}

JNIEXPORT jintArray JNICALL Java_com_zel_pavo_util_UtilApi_JNIcuGetRsrcIdExt(JNIEnv *env, jclass,
                                                                             jintArray handle) {
    pv_resource_handle_t h;
    if (!handle_from_java(env, handle, h)) return nullptr;
    pv_resource_id_t id = cu_get_resource_id_ext_1(&h);
    // The Java form of a resource id is four ints, id1 to id4 in that order.
    jint w[4] = {jint(id.id1), jint(id.id2), jint(id.id3), jint(id.id4)};
    jintArray out = env->NewIntArray(4);
    // A null array means the allocation failed with an exception pending, so nothing is written
    // and the null is returned.
    if (out) env->SetIntArrayRegion(out, 0, 4, w);
    return out;
}

JNIEXPORT jint JNICALL Java_com_zel_pavo_util_UtilApi_JNIGetRsrcClassId(JNIEnv *env, jclass,
                                                                        jintArray handle) {
    pv_resource_handle_t h;
    if (!handle_from_java(env, handle, h)) return 0;
    return cu_get_resource_class_id_1(&h);
}

JNIEXPORT jstring JNICALL Java_com_zel_pavo_util_UtilApi_JNIRsrcIdToString(JNIEnv *env, jclass,
                                                                           jintArray id) {
    pv_resource_id_t rid;
    if (!id_from_java(env, id, rid)) return nullptr;
    // cu_rsrc_id_to_string_1 is told no length, so this buffer has to hold the longest id text and
    // its terminator.
    char text[24] = {0};
    cu_rsrc_id_to_string_1(rid, text);
    return java_from_utf8(env, text);
}

JNIEXPORT jintArray JNICALL Java_com_zel_pavo_util_UtilApi_JNIRsrcIdFromString(JNIEnv *env, jclass,
                                                                               jstring text) {
    std::string t;
    if (!text_arg(env, text, "resource id text", t)) return nullptr;
    // Zeroed first, so that whatever the reader leaves unset still has a defined value when the id
    // is written back.
    pv_resource_id_t id{};
    cu_rsrc_id_from_string_1(&id, t.c_str());
    // The reader takes anything; only a text that writes back the same is an id.
    char back[24] = {0};
    cu_rsrc_id_to_string_1(id, back);
    // The comparison is exact, so a text that differs from the written form in case, blanks or
    // length is refused.
    if (t != back) {
        throw_cu(env, "Improper resource id text");
        return nullptr;
    }
    jint w[4] = {jint(id.id1), jint(id.id2), jint(id.id3), jint(id.id4)};
    jintArray out = env->NewIntArray(4);
    if (out) env->SetIntArrayRegion(out, 0, 4, w);
    return out;
}

JNIEXPORT void JNICALL Java_com_zel_pavo_util_UtilApi_JNIFreeCPointer(JNIEnv *, jclass,
                                                                      jlong address) {
    // The address must come from the malloc family and be freed only once. An address of 0 does
    // nothing.
    free(reinterpret_cast<void *>(static_cast<intptr_t>(address)));
}

JNIEXPORT void JNICALL Java_com_zel_pavo_util_UtilApi_JNIcleanup(JNIEnv *, jclass) {}

}  // extern "C"
