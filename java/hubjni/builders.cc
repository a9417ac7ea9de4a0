/*
 * Turns the response records of the C interface into Java objects, and keeps a register of record
 * arrays and events that are still in use. A build overload converts the error part first, through
 * Head, then strings and nested arrays, and last calls the Java constructor through new_object
 * with a signature that must match the argument list. The error part is converted but not acted
 * on, so a response that reports an error still becomes a complete object. A null record gives
 * null, and a failure on the way gives null with the Java exception left pending. Null alone can
 * also mean an absent value, which is why most steps are followed by ExceptionCheck rather than a
 * null test. The register is separate from the builders: two maps keyed by address, both guarded
 * by one mutex.
 */
#include "builders.h"

#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "convert.h"
#include "jni_text.h"

namespace pvjni {

namespace {

// Signature pieces, joined at compile time.
#define ERR "Lcom/zel/pavo/hubjni/McErrNum;"
// Stands alone for a single object, and after "[" for an array of them.
#define HANDLE "Lcom/zel/pavo/util/PvRsrcHandle;"
#define VALUE "Lcom/zel/pavo/util/PvDataType;"

/* Strings of a record become Java strings; any failure leaves the
 * exception pending and ok false, so the builder stops. */
struct Strings {
    JNIEnv *env;
    // Once false it stays false, so one test after a whole run of conversions is enough.
    bool ok = true;
    // The strings live only as long as this object. It must therefore still be in scope when the
    // constructor call that uses them is made.
    std::vector<jstring> made;
    explicit Strings(JNIEnv *e) : env(e) {}
    // Dropping the references here keeps a builder that loops over many elements from filling the
    // local reference table. JNI permits DeleteLocalRef while an exception is pending, so this
    // also works on the failure path.
    ~Strings() {
        for (jstring s : made)
            if (s) env->DeleteLocalRef(s);
    }
    jstring operator()(const char *text) {
        // After a failure no further JNI call is made, because creating strings with an exception
        // pending is not allowed.
        if (!ok) return nullptr;
        jstring s = java_from_utf8(env, text);
        // The exception decides, not the pointer: a null string without an exception is passed on
        // as a null argument.
        if (env->ExceptionCheck()) ok = false;
        made.push_back(s);
        return s;
    }
};

/* A value converted by its data type; types without a Java class give null
 * (a definition whose type has no value form). */
jobject value_or_null(JNIEnv *env, pv_data_type_t type, const pv_value_t &v) {
    // The cast lets one comparison catch both ends of the range: a type of -1 becomes 4294967295
    // and is above the maximum. No exception is raised here, so callers can tell this null from a
    // failed conversion.
    if (type == PV_UNKNOWN || static_cast<unsigned>(type) > PV_DATA_TYPE_MAX) return nullptr;
    return create_pv_data_type(env, type, v);
}

/* Variety ranges as first, last pairs. */
jintArray varieties(JNIEnv *env, const mc_variety_t *list, pv_uint32_t count) {
    // No ranges gives null rather than an empty array, and no exception is pending.
    if (!list || count == 0) return nullptr;
    jintArray a = env->NewIntArray(static_cast<jsize>(2 * count));
    if (!a) return nullptr;
    for (pv_uint32_t i = 0; i < count; ++i) {
        // Range i fills places 2i and 2i + 1, so the ranges 1 to 3 and 5 to 5 become 1, 3, 5, 5.
        jint pair[2] = {jint(list[i].mc_first_variety), jint(list[i].mc_last_variety)};
        env->SetIntArrayRegion(a, static_cast<jsize>(2 * i), 2, pair);
    }
    return a;
}

/* The error part and the handle most records start with. */
struct Head {
    // Members are initialised in the order they are declared, and the initialiser of handle reads
    // err, so err has to stay first.
    Local<jobject> err;
    Local<jobject> handle;
    // Records without a handle leave h null. The handle is also skipped when the error part could
    // not be made, so no object is created with an exception pending.
    Head(JNIEnv *env, const mc_errnum_t &e, const pv_resource_handle_t *h = nullptr)
        : err(env, create_mc_errnum(env, e)),
          handle(env, h && err.get() ? create_pv_rsrc_handle(env, h) : nullptr) {}
    // A null handle alone is not a failure, since it may not have been asked for. A handle that
    // failed to convert shows up through the pending exception.
    bool ok(JNIEnv *env) const { return err.get() && !env->ExceptionCheck(); }
};

// The elements are only tested for null here; make reaches them through its own typed capture. An
// empty list gives null without an exception, so callers have to use ExceptionCheck to recognise a
// failure.
template <class F>
jobjectArray array_of(JNIEnv *env, const char *cls, const void *elems, pv_uint32_t count, F make) {
    if (!elems || count == 0) return nullptr;
    return object_array(env, cls, static_cast<jsize>(count), make);
}

// Pairs each attribute name with its own error, apart from the error of the response as a whole.
// Both set responses use it.
jobjectArray error_attrs(JNIEnv *env, const mc_error_attr_t *a, pv_uint32_t n) {
    // The return type is spelled out because the body returns both nullptr and a jobject, from
    // which the compiler could not deduce one type. Other lambdas here write jobject(nullptr) for
    // the same reason.
    return array_of(env, "com/zel/pavo/hubjni/McErrorAttr", a, n, [&](jsize i) -> jobject {
        Local<jobject> err(env, create_mc_errnum(env, a[i].mc_error));
        if (!err) return nullptr;
        Local<jstring> name(env, java_from_utf8(env, a[i].mc_at_name));
        if (env->ExceptionCheck()) return nullptr;
        return new_object(env, "createMcErrorAttrArray", "com/zel/pavo/hubjni/McErrorAttr",
                          "(Lcom/zel/pavo/hubjni/McErrNum;Ljava/lang/String;)V", err.get(),
                          name.get());
    });
}

// The data is an array of pointers, one for each structured data block, not an array of blocks.
// Both action responses use it.
jobjectArray sd_array(JNIEnv *env, pv_structured_data_t *const *data, pv_uint32_t n) {
    if (!data || n == 0) return nullptr;
    return object_array(env, "com/zel/pavo/util/PvStructuredData", static_cast<jsize>(n),
                        [&](jsize i) { return create_pv_structured_data(env, data[i]); });
}

/* The bounds of a valid value take the attribute's type for 1 to 8, the
 * element type of an array, and the record's element type for structured
 * data (mapped the same way); other types have no bounds. */
pv_data_type_t bound_type(pv_data_type_t attr, pv_data_type_t element) {
    pv_data_type_t t = attr;
    // This replacement has to come before the array step: a structured data element may itself be
    // an array type, and the next line then reduces it to its element type. In the other order
    // such a type would end as PV_UNKNOWN and lose its bounds.
    if (t == PV_SD_PTR || t == PV_SD_PTR_ARRAY) t = element;
    // The range test also keeps the index within the part of the table meant for array types.
    if (t >= PV_INT32_ARRAY && t <= PV_DATA_TYPE_MAX) t = cu_dtc_base_types_1[t];
    // PV_UNKNOWN makes value_or_null return null, which is how a value without bounds reaches
    // Java.
    return t >= PV_NONE && t <= PV_CHAR_PTR ? t : PV_UNKNOWN;
}

// Both bounds are read with the same type. A null bound is a normal result, so each conversion is
// followed by an exception check instead of a null check.
jobject valid_value(JNIEnv *env, const mc_valid_value_t &v, pv_data_type_t attr_type) {
    pv_data_type_t t = bound_type(attr_type, v.mc_sd_element_data_type);
    Local<jobject> low(env, value_or_null(env, t, v.mc_low_value));
    if (env->ExceptionCheck()) return nullptr;
    Local<jobject> high(env, value_or_null(env, t, v.mc_high_value));
    if (env->ExceptionCheck()) return nullptr;
    Local<jstring> label(env, java_from_utf8(env, v.mc_label));
    if (env->ExceptionCheck()) return nullptr;
    // The element index and element type are passed on as they stand, whether or not they were
    // used to choose the type of the bounds.
    return new_object(env, "createMcValidValue", "com/zel/pavo/hubjni/McValidValue",
                      "(Lcom/zel/pavo/util/PvDataType;Lcom/zel/pavo/util/PvDataType;Ljava/lang/"
                      "String;II)V",
                      low.get(), high.get(), label.get(), jint(v.mc_sd_element_index),
                      jint(v.mc_sd_element_data_type));
}

/* Constraints carry sup_rsrc_count handles inline, so each one takes the
 * room of its own list and the next starts after it. */
const hub_constraint_t *next_constraint(const hub_constraint_t *c) {
    // sizeof already includes room for one handle, so only those after the first add to the size:
    // a count of 3 adds two. Testing for more than 1 also keeps a count of 0 from wrapping around
    // in the unsigned subtraction.
    size_t extra = c->sup_rsrc_count > 1 ? c->sup_rsrc_count - 1 : 0;
    size_t size = sizeof(hub_constraint_t) + extra * sizeof(pv_resource_handle_t);
    // Rounds up to the alignment of the structure, so the next constraint starts at a properly
    // aligned address. With an alignment of 8, a size of 52 becomes 56, and 56 stays 56.
    size = (size + alignof(hub_constraint_t) - 1) & ~(alignof(hub_constraint_t) - 1);
    // The step is counted in bytes, hence the detour through a char pointer.
    return reinterpret_cast<const hub_constraint_t *>(reinterpret_cast<const char *>(c) + size);
}

// Both single handles must convert, so null ends the work there. The list of supporting resources
// may be absent, so only an exception counts as a failure for it.
jobject constraint(JNIEnv *env, const hub_constraint_t *c) {
    Local<jobject> h(env, create_pv_rsrc_handle(env, &c->constraint_handle));
    if (!h) return nullptr;
    Local<jobject> cur(env, create_pv_rsrc_handle(env, &c->cur_resource));
    if (!cur) return nullptr;
    Local<jobjectArray> sup(env,
                            create_pv_rsrc_handle_array(env, c->sup_rsrc_list, c->sup_rsrc_count));
    if (env->ExceptionCheck()) return nullptr;
    // The order is id, handle, type, current resource, policy, modifiers, supporting list.
    // Neighbouring ints have the same signature letter, so swapping two of them would go unnoticed
    // by the JVM.
    return new_object(env, "createHubConstraint", "com/zel/pavo/hubjni/HubConstraint",
                      "(ILcom/zel/pavo/util/PvRsrcHandle;ILcom/zel/pavo/util/PvRsrcHandle;II[Lcom/"
                      "zel/pavo/util/PvRsrcHandle;)V",
                      jint(c->constraint_id), h.get(), jint(c->type), cur.get(),
                      jint(c->equ_policy), jint(c->equ_modifiers), sup.get());
}

}  // namespace

jobject build(JNIEnv *env, const mc_reg_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    return new_object(env, "createMcRegRsp", "com/zel/pavo/hubjni/McRegRsp",
                      "(" ERR
                      "J"
                      ")V",
                      h.err.get(), jlong(r->mc_registration_id));
}

jobject build(JNIEnv *env, const mc_unreg_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    // The id passes through a signed 32-bit value before it is widened, so 0xFFFFFFFF reaches Java
    // as -1 and not as 4294967295.
    return new_object(env, "createMcUnregRsp", "com/zel/pavo/hubjni/McUnregRsp",
                      "(" ERR
                      "J"
                      ")V",
                      h.err.get(), jlong(static_cast<pv_int32_t>(r->mc_registration_id)));
}

jobject build(JNIEnv *env, const mc_enumerate_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    Local<jstring> name(env, java_from_utf8(env, r->mc_class_name));
    if (env->ExceptionCheck()) return nullptr;
    // A response with no handles is still valid, so the check that follows looks for an exception
    // and not for a null array.
    Local<jobjectArray> handles(
        env, create_pv_rsrc_handle_array(env, r->mc_rsrc_handles, r->mc_rsrc_handle_count));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcEnumResourcesRsp", "com/zel/pavo/hubjni/McEnumResourcesRsp",
                      "(" ERR "Ljava/lang/String;[" HANDLE ")V", h.err.get(), name.get(),
                      handles.get());
}

