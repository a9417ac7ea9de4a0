// Host key look-ups and the block transform of credentials.
#include <pv/has.h>
#include <pv/sorbane.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "cas_int.h"
#include "hba.h"

namespace {

// Fetches host keys as raw blobs and runs credential buffers through Quib_rsa block by block. The
// two look-up functions pass a token to token_to_blob, which copies out the key bytes for the
// caller. hba__crypt_encdata frames the data into blocks as long as the modulus and replaces the
// buffer, and hba__crypt_decdata checks and removes that frame in place. Both size their work with
// modulus_bytes and call blob_complete before Quib_rsa sees the key, and both leave the caller's
// data as it was when they fail.
int bad_param(int id, const char *function, int position, std::uintptr_t value) {
    return cas__set_error(id, CAS_M_2651_119, function, position,
                          static_cast<unsigned>(value & 0xffffffffu));
}

int corrupt() { return cas__set_error(CAS_E_NOTARGET, CAS_M_2651_130); }

// Reads the bit count from bytes 1 and 2 of the blob, high byte first, and rounds up to bytes:
// 1024 bits give (1024 + 7) / 8 = 128. A blob too short to hold its head gives 0, which callers
// refuse through k < 3.
std::size_t modulus_bytes(const sec_buffer_desc *key) {
    auto *b = static_cast<const std::uint8_t *>(key->value);
    if (key->length < 3) return 0;
    return ((std::size_t(b[1]) << 8 | b[2]) + 7) / 8;
}

// Quib_rsa reads the blob by its own type and size: a blob shorter than
// that (a damaged list entry) must not send it past the buffer.
bool blob_complete(const sec_buffer_desc *key, std::size_t k) {
    auto *b = static_cast<const std::uint8_t *>(key->value);
    std::size_t have = static_cast<std::size_t>(key->length), need;
    std::size_t bits = std::size_t(b[1]) << 8 | b[2];
    switch (b[0]) {
        case QUIB_RSA_CRT:
            // Five numbers of half the modulus size follow the head: for 1024 bits each takes 64
            // bytes, so need is 3 + 320 = 323.
            need = 3 + 5 * (((bits + 1) / 2 + 7) / 8);
            break;
        case QUIB_RSA_PRIVATE:
            need = 3 + 2 * k;
            break;
        case QUIB_RSA_PUBLIC:
            // The byte after the modulus holds the length of what follows, so it must lie inside
            // the blob before it is read. With k = 128 it is b[131]; a value of 3 there makes need
            // 135.
            if (have < 3 + k + 1) return false;
            need = 3 + k + 1 + b[3 + k];
            break;
        default:
            return false;
    }
    return have >= need;
}

// A zero-filled output and one block, or neither.
bool buffers(std::size_t out_size, std::size_t k, std::uint8_t **out, std::uint8_t **block) {
    *out = static_cast<std::uint8_t *>(std::calloc(out_size, 1));
    *block = static_cast<std::uint8_t *>(std::malloc(k));
    // free accepts null, so one cleanup path covers either allocation failing.
    if (*out && *block) return true;
    std::free(*out);
    std::free(*block);
    return false;
}

bool args_ok(const sec_buffer_desc *key, const sec_buffer_desc *data) {
    return key && key->length > 0 && key->value && data && data->length > 0 && data->value;
}

// The blob of a fetched token (rc: the fetch's result); the token goes.
int token_to_blob(int rc, sec_buffer_t *token, sec_buffer_desc *key) {
    // On success the caller owns the malloc'ed copy in key. The token is released on every path,
    // including a failed fetch or parse.
    pv_uint32_t len = 0;
    void *parsed = nullptr;
    if (rc == 0) rc = sec_parse_host_token(*token, &len, &parsed);
    if (rc == 0) {
        auto *copy = static_cast<std::uint8_t *>(std::malloc(len ? len : 1));
        if (!copy) {
            rc = cas__alloc_failed(__FILE__, __LINE__);
        } else {
            // The key bytes start 8 bytes into the parsed token, which is why the wipe below
            // covers len + 8.
            std::memcpy(copy, static_cast<std::uint8_t *>(parsed) + 8, len);
            key->value = copy;
            key->length = static_cast<pv_int32_t>(len);
        }
        explicit_bzero(parsed, std::size_t(len) + 8);
        sec_release_parsed_token(&parsed);
    }
    sec_release_host_token(token);
    return rc;
}

}  // namespace

int hba__crypt_get_local_id(int selector, sec_buffer_desc *key) {
    static const char fn[] = "hba__crypt_get_local_id";
    if (selector != SEC_HAS_PRIVATE_KEY && selector != SEC_HAS_PUBLIC_KEY)
        return bad_param(CAS_E_INTERNAL, fn, 1, unsigned(selector));
    if (!key) return bad_param(CAS_E_INTERNAL, fn, 2, 0);
    sec_buffer_t token = nullptr;
    return token_to_blob(sec_get_localhost_token(selector, &token), &token, key);
}

