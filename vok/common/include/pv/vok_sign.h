// Signed structured data: a run of structured-data elements (strings and
// binaries only) is turned into one byte string, which is signed and checked
// with the security library's message signatures under a shared 8-byte key;
// key and signature bytes move between security buffers and binary values,
// and a key is rendered as hexadecimal text for the command that stores it
// on a machine.
//
// Marshalled form: the elements' bytes in order, a string without its NUL, a
// binary without its length word; no tags, lengths or separators. A caller
// that needs element boundaries to count must fix them itself (fixed layouts,
// checked names).
//
// Every operation returns 0 on success; none keeps state, traces or sets an
// error record of its own (the security library sets the caller's).
#ifndef PV_VOK_SIGN_H
#define PV_VOK_SIGN_H

#include <pv/cu.h>
#include <pv/sec.h>

class VOK_COMMON {
  public:
    VOK_COMMON() = delete;

    // 1 no elements or count below 1, 2 an element of another type (nothing
    // allocated), 3 nothing to marshal, 4 no memory. out->value comes from
    // malloc; the caller frees it with free.
    static int marshalSD(const pv_structured_data_element_t *elements, int count, sec_buffer_t out);
    // -1 to -4 for marshal failures 1 to 4, else sec_prepare_message's
    // result; the signature is freed with sec_release_buffer.
    static int signSD(const pv_structured_data_element_t *elements, int count, sec_buffer_t key,
                      sec_buffer_t signature);
    // 0 verified, 1 to 4 marshal failures, 5 the signature does not verify.
    static int verifySD(const pv_structured_data_element_t *elements, int count, sec_buffer_t key,
                        sec_buffer_t signature);
    // A new binary (malloc) holding the buffer's bytes; 1 without memory.
    static int sec2binary(sec_buffer_t buffer, pv_binary_t **out);
    // A view of the binary's bytes, no copy.
    static void binary2sec(const pv_binary_t *binary, sec_buffer_t out);

    class SecBufferConvert {
      public:
        // 2n+1 characters of lower-case hexadecimal and a NUL (new[]); null
        // when n is 0 or negative.
        char *convertKeyToASCII(const unsigned char *key, int n);
        // Byte i from characters 2i and 2i+1 (new[], as many bytes as the
        // text has characters, so the upper half is zero); null for null
        // text. A character that is not a hexadecimal digit counts as 0.
        unsigned char *convertASCIIToKey(const char *text);
    };
};

#endif
