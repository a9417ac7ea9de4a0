// Host identifier tokens: [0xc5ec0001][method][key blob], words big-endian.
#include <stdlib.h>
#include <string.h>

#include "has_int.h"

namespace {

// Builds tokens from raw keys or hex text, turns them back into host-order copies or printable
// strings, and checks the layout of key blobs. Both public builders validate their arguments, then
// leave allocation and the big-endian head to sec__make_token. They want a null output pointer and
// fill it only on success, so a token has to be released before its variable is used again.
// Buffers that held key bytes are cleared before being freed, except the parsed copy, whose length
// only its holder knows.
bool method_ok(uint32_t m) { return m >= SEC_HAS_METHOD_MIN && m <= SEC_HAS_METHOD_MAX; }

// Gives 0 to 15 for a digit in either case, 'B' being 11, and -1 for other characters, the
// terminating 0 included.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A descriptor and its value in one call; both freed by sec_release_host_token.
extern "C" int sec__make_token(uint32_t method, const void *key, size_t key_len, sec_buffer_t *out,
                               const char *routine) {
    auto *t = static_cast<sec_buffer_t>(calloc(1, sizeof(sec_buffer_desc)));
    auto *v = static_cast<unsigned char *>(malloc(key_len + 8));
    // Both allocations are tried before either is tested, so one exit serves both failures; free
    // accepts the null one.
    if (t == nullptr || v == nullptr) {
        free(t);
        free(v);
        return sec__no_memory(routine, key_len + 8);
    }
    sec__put_be(v, SEC_HAS_MAGIC);
    sec__put_be(v + 4, method);
    // A key of no bytes is allowed here, and memcpy must not be given a null source even for
    // length 0.
    if (key_len) memcpy(v + 8, key, key_len);
    // The length field is signed 32-bit, which is why the public builders limit the key to
    // INT32_MAX - 8 bytes.
    t->length = static_cast<pv_int32_t>(key_len + 8);
    t->value = v;
    *out = t;
    return 0;
}

extern "C" void sec__safe_free(void *buf, size_t len) {
    if (buf == nullptr) return;
    // Unlike a plain memset before free, explicit_bzero is not optimised away. len must not exceed
    // the allocation.
    explicit_bzero(buf, len);
    free(buf);
}

// Accepts a blob only if its length is exactly what its own header implies. At 512 bits a private
// blob (0x11) has 2 * 64 + 3 = 131 bytes, and a public one (0x12) with a one-byte exponent has 69.
// The key numbers themselves are not examined.
extern "C" int sec__check_key_blob(const unsigned char *b, size_t len) {
    if (b == nullptr || len < 3) return SEC_HAS_BAD_PARAM;
    size_t bits = (size_t(b[1]) << 8) | b[2];
    // Rounds up to whole bytes: 504 bits give 63 and are refused, 505 give 64 and pass. Two bytes
    // of bit count keep k at 8192 or less, so the sums below cannot overflow.
    size_t k = (bits + 7) / 8;
    if (k < 64) return SEC_HAS_BAD_PARAM;
    if (b[0] == 0x11) return len == 2 * k + 3 ? 0 : SEC_HAS_BAD_PARAM;
    // This length test has to come before the read of b[3 + k], the exponent length byte.
    if (b[0] != 0x12 || len < 3 + k + 1) return SEC_HAS_BAD_PARAM;
    size_t e = b[3 + k];
    return e >= 1 && len == 3 + k + 1 + e ? 0 : SEC_HAS_BAD_PARAM;
}

extern "C" int sec_create_host_token(const char *host, pv_uint32_t key_len, const void *key,
                                     pv_uint32_t method, sec_buffer_t *token) {
    const char *r = "sec_create_host_token";
    // The host name is required but does not become part of the token.
    if (host == nullptr || *host == 0) return sec__bad_param(r, 1, 0, SEC_HAS_BAD_PARAM);
    if (key_len == 0 || key_len > INT32_MAX - 8)
        return sec__bad_param(r, 2, key_len, SEC_HAS_BAD_PARAM);
    if (key == nullptr) return sec__bad_param(r, 3, 0, SEC_HAS_BAD_PARAM);
    if (!method_ok(method)) return sec__bad_param(r, 4, method, SEC_HAS_BAD_PARAM);
    // A pointer still holding a token is refused, since overwriting it would leak that token.
    if (token == nullptr || *token != nullptr) return sec__bad_param(r, 5, 0, SEC_HAS_BAD_PARAM);
    int rc = sec__make_token(method, key, key_len, token, r);
    return rc ? rc : cu_set_no_error_1();
}

extern "C" int sec_release_host_token(sec_buffer_t *token) {
    if (token == nullptr || *token == nullptr) return 0;
    // A negative length would turn into a huge size_t and clear far past the buffer, so such a
    // value is freed without clearing.
    if ((*token)->length > 0)
        sec__safe_free((*token)->value, size_t((*token)->length));
    else
        free((*token)->value);
    sec__safe_free(*token, sizeof(sec_buffer_desc));
    *token = nullptr;
    return 0;
}

extern "C" int sec_parse_host_token(sec_buffer_t token, pv_uint32_t *key_len, void **parsed) {
    const char *r = "sec_parse_host_token";
    if (token == nullptr || token->value == nullptr || token->length < 8)
        return sec__bad_param(r, 1, 0, SEC_HAS_BAD_PARAM);
    if (key_len == nullptr) return sec__bad_param(r, 2, 0, SEC_HAS_BAD_PARAM);
    if (parsed == nullptr) return sec__bad_param(r, 3, 0, SEC_HAS_BAD_PARAM);
    *parsed = nullptr;
    auto *src = static_cast<const unsigned char *>(token->value);
    // From here on a failure leaves *parsed null; the argument failures above return before it is
    // touched.
    uint32_t magic = sec__get_be(src), method = sec__get_be(src + 4);
    if ((magic >> 16) != 0xc5ec || (magic & 0xffff) != 1 || !method_ok(method))
        return sec__bad_param(r, 1, magic, SEC_HAS_BAD_PARAM);
    auto *copy = static_cast<unsigned char *>(malloc(size_t(token->length)));
    if (copy == nullptr) return sec__no_memory(r, size_t(token->length));
    memcpy(copy, src, size_t(token->length));
    // Only the two head words change to host order; the key bytes stay as they were. On a
    // little-endian machine c5 ec 00 01 becomes 01 00 ec c5 in the copy, while the caller's token
    // is unchanged.
    memcpy(copy, &magic, 4);
    memcpy(copy + 4, &method, 4);
    *key_len = uint32_t(token->length) - 8;
    *parsed = copy;
    return cu_set_no_error_1();
}

extern "C" int sec_release_parsed_token(void **parsed) {
    if (parsed == nullptr || *parsed == nullptr) return 0;
    // The parsed copy carries no length: its key bytes are cleared by the
    // holder, who knows it; the head words are not secret.
    free(*parsed);
    *parsed = nullptr;
    return 0;
}

extern "C" int sec_print_host_token(sec_buffer_t token, char **hex, char **method) {
    const char *r = "sec_print_host_token";
    if (token == nullptr || token->value == nullptr || token->length < 8)
        return sec__bad_param(r, 1, 0, SEC_HAS_BAD_PARAM);
    if (hex == nullptr) return sec__bad_param(r, 2, 0, SEC_HAS_BAD_PARAM);
    if (method == nullptr) return sec__bad_param(r, 3, 0, SEC_HAS_BAD_PARAM);
    auto *v = static_cast<const unsigned char *>(token->value);
    size_t n = size_t(token->length) - 8;
    // Two digits for each key byte and the final 0; a token that is only a head gives an empty
    // string.
    char *h = static_cast<char *>(malloc(2 * n + 1));
    // 16 bytes hold the longest name, "rsa1024", with its terminator.
    char *m = static_cast<char *>(calloc(1, 16));
    if (h == nullptr || m == nullptr) {
        free(h);
        free(m);
        return sec__no_memory(r, 2 * n + 1);
    }
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        h[2 * i] = digits[v[8 + i] >> 4];
        h[2 * i + 1] = digits[v[8 + i] & 15];
    }
    h[2 * n] = 0;
    uint32_t code = sec__get_be(v + 4);
    strcpy(m, code == SEC_HAS_RSA512 ? "rsa512" : code == SEC_HAS_RSA1024 ? "rsa1024" : "?");
    *hex = h;
    *method = m;
    return cu_set_no_error_1();
}