jobject build(JNIEnv *env, const mc_query_rsp_t *r) {
    if (!r) return nullptr;
    // Passing the address of the handle makes Head convert it together with the error part, so the
    // one ok test below covers both.
    Head h(env, r->mc_error, &r->mc_rsrc_hndl);
    if (!h.ok(env)) return nullptr;
    Local<jobjectArray> attrs(env, create_mc_attribute_array(env, r->mc_attrs, r->mc_attr_count));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcQueryRsp", "com/zel/pavo/hubjni/McQueryRsp",
                      "(" ERR HANDLE
                      "[Lcom/zel/pavo/hubjni/McAttribute;"
                      ")V",
                      h.err.get(), h.handle.get(), attrs.get());
}

// A class query has no resource handle. The class name takes its place as the second constructor
// argument.
jobject build(JNIEnv *env, const mc_class_query_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    Local<jstring> name(env, java_from_utf8(env, r->mc_class_name));
    if (env->ExceptionCheck()) return nullptr;
    Local<jobjectArray> attrs(env, create_mc_attribute_array(env, r->mc_attrs, r->mc_attr_count));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcClassQueryRsp", "com/zel/pavo/hubjni/McClassQueryRsp",
                      "(" ERR
                      "Ljava/lang/String;[Lcom/zel/pavo/hubjni/McAttribute;"
                      ")V",
                      h.err.get(), name.get(), attrs.get());
}

