#include "convert.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "jni_text.h"

namespace pvjni {

namespace {

struct Scalar {
    const char *cls;     // class in com/zel/pavo/util
    const char *ctor;    // constructor signature
    const char *getter;  // name of the getter
    const char *gsig;    // its signature
};

/* Indexed by data type; classes of types 19 to 22 are PvArray. */
const Scalar kClasses[PV_DATA_TYPE_COUNT] = {
    {nullptr, nullptr, nullptr, nullptr},
    {"com/zel/pavo/util/PvNone", "()V", nullptr, nullptr},
    {"com/zel/pavo/util/PvInt32", "(I)V", "getData", "()I"},
    {"com/zel/pavo/util/PvUint32", "(I)V", "getJniData", "()I"},
    {"com/zel/pavo/util/PvInt64", "(J)V", "getData", "()J"},
    {"com/zel/pavo/util/PvUint64", "(J)V", "getJniData", "()J"},
    {"com/zel/pavo/util/PvFloat32", "(F)V", "getData", "()F"},
    {"com/zel/pavo/util/PvFloat64", "(D)V", "getData", "()D"},
    {"com/zel/pavo/util/PvString", "(Ljava/lang/String;)V", "getData", "()Ljava/lang/String;"},
    {"com/zel/pavo/util/PvBinary", "([B)V", "getData", "()[B"},
    {"com/zel/pavo/util/PvRsrcHandle", "(IIIII)V", "getData", "()[I"},
    {"com/zel/pavo/util/PvStructuredData", "([Lcom/zel/pavo/util/PvDataType;)V", "getData",
     "()[Lcom/zel/pavo/util/PvDataType;"},
    {"com/zel/pavo/util/PvStructuredByteString", "([Lcom/zel/pavo/util/PvSbsField;)V", nullptr,
     nullptr},
    {"com/zel/pavo/util/PvInt32Array", "([I)V", "getJniData", "()[I"},
    {"com/zel/pavo/util/PvUint32Array", "([I)V", "getJniData", "()[I"},
    {"com/zel/pavo/util/PvInt64Array", "([J)V", "getJniData", "()[J"},
    {"com/zel/pavo/util/PvUint64Array", "([J)V", "getJniData", "()[J"},
    {"com/zel/pavo/util/PvFloat32Array", "([F)V", "getJniData", "()[F"},
    {"com/zel/pavo/util/PvFloat64Array", "([D)V", "getJniData", "()[D"},
    {"com/zel/pavo/util/PvArray", "(I[Lcom/zel/pavo/util/PvDataType;)V", "getData",
     "()[Lcom/zel/pavo/util/PvDataType;"},
    {"com/zel/pavo/util/PvArray", "(I[Lcom/zel/pavo/util/PvDataType;)V", "getData",
     "()[Lcom/zel/pavo/util/PvDataType;"},
    {"com/zel/pavo/util/PvArray", "(I[Lcom/zel/pavo/util/PvDataType;)V", "getData",
     "()[Lcom/zel/pavo/util/PvDataType;"},
    {"com/zel/pavo/util/PvArray", "(I[Lcom/zel/pavo/util/PvDataType;)V", "getData",
     "()[Lcom/zel/pavo/util/PvDataType;"},
};

/* Constructors by class and signature, found once per process: the
 * builders make many objects per response, and a class lookup each time
 * would cost more than the building. Global references keep the classes.
 * Lookups compare the two texts in place, without building a key. */
struct CtorKey {
    std::string name, sig;
};
struct CtorKeyView {
    std::string_view name, sig;
};
struct CtorHash {
    using is_transparent = void;
    size_t operator()(const CtorKeyView &k) const {
        return std::hash<std::string_view>()(k.name) * 31 + std::hash<std::string_view>()(k.sig);
    }
    size_t operator()(const CtorKey &k) const { return (*this)(CtorKeyView{k.name, k.sig}); }
};
struct CtorEq {
    using is_transparent = void;
    static CtorKeyView view(const CtorKey &k) { return {k.name, k.sig}; }
    static CtorKeyView view(const CtorKeyView &k) { return k; }
    template <class A, class B>
    bool operator()(const A &a, const B &b) const {
        return view(a).name == view(b).name && view(a).sig == view(b).sig;
    }
};
struct Ctor {
    jclass cls;
    jmethodID init;
};
std::mutex ctor_mutex;
std::unordered_map<CtorKey, Ctor, CtorHash, CtorEq> &ctors() {
    static auto *m = new std::unordered_map<CtorKey, Ctor, CtorHash, CtorEq>;  // outlives threads
    return *m;
}

/* The class (a global reference, not to be deleted) and constructor of a
 * type, reported when missing. */
bool lookup(JNIEnv *env, const char *fn, const char *name, const char *sig, jclass &cls,
            jmethodID &init) {
    {
        std::lock_guard<std::mutex> lock(ctor_mutex);
        auto it = ctors().find(CtorKeyView{name, sig});
        if (it != ctors().end()) {
            cls = it->second.cls;
            init = it->second.init;
            return true;
        }
    }
    jclass local = find_class(env, fn, name);
    if (!local) return false;
    init = find_method(env, fn, local, name, "<init>", sig);
    if (!init) {
        env->DeleteLocalRef(local);
        return false;
    }
    cls = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (!cls) return false;
    std::lock_guard<std::mutex> lock(ctor_mutex);
    auto [it, added] = ctors().emplace(CtorKey{name, sig}, Ctor{cls, init});
    if (!added) {  // another thread was first
        env->DeleteGlobalRef(cls);
        cls = it->second.cls;
    }
    return true;
}

jobject numeric_array(JNIEnv *env, pv_data_type_t type, const pv_array_t *a) {
    jsize n = static_cast<jsize>(a->element_count);
    jarray arr = nullptr;
    switch (type) {
        case PV_INT32_ARRAY:
        case PV_UINT32_ARRAY: {
            jintArray j = env->NewIntArray(n);
            if (!j) return nullptr;
            for (jsize i = 0; i < n; ++i) {
                jint v = a->elements[i].val_int32;
                env->SetIntArrayRegion(j, i, 1, &v);
            }
            arr = j;
            break;
        }
        case PV_INT64_ARRAY:
        case PV_UINT64_ARRAY: {
            jlongArray j = env->NewLongArray(n);
            if (!j) return nullptr;
            for (jsize i = 0; i < n; ++i) {
                jlong v = a->elements[i].val_int64;
                env->SetLongArrayRegion(j, i, 1, &v);
            }
            arr = j;
            break;
        }
        case PV_FLOAT32_ARRAY: {
            jfloatArray j = env->NewFloatArray(n);
            if (!j) return nullptr;
            for (jsize i = 0; i < n; ++i) {
                jfloat v = a->elements[i].val_float32;
                env->SetFloatArrayRegion(j, i, 1, &v);
            }
            arr = j;
            break;
        }
        default: {
            jdoubleArray j = env->NewDoubleArray(n);
            if (!j) return nullptr;
            for (jsize i = 0; i < n; ++i) {
                jdouble v = a->elements[i].val_float64;
                env->SetDoubleArrayRegion(j, i, 1, &v);
            }
            arr = j;
            break;
        }
    }
    Local<jarray> guard(env, arr);
    return new_object(env, "createPvDataType", kClasses[type].cls, kClasses[type].ctor, arr);
}

jobject sbs_object(JNIEnv *env, const pv_sbs_t *sbs) {
    if (sbs->length < 0) {
        throw_cu(env, "Error creating PvDataType");
        return nullptr;
    }
    // Fields follow one another: a 4-byte head, then field_length bytes.
    const char *base = reinterpret_cast<const char *>(&sbs->field1);
    size_t total = static_cast<size_t>(sbs->length);
    // Fields sit at any byte offset: their heads are read byte-wise.
    struct Field {
        pv_int16_t length;
        pv_int8_t dtype, sn;
        const char *data;
    };
    std::vector<Field> fields;
    for (size_t off = 0; off < total;) {
        if (total - off < 4) break;  // trailing padding too short for a head
        Field f;
        memcpy(&f.length, base + off, 2);
        memcpy(&f.dtype, base + off + 2, 1);
        memcpy(&f.sn, base + off + 3, 1);
        f.data = base + off + 4;
        if (f.length < 0 || static_cast<size_t>(f.length) > total - off - 4) {
            throw_cu(env, "Error creating PvDataType");
            return nullptr;
        }
        fields.push_back(f);
        off += 4 + static_cast<size_t>(f.length);
    }
    jclass fcls;
    jmethodID finit;
    if (!lookup(env, "createPvDataType", "com/zel/pavo/util/PvSbsField", "(III[B)V", fcls, finit))
        return nullptr;
    Local<jobjectArray> arr(
        env, object_array(env, "com/zel/pavo/util/PvSbsField", static_cast<jsize>(fields.size()),
                          [&](jsize i) -> jobject {
                              const Field &f = fields[static_cast<size_t>(i)];
                              Local<jbyteArray> bytes(env, env->NewByteArray(f.length));
                              if (!bytes) return nullptr;
                              env->SetByteArrayRegion(bytes, 0, f.length,
                                                      reinterpret_cast<const jbyte *>(f.data));
                              return env->NewObject(fcls, finit, jint(f.length), jint(f.dtype),
                                                    jint(f.sn), bytes.get());
                          }));
    if (!arr) return nullptr;
    return new_object(env, "createPvDataType", "com/zel/pavo/util/PvStructuredByteString",
                      kClasses[PV_SBS_PTR].ctor, arr.get());
}

}  // namespace

jclass known_class(JNIEnv *env, const char *class_name) {
    static std::mutex mutex;
    static auto *classes = new std::unordered_map<std::string, jclass>;  // outlives every thread
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = classes->find(class_name);
        if (it != classes->end()) return it->second;
    }
    jclass local = env->FindClass(class_name);
    if (!local) return nullptr;
    auto cls = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (!cls) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    auto [it, added] = classes->emplace(class_name, cls);
    if (!added) env->DeleteGlobalRef(cls);
    return it->second;
}

