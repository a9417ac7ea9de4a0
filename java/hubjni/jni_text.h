/* Text, handles and local references between Java and the native libraries,
 * shared by libhubjni and libcujni.
 *
 * Java text reaches the libraries as real UTF-8 (not the JVM's modified form:
 * supplementary characters as 4 bytes, U+0000 ends the text as any C string);
 * library text is checked before it becomes a Java string, each ill-formed
 * sequence becoming U+FFFD, so no unchecked peer byte reaches the JVM. */
#ifndef PV_JNI_TEXT_H
#define PV_JNI_TEXT_H

#include <jni.h>

#include <string>

#include <pv/cu.h>

namespace pvjni {

/* Deletes a local reference when it goes out of scope. */
template <class T>
class Local {
  public:
    Local(JNIEnv *env, T ref) : env_(env), ref_(ref) {}
    ~Local() {
        if (ref_) env_->DeleteLocalRef(ref_);
    }
    Local(const Local &) = delete;
    Local &operator=(const Local &) = delete;
    T get() const { return ref_; }
    operator T() const { return ref_; }
    T release() {
        T r = ref_;
        ref_ = nullptr;
        return r;
    }

  private:
    JNIEnv *env_;
    T ref_;
};

/* The UTF-8 form of a Java string; false (with an OutOfMemoryError pending)
 * when the JVM could not give the characters. */
bool utf8_from_java(JNIEnv *env, jstring text, std::string &out);
/* A new Java string from library text (null stays null); null with an
 * exception pending when the JVM cannot make it. */
jstring java_from_utf8(JNIEnv *env, const char *text);
/* Replaces each ill-formed UTF-8 sequence of text by U+FFFD. */
std::string valid_utf8(const char *text);

/* Throws a new exception of that class with that message. */
void throw_new(JNIEnv *env, const char *class_name, const char *message);
/* Throws a CuException built with (0, 0, message). */
void throw_cu(JNIEnv *env, const char *message);

/* Reads a handle of five ints; false with an exception pending for a null
 * or short array. */
bool handle_from_java(JNIEnv *env, jintArray array, pv_resource_handle_t &out);
/* Reads a resource id of four ints, the same way. */
bool id_from_java(JNIEnv *env, jintArray array, pv_resource_id_t &out);

}  // namespace pvjni

#endif
