#include <dov.h>
#include <pv/dmsrm_refresh.h>

#include <cstdint>
#include <cstring>

namespace {

// The request record without the controller's header: s16 object type,
// s16 action, two s16 parameters, char[30] object name.
struct __attribute__((packed)) RefreshRequest {
    int16_t objtype;
    int16_t action;
    int16_t p1;
    int16_t p2;
    char objname[30];
};
static_assert(sizeof(RefreshRequest) == 38);

// A subsystem sends a few informational replies at most before the final
// one; a peer that never ends is cut off.
constexpr int kMaxReplies = 64;

}  // namespace

int refreshhub() {
    RefreshRequest req{};
    req.objtype = DOV_SUBSYSTEM;
    req.action = DOV_REFRESH;
    char reply[DOV_REPLY_SIZE];
    int start = 0;
    int cont = 3;
    for (int i = 0; i < kMaxReplies; ++i) {
        short len = sizeof reply;
        if (dovsrqt("", "pvhub", 0, static_cast<short>(sizeof req), &req, &len, reply, &start,
                    &cont) != 0)
            return -1;
        if (cont != DOV_END) continue;
        if (len < DOV_HEADER_SIZE + 2) return -1;
        int16_t rc;
        std::memcpy(&rc, reply + DOV_HEADER_SIZE, sizeof rc);
        return rc == 0 ? 0 : -1;
    }
    return -1;
}