extern "C" int sec_set_host_token(const char *hex, pv_uint32_t method, sec_buffer_t *token) {
    const char *r = "sec_set_host_token";
    if (hex == nullptr) return sec__bad_param(r, 1, 0, SEC_HAS_BAD_PARAM);
    if (!method_ok(method)) return sec__bad_param(r, 2, method, SEC_HAS_BAD_PARAM);
    if (token == nullptr || *token != nullptr) return sec__bad_param(r, 3, 0, SEC_HAS_BAD_PARAM);
    size_t len = strlen(hex);
    // Odd or oversized text is reported as an internal error, as bad digits are below, not as a
    // bad parameter.
    if (len % 2 != 0 || len / 2 > INT32_MAX - 8) return sec__internal(r, SEC_HAS_INTERNAL, r);
    size_t n = len / 2;
    // malloc(0) may return null, which would be mistaken for lack of memory.
    auto *key = static_cast<unsigned char *>(malloc(n ? n : 1));
    if (key == nullptr) return sec__no_memory(r, n + 8);
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            sec__safe_free(key, n);
            return sec__internal(r, SEC_HAS_INTERNAL, r);
        }
        // 'a' and '1' give 10 << 4 | 1 = 0xa1.
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    int rc = sec__make_token(method, key, n, token, r);
    // The token has its own copy, so the working key is cleared whether or not the token was made.
    sec__safe_free(key, n ? n : 1);
    return rc ? rc : cu_set_no_error_1();
}
