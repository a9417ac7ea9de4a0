/* The console information-model bridge: a Java virtual machine inside the
 * calling process and the four static methods of TYKCIMInterface. */
#include <pv/tykcim.h>

#include <stdio.h>

#include <mutex>
#include <string>

// Starts a Java virtual machine inside the calling process and turns the string arrays of static
// Java methods into native lists. tykcim_init creates the machine and fills in the class reference
// and method ids; the exports then get their thread's environment from thread_env, and the list
// exports leave the call and the conversion to call_list. All of them share the exported globals,
// which no lock guards except for tracefp, so init and fini must not overlap other exports.
// tykcim_fini sets the references and ids to null, after which the lists are empty and setKeyOnCEC
// gives -1.
#define TYKCIM_EXPORT __attribute__((visibility("default")))

extern "C" {
TYKCIM_EXPORT JavaVM *javaJVM = nullptr;
TYKCIM_EXPORT JNIEnv *javaEnv = nullptr;
TYKCIM_EXPORT jclass cimInterfaceJavaClass = nullptr;
TYKCIM_EXPORT jmethodID getCECListJavaMethod = nullptr;
TYKCIM_EXPORT jmethodID setKeyOnCECJavaMethod = nullptr;
TYKCIM_EXPORT jmethodID getPartitionListJavaMethod = nullptr;
TYKCIM_EXPORT jmethodID getActivePartitionListJavaMethod = nullptr;
TYKCIM_EXPORT int javaEnvironmentCreated = 0;
TYKCIM_EXPORT FILE *tracefp = nullptr;
}

namespace {

constexpr const char *kTraceFile = "/var/pv/cimtrace";
// FindClass wants slashes between the package names, not dots.
constexpr const char *kClass = "com/zel/tyksupport/TYKCIMInterface";

/* The class path: this directory, the system's Java code base, the console
 * framework's object manager, XML parser and support archives, and the
 * runtime's cryptography extension. */
constexpr const char *kClassPath =
    ".:/usr/sbin/pavo/codebase:/opt/tyk/plugins/cimom.jar:/opt/tyk/plugins/xmlparser.jar:"
    "/opt/tyk/plugins/tyksupport.jar:" TYKCIM_JAVA_HOME "/lib/ext/jce.jar";

// Guards tracefp and the file. It is not recursive, so debugTrace must not be called by code that
// holds it.
std::mutex trace_mutex;  // one line at a time from any thread

/* The calling thread's environment on the machine, attaching it as a
 * daemon thread (so that it never holds the machine's exit up) when it has
 * none; null when there is no machine or the attach fails. */
JNIEnv *thread_env(JavaVM *vm) {
    if (!vm) return nullptr;
    void *env = nullptr;
    // A thread that is already attached, such as the one that created the machine, gets its
    // environment here and is not attached again.
    jint rc = vm->GetEnv(&env, JNI_VERSION_1_2);
    if (rc == JNI_OK) return static_cast<JNIEnv *>(env);
    // Attaching helps a detached thread alone; with another code, such as an unsupported version,
    // it would change nothing.
    if (rc != JNI_EDETACHED) return nullptr;
    if (vm->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK) return nullptr;
    return static_cast<JNIEnv *>(env);
}

/* The names of a String[] returned by the method, in order; an exception
 * is traced, described (which clears it) and gives the empty list. */
strent *call_list(JNIEnv *env, jmethodID method, const char *exception_text, const char *label) {
    // Covers calls before tykcim_init or after tykcim_fini, and a class or method that was not
    // found.
    if (!env || !cimInterfaceJavaClass || !method) return nullptr;
    // Local references made from here on belong to this frame, so the way out must pass
    // PopLocalFrame. A failed push leaves an exception pending, which ExceptionDescribe prints and
    // clears.
    if (env->PushLocalFrame(16) != 0) {
        env->ExceptionDescribe();
        return nullptr;
    }
    auto array =
        static_cast<jobjectArray>(env->CallStaticObjectMethod(cimInterfaceJavaClass, method));
    strent *list = nullptr;
    // With an exception pending most JNI calls are not allowed, so this comes before the array is
    // touched.
    if (env->ExceptionCheck()) {
        debugTrace(exception_text);
        env->ExceptionDescribe();
        env->PopLocalFrame(nullptr);
        return nullptr;
    }
    jsize n = array ? env->GetArrayLength(array) : 0;
    for (jsize i = 0; i < n; ++i) {
        auto s = static_cast<jstring>(env->GetObjectArrayElement(array, i));
        // Leaves the loop, not the function: the names gathered so far are still returned, and the
        // frame is still popped.
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            break;
        }
        if (!s) continue;  // a null element names nothing
        const char *text = env->GetStringUTFChars(s, nullptr);
        if (!text) {
            env->ExceptionDescribe();
            env->DeleteLocalRef(s);
            break;
        }
        // Label and name go out as two lines, for example "CEC Name is" and then "cecB". This and
        // createstrent must come before the release, which ends the life of text.
        debugTrace(label);
        debugTrace(text);
        strent *e = createstrent(text);
        env->ReleaseStringUTFChars(s, text);
        // Dropping the string in each turn keeps the frame at the array and one string, however
        // long the array is; otherwise more than 16 names would outgrow it.
        env->DeleteLocalRef(s);
        if (!e) break;
        if (!list)
            list = e;
        else
            addstrtolst(list, e);
    }
    // Frees the array reference. The list is native memory and outlives the frame.
    env->PopLocalFrame(nullptr);
    return list;
}

}  // namespace