jobject new_object(JNIEnv *env, const char *fn, const char *class_name, const char *sig, ...) {
    jclass cls;
    jmethodID init;
    if (!lookup(env, fn, class_name, sig, cls, init)) return nullptr;
    va_list args;
    va_start(args, sig);
    jobject obj = env->NewObjectV(cls, init, args);
    va_end(args);
    return obj;
}

jobject create_pv_rsrc_handle(JNIEnv *env, const pv_resource_handle_t *h) {
    if (!h) return nullptr;
    return new_object(env, "createPvRsrcHandle", "com/zel/pavo/util/PvRsrcHandle", "(IIIII)V",
                      jint(h->header), jint(h->id.id1), jint(h->id.id2), jint(h->id.id3),
                      jint(h->id.id4));
}

jobjectArray create_pv_rsrc_handle_array(JNIEnv *env, const pv_resource_handle_t *handles,
                                         pv_uint32_t count) {
    if (!handles || count == 0) return nullptr;
    return object_array(env, "com/zel/pavo/util/PvRsrcHandle", static_cast<jsize>(count),
                        [&](jsize i) { return create_pv_rsrc_handle(env, &handles[i]); });
}

jobject create_pv_structured_data(JNIEnv *env, const pv_structured_data_t *sd) {
    if (!sd || sd->element_count == 0) return nullptr;
    Local<jobjectArray> arr(env, object_array(env, "com/zel/pavo/util/PvDataType",
                                              static_cast<jsize>(sd->element_count), [&](jsize i) {
                                                  const auto &e = sd->elements[i];
                                                  return create_pv_data_type(env, e.data_type,
                                                                             e.value);
                                              }));
    if (!arr) return nullptr;
    return new_object(env, "createPvStructuredData", "com/zel/pavo/util/PvStructuredData",
                      kClasses[PV_SD_PTR].ctor, arr.get());
}

