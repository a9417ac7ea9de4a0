// ZEL.ServiceRMd: the service event resource manager daemon.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "service_rm.h"

extern char **environ;

namespace {

const char kName[] = "ZEL.ServiceRM";
const char kDiagnostics[] = "/usr/lpp/diagnostics/bin/diagServiceEvent";

void reportStartFailure(const std::exception *e) {
    std::fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file",
                 kName, e != nullptr ? e->what() : "unknown");
    if (auto *plain = dynamic_cast<const CExceptionV1 *>(e))
        std::fprintf(stderr, "error code = %d\n", plain->getErrorCode());
    if (auto *withError = dynamic_cast<const CErrorExceptionV1 *>(e)) {
        cu_error_t *error = withError->getError();
        char *text = nullptr;
        if (error != nullptr) cu_get_errmsg_1(error, &text);
        std::fprintf(stderr, "  Message=%s\n", text != nullptr ? text : "");
        cu_rel_errmsg_1(text);
        if (error != nullptr) cu_rel_error_1(error);
    }
    std::fflush(stderr);
    // Library threads may be running already: no exit handlers.
    _exit(1);
}

// Started without a shell and reaped, so that no zombie stays behind.
void startDiagnostics() {
    struct stat st;
    if (stat(kDiagnostics, &st) != 0) return;
    const char *argv[] = {kDiagnostics, nullptr};
    spawnInBackground(kDiagnostics, argv);
}

}  // namespace

int main(int argc, char **argv) {
    ServiceRMDaemon *daemon = nullptr;
    ServiceRMRmcp *rmcp = nullptr;
    try {
        pSedTrace = CTraceManagerV1::newComponent("_SED", traceCategories, numberOfCategories);
        if (pSedTrace == nullptr) throw RMNoTraceV1();
        daemon = new ServiceRMDaemon(kName, 0x40000, 0x500000,
                                     "*:Errors=255,_RMF:Info=2,_SED:Info=1", "*:*=255");
        rmcp = new ServiceRMRmcp(kName, 1);
        cu_error_t *error = nullptr;
        if (rmcp->createRCCP("ZEL.ServiceEvent", &error) == nullptr) {
            if (error != nullptr) cu_rel_error_1(error);
            throw RMOperErrorV1("main", __LINE__, __FILE__, "new ZEL.ServiceEvent", 0);
        }
        for (int i = 1; i < argc; ++i)
            if (isDebugArgument(argv[i])) VntDEBUG.store(1);
        auto *vnt = static_cast<VntRccp *>(rmcp->createRCCP("ZEL.Vnt", &error));
        if (vnt == nullptr) {
            if (error != nullptr) cu_rel_error_1(error);
            throw RMOperErrorV1("main", __LINE__, __FILE__, "new ZEL.Vnt", 0);
        }
        vnt->initVntPrivate();
        pthread_t thread;
        rmcp->start(&thread);
        if (!vnt->startUp(argc, argv))
            __VError("main: the ZEL.Vnt class control point could not be initialized");
        vnt->miscStartUp();
        startDiagnostics();
    } catch (const std::exception &e) {
        reportStartFailure(&e);
    }
    __TRACE_ID(SED_INFO, 1, 0);
    int rc = daemon->handleDOV();
    delete rmcp;
    delete daemon;
    if (pSedTrace != nullptr) pSedTrace->recordInt32(SED_INFO, 1, 1, rc);
    return rc;
}
