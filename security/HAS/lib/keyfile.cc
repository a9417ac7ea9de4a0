// The local key files: reading a token, generating a pair, printing.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "has_int.h"

namespace {

// Reads exactly len bytes; false on a short read or an error.
bool read_full(int fd, void *buf, size_t len) {
    size_t got = 0;
    return sec__read_full(fd, buf, len, &got) == 0 && got == len;
}

// Expects fd at the start of the file and already locked by the caller, who also unlocks and
// closes it. The head is taken in host byte order, just as it lies on disk, and its method word
// goes straight into the token.
int read_keyfile(int fd, const char *file, sec_buffer_t *token) {
    struct stat st;
    uint32_t head[3];
    // The size is fetched so that the length word can be checked before it is used for an
    // allocation. A 16-byte file leaves 4 bytes after the 12-byte head, so a length of 4 passes
    // and 5 is refused. Extra bytes after the key are ignored.
    if (fstat(fd, &st) != 0) return sec__internal("fstat", errno, "sec_get_localhost_token");
    if (!read_full(fd, head, sizeof head))
        return sec__set_error(SEC_HAS_FILE, 17, file, 292, errno);
    // The length is trusted no further than the file reaches.
    if (st.st_size < SEC_KF_HEAD || head[2] > uint64_t(st.st_size) - SEC_KF_HEAD)
        return sec__set_error(SEC_HAS_FILE, 17, file, 292, 0);
    // A key of length 0 still asks for one byte, because malloc(0) may return null and that would
    // be reported as lack of memory.
    auto *key = static_cast<unsigned char *>(malloc(head[2] ? head[2] : 1));
    if (key == nullptr) return sec__no_memory("sec_get_localhost_token", head[2]);
    int rc = read_full(fd, key, head[2])
                 ? sec__make_token(head[1], key, head[2], token, "sec_get_localhost_token")
                 : sec__set_error(SEC_HAS_FILE, 17, file, 292, errno);
    // Released whether or not the token could be made, with the same size that was passed to
    // malloc.
    sec__safe_free(key, head[2] ? head[2] : 1);
    return rc;
}

// Random source handed to Quib_rsaKeyGen. It keeps asking until getrandom has delivered its byte,
// so an interrupted call is never mistaken for random data.
uint8_t random_byte() {
    uint8_t b;
    while (getrandom(&b, 1, 0) != 1) {
    }
    return b;
}

}  // namespace

// Reads the key file format from memory, with the same length rules as read_keyfile. The caller's
// token must come in as null, so that one already held is not overwritten and lost.
extern "C" int sec__parse_keyfile(const unsigned char *buf, size_t len, sec_buffer_t *token) {
    if (token == nullptr || *token != nullptr)
        return sec__bad_param("sec__parse_keyfile", 3, 0, SEC_HAS_INTERNAL);
    uint32_t head[3];
    // Must come before the subtraction below, which is unsigned: with 11 bytes, len - 12 would
    // wrap to a huge number and let any length through.
    if (len < SEC_KF_HEAD) return sec__set_error(SEC_HAS_FILE, 17, "key file", 292, 0);
    // Copied rather than cast, since buf need not be aligned for 32-bit words.
    memcpy(head, buf, sizeof head);
    if (head[2] > len - SEC_KF_HEAD) return sec__set_error(SEC_HAS_FILE, 17, "key file", 292, 0);
    return sec__make_token(head[1], buf + SEC_KF_HEAD, head[2], token, "sec__parse_keyfile");
}