jobject build(JNIEnv *env, const mc_qdef_rsrc_class_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    // The strings stay referenced until this function returns, which is after new_object has used
    // them.
    Strings s(env);
    jstring name = s(r->mc_class_name), display = s(r->mc_display_name),
            descr = s(r->mc_description), locator = s(r->mc_locator);
    if (!s.ok) return nullptr;
    Local<jobjectArray> mgrs(
        env, array_of(env, "com/zel/pavo/hubjni/McRsrcMgr", r->mc_rsrc_mgrs, r->mc_rsrc_mgr_count,
                      [&](jsize i) {
                          // Each manager is a name with a first and last key, and the keys are
                          // passed on unchanged.
                          const mc_rsrc_mgr_t &m = r->mc_rsrc_mgrs[i];
                          Local<jstring> n(env, java_from_utf8(env, m.mc_mgr_name));
                          if (env->ExceptionCheck()) return jobject(nullptr);
                          return new_object(env, "createMcQdefRsrcClassRsp",
                                            "com/zel/pavo/hubjni/McRsrcMgr",
                                            "(Ljava/lang/String;II)V", n.get(),
                                            jint(m.mc_first_key), jint(m.mc_last_key));
                      }));
    if (env->ExceptionCheck()) return nullptr;
    // The signature mixes widths: properties is an int, but the class id after the name is a
    // short. The seven ints that follow are the counts, in the order of the arguments below.
    return new_object(env, "createMcQdefRsrcClassRsp", "com/zel/pavo/hubjni/McQdefRsrcClassRsp",
                      "(" ERR
                      "ILjava/lang/String;SLjava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                      "IIIIIII[Lcom/zel/pavo/hubjni/McRsrcMgr;"
                      ")V",
                      h.err.get(), jint(r->mc_properties), name, jshort(r->mc_class_id), display,
                      descr, locator, jint(r->mc_class_pattr_count), jint(r->mc_class_dattr_count),
                      jint(r->mc_pattr_count), jint(r->mc_dattr_count), jint(r->mc_action_count),
                      jint(r->mc_class_action_count), jint(r->mc_error_count), mgrs.get());
}

jobject build(JNIEnv *env, const mc_qdef_pattr_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    Strings s(env);
    jstring prog = s(r->mc_program_name), display = s(r->mc_display_name),
            group = s(r->mc_group_name), descr = s(r->mc_description);
    if (!s.ok) return nullptr;
    // The default value is read with the attribute's own data type. A type without a value form
    // gives a null default, while the raw type number is still passed, so Java can tell which type
    // it was.
    Local<jobject> def(env, value_or_null(env, r->mc_data_type, r->mc_default_value));
    if (env->ExceptionCheck()) return nullptr;
    // Null here means the definition lists no variety ranges.
    Local<jintArray> vars(env, varieties(env, r->mc_variety_list, r->mc_variety_count));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcQdefPAttrRsp", "com/zel/pavo/hubjni/McQdefPAttrRsp",
                      "(" ERR
                      "ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/"
                      "String;III" VALUE
                      "[I"
                      ")V",
                      h.err.get(), jint(r->mc_properties), prog, display, group, descr,
                      jint(r->mc_attribute_id), jint(r->mc_group_id), jint(r->mc_data_type),
                      def.get(), vars.get());
}

