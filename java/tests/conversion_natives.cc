/* Test natives over libhubjni's conversions, for ConversionTest. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ConversionNatives.h"
#include "builders.h"
#include "convert.h"
#include "errors.h"
#include "jni_text.h"

using namespace pvjni;

extern "C" {

// The type tag t that comes out of the first conversion steers both the way back and the freeing,
// so all three calls must see the same v and t. The Java object is built before free_value,
// because a pointer type's bytes are still needed for it. A failed conversion returns null and has
// nothing to free here.
JNIEXPORT jobject JNICALL Java_ConversionNatives_roundTrip(JNIEnv *env, jclass, jobject value) {
    pv_value_t v;
    pv_data_type_t t;
    if (!create_c_pv_value(env, value, v, t)) return nullptr;
    jobject out = create_pv_data_type(env, t, v);
    free_value(t, v);
    return out;
}

// Reads the converted value through its 64-bit member, so bits beyond a narrower type come back as
// the conversion left them. For a pointer type the result is an address already freed on return: a
// number to look at, not to follow. A result of 0 may be a real value or a failed conversion.
JNIEXPORT jlong JNICALL Java_ConversionNatives_nativeBits(JNIEnv *env, jclass, jobject value) {
    pv_value_t v;
    pv_data_type_t t;
    if (!create_c_pv_value(env, value, v, t)) return 0;
    jlong bits = static_cast<jlong>(v.val_uint64);
    free_value(t, v);
    return bits;
}

// Builds C values by hand that no Java object would lead to. They live on this function's stack,
// so each case must finish its conversion inside its own return statement, and nothing is freed
// afterwards.
JNIEXPORT jobject JNICALL Java_ConversionNatives_fromNative(JNIEnv *env, jclass, jint kind) {
    pv_value_t v{};
    switch (kind) {
        case 0:  // every bit of a 32-bit unsigned value
            // All 64 bits are cleared first, then the low 32 set. Read as unsigned the result is
            // 4294967295; a signed reading would give -1.
            v.val_uint64 = 0;
            v.val_uint32 = 0xFFFFFFFFu;
            return create_pv_data_type(env, PV_UINT32, v);
        case 1: {  // ill-formed UTF-8 from a peer: bad lead, overlong NUL, cut sequence
            // The literal is cut into pieces because a hex escape takes every hex digit that
            // follows it: written as one, the b after \xff and the c after \x80 would join the
            // escapes.
            char text[] =
                "a\xff"
                "b\xc0\x80"
                "c\xe2\x82";
            v.ptr_char = text;
            return create_pv_data_type(env, PV_CHAR_PTR, v);
        }
        case 2: {  // a structured byte string of two fields
            // Four bytes of length, then two fields of a 4-byte header each with 3 and 1 bytes of
            // data: 16 bytes in all. The alignment lets the bytes be addressed as a pv_sbs_t.
            alignas(8) unsigned char buf[4 + 4 + 3 + 4 + 1] = {};
            auto sbs = reinterpret_cast<pv_sbs_t *>(buf);
            // The length leaves out its own 4 bytes: 12 of the 16.
            sbs->length = 4 + 3 + 4 + 1;
            unsigned char *p = buf + 4;
            // A field header gives the data length with its low byte first, here 3 for the bytes
            // a, b and c, and the field's type in its third byte.
            p[0] = 3, p[1] = 0, p[2] = PV_SF_STRING, p[3] = 7, p[4] = 'a', p[5] = 'b', p[6] = 'c';
            // Fields follow each other without padding: 4 header bytes and 3 of data put the next
            // header at buf + 11, an odd offset, so a reader cannot count on alignment.
            p += 7;
            p[0] = 1, p[1] = 0, p[2] = PV_SF_BINARY, p[3] = 9, p[4] = 0xEE;
            v.ptr_sbs = sbs;
            return create_pv_data_type(env, PV_SBS_PTR, v);
        }
        case 3: {  // a field that claims more bytes than the string holds
            alignas(8) unsigned char buf[4 + 4 + 2] = {};
            auto sbs = reinterpret_cast<pv_sbs_t *>(buf);
            // Six bytes are one header and 2 bytes of data, while the field says 40. A reader that
            // followed the field's length would run past the 10-byte buffer; the outer length is
            // the bound.
            sbs->length = 6;
            buf[4] = 40;  // field length 40 of 2 bytes
            v.ptr_sbs = sbs;
            return create_pv_data_type(env, PV_SBS_PTR, v);
        }
        default:  // a null pointer of a pointer type
            v.ptr_char = nullptr;
            return create_pv_data_type(env, PV_CHAR_PTR, v);
    }
}

// The type number is cast without a check, so numbers outside the known types reach the conversion
// too. The value is all zero: 0 for a number, null for a pointer type.
JNIEXPORT jobject JNICALL Java_ConversionNatives_ofType(JNIEnv *env, jclass, jint type) {
    pv_value_t v{};
    return create_pv_data_type(env, static_cast<pv_data_type_t>(type), v);
}

// The array takes its length from the string's size and not from a terminator. If NewByteArray
// fails it returns null, and the copy into it must be skipped.
JNIEXPORT jbyteArray JNICALL Java_ConversionNatives_toUtf8(JNIEnv *env, jclass, jstring text) {
    std::string out;
    if (!utf8_from_java(env, text, out)) return nullptr;
    jbyteArray b = env->NewByteArray(static_cast<jsize>(out.size()));
    if (b)
        env->SetByteArrayRegion(b, 0, static_cast<jsize>(out.size()),
                                reinterpret_cast<const jbyte *>(out.data()));
    return b;
}

// Only the C string is passed on, so the text ends at the first zero byte: the bytes 'a', 0, 'b'
// give "a". The array must not be null, since its length is asked at once.
JNIEXPORT jstring JNICALL Java_ConversionNatives_fromUtf8(JNIEnv *env, jclass, jbyteArray bytes) {
    jsize n = env->GetArrayLength(bytes);
    std::string s(static_cast<size_t>(n), '\0');
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(s.data()));
    return java_from_utf8(env, s.c_str());
}

JNIEXPORT jobjectArray JNICALL Java_ConversionNatives_attributeNames(JNIEnv *env, jclass,
                                                                     jobjectArray attrs) {
    mc_attribute_t *c;
    pv_uint32_t n;
    if (!create_c_mc_attributes(env, attrs, c, n)) return nullptr;
    Local<jclass> str(env, env->FindClass("java/lang/String"));
    // The slots start as null, so a loop that breaks off leaves the rest of them null.
    jobjectArray out = str ? env->NewObjectArray(static_cast<jsize>(n), str, nullptr) : nullptr;
    for (pv_uint32_t i = 0; out && i < n; ++i) {
        Local<jstring> s(env, java_from_utf8(env, c[i].mc_at_name));
        if (!s) break;
        env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
    }
    // Back to Java too: the values must survive the trip.
    Local<jobjectArray> back(env, create_mc_attribute_array(env, c, n));
    // Freed only now, because both the names and the array built back are read from c. The count n
    // must be the one create_c_mc_attributes gave.
    free_c_attributes(c, n);
    return out;
}

// Makes one argument of each type named below and hands them over in a single error structure. Its
// strings and arguments are locals, so the Java object must be complete before the return.
JNIEXPORT jobject JNICALL Java_ConversionNatives_errorWithArgs(JNIEnv *env, jclass) {
    cu_error_arg_t args[7];
    memset(args, 0, sizeof args);
    cu_error_arg_value_t v;
    // Copies the whole of v whichever member was set last, so v has to be filled before the call.
    // The comma operator in the lines below guarantees that order.
    auto set = [&](int i, cu_error_arg_type_t t) {
        args[i].cu_arg_type = t;
        memcpy(&args[i].cu_arg_value, &v, sizeof v);
    };
    v.cu_arg_int = -5, set(0, CU_ERROR_ARG_INT);
    v.cu_arg_long = -1, set(1, CU_ERROR_ARG_LONG);
    v.cu_arg_long_long = 1, set(2, CU_ERROR_ARG_LONG_LONG);
    v.cu_arg_double = 2.5, set(3, CU_ERROR_ARG_DOUBLE);
    // The four bytes after x form one character outside the 16-bit range, which Java holds as two
    // chars: the text has length 3 there.
    char text[] = "x\xf0\x9f\x98\x80";
    v.cu_arg_char_str = text, set(4, CU_ERROR_ARG_CHAR_STR);
    // Wider than 32 bits, so a cut to 32 bits would show as 0x56789ABC. The address is only a
    // number and is not followed here.
    v.cu_arg_void_ptr = reinterpret_cast<void *>(0x123456789ABCull), set(5, CU_ERROR_ARG_VOID_PTR);
    v.cu_arg_int = 0, set(6, CU_ERROR_ARG_RESERVED);
    char ffdc[] = "FFDC-ID";
    char msg[] = "the message";
    mc_errnum_t e{12, ffdc, msg, args, 7};
    return create_mc_errnum(env, e);
}

// The text goes in as the argument of "%1$s" and not as the format itself, so a percent sign in it
// stays as it is. The error is set first, for check_return_code to find on the same thread.
JNIEXPORT void JNICALL Java_ConversionNatives_failWith(JNIEnv *env, jclass, jint errnum,
                                                       jstring text) {
    std::string t;
    if (!utf8_from_java(env, text, t)) return;
    cu_set_error_1(errnum, nullptr, "pv_mc.cat", 1, 1, "%1$s", t.c_str());
    check_return_code(env, errnum);
}

// Passes a null record, so the exception has to be made from the number alone.
JNIEXPORT void JNICALL Java_ConversionNatives_failWithoutRecord(JNIEnv *env, jclass, jint errnum) {
    create_java_exception(env, errnum, nullptr);
}

// Java passes the record's address as a long. The duplicate's pointer is not handed back;
// dropRecord releases by an address that Java passes in again.
JNIEXPORT void JNICALL Java_ConversionNatives_holdRecord(JNIEnv *, jclass, jlong record) {
    cu_error_t *dup = nullptr;
    cu_dup_error_1(reinterpret_cast<cu_error_t *>(static_cast<intptr_t>(record)), &dup);
}

JNIEXPORT void JNICALL Java_ConversionNatives_dropRecord(JNIEnv *, jclass, jlong record) {
    cu_rel_error_1(reinterpret_cast<cu_error_t *>(static_cast<intptr_t>(record)));
}

}  // extern "C"

/* Records of the kinds the client library never answers (it does not
 * support their commands) and a valid-values record, built by hand, so that
 * every builder's constructor signature meets its Java class. */