extern "C" {

TYKCIM_EXPORT void debugTrace(const char *text) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    // Opening and closing for a single line puts it in the file before the function returns, so
    // the trace survives a process that dies in the next Java call. A null text gives an empty
    // line.
    tracefp = fopen(kTraceFile, "a");
    if (!tracefp) return;
    // The text is data: a "%" in a name is written as it is.
    fputs(text ? text : "", tracefp);
    fputc('\n', tracefp);
    fclose(tracefp);
    tracefp = nullptr;
}

TYKCIM_EXPORT void openTraceFile(void) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    tracefp = fopen(kTraceFile, "w");
    if (!tracefp) return;
    fputs("Tracing started\n", tracefp);
    fclose(tracefp);
    tracefp = nullptr;
}

TYKCIM_EXPORT int tykcim_init(void) {
    // After tykcim_fini this test passes again, and JNI_CreateJavaVM decides whether a second
    // machine is possible.
    if (javaJVM) return -1;  // one machine per process
    std::string option = std::string("-Djava.class.path=") + kClassPath;
    JavaVMOption options[1];
    // The option points into the local string, which therefore has to live until JNI_CreateJavaVM
    // has returned.
    options[0].optionString = const_cast<char *>(option.c_str());
    options[0].extraInfo = nullptr;
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_2;
    args.nOptions = 1;
    args.options = options;
    args.ignoreUnrecognized = JNI_TRUE;
    JavaVM *vm = nullptr;
    void *env = nullptr;
    if (JNI_CreateJavaVM(&vm, &env, &args) != JNI_OK) {
        // The caller decides what a missing machine means; we never end it.
        debugTrace("Cannot create Java VM");
        return -1;
    }
    javaJVM = vm;
    javaEnv = static_cast<JNIEnv *>(env);
    jclass cls = javaEnv->FindClass(kClass);
    if (!cls) {
        // A failed FindClass leaves its exception pending; it has to be cleared before the thread
        // makes further JNI calls.
        javaEnv->ExceptionClear();
        debugTrace("Cannot find TYKCIMInterface class");
    } else {
        // FindClass returns a local reference, valid on this thread alone. The exports may run on
        // other threads, so they need a global one.
        cimInterfaceJavaClass = static_cast<jclass>(javaEnv->NewGlobalRef(cls));
        javaEnv->DeleteLocalRef(cls);
        if (!cimInterfaceJavaClass)
            debugTrace("Cannot create Global Ref for TYKCIMInterface class");
    }
    if (cimInterfaceJavaClass) {
        // One row per Java method: where its id goes, its name, its signature and the trace text
        // when it is missing. "()[Ljava/lang/String;" takes nothing and returns String[];
        // "(Ljava/lang/String;Ljava/lang/String;I)I" takes two strings and an int and returns an
        // int.
        struct {
            jmethodID *id;
            const char *name, *sig, *missing;
        } methods[] = {
            {&getCECListJavaMethod, "getCECList", "()[Ljava/lang/String;",
             "Cannot find getCECList java method"},
            {&setKeyOnCECJavaMethod, "setKeyOnCEC", "(Ljava/lang/String;Ljava/lang/String;I)I",
             "Cannot find setKeyOnCEC java method"},
            {&getPartitionListJavaMethod, "getPartitionList", "()[Ljava/lang/String;",
             "Can't find getPartitionList java method"},
            {&getActivePartitionListJavaMethod, "getActivePartitionList", "()[Ljava/lang/String;",
             "Can't find getActivePartitionList java method"},
        };
        for (auto &m : methods) {
            *m.id = javaEnv->GetStaticMethodID(cimInterfaceJavaClass, m.name, m.sig);
            // A missing method leaves its id null and the loop goes on, so the exports whose
            // methods exist still work.
            if (!*m.id) {
                javaEnv->ExceptionClear();
                debugTrace(m.missing);
            }
        }
    }
    javaEnvironmentCreated = 1;
    return 0;
}