jobject build(JNIEnv *env, const mc_qdef_dattr_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    Strings s(env);
    // Nine conversions share one test. If the third fails, the remaining six return null without
    // touching JNI.
    jstring prog = s(r->mc_program_name), display = s(r->mc_display_name),
            group = s(r->mc_group_name), descr = s(r->mc_description), expr = s(r->mc_expression),
            expr_d = s(r->mc_expression_description), rearm = s(r->mc_rearm_expression),
            rearm_d = s(r->mc_rearm_description), ptx = s(r->mc_PTX_name);
    if (!s.ok) return nullptr;
    Local<jintArray> vars(env, varieties(env, r->mc_variety_list, r->mc_variety_count));
    if (env->ExceptionCheck()) return nullptr;
    // Initial, minimum and maximum value share the attribute's data type, so for a type without a
    // value form all three are null. The check after each one keeps the next conversion from
    // running with an exception pending.
    Local<jobject> init(env, value_or_null(env, r->mc_data_type, r->mc_init_value));
    if (env->ExceptionCheck()) return nullptr;
    Local<jobject> min(env, value_or_null(env, r->mc_data_type, r->mc_min_value));
    if (env->ExceptionCheck()) return nullptr;
    Local<jobject> max(env, value_or_null(env, r->mc_data_type, r->mc_max_value));
    if (env->ExceptionCheck()) return nullptr;
// The first use covers program, display, group and description; the second covers the two
// expressions with their descriptions. The PTX name is a ninth string and has its own entry in the
// signature.
#define STR4 "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
    return new_object(env, "createMcQdefDAttrRsp", "com/zel/pavo/hubjni/McQdefDAttrRsp",
                      "(" ERR "I" STR4 "IIII[I" VALUE VALUE VALUE STR4
                      "Ljava/lang/String;"
                      ")V",
                      h.err.get(), jint(r->mc_properties), prog, display, group, descr,
                      jint(r->mc_attribute_id), jint(r->mc_group_id), jint(r->mc_data_type),
                      jint(r->mc_variable_type), vars.get(), init.get(), min.get(), max.get(), expr,
                      expr_d, rearm, rearm_d, ptx);
}

