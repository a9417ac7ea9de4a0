// hubd's message trace zeroes the security buffers of the client messages
// it copies, following offsets that come from the client: no offset or
// count may take it outside the message. The first byte picks the kind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    pv_uint8_t kind = data[0] & 1 ? XCB_CLNTRSP : XCB_CLNTCMD;
    // An exact-size heap copy, so that the sanitizer sees any step past it.
    std::vector<unsigned char> message(data + 1, data + size);
    std::vector<unsigned char> before = message;
    bool client = msgtrace_redact(message.data(), message.size(), kind);
    // Only zeroes are written, and nothing at all to what is no client message.
    for (std::size_t i = 0; i < message.size(); ++i)
        if (message[i] != before[i] && (message[i] != 0 || !client)) __builtin_trap();
    return 0;
}