extern "C" JNIEXPORT jobject JNICALL Java_ConversionNatives_recordOf(JNIEnv *env, jclass,
                                                                     jint kind) {
    // The records point to this text and to locals of their case, so each case must build its Java
    // object before it returns.
    static char k[] = "K", f[] = "f", e[] = "e", one[] = "one";
    mc_variety_t varieties[1] = {{1, 2}};
    switch (kind) {
        case 0: {
            mc_sbs_field_t field{f, nullptr, nullptr, PV_SF_INT32, {}, {}, 3};
            // The bounds are set by member name, since braces would fill only the first member of
            // the value.
            field.mc_min_value.val_int32 = 1;
            field.mc_max_value.val_int32 = 9;
            mc_qdef_sbs_rsp_t r{{}, &field, 1, 4};
            return build(env, &r);
        }
        case 1: {
            mc_error_injection_t inj{0, e, nullptr, nullptr, 5, varieties, 1, 6};
            mc_qdef_err_inject_rsp_t r{{}, &inj, 1, 7};
            return build(env, &r);
        }
        case 2: {
            // The 2 in the record is the length of this array and must follow it if ids are added.
            hub_resource_class_id_t ids[2] = {3, 4};
            mc_qdef_rsrc_deps_rsp_t r{{}, ids, 2, 9};
            return build(env, &r);
        }
        case 3: {
            mc_integrity_chk_rsp_t r{{}, k, 1, 2};
            return build(env, &r);
        }
        case 4: {
            hub_constraint_t c{};
            c.constraint_id = 8;
            c.constraint_handle.header = 1;
            c.cur_resource.header = 2;
            // The count tells how many entries of the fixed list are in use. The three handles get
            // different headers, 1, 2 and 3, so mixed-up handles would show.
            c.sup_rsrc_count = 1;
            c.sup_rsrc_list[0].header = 3;
            mc_constraint_rsp_t r{{}, {}, &c, 1};
            return build(env, &r);
        }
        case 5: {
            mc_control_log_entry_t entry{{}, 2, -5};
            mc_control_log_rsp_t r{{}, {}, &entry, 1};
            return build(env, &r);
        }
        // Any kind outside 0 to 5 comes here. The record's type is an array type while its bounds
        // are single 32-bit integers: taken as array pointers, 1 and 5 would be read as addresses.
        default: {
            mc_valid_value_t v{};
            v.mc_low_value.val_int32 = 1;
            v.mc_high_value.val_int32 = 5;
            v.mc_label = one;
            mc_qdef_valid_vals_rsp_t r{{}, &v, 1, 2, 3, PV_INT32_ARRAY, nullptr, 0};
            return build(env, &r);
        }
    }
}