TYKCIM_EXPORT void tykcim_fini(void) {
    if (javaJVM) {
        // The caller need not be the thread that created the machine, so javaEnv is not used here.
        // The global reference has to go before the machine does.
        JNIEnv *env = thread_env(javaJVM);
        if (env && cimInterfaceJavaClass) env->DeleteGlobalRef(cimInterfaceJavaClass);
        javaJVM->DestroyJavaVM();
    }
    // References and ids mean nothing once the machine is gone; null makes the exports turn back
    // before they use them.
    cimInterfaceJavaClass = nullptr;
    getCECListJavaMethod = setKeyOnCECJavaMethod = nullptr;
    getPartitionListJavaMethod = getActivePartitionListJavaMethod = nullptr;
    javaJVM = nullptr;
    javaEnv = nullptr;
    tracefp = nullptr;
}

TYKCIM_EXPORT strent *getCECList(void) {
    debugTrace("In beginning of getCECList");
    strent *list = call_list(thread_env(javaJVM), getCECListJavaMethod,
                             "Exception occurred calling getCECList", "CEC Name is");
    debugTrace("At end of getCECList, returning list");
    return list;
}

TYKCIM_EXPORT strent *getPartitionList(void) {
    debugTrace("In beginning of getPartitionList");
    strent *list = call_list(thread_env(javaJVM), getPartitionListJavaMethod, "Exception occurred",
                             "Partition name is ");
    debugTrace("At end of getPartitionList");
    return list;
}

// Asks the Java library for the machine instead of using javaJVM. The class reference still comes
// from tykcim_init, so a machine created by other code gives the empty list until that has run.
TYKCIM_EXPORT strent *getActivePartitionList(void) {
    debugTrace("In beginning of getActivePartitionList, before AttachCurrentThread");
    JavaVM *vms[10];
    jsize count = 0;
    if (JNI_GetCreatedJavaVMs(vms, 10, &count) != JNI_OK) {
        debugTrace("Call to JNI_GetCreatedJavaVMs failed");
        return nullptr;
    }
    if (count <= 0) return nullptr;
    char line[64];
    snprintf(line, sizeof line, "number of jvms is %d", static_cast<int>(count));
    debugTrace(line);
    JNIEnv *env = thread_env(vms[0]);
    if (!env) {
        debugTrace("java env IS null");
        return nullptr;
    }
    if (!cimInterfaceJavaClass) return nullptr;
    // Looks the id up anew and stores it over the one from tykcim_init. A failed lookup clears its
    // exception, so the thread can go on making JNI calls.
    getActivePartitionListJavaMethod = env->GetStaticMethodID(
        cimInterfaceJavaClass, "getActivePartitionList", "()[Ljava/lang/String;");
    if (!getActivePartitionListJavaMethod) {
        env->ExceptionClear();
        return nullptr;
    }
    return call_list(env, getActivePartitionListJavaMethod,
                     "Exception occurred in call method for getActivePartitionList",
                     "Active partition name is");
}

TYKCIM_EXPORT int setKeyOnCEC(char *machine, char *key, int length) {
    debugTrace("In beginning of setKeyOnCEC");
    JNIEnv *env = thread_env(javaJVM);
    // -1 means that Java was not called; a call that threw gives 100.
    if (!env || !cimInterfaceJavaClass || !setKeyOnCECJavaMethod) return -1;
    if (env->PushLocalFrame(4) != 0) {
        env->ExceptionDescribe();
        return -1;
    }
    jstring name = machine ? env->NewStringUTF(machine) : nullptr;
    // A null machine or key is passed on as a Java null. When converting the name has failed, an
    // exception is pending and the key must not be converted.
    jstring text = !env->ExceptionCheck() && key ? env->NewStringUTF(key) : nullptr;
    int result = 100;
    if (!env->ExceptionCheck()) {
        debugTrace("Before CallObjectMethod for setKeyOnCEC");
        result = env->CallStaticIntMethod(cimInterfaceJavaClass, setKeyOnCECJavaMethod, name, text,
                                          jint(length));
    }
    // Reached both after a failed conversion, where the call was skipped, and after a throwing
    // call. Describing the exception clears it, so the caller's thread is left with none pending.
    if (env->ExceptionCheck()) {
        debugTrace("Exception occurred in call object method for setKey");
        env->ExceptionDescribe();
        result = 100;
    }
    env->PopLocalFrame(nullptr);
    return result;
}

}  // extern "C"
