/*
 * Turns client error numbers into pending Java exceptions and reports failed class and method
 * lookups. check_return_code fetches the thread's error record, and create_java_exception hands
 * its address to the new exception, or releases the record if no exception object could be made.
 * The find functions print a report to stdout on failure and replace the JVM's own error with one
 * from throw_handler_error, so their callers only have to return on null.
 */
#include "errors.h"

#include <pthread.h>
#include <stdio.h>

#include <atomic>

#include "jni_text.h"

namespace pvjni {

namespace {

std::atomic<bool> debug_flag{false};

struct ErrorClass {
    int errnum;
    const char *name;
};

// The numbers have gaps: 12 has no row, so exception_class gives McEHub for it, while 13 gives
// McECmdGrpsLimit. The search compares numbers, so the order of the rows does not matter.
constexpr ErrorClass kClasses[] = {
    {1, "McELib"},
    {2, "McESessRefused"},
    {3, "McESessIntrpt"},
    {4, "McESessEnded"},
    {5, "McEInvalidSess"},
    {6, "McENoDscrp"},
    {7, "McEInvalidDscrp"},
    {8, "McEInvalidCmd"},
    {9, "McENoCmds"},
    {10, "McESentEnded"},
    {11, "McESentIntrpt"},
    {13, "McECmdGrpsLimit"},
    {14, "McECmdGrpLimit"},
    {15, "McEInvalidEid"},
    {16, "McEInvalidOpt"},
    {17, "McEBusy"},
    {18, "McENoMem"},
    {19, "McEAgain"},
    {24, "McECmdTooLarge"},
    {25, "McELibNoMem"},
    {26, "McEOrderGroup"},
    {27, "McETargetMismatch"},
    {28, "McEInvalidDataType"},
    {30, "McEInvalidSbsLen"},
    {32, "McEInvalidContact"},
    {35, "McEInvalidName"},
};

/* Throws CuException (number, record, text), or the plain Exception the
 * error handler falls back on when CuException itself is missing. */
void throw_handler_error(JNIEnv *env, const char *text) {
    jclass cls = env->FindClass("com/zel/pavo/util/CuException");
    if (!cls) {
        // The failed lookup left an error pending, and FindClass may not be called in that state,
        // so it is cleared before throw_new looks up the plain Exception.
        env->ExceptionClear();
        throw_new(env, "java/lang/Exception", "NULL CuException class error in Error Handler");
        return;
    }
    Local<jclass> guard(env, cls);
    jmethodID init = env->GetMethodID(cls, "<init>", "(IJLjava/lang/String;)V");
    if (!init) {
        env->ExceptionClear();
        throw_new(env, "java/lang/Exception", "NULL constructor method id error in Error Handler");
        return;
    }
    // A null text is allowed and gives an exception without a message. That is why the next test
    // asks for a pending exception and not for a null string.
    Local<jstring> message(env, text ? env->NewStringUTF(text) : nullptr);
    if (env->ExceptionCheck()) return;
    // The constructor arguments travel as C varargs, so the value for J has to be a real jlong; a
    // plain 0 would be passed as an int.
    Local<jthrowable> ex(
        env, static_cast<jthrowable>(env->NewObject(cls, init, 0, jlong(0), message.get())));
    if (ex) env->Throw(ex);
}

void print_env(JNIEnv *env) {
    printf("JNIEnv variable = %ld\n", static_cast<long>(reinterpret_cast<intptr_t>(env)));
    printf("thread = %lu\n", static_cast<unsigned long>(pthread_self()));
}

}  // namespace

// Relaxed order is enough because the flag only switches trace output and publishes no other data.
bool debug() { return debug_flag.load(std::memory_order_relaxed); }
void set_debug(bool on) { debug_flag.store(on, std::memory_order_relaxed); }

const char *exception_class(int errnum) {
    for (const auto &c : kClasses)
        if (c.errnum == errnum) return c.name;
    return "McEHub";
}

// The record changes owner only when NewObject succeeds; every earlier exit releases it, or it
// would leak. An errnum of 17 builds the name com/zel/pavo/hubjni/McEBusy.
void create_java_exception(JNIEnv *env, int errnum, cu_error_t *record) {
    std::string name = std::string("com/zel/pavo/hubjni/") + exception_class(errnum);
    jclass cls = find_class(env, "createJavaException", name.c_str());
    if (!cls) {
        if (record) cu_rel_error_1(record);
        return;
    }
    Local<jclass> guard(env, cls);
    jmethodID init = find_method(env, "createJavaException", cls, name.c_str(), "<init>", "(IJ)V");
    if (!init) {
        if (record) cu_rel_error_1(record);
        return;
    }
    jthrowable ex = static_cast<jthrowable>(
        env->NewObject(cls, init, errnum, static_cast<jlong>(reinterpret_cast<intptr_t>(record))));
    if (!ex) {
        if (record) cu_rel_error_1(record);
        return;
    }
    Local<jthrowable> exg(env, ex);
    env->Throw(ex);
}

void check_return_code(JNIEnv *env, int errnum) {
    if (errnum == 0) return;
    cu_error_t *record = nullptr;
    cu_get_error_1(&record);
    // The record is only read for the trace and is not released here, since it still goes to the
    // exception.
    if (debug() && record) {
        pv_char_t *text = cu_get_errmsg_1(record, nullptr);
        printf("%s\n", text);
        cu_rel_errmsg_1(text);
    }
    // A missing record still throws: the caller must not believe it worked.
    create_java_exception(env, errnum, record);
}

void print_class_err(JNIEnv *env, const char *function, const char *class_name) {
    printf("JNI NULL class error occured in function %s\n", function);
    printf("The class name was   %s\n", class_name);
    print_env(env);
    // The pending error holds the JVM's own reason for the failure, so it is shown before it is
    // lost. It must also be gone before throw_handler_error calls FindClass.
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();  // prints and clears it
    }
    fflush(stdout);
    throw_handler_error(env, "JNI null class error occurred");
}

void print_method_err(JNIEnv *env, const char *function, const char *class_name, const char *method,
                      const char *signature) {
    printf("JNI NULL method id error in function %s\n", function);
    printf("The class name, method name and signature was:\n");
    printf(" %s  %s  %s\n", class_name, method, signature);
    print_env(env);
    fflush(stdout);
    env->ExceptionClear();  // NoSuchMethodError gives way to our report
    // The null text leaves the CuException without a message; class, method and signature appear
    // only in the printed report.
    throw_handler_error(env, nullptr);
}

jclass find_class(JNIEnv *env, const char *function, const char *class_name) {
    jclass cls = env->FindClass(class_name);
    if (!cls) print_class_err(env, function, class_name);
    return cls;
}

// The lookup uses cls alone. class_name serves the report, so a wrong name there misleads the
// reader but does not change the result.
jmethodID find_method(JNIEnv *env, const char *function, jclass cls, const char *class_name,
                      const char *method, const char *signature) {
    jmethodID id = env->GetMethodID(cls, method, signature);
    if (!id) print_method_err(env, function, class_name, method, signature);
    return id;
}

jmethodID find_static(JNIEnv *env, const char *function, jclass cls, const char *class_name,
                      const char *method, const char *signature) {
    jmethodID id = env->GetStaticMethodID(cls, method, signature);
    if (!id) print_method_err(env, function, class_name, method, signature);
    return id;
}

}  // namespace pvjni
