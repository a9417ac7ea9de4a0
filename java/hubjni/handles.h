/* Handles, addresses and tokens as Java longs: the whole value travels, so
 * nothing above 4 GiB is cut off. */
#ifndef PV_HUBJNI_HANDLES_H
#define PV_HUBJNI_HANDLES_H

#include <jni.h>
#include <stdint.h>

#include <pv/mc.h>

namespace pvjni {

inline jlong to_java(pv_uint32_t handle) { return static_cast<jlong>(handle); }
/* A long that is no 32-bit handle becomes one the library refuses. */
inline pv_uint32_t handle_from(jlong v) {
    return v < 0 || v > 0xFFFFFFFFLL ? MC_NO_HANDLE : static_cast<pv_uint32_t>(v);
}
inline jlong to_java(const void *p) { return static_cast<jlong>(reinterpret_cast<intptr_t>(p)); }
inline void *pointer_from(jlong v) { return reinterpret_cast<void *>(static_cast<intptr_t>(v)); }

}  // namespace pvjni

#endif