jobject build(JNIEnv *env, const mc_qdef_sbs_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    // The fields come from the record's own list, and a response without fields hands Java a null
    // array.
    Local<jobjectArray> fields(
        env, array_of(env, "com/zel/pavo/hubjni/McSbsField", r->mc_sbs_fields, r->mc_field_count,
                      [&](jsize i) {
                          const mc_sbs_field_t &f = r->mc_sbs_fields[i];
                          // Declared inside the lambda, so the three strings of one field are
                          // released before the next field starts. Declared outside, they would
                          // pile up with the number of fields.
                          Strings s(env);
                          jstring n = s(f.mc_field_name), d = s(f.mc_display_name),
                                  e = s(f.mc_description);
                          if (!s.ok) return jobject(nullptr);
                          // Bounds exist for the numeric field types only.
                          pv_data_type_t bt = f.mc_field_data_type == PV_SF_INT32     ? PV_INT32
                                              : f.mc_field_data_type == PV_SF_FLOAT32 ? PV_FLOAT32
                                                                                      : PV_UNKNOWN;
                          // For other field types bt is PV_UNKNOWN, and value_or_null returns null
                          // without looking at the stored value.
                          Local<jobject> lo(env, value_or_null(env, bt, f.mc_min_value));
                          if (env->ExceptionCheck()) return jobject(nullptr);
                          Local<jobject> hi(env, value_or_null(env, bt, f.mc_max_value));
                          if (env->ExceptionCheck()) return jobject(nullptr);
                          // The serial number is passed as a signed Java byte, so a value of 200
                          // would arrive as -56.
                          return new_object(
                              env, "createMcQdefSbsRsp", "com/zel/pavo/hubjni/McSbsField",
                              "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ILcom/zel/"
                              "pavo/util/PvDataType;Lcom/zel/pavo/util/PvDataType;B)V",
                              n, d, e, jint(f.mc_field_data_type), lo.get(), hi.get(),
                              jbyte(f.mc_SBS_serial_number));
                      }));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcQdefSbsRsp", "com/zel/pavo/hubjni/McQdefSbsRsp",
                      "(" ERR
                      "[Lcom/zel/pavo/hubjni/McSbsField;I"
                      ")V",
                      h.err.get(), fields.get(), jint(r->mc_attribute_id));
}

jobject build(JNIEnv *env, const mc_qdef_sd_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    Local<jobjectArray> elems(
        env, array_of(env, "com/zel/pavo/hubjni/McSdElement", r->mc_sd_elements,
                      r->mc_element_count, [&](jsize i) {
                          const mc_sd_element_t &e = r->mc_sd_elements[i];
                          // One Strings per element, so its references do not outlast the element.
                          Strings s(env);
                          jstring n = s(e.mc_element_name), d = s(e.mc_display_name),
                                  x = s(e.mc_description);
                          if (!s.ok) return jobject(nullptr);
                          return new_object(
                              env, "createMcQdefSdRsp", "com/zel/pavo/hubjni/McSdElement",
                              "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;II)V", n, d,
                              x, jint(e.mc_element_data_type), jint(e.mc_element_index));
                      }));
    if (env->ExceptionCheck()) return nullptr;
    Local<jstring> prog(env, java_from_utf8(env, r->mc_program_name));
    if (env->ExceptionCheck()) return nullptr;
    // The element count is passed beside the array. Java therefore receives the count even when
    // the array is null.
    return new_object(env, "createMcQdefSdRsp", "com/zel/pavo/hubjni/McQdefSdRsp",
                      "(" ERR
                      "[Lcom/zel/pavo/hubjni/McSdElement;IILjava/lang/String;I"
                      ")V",
                      h.err.get(), elems.get(), jint(r->mc_element_count), jint(r->mc_id),
                      prog.get(), jint(r->mc_usage));
}

jobject build(JNIEnv *env, const mc_qdef_valid_vals_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    // All values of the response share its data type. valid_value turns to a value's own element
    // type only when that shared type is structured data.
    Local<jobjectArray> vals(env, array_of(env, "com/zel/pavo/hubjni/McValidValue",
                                           r->mc_valid_values, r->mc_count, [&](jsize i) {
                                               return valid_value(env, r->mc_valid_values[i],
                                                                  r->mc_data_type);
                                           }));
    if (env->ExceptionCheck()) return nullptr;
    Local<jstring> action(env, java_from_utf8(env, r->mc_action_name));
    if (env->ExceptionCheck()) return nullptr;
    // The data type goes along as a raw number, because the bounds inside the values may be null
    // and then say nothing about it.
    return new_object(env, "createMcQdefValidValsRsp", "com/zel/pavo/hubjni/McQdefValidValsRsp",
                      "(" ERR
                      "[Lcom/zel/pavo/hubjni/McValidValue;IIILjava/lang/String;I"
                      ")V",
                      h.err.get(), vals.get(), jint(r->mc_id), jint(r->mc_usage),
                      jint(r->mc_data_type), action.get(), jint(r->mc_action_type));
}

