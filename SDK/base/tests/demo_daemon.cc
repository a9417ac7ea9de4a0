// dev_demo: a daemon on CDaemonV1 that the tests run under the controller
// stand-in (or, like a resource manager that hubd starts, without it).
//
//   dev_demo RUN_DIRECTORY LOG_DIRECTORY ALLOWANCE [-t]
//
// -t blocks SIGTERM in the thread that serves the controller and starts a
// runnable thread that does not block it, so that SIGTERM lands on that
// other thread. Exceptions that come out of the daemon object go to the
// error log (standard error, which the controller keeps in its log) with
// their texts. Subsystem-defined requests besides those of CDaemonV1:
//   1600  switch to directories that do not exist (CInvalidParameterV1)
//   1601  throw a CErrorExceptionV1 whose message names the request's text
//   1602  switch to the directories "RUN LOG" of the request's text
#include <pv/dev.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void log_exception(const char *where, const CExceptionV1 &e) {
    std::fprintf(stderr, "dev_demo: %s: exception %s code %d", where, e.what(), e.getErrorCode());
    if (const auto *ee = dynamic_cast<const CErrorExceptionV1 *>(&e)) {
        cu_error_t *error = ee->getError();
        char *text = nullptr;
        cu_get_errmsg_1(error, &text);
        std::fprintf(stderr, ": %s", text ? text : "(no message)");
        cu_rel_errmsg_1(text);
        cu_rel_error_1(error);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// A thread that takes whatever signal reaches it.
class Idle : public CRunnableV1 {
  public:
    Idle() : CRunnableV1(0, 0, 0, 0) {}
    ~Idle() override { syncStop(); }

  protected:
    void *run(void *) override {
        for (;;) pause();
    }
};

class Demo : public CDaemonV1 {
  public:
    void getStatus() override {
        CDaemonV1::getStatus();
        printShortStatus();
        dae_margin_puts(24, "Info trace level");
        dae_status_printf("%u\n", itsTraceComponent->getDetailLevel(1));
        char cwd[4096];
        dae_margin_puts(24, "Run directory");
        dae_status_printf("%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
        dae_margin_puts(0, "");
    }
    void refresh() override {
        CDaemonV1::refresh();
        printString("refreshed\n");
    }
    int otherRequest(short action, short p1, short p2, const void *data, int length) override {
        const char *text = static_cast<const char *>(data);
        try {
            switch (action) {
                case 1600:
                    switchDirectories("/nonexistent/run", "/nonexistent/log");
                    return 0;
                case 1601:
                    throw CErrorExceptionV1(4711, nullptr, "pv_dev_demo.cat", 1, 1,
                                            "Demo failure %1$s.", text ? text : "");
                case 1602: {
                    std::string both = text ? text : "";
                    std::size_t blank = both.find(' ');
                    std::string run = both.substr(0, blank);
                    std::string log = blank == std::string::npos ? "" : both.substr(blank + 1);
                    switchDirectories(run.c_str(), log.c_str());
                    printString("switched\n");
                    return 0;
                }
                default:
                    return CDaemonV1::otherRequest(action, p1, p2, data, length);
            }
        } catch (const CExceptionV1 &e) {
            log_exception("request", e);
            dae_error_printf("%s\n", e.what());
            return 0;
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: dev_demo RUN_DIRECTORY LOG_DIRECTORY ALLOWANCE [-t]\n");
        return 64;
    }
    bool other_thread = argc > 4 && std::strcmp(argv[4], "-t") == 0;
    Demo demo;
    try {
        demo.init(argv[1], argv[2], 65536, std::atol(argv[3]), "_SDK:*=1", "_SDK:*=8");
    } catch (const CExceptionV1 &e) {
        log_exception("init", e);
        return 1;
    }
    std::ofstream("demo.pid") << getpid() << "\n";
    Idle idle;
    if (other_thread) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        idle.start(nullptr);
    }
    int rc;
    try {
        rc = demo.handleDOV();
    } catch (const CExceptionV1 &e) {
        log_exception("handleDOV", e);
        return 1;
    }
    std::fprintf(stderr, "dev_demo: handleDOV returned %d\n", rc);
    return rc;
}