jobject create_pv_data_type(JNIEnv *env, pv_data_type_t type, const pv_value_t &v) {
    if (type == PV_UNKNOWN || static_cast<unsigned>(type) > PV_DATA_TYPE_MAX) {
        throw_cu(env, "Error creating PvDataType");
        return nullptr;
    }
    const Scalar &c = kClasses[type];
    const char *name = c.cls;
    const char *fn = "createPvDataType";
    switch (type) {
        case PV_NONE:
            return new_object(env, fn, name, c.ctor);
        case PV_INT32:
        case PV_UINT32:
            return new_object(env, fn, name, c.ctor, jint(v.val_int32));
        case PV_INT64:
        case PV_UINT64:
            return new_object(env, fn, name, c.ctor, jlong(v.val_int64));
        case PV_FLOAT32:
            return new_object(env, fn, name, c.ctor,
                              jdouble(v.val_float32));  // varargs promote
        case PV_FLOAT64:
            return new_object(env, fn, name, c.ctor, jdouble(v.val_float64));
        case PV_CHAR_PTR: {
            if (!v.ptr_char) return nullptr;
            Local<jstring> s(env, java_from_utf8(env, v.ptr_char));
            if (!s) return nullptr;
            return new_object(env, fn, name, c.ctor, s.get());
        }
        case PV_BINARY_PTR: {
            if (!v.ptr_binary) return nullptr;
            jsize n = static_cast<jsize>(v.ptr_binary->length);
            Local<jbyteArray> b(env, env->NewByteArray(n));
            if (!b) return nullptr;
            env->SetByteArrayRegion(b, 0, n, reinterpret_cast<const jbyte *>(v.ptr_binary->data));
            return new_object(env, fn, name, c.ctor, b.get());
        }
        case PV_RSRC_HANDLE_PTR:
            return create_pv_rsrc_handle(env, v.ptr_rsrc_handle);
        case PV_SD_PTR:
            return create_pv_structured_data(env, v.ptr_sd);
        case PV_SBS_PTR:
            return v.ptr_sbs ? sbs_object(env, v.ptr_sbs) : nullptr;
        case PV_CHAR_PTR_ARRAY:
        case PV_BINARY_PTR_ARRAY:
        case PV_RSRC_HANDLE_PTR_ARRAY:
        case PV_SD_PTR_ARRAY: {
            if (!v.ptr_array) return nullptr;
            pv_data_type_t et = cu_dtc_base_types_1[type];
            Local<jobjectArray> arr(
                env, object_array(env, "com/zel/pavo/util/PvDataType",
                                  static_cast<jsize>(v.ptr_array->element_count), [&](jsize i) {
                                      return create_pv_data_type(env, et, v.ptr_array->elements[i]);
                                  }));
            if (!arr) return nullptr;
            return new_object(env, fn, name, c.ctor, jint(type), arr.get());
        }
        default:  // the numeric arrays
            if (!v.ptr_array) return nullptr;
            return numeric_array(env, type, v.ptr_array);
    }
}