jobject build(JNIEnv *env, const mc_qdef_actions_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    Local<jobjectArray> acts(
        env, array_of(env, "com/zel/pavo/hubjni/McAction", r->mc_actions, r->mc_action_count,
                      [&](jsize i) {
                          const mc_action_t &a = r->mc_actions[i];
                          Strings s(env);
                          jstring n = s(a.mc_action_name), d = s(a.mc_display_name),
                                  x = s(a.mc_description), p = s(a.mc_confirm_prompt);
                          if (!s.ok) return jobject(nullptr);
                          // The ranges belong to the single action, so they are built inside the
                          // lambda. Null means that the action lists none.
                          Local<jintArray> vars(
                              env, varieties(env, a.mc_variety_list, a.mc_variety_count));
                          if (env->ExceptionCheck()) return jobject(nullptr);
                          // The variety array sits between the action id and the timeout, which is
                          // why the signature reads I[III after the strings.
                          return new_object(
                              env, "createMcQdefActionsRsp", "com/zel/pavo/hubjni/McAction",
                              "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/"
                              "String;I[III)V",
                              jint(a.mc_properties), n, d, x, p, jint(a.mc_action_id), vars.get(),
                              jint(a.mc_timeout), jint(a.mc_permissions));
                      }));
    if (env->ExceptionCheck()) return nullptr;
    // The class id is a short here, as in the other definition responses that carry one.
    return new_object(env, "createMcQdefActionsRsp", "com/zel/pavo/hubjni/McQdefActionsRsp",
                      "(" ERR
                      "[Lcom/zel/pavo/hubjni/McAction;S"
                      ")V",
                      h.err.get(), acts.get(), jshort(r->mc_class_id));
}

jobject build(JNIEnv *env, const mc_qdef_err_inject_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    // Works like the list of actions, but an injection has neither a confirmation prompt nor a
    // timeout.
    Local<jobjectArray> injs(
        env, array_of(env, "com/zel/pavo/hubjni/McErrorInjection", r->mc_error_injection,
                      r->mc_error_injection_count, [&](jsize i) {
                          const mc_error_injection_t &e = r->mc_error_injection[i];
                          Strings s(env);
                          jstring n = s(e.mc_error_name), d = s(e.mc_display_name),
                                  x = s(e.mc_description);
                          if (!s.ok) return jobject(nullptr);
                          Local<jintArray> vars(
                              env, varieties(env, e.mc_variety_list, e.mc_variety_count));
                          if (env->ExceptionCheck()) return jobject(nullptr);
                          return new_object(env, "createMcQdefErrInjectRsp",
                                            "com/zel/pavo/hubjni/McErrorInjection",
                                            "(ILjava/lang/String;Ljava/lang/String;Ljava/"
                                            "lang/String;I[II)V",
                                            jint(e.mc_properties), n, d, x, jint(e.mc_error_id),
                                            vars.get(), jint(e.mc_permissions));
                      }));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcQdefErrInjectRsp", "com/zel/pavo/hubjni/McQdefErrInjectRsp",
                      "(" ERR
                      "[Lcom/zel/pavo/hubjni/McErrorInjection;S"
                      ")V",
                      h.err.get(), injs.get(), jshort(r->mc_class_id));
}

jobject build(JNIEnv *env, const mc_qdef_rsrc_deps_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    // Stays null when the class depends on no others, and Java then receives a null array instead
    // of an empty one.
    jshortArray ids = nullptr;
    if (r->mc_class_ids && r->mc_id_count > 0) {
        ids = env->NewShortArray(static_cast<jsize>(r->mc_id_count));
        // Null can only mean a failed allocation at this point, and its exception is already
        // pending.
        if (!ids) return nullptr;
        for (pv_uint32_t i = 0; i < r->mc_id_count; ++i) {
            // Copied one at a time because each id is converted to a signed short on the way. An
            // id of 40000 would reach Java as -25536.
            jshort v = jshort(r->mc_class_ids[i]);
            env->SetShortArrayRegion(ids, static_cast<jsize>(i), 1, &v);
        }
    }
    // This guard holds the reference until the function ends, while the call below still uses the
    // plain ids.
    Local<jshortArray> idg(env, ids);
    return new_object(env, "createMcQdefRsrcDepsRsp", "com/zel/pavo/hubjni/McQdefRsrcDepsRsp",
                      "(" ERR
                      "[SS"
                      ")V",
                      h.err.get(), ids, jshort(r->mc_class_id));
}

jobject build(JNIEnv *env, const mc_rsrc_hndl_rsp_t *r) {
    if (!r) return nullptr;
    // Head does all the conversion for this record, as there is nothing beyond the error and the
    // handle.
    Head h(env, r->mc_error, &r->mc_rsrc_hndl);
    if (!h.ok(env)) return nullptr;
    return new_object(env, "createMcRsrcHndlRsp", "com/zel/pavo/hubjni/McRsrcHndlRsp",
                      "(" ERR HANDLE ")V", h.err.get(), h.handle.get());
}

namespace {

// Shared by the define and undefine responses, which differ only in the record type, the Java
// class and the function name. Rec has to offer mc_error, mc_rsrc_hndl and mc_class_name, and the
// Java constructor has to take them as error, name, handle.
template <class Rec>
jobject named_handle(JNIEnv *env, const Rec *r, const char *fn, const char *cls) {
    if (!r) return nullptr;
    Head h(env, r->mc_error, &r->mc_rsrc_hndl);
    if (!h.ok(env)) return nullptr;
    Local<jstring> name(env, java_from_utf8(env, r->mc_class_name));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, fn, cls, "(" ERR "Ljava/lang/String;" HANDLE ")V", h.err.get(),
                      name.get(), h.handle.get());
}

}  // namespace

