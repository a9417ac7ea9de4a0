// The host files library's parsers of outside bytes: the trusted host list
// (whole image and record by record), key files, hex text and tokens. The
// first byte picks the parser.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "has_int.h"

namespace {

int count(void *arg, const char *name, sec_buffer_t token) {
    *static_cast<size_t *>(arg) += strlen(name) + size_t(token->length);
    return 0;
}

void list_records(const uint8_t *data, size_t size) {
    int fd = memfd_create("thl", 0);
    if (fd < 0) return;
    if (write(fd, data, size) == ssize_t(size) && lseek(fd, 0, SEEK_SET) == 0) {
        sec_thl_entry_t *e = nullptr;
        pv_uint32_t slot = 0;
        while (sec__read_entry_from_thl(fd, &e, &slot) == 0 && e != nullptr) {
            sec_buffer_t t = nullptr;
            if (e->thl_length != 0 && sec__create_token_from_entry(e, &t) == 0)
                sec_release_host_token(&t);
            free(e);
        }
    }
    close(fd);
}

void token(const uint8_t *data, size_t size) {
    sec_buffer_desc tok = {pv_int32_t(size), const_cast<uint8_t *>(data)};
    pv_uint32_t len = 0;
    void *parsed = nullptr;
    if (sec_parse_host_token(&tok, &len, &parsed) == 0) sec_release_parsed_token(&parsed);
    char *hex = nullptr, *method = nullptr;
    if (sec_print_host_token(&tok, &hex, &method) == 0) {
        free(hex);
        free(method);
    }
    if (size > 8) sec__check_key_blob(data + 8, size - 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t pick = data[0] % 5;
    data++;
    size--;
    switch (pick) {
        case 0: {
            size_t total = 0;
            sec__walk_thl_image(data, size, count, &total);
            break;
        }
        case 1:
            list_records(data, size);
            break;
        case 2: {
            sec_buffer_t t = nullptr;
            if (sec__parse_keyfile(data, size, &t) == 0) sec_release_host_token(&t);
            break;
        }
        case 3: {
            std::string text(reinterpret_cast<const char *>(data), size);
            sec_buffer_t t = nullptr;
            if (sec_set_host_token(text.c_str(), 0x2001, &t) == 0) sec_release_host_token(&t);
            break;
        }
        default:
            token(data, size);
    }
    // The thread's error record outlives the input otherwise, which the
    // fuzzer counts as a leak.
    cu_set_no_error_1();
    return 0;
}
