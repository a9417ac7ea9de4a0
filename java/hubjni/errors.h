/* Client errors as Java exceptions, and the reports of missing Java classes
 * and methods. */
#ifndef PV_HUBJNI_ERRORS_H
#define PV_HUBJNI_ERRORS_H

#include <jni.h>

#include <pv/cu.h>

namespace pvjni {

/* The debug flag of the natives (JNIsetDebug / JNIresetDebug). */
bool debug();
void set_debug(bool on);

/* The exception class of a client error number, "com/zel/pavo/hubjni/..." */
const char *exception_class(int errnum);

/* 0: nothing. Otherwise throws the exception of that number, holding a
 * reference to the calling thread's error record (the exception owns it;
 * 0 when the thread has none). */
void check_return_code(JNIEnv *env, int errnum);
/* Throws the exception of errnum holding record (which it then owns). */
void create_java_exception(JNIEnv *env, int errnum, cu_error_t *record);

void print_class_err(JNIEnv *env, const char *function, const char *class_name);
void print_method_err(JNIEnv *env, const char *function, const char *class_name, const char *method,
                      const char *signature);

/* Finds a class, or reports it with print_class_err and returns null. */
jclass find_class(JNIEnv *env, const char *function, const char *class_name);
jmethodID find_method(JNIEnv *env, const char *function, jclass cls, const char *class_name,
                      const char *method, const char *signature);
jmethodID find_static(JNIEnv *env, const char *function, jclass cls, const char *class_name,
                      const char *method, const char *signature);

}  // namespace pvjni

#endif
