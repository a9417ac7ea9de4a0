// ZEL.ERrmd: the event response resource manager daemon.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>

#include "ERrmRmcp.h"
#include "erd_trace.h"

namespace {

[[noreturn]] void failStart(const std::exception *exception) {
    ERReportStartFailure(stderr, exception);
    std::fflush(stderr);
    // The library's threads may run already: no exit handlers.
    _exit(kErExitStartFailed);
}

}  // namespace

int main() {
    ERrmDaemon *daemon = nullptr;
    ERrmRmcp *rmcp = nullptr;
    try {
        ERStartDaemon(&daemon, &rmcp);
    } catch (const std::exception &e) {
        failStart(&e);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        failStart(nullptr);
    }
    pTrace->recordId(kErdInfo, 1, kErdTraceLoopStart);
    int rc = daemon->handleDOV();
    delete rmcp;
    delete daemon;
    pTrace->recordInt32(kErdInfo, 1, kErdTraceLoopEnd, rc);
    return rc;
}
