// The parts of ffdc_logerr that turn its options into what the error-log
// routine takes: the event type, the template code from a header file, and
// the detail data packed from the -d, -x and -y lists.
#ifndef PV_FFDC_BIN_LOGERR_DETAIL_H
#define PV_FFDC_BIN_LOGERR_DETAIL_H

#include <cstddef>
#include <string>

#include "cmd.h"

namespace pv::ffdc {

// The messages of ffdc_logerr (set 4).
const cmd::Messages &logerr_messages();

// The event type of a name ("FFDC_EMERG" ... "FFDC_DEBUG"). An empty or
// unknown name is FFDC_DEBUG after message 12, which quiet does not stop.
int fc_convert_event(const char *name);

// fc_get_template_code: the code of label in a header file, from a line
// "#define <label> <code in hex>" (lines of up to 255 characters, words
// split at blanks). 0 and *code; -1 the file cannot be opened (message 7 and
// the system's text unless quiet); -2 no such label (message 8 unless
// quiet).
int fc_get_template_code(const char *file, const char *label, bool quiet, unsigned *code);

// The detail data of an error-log entry: at most 100 bytes.
constexpr size_t kDetailDataMax = 100;
struct DetailData {
    unsigned char bytes[kDetailDataMax] = {};
    size_t length = 0;       // bytes used
    bool truncated = false;  // a value was cut, or items were left out
};

// fc_convert_detail_data: the items of -d, with the types of -x ("DEC" a
// 4-byte integer, "HEX" 4-byte words of 8 hex digits, "ALPHA" text) and the
// lengths of -y, packed one after another in host byte order. From the
// first item without a type or a length on (messages 9, 10 unless quiet),
// items are copied as their plain text; an unknown type is taken as ALPHA
// (message 11 unless quiet).
DetailData fc_convert_detail_data(const std::string &items, const std::string &types,
                                  const std::string &lengths, bool quiet);

}  // namespace pv::ffdc

#endif
