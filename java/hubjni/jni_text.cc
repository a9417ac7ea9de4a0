/*
 * Converts text between Java's UTF-16 and UTF-8 one code point at a time, throws Java exceptions
 * by class name, and copies int arrays into resource handles and ids. put_utf8 writes one code
 * point; decode reads one and reports ill-formed bytes, leaving the replacement to its callers.
 * The functions that take a JNIEnv and fail leave an exception pending, so their callers should
 * return without further JNI work.
 */
#include "jni_text.h"

#include <vector>

namespace pvjni {

namespace {

// Appends c in its shortest form. Nothing is checked, so c must be at most 0x10FFFF and no
// surrogate. U+20AC takes the three-byte branch and gives E2 82 AC.
void put_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

/* Decodes one well-formed sequence at p (RFC 3629: no overlongs, no
 * surrogates, nothing above U+10FFFF); returns its length, or 0 when the
 * bytes there are ill-formed (one replacement for the first byte). */
size_t decode(const unsigned char *p, uint32_t &c) {
    unsigned char b = p[0];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    size_t n;
    uint32_t min;
    // Lead bytes C0 and C1 could start only overlong forms, and F5 and above only values past
    // U+10FFFF, so they match no branch, as stray continuation bytes match none.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, c = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the NUL
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Catches what the lead byte lets through: E0 80 80 decodes to 0, below the min of 0x800, and
    // ED A0 80 decodes to the surrogate 0xD800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

// text must not be null; callers test for that first. On failure out keeps its old content.
bool utf8_from_java(JNIEnv *env, jstring text, std::string &out) {
    jsize n = env->GetStringLength(text);
    std::vector<jchar> units(static_cast<size_t>(n));
    if (n > 0) env->GetStringRegion(text, 0, n, units.data());
    if (env->ExceptionCheck()) return false;
    out.clear();
    for (jsize i = 0; i < n; ++i) {
        uint32_t c = units[i];
        if (c == 0) break;  // the text ends there for every C caller
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of i skips the low half, which would otherwise be taken for a lone
            // surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;  // a lone surrogate has no UTF-8 form
        }
        put_utf8(out, c);
    }
    return true;
}

std::string valid_utf8(const char *text) {
    std::string out;
    auto p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        uint32_t c;
        size_t n = decode(p, c);
        if (n == 0) {
            // Only one byte is skipped, so decoding resumes right after it: 41 E2 82 42 becomes A,
            // two replacements and B. A valid character following a broken sequence is therefore
            // not swallowed.
            put_utf8(out, kReplacement);
            ++p;
        } else {
            out.append(reinterpret_cast<const char *>(p), n);
            p += n;
        }
    }
    return out;
}

jstring java_from_utf8(JNIEnv *env, const char *text) {
    if (!text) return nullptr;
    // ASCII is the same in every form: no decoding, no copy (most names).
    const char *q = text;
    while (*q && !(static_cast<unsigned char>(*q) & 0x80)) ++q;
    if (!*q) return env->NewStringUTF(text);
    std::vector<jchar> units;
    auto p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        uint32_t c;
        size_t n = decode(p, c);
        if (n == 0) {
            c = kReplacement;
            n = 1;
        }
        p += n;
        if (c >= 0x10000) {
            // Splits c into a pair, the reverse of the step in utf8_from_java: 0x1F600 less
            // 0x10000 is 0xF600, which gives D83D and DE00.
            c -= 0x10000;
            units.push_back(static_cast<jchar>(0xD800 + (c >> 10)));
            units.push_back(static_cast<jchar>(0xDC00 + (c & 0x3FF)));
        } else {
            units.push_back(static_cast<jchar>(c));
        }
    }
    return env->NewString(units.data(), static_cast<jsize>(units.size()));
}

// The message goes to the JVM unconverted, and ThrowNew expects modified UTF-8, so pass plain
// ASCII. throw_cu converts its message instead.
void throw_new(JNIEnv *env, const char *class_name, const char *message) {
    Local<jclass> cls(env, env->FindClass(class_name));
    if (!cls) return;  // NoClassDefFoundError is pending instead
    env->ThrowNew(cls, message);
}

void throw_cu(JNIEnv *env, const char *message) {
    Local<jclass> cls(env, env->FindClass("com/zel/pavo/util/CuException"));
    if (!cls) return;
    jmethodID init = env->GetMethodID(cls, "<init>", "(IJLjava/lang/String;)V");
    // A failed lookup leaves the JVM's own error pending, so the caller still ends up with an
    // exception, though not a CuException.
    if (!init) return;
    Local<jstring> text(env, java_from_utf8(env, message));
    if (env->ExceptionCheck()) return;
    Local<jthrowable> ex(
        env, static_cast<jthrowable>(env->NewObject(cls, init, 0, jlong(0), text.get())));
    if (ex) env->Throw(ex);
}

namespace {

bool read_ints(JNIEnv *env, jintArray array, jsize want, jint *out, const char *what) {
    if (!array) {
        throw_new(env, "java/lang/NullPointerException", what);
        return false;
    }
    // A longer array is accepted and its extra elements are ignored. The caller's text is the
    // message for both the null and the short case.
    if (env->GetArrayLength(array) < want) {
        throw_new(env, "java/lang/IllegalArgumentException", what);
        return false;
    }
    env->GetIntArrayRegion(array, 0, want, out);
    return !env->ExceptionCheck();
}

}  // namespace

bool handle_from_java(JNIEnv *env, jintArray array, pv_resource_handle_t &out) {
    jint w[5];
    if (!read_ints(env, array, 5, w, "a resource handle is an array of five ints")) return false;
    // Java ints are signed, and the casts keep the bit pattern: -1 becomes 0xFFFFFFFF. The first
    // int is the header and the other four form the id; out is written only after the whole read
    // succeeded.
    out.header = static_cast<pv_uint32_t>(w[0]);
    out.id = {static_cast<pv_uint32_t>(w[1]), static_cast<pv_uint32_t>(w[2]),
              static_cast<pv_uint32_t>(w[3]), static_cast<pv_uint32_t>(w[4])};
    return true;
}

bool id_from_java(JNIEnv *env, jintArray array, pv_resource_id_t &out) {
    jint w[4];
    if (!read_ints(env, array, 4, w, "a resource id is an array of four ints")) return false;
    out = {static_cast<pv_uint32_t>(w[0]), static_cast<pv_uint32_t>(w[1]),
           static_cast<pv_uint32_t>(w[2]), static_cast<pv_uint32_t>(w[3])};
    return true;
}

}  // namespace pvjni
