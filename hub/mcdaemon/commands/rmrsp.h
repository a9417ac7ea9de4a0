// Responses to clients built from a resource manager's response packet:
// the common response header, the additional data, and the manager's error
// record turned into the client's error part (the catalog text in the
// command's message locale, the arguments, the failure identifier).
//
// Threads: the main thread only.
#ifndef HUBD_COMMANDS_RMRSP_H
#define HUBD_COMMANDS_RMRSP_H

#include <pv/hubcp_format.h>
#include <pv/rm_format.h>

#include <string>
#include <vector>

#include "clients/clients.h"

// Where the additional data lies in the packet.
struct rm_data_desc {
    pv_uint32_t offset;
    pv_uint32_t length;
};

// At most this many string arguments are copied; later ones get -1.
constexpr pv_uint32_t kRmRspMaxStrings = 4096;

// A manager's error record read from its packet: the catalog text in the
// locale, the arguments, the failure identifier and the string arguments
// (the first kRmRspMaxStrings of them).
struct rm_error_parts {
    bool present = false;
    rmi_error_data_t e{};
    std::vector<rmi_error_arg_t> args;
    std::string text, ffdc;
    bool have_ffdc = false;
    std::vector<std::string> strings;
    std::vector<bool> copied;
    size_t string_room = 0;
    // Bytes it takes in a response: arguments, identifier, text, strings.
    size_t size() const {
        return present ? 16 * args.size() + (have_ffdc ? ffdc.size() + 1 : 0) + text.size() + 1 +
                             string_room
                       : 0;
    }
};
// Offsets of the packet (len bytes) that leave it are taken as absent.
rm_error_parts rm_error_read(const char *locale, const void *packet, pv_uint32_t len,
                             pv_uint32_t error_offset);
// Writes the parts into the response r from offset at (size() bytes) and
// fills the client's error part err with offsets from r's start.
void rm_error_write(unsigned char *r, pv_uint32_t at, const rm_error_parts &parts,
                    hubcp_error_t *err);

// One response in the next slot of the session's response in build
// (count: responses announced for a new message): fixed bytes (a multiple
// of 8) with the common header, the additional data at fixed, then from
// the error record at error_offset (RMI_NO_OFFSET none) the arguments, the
// failure identifier, the text and the string arguments; a peer session's
// trailer takes the packet's final flag and its command code. The caller
// fills words 1, 2 and 3 and the fixed part. Offsets of the packet (len
// bytes) that leave it are taken as absent.
void *mcprsp_rm_common(const rsp_context &ctx, const char *locale, pv_uint32_t count,
                       pv_uint32_t fixed, pv_uint32_t error_offset, const void *packet,
                       pv_uint32_t len, const rm_data_desc *data);

#endif
