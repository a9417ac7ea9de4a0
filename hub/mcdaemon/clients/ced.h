// Error detail blocks: the catalog text of one of hubd's messages in a
// client's message locale, with typed arguments, as the error part of a
// response carries them (the client formats the text).
//
// Threads: the main thread.
#ifndef HUBD_CLIENTS_CED_H
#define HUBD_CLIENTS_CED_H

#include <pv/cu.h>

#include <string>

struct ced {
    pv_uint32_t body_length;  // bytes after these 12
    pv_uint32_t msg_offset;   // of the text, from the body's start
    pv_uint32_t arg_count;    // 0..8
    unsigned char body[];     // 16-byte arguments, the text, the string arguments
};
static_assert(sizeof(ced) == 12, "error detail head is 12 bytes");
constexpr int kCedMaxArgs = 8;

// A detail for message number of set 3 of pv_hub.cat, opened in locale (the
// daemon's own texts when null or unknown). format: one letter per
// argument, 'i' 32-bit integer, 'L' 64-bit integer, 's' string. Freed with
// free().
ced *mcp_make_ced(const char *locale, int number, const char *format, ...);
// The text of message number of set in catalog (a plain name), opened in
// locale, when its conversions agree with deflt's; deflt (null: empty)
// otherwise.
std::string mcp_catalog_text(const char *locale, const char *catalog, int set, int number,
                             const char *deflt);
// The same for a common-utilities error record (the expression compiler's):
// its catalog (a plain name only), set, number and default text, its
// arguments copied (strings behind the text). More than 8 arguments, or a
// pointer argument, is an internal error.
ced *mcp_make_ced_from_cu_error(const char *locale, const cu_error_t *error);

#endif
