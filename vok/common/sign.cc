// Signed structured data over the security library's message signatures.
#include <pv/sec_mac.h>
#include <pv/vok_sign.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr pv_uint32_t kSign = 0x100000;

}  // namespace

// Joins the elements' bytes in order into one buffer, without string terminators, separators or
// lengths, so signer and verifier must pass the same bytes in the same order. Returns 0, or 1 for
// bad arguments, 2 for another data type, 3 when there are no bytes, 4 when they are too many or
// memory runs out. On failure out is left as it was; on success the caller frees out->value with
// free.
int VOK_COMMON::marshalSD(const pv_structured_data_element_t *elements, int count,
                          sec_buffer_t out) {
    if (elements == nullptr || count < 1 || out == nullptr) return 1;
    // The first pass only measures; it must count the same elements as the copying pass below, or
    // the copy would not fit the buffer. Null pointers count as zero bytes in both.
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        const pv_structured_data_element_t &e = elements[i];
        if (e.data_type == PV_CHAR_PTR)
            total += e.value.ptr_char != nullptr ? std::strlen(e.value.ptr_char) : 0;
        else if (e.data_type == PV_BINARY_PTR)
            total += e.value.ptr_binary != nullptr ? e.value.ptr_binary->length : 0;
        else
            return 2;
    }
    if (total == 0) return 3;
    // out->length is a signed 32-bit integer, so a larger total could not be stored in it.
    if (total > 0x7fffffff) return 4;
    auto *buf = static_cast<unsigned char *>(std::calloc(1, total));
    if (buf == nullptr) return 4;
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        const pv_structured_data_element_t &e = elements[i];
        if (e.data_type == PV_CHAR_PTR && e.value.ptr_char != nullptr) {
            size_t n = std::strlen(e.value.ptr_char);
            std::memcpy(buf + at, e.value.ptr_char, n);
            at += n;
        } else if (e.data_type == PV_BINARY_PTR && e.value.ptr_binary != nullptr) {
            std::memcpy(buf + at, e.value.ptr_binary->data, e.value.ptr_binary->length);
            at += e.value.ptr_binary->length;
        }
    }
    out->length = static_cast<pv_int32_t>(total);
    out->value = buf;
    return 0;
}

// A marshalling failure comes back negated, for example -1 for a count of 0, which keeps it apart
// from the library's own code, passed on unchanged.
int VOK_COMMON::signSD(const pv_structured_data_element_t *elements, int count, sec_buffer_t key,
                       sec_buffer_t signature) {
    sec_buffer_desc message{};
    if (int rc = marshalSD(elements, count, &message); rc != 0) return -rc;
    int rc = sec_prepare_message(key, kSign, &message, signature);
    std::free(message.value);
    return rc;
}

// Marshals just as signSD does. Codes 1 to 4 are marshalSD's, and 5 stands for whatever error the
// library reports when it checks the signature.
int VOK_COMMON::verifySD(const pv_structured_data_element_t *elements, int count, sec_buffer_t key,
                         sec_buffer_t signature) {
    sec_buffer_desc message{};
    if (int rc = marshalSD(elements, count, &message); rc != 0) return rc;
    int rc = sec_process_message(key, kSign, &message, signature);
    std::free(message.value);
    return rc == 0 ? 0 : 5;
}

// Header and bytes share one malloc block, so a single free releases both. A null or empty buffer
// gives a binary of length 0, not a failure.
int VOK_COMMON::sec2binary(sec_buffer_t buffer, pv_binary_t **out) {
    size_t n = buffer != nullptr && buffer->length > 0 ? static_cast<size_t>(buffer->length) : 0;
    auto *b = static_cast<pv_binary_t *>(std::malloc(sizeof(pv_binary_t) - 1 + n));
    if (b == nullptr) return 1;
    b->length = static_cast<pv_uint32_t>(n);
    if (n > 0) std::memcpy(b->data, buffer->value, n);
    *out = b;
    return 0;
}

// Nothing is copied: out points into binary, which must outlive it, and out->value must not be
// freed on its own.
void VOK_COMMON::binary2sec(const pv_binary_t *binary, sec_buffer_t out) {
    out->length = static_cast<pv_int32_t>(binary->length);
    out->value = const_cast<pv_uint8_t *>(binary->data);
}

// Two digits for each byte, high half first: the bytes 0x0f 0xa0 become "0fa0". The caller
// releases the text with delete[].
char *VOK_COMMON::SecBufferConvert::convertKeyToASCII(const unsigned char *key, int n) {
    if (key == nullptr || n <= 0) return nullptr;
    static const char digits[] = "0123456789abcdef";
    char *text = new (std::nothrow) char[2 * static_cast<size_t>(n) + 1];
    if (text == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) {
        text[2 * i] = digits[key[i] >> 4];
        text[2 * i + 1] = digits[key[i] & 0xf];
    }
    text[2 * n] = '\0';
    return text;
}

namespace {

// A character that is no hex digit yields 0, just as '0' does.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

}  // namespace

// Turns "abc" into 0xab 0xc0. The array is as long as the text, at least one byte, and zeroed, so
// the bytes after the converted ones are 0. The length is not reported; the caller releases the
// array with delete[].
unsigned char *VOK_COMMON::SecBufferConvert::convertASCIIToKey(const char *text) {
    if (text == nullptr) return nullptr;
    size_t len = std::strlen(text);
    auto *key = new (std::nothrow) unsigned char[len > 0 ? len : 1]();
    if (key == nullptr) return nullptr;
    // An odd last character stands alone as the high digit; nothing past
    // the text is read.
    for (size_t i = 0; 2 * i < len; ++i) {
        int hi = nibble(text[2 * i]);
        int lo = 2 * i + 1 < len ? nibble(text[2 * i + 1]) : 0;
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return key;
}
