// What the units of rm/ share and nobody else needs: unaligned reads and
// writes of packet fields, the paths of a manager, and the message numbers
// of set 3 that the room logs.
#ifndef HUBD_RM_INTERNAL_H
#define HUBD_RM_INTERNAL_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "rm/rm.h"

namespace rm_detail {

// Packets lie at any offset of a message buffer: fields are copied.
inline pv_uint32_t rd32(const pv_uint8_t *p, size_t at) {
    pv_uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}
inline pv_uint16_t rd16(const pv_uint8_t *p, size_t at) {
    pv_uint16_t v;
    std::memcpy(&v, p + at, 2);
    return v;
}
inline void wr32(void *p, size_t at, pv_uint32_t v) {
    std::memcpy(static_cast<char *>(p) + at, &v, 4);
}
inline void wr16(void *p, size_t at, pv_uint16_t v) {
    std::memcpy(static_cast<char *>(p) + at, &v, 2);
}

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
