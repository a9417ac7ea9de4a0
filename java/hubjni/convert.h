/* Typed values, structured data and the client records as Java objects, and
 * Java values back into native ones.
 *
 * Native to Java: each builder returns a new local reference, or null with a
 * Java exception pending when it could not build (a null native pointer gives
 * a null object with nothing pending). Java to native: false with an
 * exception pending; what was built is then already freed. Native values
 * made from Java are malloc'd and given back with free_value. */
#ifndef PV_HUBJNI_CONVERT_H
#define PV_HUBJNI_CONVERT_H

#include <jni.h>

#include <pv/mc.h>

namespace pvjni {

/* A new object of class_name through the constructor of that signature;
 * a missing class or constructor is reported naming fn. */
jobject new_object(JNIEnv *env, const char *fn, const char *class_name, const char *sig, ...);

/* A class found once per process (a global reference, never deleted); null
 * with the exception pending when it is missing. */
jclass known_class(JNIEnv *env, const char *class_name);

/* An array of Java objects, each built from element i by make; null with
 * the exception pending when one could not be built. */
template <class F>
jobjectArray object_array(JNIEnv *env, const char *elem_class, jsize n, F make) {
    jclass cls = known_class(env, elem_class);
    if (!cls) return nullptr;
    jobjectArray out = env->NewObjectArray(n, cls, nullptr);
    if (!out) return nullptr;
    for (jsize i = 0; i < n; ++i) {
        jobject e = make(i);
        if (env->ExceptionCheck()) {
            if (e) env->DeleteLocalRef(e);
            env->DeleteLocalRef(out);
            return nullptr;
        }
        env->SetObjectArrayElement(out, i, e);
        if (e) env->DeleteLocalRef(e);
    }
    return out;
}

jobject create_pv_data_type(JNIEnv *env, pv_data_type_t type, const pv_value_t &value);
bool create_c_pv_value(JNIEnv *env, jobject obj, pv_value_t &value, pv_data_type_t &type);
void free_value(pv_data_type_t type, pv_value_t value);

jobject create_pv_structured_data(JNIEnv *env, const pv_structured_data_t *sd);
/* A null array gives a null record. */
bool create_c_pv_structured_data(JNIEnv *env, jobjectArray elements, pv_structured_data_t *&out);
void free_structured_data(pv_structured_data_t *sd);

jobject create_pv_rsrc_handle(JNIEnv *env, const pv_resource_handle_t *handle);
jobjectArray create_pv_rsrc_handle_array(JNIEnv *env, const pv_resource_handle_t *handles,
                                         pv_uint32_t count);

jobject create_error_arg(JNIEnv *env, const cu_error_arg_t &arg);
jobject create_mc_errnum(JNIEnv *env, const mc_errnum_t &error);
jobject create_mc_attribute(JNIEnv *env, const mc_attribute_t &attr);
jobjectArray create_mc_attribute_array(JNIEnv *env, const mc_attribute_t *attrs, pv_uint32_t count);
/* A null array gives no attributes; names and values are malloc'd and
 * given back with free_c_attributes. */
bool create_c_mc_attributes(JNIEnv *env, jobjectArray array, mc_attribute_t *&out,
                            pv_uint32_t &count);
void free_c_attributes(mc_attribute_t *attrs, pv_uint32_t count);
jobject create_mc_event(JNIEnv *env, const mc_event_t *event);
jobject create_mc_class_event(JNIEnv *env, const mc_class_event_t *event);

}  // namespace pvjni

#endif