jobject build(JNIEnv *env, const mc_define_rsrc_rsp_t *r) {
    return named_handle(env, r, "createMcDefRsrcRsp", "com/zel/pavo/hubjni/McDefRsrcRsp");
}

jobject build(JNIEnv *env, const mc_undefine_rsrc_rsp_t *r) {
    return named_handle(env, r, "createMcUndefRsrcRsp", "com/zel/pavo/hubjni/McUndefRsrcRsp");
}

jobject build(JNIEnv *env, const mc_class_name_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    // The name is made after the ok test, so a failed error part stops the work before any string
    // is created.
    Local<jstring> name(env, java_from_utf8(env, r->mc_class_name));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcClassNameRsp", "com/zel/pavo/hubjni/McClassNameRsp",
                      "(" ERR
                      "Ljava/lang/String;"
                      ")V",
                      h.err.get(), name.get());
}

jobject build(JNIEnv *env, const mc_integrity_chk_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    Local<jstring> name(env, java_from_utf8(env, r->mc_class_name));
    if (env->ExceptionCheck()) return nullptr;
    // Flags and severity are passed as plain ints, with no interpretation here.
    return new_object(env, "createMcIntegrityChkRsp", "com/zel/pavo/hubjni/McIntegrityChkRsp",
                      "(" ERR
                      "Ljava/lang/String;II"
                      ")V",
                      h.err.get(), name.get(), jint(r->mc_check_flags), jint(r->mc_check_severity));
}

jobject build(JNIEnv *env, const mc_set_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error, &r->mc_rsrc_hndl);
    if (!h.ok(env)) return nullptr;
    // These are the errors of single attributes. The array is null when the response lists none,
    // whatever the overall error says.
    Local<jobjectArray> errs(env, error_attrs(env, r->mc_error_attrs, r->mc_attr_count));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcSetRsp", "com/zel/pavo/hubjni/McSetRsp",
                      "(" ERR HANDLE
                      "[Lcom/zel/pavo/hubjni/McErrorAttr;"
                      ")V",
                      h.err.get(), h.handle.get(), errs.get());
}

// The class form of the set response: the class name takes the place of the handle, and the
// attribute errors are built by the same helper.
jobject build(JNIEnv *env, const mc_class_set_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    Local<jstring> name(env, java_from_utf8(env, r->mc_class_name));
    if (env->ExceptionCheck()) return nullptr;
    Local<jobjectArray> errs(env, error_attrs(env, r->mc_error_attrs, r->mc_attr_count));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcClassSetRsp", "com/zel/pavo/hubjni/McClassSetRsp",
                      "(" ERR
                      "Ljava/lang/String;[Lcom/zel/pavo/hubjni/McErrorAttr;"
                      ")V",
                      h.err.get(), name.get(), errs.get());
}

jobject build(JNIEnv *env, const mc_action_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error, &r->mc_rsrc_hndl);
    if (!h.ok(env)) return nullptr;
    // The number of structured data blocks may be 0, which gives a null array and no exception.
    Local<jobjectArray> data(env, sd_array(env, r->mc_data, r->mc_count));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcActionRsp", "com/zel/pavo/hubjni/McActionRsp",
                      "(" ERR HANDLE
                      "[Lcom/zel/pavo/util/PvStructuredData;"
                      ")V",
                      h.err.get(), h.handle.get(), data.get());
}

jobject build(JNIEnv *env, const mc_class_action_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error);
    if (!h.ok(env)) return nullptr;
    Local<jstring> name(env, java_from_utf8(env, r->mc_class_name));
    if (env->ExceptionCheck()) return nullptr;
    // Converted after the name and checked on its own, because null is a valid result for both.
    Local<jobjectArray> data(env, sd_array(env, r->mc_data, r->mc_count));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcClassActionRsp", "com/zel/pavo/hubjni/McClassActionRsp",
                      "(" ERR
                      "Ljava/lang/String;[Lcom/zel/pavo/util/PvStructuredData;"
                      ")V",
                      h.err.get(), name.get(), data.get());
}

jobject build(JNIEnv *env, const mc_constraint_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error, &r->mc_rsrc_hndl);
    if (!h.ok(env)) return nullptr;
    jobjectArray cons = nullptr;
    if (r->mc_constraints && r->mc_constraint_count > 0) {
        // The constraints differ in length, so they cannot be reached as mc_constraints[i]. This
        // pointer walks through them instead.
        const hub_constraint_t *c = r->mc_constraints;
        // The lambda ignores its index and relies on being called once for each element, in order.
        // Skipping or repeating a call would put the pointer on the wrong constraint.
        cons = object_array(env, "com/zel/pavo/hubjni/HubConstraint",
                            static_cast<jsize>(r->mc_constraint_count), [&](jsize) {
                                jobject o = constraint(env, c);
                                // The step reads the count stored in the current constraint, so it
                                // has to follow the conversion and start from the same record.
                                c = next_constraint(c);
                                return o;
                            });
        // The list is known not to be empty here, so null is a failure and needs no separate
        // exception check.
        if (!cons) return nullptr;
    }
    Local<jobjectArray> cg(env, cons);
    return new_object(env, "createMcConstraintRsp", "com/zel/pavo/hubjni/McConstraintRsp",
                      "(" ERR HANDLE
                      "[Lcom/zel/pavo/hubjni/HubConstraint;"
                      ")V",
                      h.err.get(), h.handle.get(), cons);
}