int hba__crypt_get_target_id(const char *host, sec_buffer_desc *key) {
    static const char fn[] = "hba__crypt_get_target_id";
    if (!host || !*host) return bad_param(CAS_E_INTERNAL, fn, 1, 0);
    if (!key) return bad_param(CAS_E_INTERNAL, fn, 2, 0);
    sec_buffer_t token = nullptr;
    return token_to_blob(sec_get_host_token(host, &token), &token, key);
}

int hba__crypt_encdata(const sec_buffer_desc *key, sec_buffer_desc *data) {
    static const char fn[] = "hba__crypt_encdata";
    if (!args_ok(key, data)) return bad_param(CAS_E_INTERNAL, fn, 1, 0);
    const std::size_t k = modulus_bytes(key);
    // k must be at least 3 so that p is at least 1; a smaller k would make the division below fail
    // or wrap.
    if (k < 3 || !blob_complete(key, k)) return bad_param(29, fn, 1, k);
    const std::size_t p = k - 2, len = static_cast<std::size_t>(data->length);
    // Each block carries p = k - 2 bytes of data, rounded up to whole blocks. With k = 64, 100
    // bytes need (100 + 61) / 62 = 2 blocks and give 128 bytes of output.
    const std::size_t n = (len + p - 1) / p;
    std::uint8_t *out, *block;
    if (!buffers(n * k, k, &out, &block)) return cas__alloc_failed(__FILE__, __LINE__);
    auto *in = static_cast<const std::uint8_t *>(data->value);
    int rc = 0;
    for (std::size_t i = 0; i < n && rc == 0; ++i) {
        const std::size_t take = len - i * p < p ? len - i * p : p;
        // The frame is a zero byte, the data, zero padding and a final 0xFF. The leading zero
        // keeps the block's value below a modulus whose first byte is not zero.
        std::memset(block, 0, k);
        std::memcpy(block + 1, in + i * p, take);
        block[k - 1] = 0xFF;
        if (Quib_rsa(static_cast<const std::uint8_t *>(key->value), block) != int32_t(k))
            rc = bad_param(29, "Quib_rsa", 1, k);
        else
            std::memcpy(out + i * k, block, k);
    }
    explicit_bzero(block, k);
    std::free(block);
    if (rc != 0) {
        std::free(out);
        return rc;
    }
    // The old buffer is dealt with only after every block has succeeded, and before its pointer is
    // replaced.
    cas__wipe(data);
    data->value = out;
    data->length = static_cast<pv_int32_t>(n * k);
    return 0;
}

int hba__crypt_decdata(const sec_buffer_desc *key, sec_buffer_desc *data) {
    static const char fn[] = "hba__crypt_decdata";
    if (!args_ok(key, data)) return bad_param(CAS_E_INTERNAL, fn, 1, 0);
    const std::size_t k = modulus_bytes(key);
    if (k < 3 || !blob_complete(key, k)) return bad_param(29, fn, 1, k);
    const std::size_t len = static_cast<std::size_t>(data->length);
    // The bytes come from another host: whole blocks or nothing.
    if (len % k != 0) return corrupt();
    auto *kb = static_cast<const std::uint8_t *>(key->value);
    // A plain key carries its modulus right after the head; CRT blobs are
    // private and never decrypt credentials.
    const std::uint8_t *modulus = kb[0] == QUIB_RSA_CRT ? nullptr : kb + 3;
    std::uint8_t *out, *block;
    if (!buffers(len, k, &out, &block)) return cas__alloc_failed(__FILE__, __LINE__);
    auto *in = static_cast<const std::uint8_t *>(data->value);
    int rc = 0;
    for (std::size_t i = 0; i < len / k && rc == 0; ++i) {
        std::memcpy(block, in + i * k, k);
        // memcmp compares from the first, most significant byte, so a block equal to or above the
        // modulus is refused before the transform.
        if (modulus && std::memcmp(block, modulus, k) >= 0)
            rc = corrupt();
        else if (Quib_rsa(kb, block) != int32_t(k))
            rc = bad_param(29, "Quib_rsa", 1, k);
        else if (block[0] != 0x00 || block[k - 1] != 0xFF)
            rc = corrupt();
        else
            std::memcpy(out + i * (k - 2), block + 1, k - 2);
    }
    explicit_bzero(block, k);
    std::free(block);
    if (rc != 0) {
        explicit_bzero(out, len);
        std::free(out);
        return rc;
    }
    // The length is not changed: for k = 64 and 128 bytes in, the buffer ends up with 124 payload
    // bytes and 4 zero bytes from calloc.
    std::memcpy(data->value, out, len);
    explicit_bzero(out, len);
    std::free(out);
    return 0;
}