/* ---- Java to native ---- */

namespace {

jint call_int(JNIEnv *env, jobject obj, const char *cls, const char *m, const char *sig, bool &ok) {
    Local<jclass> c(env, env->GetObjectClass(obj));
    jmethodID id = find_method(env, "createCPvValueT", c, cls, m, sig);
    if (!id) {
        ok = false;
        return 0;
    }
    jint r = env->CallIntMethod(obj, id);
    ok = !env->ExceptionCheck();
    return r;
}

jobject call_object(JNIEnv *env, jobject obj, const char *cls, const char *m, const char *sig,
                    bool &ok, jint arg = 0, bool with_arg = false) {
    Local<jclass> c(env, env->GetObjectClass(obj));
    jmethodID id = find_method(env, "createCPvValueT", c, cls, m, sig);
    if (!id) {
        ok = false;
        return nullptr;
    }
    jobject r = with_arg ? env->CallObjectMethod(obj, id, arg) : env->CallObjectMethod(obj, id);
    ok = !env->ExceptionCheck();
    if (!ok && r) {
        env->DeleteLocalRef(r);
        r = nullptr;
    }
    return r;
}

char *copy_string(JNIEnv *env, jstring s, bool &ok) {
    std::string text;
    if (!utf8_from_java(env, s, text)) {
        ok = false;
        return nullptr;
    }
    char *out = static_cast<char *>(malloc(text.size() + 1));
    if (!out) {
        throw_new(env, "java/lang/OutOfMemoryError", "native string");
        ok = false;
        return nullptr;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

bool c_sbs(JNIEnv *env, jobject obj, pv_sbs_t *&out) {
    const char *cn = "com/zel/pavo/util/PvStructuredByteString";
    bool ok = true;
    jint n = call_int(env, obj, cn, "getArrayLength", "()I", ok);
    if (!ok) return false;
    struct Field {
        jint len, dtype, sn;
        std::vector<jbyte> data;
    };
    std::vector<Field> fields;
    size_t total = 0;
    Local<jclass> c(env, env->GetObjectClass(obj));
    jmethodID ml = find_method(env, "createCPvValueT", c, cn, "getFieldLength", "(I)I");
    jmethodID md =
        ml ? find_method(env, "createCPvValueT", c, cn, "getFieldDataType", "(I)I") : nullptr;
    jmethodID ms =
        md ? find_method(env, "createCPvValueT", c, cn, "getFieldSerialNumber", "(I)I") : nullptr;
    jmethodID mb = ms ? find_method(env, "createCPvValueT", c, cn, "getData", "(I)[B") : nullptr;
    if (!mb) return false;
    for (jint i = 0; i < n; ++i) {
        Field f;
        f.len = env->CallIntMethod(obj, ml, i);
        if (env->ExceptionCheck()) return false;
        f.dtype = env->CallIntMethod(obj, md, i);
        if (env->ExceptionCheck()) return false;
        f.sn = env->CallIntMethod(obj, ms, i);
        if (env->ExceptionCheck()) return false;
        Local<jbyteArray> b(env, static_cast<jbyteArray>(env->CallObjectMethod(obj, mb, i)));
        if (env->ExceptionCheck()) return false;
        jsize bl = b ? env->GetArrayLength(b) : 0;
        // The field head carries the length of the bytes that follow it.
        if (bl > 0x7FFF || f.len != bl) {
            throw_cu(env, "Error creating pv_data_type");
            return false;
        }
        f.data.resize(static_cast<size_t>(bl));
        if (bl) env->GetByteArrayRegion(b, 0, bl, f.data.data());
        total += 4 + static_cast<size_t>(bl);
        fields.push_back(std::move(f));
    }
    if (total > 0x7FFFFFFF) {
        throw_cu(env, "Error creating pv_data_type");
        return false;
    }
    auto sbs = static_cast<pv_sbs_t *>(calloc(1, sizeof(pv_sbs_t) + total));
    if (!sbs) {
        throw_new(env, "java/lang/OutOfMemoryError", "native structured byte string");
        return false;
    }
    sbs->length = static_cast<pv_int32_t>(total);
    char *p = reinterpret_cast<char *>(&sbs->field1);
    for (const auto &f : fields) {
        auto len = static_cast<pv_int16_t>(f.len);
        auto dtype = static_cast<pv_int8_t>(f.dtype);
        auto sn = static_cast<pv_int8_t>(f.sn);
        memcpy(p, &len, 2);
        memcpy(p + 2, &dtype, 1);
        memcpy(p + 3, &sn, 1);
        if (!f.data.empty()) memcpy(p + 4, f.data.data(), f.data.size());
        p += 4 + f.data.size();
    }
    out = sbs;
    return true;
}

/* An array getter's elements into a new pv_array_t of 8-byte cells. */
bool c_numeric_array(JNIEnv *env, jobject obj, pv_data_type_t type, pv_array_t *&out) {
    bool ok = true;
    const Scalar &c = kClasses[type];
    const char *cn = c.cls;
    Local<jarray> arr(env, static_cast<jarray>(call_object(env, obj, cn, c.getter, c.gsig, ok)));
    if (!ok) return false;
    if (!arr) {
        out = nullptr;
        return true;
    }
    jsize n = env->GetArrayLength(arr);
    auto a = static_cast<pv_array_t *>(calloc(1, 8 + 8 * static_cast<size_t>(n ? n : 1)));
    if (!a) {
        throw_new(env, "java/lang/OutOfMemoryError", "native array");
        return false;
    }
    a->element_count = static_cast<pv_uint32_t>(n);
    void *elems = env->GetPrimitiveArrayCritical(arr, nullptr);
    if (!elems) {
        free(a);
        return false;
    }
    for (jsize i = 0; i < n; ++i) {
        switch (type) {
            case PV_INT32_ARRAY:
            case PV_UINT32_ARRAY:
                a->elements[i].val_int32 = static_cast<jint *>(elems)[i];
                break;
            case PV_INT64_ARRAY:
            case PV_UINT64_ARRAY:
                a->elements[i].val_int64 = static_cast<jlong *>(elems)[i];
                break;
            case PV_FLOAT32_ARRAY:
                a->elements[i].val_float32 = static_cast<jfloat *>(elems)[i];
                break;
            default:
                a->elements[i].val_float64 = static_cast<jdouble *>(elems)[i];
                break;
        }
    }
    env->ReleasePrimitiveArrayCritical(arr, elems, JNI_ABORT);
    out = a;
    return true;
}

/* Elements of a PvDataType[] of one element type (arrays 19 to 22). */
bool c_object_array(JNIEnv *env, jobjectArray arr, pv_data_type_t array_type, pv_array_t *&out) {
    pv_data_type_t et = cu_dtc_base_types_1[array_type];
    jsize n = env->GetArrayLength(arr);
    auto a = static_cast<pv_array_t *>(calloc(1, 8 + 8 * static_cast<size_t>(n ? n : 1)));
    if (!a) {
        throw_new(env, "java/lang/OutOfMemoryError", "native array");
        return false;
    }
    for (jsize i = 0; i < n; ++i) {
        Local<jobject> e(env, env->GetObjectArrayElement(arr, i));
        if (env->ExceptionCheck()) {
            free_value(array_type, pv_value_t{.ptr_array = a});
            return false;
        }
        pv_value_t v{};
        pv_data_type_t t = et;
        if (e && !create_c_pv_value(env, e, v, t)) {
            a->element_count = static_cast<pv_uint32_t>(i);
            free_value(array_type, pv_value_t{.ptr_array = a});
            return false;
        }
        if (e && t != et) {  // an element of another type cannot sit in this array
            free_value(t, v);
            a->element_count = static_cast<pv_uint32_t>(i);
            free_value(array_type, pv_value_t{.ptr_array = a});
            throw_cu(env, "Error creating pv_data_type");
            return false;
        }
        a->elements[i] = v;
        a->element_count = static_cast<pv_uint32_t>(i + 1);
    }
    a->element_count = static_cast<pv_uint32_t>(n);
    out = a;
    return true;
}

}  // namespace

bool create_c_pv_structured_data(JNIEnv *env, jobjectArray elements, pv_structured_data_t *&out) {
    out = nullptr;
    if (!elements) return true;
    jsize n = env->GetArrayLength(elements);
    auto sd =
        static_cast<pv_structured_data_t *>(calloc(1, 8 + 16 * static_cast<size_t>(n ? n : 1)));
    if (!sd) {
        throw_new(env, "java/lang/OutOfMemoryError", "native structured data");
        return false;
    }
    for (jsize i = 0; i < n; ++i) {
        Local<jobject> e(env, env->GetObjectArrayElement(elements, i));
        pv_value_t v{};
        pv_data_type_t t = PV_NONE;
        if (env->ExceptionCheck() || (e && !create_c_pv_value(env, e, v, t))) {
            free_structured_data(sd);
            return false;
        }
        sd->elements[i].data_type = t;
        sd->elements[i].value = v;
        sd->element_count = static_cast<pv_uint32_t>(i + 1);
    }
    out = sd;
    return true;
}

bool create_c_pv_value(JNIEnv *env, jobject obj, pv_value_t &value, pv_data_type_t &type) {
    value = pv_value_t{};
    if (!obj) {  // an absent value
        type = PV_NONE;
        return true;
    }
    bool ok = true;
    jint t = call_int(env, obj, "com/zel/pavo/util/PvDataType", "getType", "()I", ok);
    if (!ok) return false;
    if (t <= 0 || t > PV_DATA_TYPE_MAX) {
        throw_cu(env, "Error creating pv_data_type");
        return false;
    }
    type = static_cast<pv_data_type_t>(t);
    const Scalar &c = kClasses[t];
    const char *cn = c.cls;
    Local<jclass> cls(env, env->GetObjectClass(obj));
    jmethodID g = c.getter && t != PV_SBS_PTR && !(t >= PV_INT32_ARRAY && t <= PV_FLOAT64_ARRAY)
                      ? find_method(env, "createCPvValueT", cls, cn, c.getter, c.gsig)
                      : nullptr;
    if (c.getter && t != PV_SBS_PTR && !(t >= PV_INT32_ARRAY && t <= PV_FLOAT64_ARRAY) && !g)
        return false;
    switch (type) {
        case PV_NONE:
            return true;
        case PV_INT32:
        case PV_UINT32:
            value.val_int32 = env->CallIntMethod(obj, g);
            break;
        case PV_INT64:
        case PV_UINT64:
            value.val_int64 = env->CallLongMethod(obj, g);
            break;
        case PV_FLOAT32:
            value.val_float32 = env->CallFloatMethod(obj, g);
            break;
        case PV_FLOAT64:
            value.val_float64 = env->CallDoubleMethod(obj, g);
            break;
        case PV_CHAR_PTR: {
            Local<jstring> s(env, static_cast<jstring>(env->CallObjectMethod(obj, g)));
            if (env->ExceptionCheck()) return false;
            if (s) value.ptr_char = copy_string(env, s, ok);
            return ok;
        }
        case PV_BINARY_PTR: {
            Local<jbyteArray> b(env, static_cast<jbyteArray>(env->CallObjectMethod(obj, g)));
            if (env->ExceptionCheck()) return false;
            if (!b) return true;
            jsize n = env->GetArrayLength(b);
            auto bin =
                static_cast<pv_binary_t *>(malloc(sizeof(pv_binary_t) + static_cast<size_t>(n)));
            if (!bin) {
                throw_new(env, "java/lang/OutOfMemoryError", "native binary");
                return false;
            }
            bin->length = static_cast<pv_uint32_t>(n);
            env->GetByteArrayRegion(b, 0, n, reinterpret_cast<jbyte *>(bin->data));
            value.ptr_binary = bin;
            return true;
        }
        case PV_RSRC_HANDLE_PTR: {
            Local<jintArray> a(env, static_cast<jintArray>(env->CallObjectMethod(obj, g)));
            if (env->ExceptionCheck()) return false;
            if (!a) return true;
            pv_resource_handle_t h;
            if (!handle_from_java(env, a, h)) return false;
            auto p = static_cast<pv_resource_handle_t *>(malloc(sizeof h));
            if (!p) {
                throw_new(env, "java/lang/OutOfMemoryError", "native handle");
                return false;
            }
            *p = h;
            value.ptr_rsrc_handle = p;
            return true;
        }
        case PV_SD_PTR: {
            Local<jobjectArray> a(env, static_cast<jobjectArray>(env->CallObjectMethod(obj, g)));
            if (env->ExceptionCheck()) return false;
            return create_c_pv_structured_data(env, a, value.ptr_sd);
        }
        case PV_SBS_PTR:
            return c_sbs(env, obj, value.ptr_sbs);
        case PV_CHAR_PTR_ARRAY:
        case PV_BINARY_PTR_ARRAY:
        case PV_RSRC_HANDLE_PTR_ARRAY:
        case PV_SD_PTR_ARRAY: {
            Local<jobjectArray> a(env, static_cast<jobjectArray>(env->CallObjectMethod(obj, g)));
            if (env->ExceptionCheck()) return false;
            if (!a) return true;
            return c_object_array(env, a, type, value.ptr_array);
        }
        default:
            return c_numeric_array(env, obj, type, value.ptr_array);
    }
    return !env->ExceptionCheck();
}

void free_structured_data(pv_structured_data_t *sd) {
    if (!sd) return;
    for (pv_uint32_t i = 0; i < sd->element_count; ++i)
        free_value(sd->elements[i].data_type, sd->elements[i].value);
    free(sd);
}

void free_value(pv_data_type_t type, pv_value_t v) {
    switch (type) {
        case PV_CHAR_PTR:
        case PV_BINARY_PTR:
        case PV_RSRC_HANDLE_PTR:
        case PV_SBS_PTR:
            free(v.ptr_char);
            break;
        case PV_SD_PTR:
            free_structured_data(v.ptr_sd);
            break;
        case PV_CHAR_PTR_ARRAY:
        case PV_BINARY_PTR_ARRAY:
        case PV_RSRC_HANDLE_PTR_ARRAY:
        case PV_SD_PTR_ARRAY:
            if (v.ptr_array) {
                for (pv_uint32_t i = 0; i < v.ptr_array->element_count; ++i)
                    free_value(cu_dtc_base_types_1[type], v.ptr_array->elements[i]);
                free(v.ptr_array);
            }
            break;
        case PV_INT32_ARRAY:
        case PV_UINT32_ARRAY:
        case PV_INT64_ARRAY:
        case PV_UINT64_ARRAY:
        case PV_FLOAT32_ARRAY:
        case PV_FLOAT64_ARRAY:
            free(v.ptr_array);
            break;
        default:
            break;
    }
}

/* ---- Errors, attributes and events ---- */

jobject create_error_arg(JNIEnv *env, const cu_error_arg_t &arg) {
    const char *fn = "createMcErrNum";
    jobject value = nullptr;
    cu_error_arg_value_t v;
    memcpy(&v, &arg.cu_arg_value, sizeof v);  // the record packs it at offset 4
    switch (arg.cu_arg_type) {
        case CU_ERROR_ARG_INT:
            value = new_object(env, fn, "java/lang/Integer", "(I)V", jint(v.cu_arg_int));
            break;
        case CU_ERROR_ARG_LONG:
            value = new_object(env, fn, "java/lang/Long", "(J)V", jlong(v.cu_arg_long));
            break;
        case CU_ERROR_ARG_LONG_LONG: {
            jbyte bytes[8];
            auto u = static_cast<uint64_t>(v.cu_arg_long_long);
            for (int i = 0; i < 8; ++i) bytes[i] = static_cast<jbyte>(u >> (56 - 8 * i));
            Local<jbyteArray> b(env, env->NewByteArray(8));
            if (!b) return nullptr;
            env->SetByteArrayRegion(b, 0, 8, bytes);
            value = new_object(env, fn, "java/math/BigInteger", "([B)V", b.get());
            break;
        }
        case CU_ERROR_ARG_DOUBLE:
            value = new_object(env, fn, "java/lang/Double", "(D)V", jdouble(v.cu_arg_double));
            break;
        case CU_ERROR_ARG_CHAR_STR:
            value = java_from_utf8(env, v.cu_arg_char_str);
            break;
        case CU_ERROR_ARG_VOID_PTR:
            // The whole address: pointers above 4 GiB are common here.
            value = new_object(env, fn, "com/zel/pavo/util/PvPointer", "(J)V",
                               jlong(reinterpret_cast<intptr_t>(v.cu_arg_void_ptr)));
            break;
        default:
            value =
                new_object(env, fn, "com/zel/pavo/util/CuException", "(IJ)V", jint(0), jlong(0));
            break;
    }
    if (env->ExceptionCheck()) {
        if (value) env->DeleteLocalRef(value);
        return nullptr;
    }
    Local<jobject> guard(env, value);
    return new_object(env, fn, "com/zel/pavo/util/CuErrorArg", "(ILjava/lang/Object;)V",
                      jint(arg.cu_arg_type), value);
}

jobject create_mc_errnum(JNIEnv *env, const mc_errnum_t &e) {
    if (debug() && e.mc_errnum != 0 && e.mc_error_msg) printf("%s\n", e.mc_error_msg);
    Local<jstring> ffdc(env, java_from_utf8(env, e.mc_ffdc_id));
    if (env->ExceptionCheck()) return nullptr;
    Local<jstring> msg(env, java_from_utf8(env, e.mc_error_msg));
    if (env->ExceptionCheck()) return nullptr;
    jobjectArray args = nullptr;
    if (e.mc_args && e.mc_arg_count > 0) {
        args = object_array(env, "com/zel/pavo/util/CuErrorArg", static_cast<jsize>(e.mc_arg_count),
                            [&](jsize i) { return create_error_arg(env, e.mc_args[i]); });
        if (!args) return nullptr;
    }
    Local<jobjectArray> ag(env, args);
    return new_object(env, "createMcErrNum", "com/zel/pavo/hubjni/McErrNum",
                      "(ILjava/lang/String;Ljava/lang/String;[Lcom/zel/pavo/util/CuErrorArg;)V",
                      jint(e.mc_errnum), ffdc.get(), msg.get(), args);
}

jobject create_mc_attribute(JNIEnv *env, const mc_attribute_t &a) {
    Local<jstring> name(env, java_from_utf8(env, a.mc_at_name));
    if (env->ExceptionCheck()) return nullptr;
    Local<jobject> value(env, create_pv_data_type(env, a.mc_at_dtype, a.mc_at_value));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createJMcAttributeValue", "com/zel/pavo/hubjni/McAttribute",
                      "(Ljava/lang/String;ILcom/zel/pavo/util/PvDataType;)V", name.get(),
                      jint(a.mc_at_id), value.get());
}

jobjectArray create_mc_attribute_array(JNIEnv *env, const mc_attribute_t *attrs,
                                       pv_uint32_t count) {
    if (!attrs || count == 0) return nullptr;
    return object_array(env, "com/zel/pavo/hubjni/McAttribute", static_cast<jsize>(count),
                        [&](jsize i) { return create_mc_attribute(env, attrs[i]); });
}

bool create_c_mc_attributes(JNIEnv *env, jobjectArray array, mc_attribute_t *&out,
                            pv_uint32_t &count) {
    out = nullptr;
    count = 0;
    if (!array) return true;
    jsize n = env->GetArrayLength(array);
    auto attrs = static_cast<mc_attribute_t *>(
        calloc(static_cast<size_t>(n ? n : 1), sizeof(mc_attribute_t)));
    if (!attrs) {
        throw_new(env, "java/lang/OutOfMemoryError", "native attributes");
        return false;
    }
    const char *cn = "com/zel/pavo/hubjni/McAttribute";
    for (jsize i = 0; i < n; ++i) {
        Local<jobject> a(env, env->GetObjectArrayElement(array, i));
        if (!a) {
            if (!env->ExceptionCheck())
                throw_new(env, "java/lang/NullPointerException", "attribute element");
            free_c_attributes(attrs, static_cast<pv_uint32_t>(i));
            return false;
        }
        bool ok = true;
        jint id = call_int(env, a, cn, "getId", "()I", ok);
        Local<jstring> name(env, ok ? static_cast<jstring>(call_object(env, a, cn, "getName",
                                                                       "()Ljava/lang/String;", ok))
                                    : nullptr);
        Local<jobject> value(
            env, ok ? call_object(env, a, cn, "getValue", "()Lcom/zel/pavo/util/PvDataType;", ok)
                    : nullptr);
        mc_attribute_t &c = attrs[i];
        if (ok) c.mc_at_name = name ? copy_string(env, name, ok) : strdup(" ");
        if (ok && !c.mc_at_name) {
            throw_new(env, "java/lang/OutOfMemoryError", "attribute name");
            ok = false;
        }
        c.mc_at_id = id;
        if (ok && !create_c_pv_value(env, value, c.mc_at_value, c.mc_at_dtype)) ok = false;
        if (!ok) {
            free(c.mc_at_name);
            free_c_attributes(attrs, static_cast<pv_uint32_t>(i));
            return false;
        }
    }
    out = attrs;
    count = static_cast<pv_uint32_t>(n);
    return true;
}

void free_c_attributes(mc_attribute_t *attrs, pv_uint32_t count) {
    if (!attrs) return;
    for (pv_uint32_t i = 0; i < count; ++i) {
        free(attrs[i].mc_at_name);
        free_value(attrs[i].mc_at_dtype, attrs[i].mc_at_value);
    }
    free(attrs);
}

jobject create_mc_event(JNIEnv *env, const mc_event_t *ev) {
    if (!ev) return nullptr;
    Local<jobject> err(env, create_mc_errnum(env, ev->mc_error));
    if (!err) return nullptr;
    Local<jobject> h(env, create_pv_rsrc_handle(env, &ev->mc_rsrc_hndl));
    if (!h) return nullptr;
    Local<jobjectArray> attrs(env, create_mc_attribute_array(env, ev->mc_attrs, ev->mc_attr_count));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcEvent", "com/zel/pavo/hubjni/McEvent",
                      "(Lcom/zel/pavo/hubjni/McErrNum;IIJLcom/zel/pavo/util/PvRsrcHandle;[Lcom/zel/"
                      "pavo/hubjni/McAttribute;I)V",
                      err.get(), jint(ev->mc_event_flags), jint(ev->mc_timestamp.mc_sec),
                      jlong(ev->mc_timestamp.mc_usec), h.get(), attrs.get(),
                      jint(ev->mc_attr_count));
}

jobject create_mc_class_event(JNIEnv *env, const mc_class_event_t *ev) {
    if (!ev) return nullptr;
    Local<jobject> err(env, create_mc_errnum(env, ev->mc_error));
    if (!err) return nullptr;
    Local<jstring> name(env, java_from_utf8(env, ev->mc_class_name));
    if (env->ExceptionCheck()) return nullptr;
    Local<jobjectArray> attrs(env, create_mc_attribute_array(env, ev->mc_attrs, ev->mc_attr_count));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcClassEvent", "com/zel/pavo/hubjni/McClassEvent",
                      "(Lcom/zel/pavo/hubjni/McErrNum;IIJLjava/lang/String;[Lcom/zel/pavo/hubjni/"
                      "McAttribute;I)V",
                      err.get(), jint(ev->mc_event_flags), jint(ev->mc_timestamp.mc_sec),
                      jlong(ev->mc_timestamp.mc_usec), name.get(), attrs.get(),
                      jint(ev->mc_attr_count));
}

}  // namespace pvjni
