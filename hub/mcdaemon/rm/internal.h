// What the units of rm/ share and nobody else needs: unaligned reads and
// writes of packet fields, the paths of a manager, and the message numbers
// of set 3 that the room logs.
#ifndef HUBD_RM_INTERNAL_H
#define HUBD_RM_INTERNAL_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "rm/rm.h"

namespace rm_detail {

using hubd_bytes::rd16;
using hubd_bytes::rd32;
using hubd_bytes::wr16;
using hubd_bytes::wr32;

inline std::string path_of(const char *format, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    return buffer;
}

inline rsrc_mgr_ctrl_t *manager(pv_uint32_t id) {
    if (rsrc_mgr_ctrl_ptrs == nullptr || id > CDB_max_rm_id) return nullptr;
    return rsrc_mgr_ctrl_ptrs[id];
}

// Message numbers of set 3 (2610-2nn is number nn - 167).
enum : int {
    kMsgSyscall = 35,      // 2610-202
    kMsgTooManyFds = 36,   // 2610-203
    kMsgNoUser = 38,       // 2610-205
    kMsgDirCall = 41,      // 2610-208
    kMsgExec = 42,         // 2610-209
    kMsgStartOutput = 43,  // 2610-210
    kMsgIdentShort = 44,   // 2610-211
    kMsgIdentBad = 45,     // 2610-212
    kMsgNoConnect = 46,    // 2610-213
    kMsgBadMessage = 47,   // 2610-214
};

void now(timeval *tv);

}  // namespace rm_detail

#endif