jobject build(JNIEnv *env, const mc_control_log_rsp_t *r) {
    if (!r) return nullptr;
    Head h(env, r->mc_error, &r->mc_rsrc_hndl);
    if (!h.ok(env)) return nullptr;
    Local<jobjectArray> log(
        env, array_of(env, "com/zel/pavo/hubjni/McControlLogEntry", r->mc_log, r->mc_entry_count,
                      [&](jsize i) {
                          const mc_control_log_entry_t &e = r->mc_log[i];
                          // Each log entry has an error of its own, distinct from the one in the
                          // response header.
                          Local<jobject> err(env, create_mc_errnum(env, e.mc_log_error));
                          if (!err) return jobject(nullptr);
                          // The timestamp is a Java long, passed as stored without any change of
                          // unit.
                          return new_object(env, "createMcControlLogEntry",
                                            "com/zel/pavo/hubjni/McControlLogEntry",
                                            "(Lcom/zel/pavo/hubjni/McErrNum;IJ)V", err.get(),
                                            jint(e.mc_log_entry_type), jlong(e.mc_log_timestamp));
                      }));
    if (env->ExceptionCheck()) return nullptr;
    return new_object(env, "createMcControlLogRsp", "com/zel/pavo/hubjni/McControlLogRsp",
                      "(" ERR HANDLE
                      "[Lcom/zel/pavo/hubjni/McControlLogEntry;"
                      ")V",
                      h.err.get(), h.handle.get(), log.get());
}

// Each use defines one overload. The pointer serves only to select it by type and is not read, so
// a null pointer of the right type will do. The # turns the class into text that joins the package
// path: McRegRsp gives com/zel/pavo/hubjni/McRegRsp.
#define PV_RESPONSE_CLASS(rec, cls) \
    const char *response_class(const rec *) { return "com/zel/pavo/hubjni/" #cls; }
// A record added to the list gets its class name here without further work, but its build overload
// has to be written by hand.
PV_RESPONSE_RECORDS(PV_RESPONSE_CLASS)
#undef PV_RESPONSE_CLASS

/* ---- Holders and outstanding events ---- */

namespace {

struct Held {
    // The number of records at the address, as given to hold.
    pv_uint32_t count;
    // Only the pointer is kept, so the text must live at least as long as the entry. String
    // literals meet this.
    const char *type;
};

// Guards both maps. The two accessors below do not lock, so their callers must hold it for as long
// as they use the reference or an iterator.
std::mutex register_mutex;
// The map is created on first use and is deliberately not destroyed, so a thread still running
// while the process exits does not meet a dead map.
std::map<const void *, Held> &holders() {
    static auto *m = new std::map<const void *, Held>;  // outlives every thread
    return *m;
}
// Holds the events handed out and not yet taken back, each with its kind. It has the same lifetime
// as the map of holders.
std::map<const void *, int> &events() {
    static auto *m = new std::map<const void *, int>;
    return *m;
}

}  // namespace

// Notes that an array of records is in use. A null address is ignored, and holding the same
// address again replaces the earlier count and type instead of adding a second entry.
void hold(const void *records, pv_uint32_t count, const char *type) {
    if (!records) return;
    std::lock_guard<std::mutex> lock(register_mutex);
    holders()[records] = Held{count, type};
}

// Returns -1 for an unknown address and also for a known one held under another type. A result of
// 0 is different: the address is held, with no records in it.
long held_count(const void *records, const char *type) {
    std::lock_guard<std::mutex> lock(register_mutex);
    auto it = holders().find(records);
    // Types are compared by their text, so two separate copies of the same name match.
    if (it == holders().end() || strcmp(it->second.type, type) != 0) return -1;
    return static_cast<long>(it->second.count);
}

// Gives true once for each held address: the first call removes the entry and later ones find
// nothing. Only the entry goes; the records themselves are not freed here.
bool release_held(const void *records) {
    std::lock_guard<std::mutex> lock(register_mutex);
    return holders().erase(records) == 1;
}

// Marks an event as outstanding. If the address is already listed, the new kind replaces the old
// one.
void event_out(const void *event, int kind) {
    std::lock_guard<std::mutex> lock(register_mutex);
    events()[event] = kind;
}

// Looking up and erasing happen under one lock, so of two threads returning the same event only
// one gets true. After event_out(e, 1), a call with kind 2 gives false and leaves the entry, a
// call with kind 1 gives true, and a repeat of it gives false.
bool event_in(const void *event, int kind) {
    std::lock_guard<std::mutex> lock(register_mutex);
    auto it = events().find(event);
    if (it == events().end() || it->second != kind) return false;
    events().erase(it);
    return true;
}

}  // namespace pvjni
