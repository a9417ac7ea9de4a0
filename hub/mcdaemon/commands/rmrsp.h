// Responses to clients built from a resource manager's response packet:
// the common response header, the additional data, and the manager's error
// record turned into the client's error part (the catalog text in the
// command's message locale, the arguments, the failure identifier).
//
// Threads: the main thread only.
#ifndef HUBD_COMMANDS_RMRSP_H
#define HUBD_COMMANDS_RMRSP_H

#include <pv/rm_format.h>

#include "clients/clients.h"

// Where the additional data lies in the packet.
struct rm_data_desc {
    pv_uint32_t offset;
    pv_uint32_t length;
};

// At most this many string arguments are copied; later ones get -1.
constexpr pv_uint32_t kRmRspMaxStrings = 4096;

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