// Holds a read lock while the file is read. The steps are chained through rc, so the first failure
// skips the rest and falls through to the common close and free.
extern "C" int sec_get_localhost_token(int selector, sec_buffer_t *token) {
    const char *r = "sec_get_localhost_token";
    if (selector != SEC_HAS_PRIVATE_KEY && selector != SEC_HAS_PUBLIC_KEY)
        return sec__bad_param(r, 1, unsigned(selector), SEC_HAS_BAD_PARAM);
    if (token == nullptr || *token != nullptr) return sec__bad_param(r, 2, 0, SEC_HAS_BAD_PARAM);
    char *name = nullptr;
    int fd = -1;
    int rc = sec__get_keyfile_name(selector, &name);
    if (rc == 0) rc = sec__open_file(name, 0, &fd);
    if (rc == 0) rc = sec__readlock_file(fd, r);
    if (rc == 0) {
        rc = read_keyfile(fd, name, token);
        // The unlock is tried even when the read failed. If the unlock alone fails, the new token
        // is taken back, so an error return does not leave the caller owning one; a read error
        // takes precedence over an unlock error.
        int urc = sec__unlock_file(fd, r);
        if (rc == 0 && urc != 0) {
            sec_release_host_token(token);
            rc = urc;
        }
    }
    sec__close_file(&fd);
    free(name);
    return rc ? rc : cu_set_no_error_1();
}

// Makes the pair in memory only and writes no key file. The caller ends up with both tokens or
// with neither.
extern "C" int sec_generate_rsa_localhost_token(pv_uint32_t method, sec_buffer_t *private_token,
                                                sec_buffer_t *public_token) {
    const char *r = "sec_generate_rsa_localhost_token";
    if (method != SEC_HAS_RSA512 && method != SEC_HAS_RSA1024)
        return sec__bad_param(r, 1, method, SEC_HAS_INTERNAL);
    if (private_token == nullptr || *private_token != nullptr)
        return sec__bad_param(r, 2, 0, SEC_HAS_BAD_PARAM);
    if (public_token == nullptr || *public_token != nullptr)
        return sec__bad_param(r, 3, 0, SEC_HAS_BAD_PARAM);
    int bits = method == SEC_HAS_RSA512 ? 512 : 1024;
    // For 512 bits k is 64, giving 131 bytes for the private blob and 69 for the public one; for
    // 1024 bits k is 128, giving 259 and 133.
    size_t k = size_t(bits + 7) / 8, plen = 2 * k + 3, publen = k + 5;
    auto *priv = static_cast<uint8_t *>(calloc(1, plen));
    auto *pub = static_cast<uint8_t *>(calloc(1, publen));
    // Both allocations are tested together, so either pointer may be null here; free accepts that.
    if (priv == nullptr || pub == nullptr) {
        free(priv);
        free(pub);
        return sec__no_memory(r, plen);
    }
    int rc = 0;
    // The public key is derived from the private blob, so it is made only after key generation has
    // succeeded.
    if (Quib_rsaKeyGen(bits, QUIB_RSA_PRIVATE, Quib_RSA_PUB_EXP_3, priv, random_byte) == nullptr)
        rc = sec__internal("Quib_rsaKeyGen", Quib_errno, r);
    else if (Quib_rsaMakePublicKey(priv, Quib_RSA_PUB_EXP_3, pub) == nullptr)
        rc = sec__internal("Quib_rsaMakePublicKey", Quib_errno, r);
    if (rc == 0) rc = sec__make_token(method, priv, plen, private_token, r);
    if (rc == 0) {
        rc = sec__make_token(method, pub, publen, public_token, r);
        // The private token already exists at this point and has to go when its public half cannot
        // be made.
        if (rc) sec_release_host_token(private_token);
    }
    sec__safe_free(priv, plen);
    sec__safe_free(pub, publen);
    return rc ? rc : cu_set_no_error_1();
}

// Prints the public key file only. Both strings must come in as null and belong to the caller
// afterwards.
extern "C" int sec_print_localhost_token(char **hex, char **method) {
    const char *r = "sec_print_localhost_token";
    if (hex == nullptr || *hex != nullptr) return sec__bad_param(r, 1, 0, SEC_HAS_BAD_PARAM);
    if (method == nullptr || *method != nullptr) return sec__bad_param(r, 2, 0, SEC_HAS_BAD_PARAM);
    sec_buffer_t token = nullptr;
    int rc = sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &token);
    if (rc == 0) rc = sec_print_host_token(token, hex, method);
    sec_release_host_token(&token);
    return rc;
}
