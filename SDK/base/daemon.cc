// The daemon object: start-up under the subsystem controller and the loop
// that serves its requests.
#include <fcntl.h>
#include <poll.h>
#include <pv/dev_daemon.h>
#include <pv/dev_exception.h>
#include <pv/tr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs one daemon process under the subsystem controller: init prepares directories, tracing and
// the controller channel, and handleDOV then serves requests until exitFlag is set. Controller
// requests arrive through dae_DOV_req as calls to the static stubs, which find the object through
// the_daemon and pass the call on to its methods. SIGTERM takes another path: its stub stores the
// signal number and writes to the wake pipe, and the loop itself then calls stopCancel. A first
// init has to succeed before handleDOV, which throws while isInited is 0.
constexpr std::size_t kMaxLogDirectory = 4088;
const char kTraceFile[] = "trace";
const char kTraceOff[] = "*:*=0";
constexpr short kTraceDetailRequest = 1001;
constexpr short kDebugControlRequest = 1002;
constexpr unsigned int kInfo = 1, kExceptions = 2;

// Trace ids of component _SDK.
enum : unsigned int {
    kTraceInitDone = 7,
    kTraceStopNormal = 9,
    kTraceStopForce = 10,
    kTraceStopCancel = 11,
    kTraceOnDefault = 12,
    kTraceOnLong = 13,
    kTraceOffId = 14,
    kTraceRefresh = 15,
    kTraceGetStatus = 16,
    kTraceOther = 17,
    kTraceOtherText = 18,
};

// The process's one daemon object, for the controller's callbacks and the
// SIGTERM handler.
std::atomic<CDaemonV1 *> the_daemon{nullptr};

// 35: no room for the trace file yet; it is made when there is.
bool accepted(int rc) { return rc == 0 || rc == 35; }

// A null spec stays null, which later means that there are no levels to set. The copy comes from
// strdup, so it is released with std::free.
char *copy_spec(const char *spec) {
    if (!spec) return nullptr;
    char *copy = strdup(spec);
    if (!copy) throw CNoMemoryV1();
    return copy;
}

}  // namespace

// Reads itsTraceComponent, so it works only inside a member function. A null component is allowed:
// the exception is still thrown, just without a trace record.
#define PV_THROW(routine, code) \
    throw CExceptionV1(routine, code, __LINE__, __FILE__, itsTraceComponent, 0, kExceptions, 1)

CDaemonV1::CDaemonV1()
    : exitCode(0),
      exitFlag(0),
      itsTraceComponent(nullptr),
      itsThreadId(),
      isInited(0),
      itsWorkspaceAllowance(0),
      itsTraceSize(0),
      itsDOV_callbacks{},
      itsDOV_socket(-1),
      daemon_started(0),
      itsDefaultTraceString(nullptr),
      itsDefaultLongTraceString(nullptr),
      itsCancelSignal(0),
      itsLoopActive(false),
      itsWakePipe{-1, -1} {
    const char *debug = std::getenv("DAE_DEBUG");
    if (debug && std::strcmp(debug, "stop") == 0) dae_pause_for_debugger();
}

CDaemonV1::~CDaemonV1() {
    isInited = 0;
    std::free(itsDefaultTraceString);
    std::free(itsDefaultLongTraceString);
    itsDefaultTraceString = itsDefaultLongTraceString = nullptr;
    CDaemonV1 *self = this;
    // Clears the_daemon only if it still points to this object, so another daemon's registration
    // survives. It comes before the component is deleted and the pipe is closed, so a stub that
    // starts afterwards finds null.
    the_daemon.compare_exchange_strong(self, nullptr);
    if (itsTraceComponent) CTraceManagerV1::deleteComponent(itsTraceComponent);
    itsTraceComponent = nullptr;
    for (int &fd : itsWakePipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void CDaemonV1::setTraceFile(const char *logDirectory, bool sizeToo) {
    std::size_t len = std::strlen(logDirectory);
    // With the longest directory, 4088 characters, the slash and "trace" make a path of 4094, or
    // 4095 bytes with the terminating null.
    if (len > kMaxLogDirectory) throw CPathTooLongV1();
    std::string path(logDirectory);
    if (len == 0 || logDirectory[len - 1] != '/') path += '/';
    path += kTraceFile;
    int rc = tr_set_filename_1(path.c_str());
    if (!accepted(rc)) throw CExceptionV1(rc);
    if (!sizeToo) return;
    rc = tr_set_size_1(static_cast<int>(itsTraceSize));
    if (!accepted(rc)) throw CTraceLibErrorV1(rc);
}

void CDaemonV1::init(const char *runDirectory, const char *logDirectory, unsigned int traceSize,
                     long workspaceAllowance, const char *defaultTraceSpec,
                     const char *longTraceSpec) {
    struct stat st;
    // These checks and the chdir come before any member changes, so a failure here leaves the
    // state of an earlier init as it was.
    if (!runDirectory || !logDirectory || stat(runDirectory, &st) != 0) throw CNoRuntimeDirV1();
    if (int rc = chdir(runDirectory); rc != 0) throw CBadCdV1(rc);

    // From here on the results of an earlier init are dropped, which lets init run again without
    // leaking the component or the two specifications.
    exitFlag = 0;
    if (itsTraceComponent) CTraceManagerV1::deleteComponent(itsTraceComponent);
    itsTraceComponent = nullptr;
    itsThreadId = pthread_t();
    std::free(itsDefaultTraceString);
    std::free(itsDefaultLongTraceString);
    itsDefaultTraceString = itsDefaultLongTraceString = nullptr;
    daemon_started = 0;
    itsDOV_socket = -1;
    itsWorkspaceAllowance = workspaceAllowance;
    itsTraceSize = traceSize;

    manageWorkspace(runDirectory, logDirectory, itsWorkspaceAllowance, itsTraceSize);
    setTraceFile(logDirectory, true);

    itsDefaultTraceString = copy_spec(defaultTraceSpec);
    itsDefaultLongTraceString = copy_spec(longTraceSpec);
    if (itsDefaultTraceString) tr_set_trace_levels_1(itsDefaultTraceString);

    itsTraceComponent = CTraceManagerV1::newComponent("_SDK", nullptr, 0);
    itsTraceComponent->recordId(kInfo, 1, kTraceInitDone);

    itsDOV_callbacks = {stubStopNormal, stubStopForce, stubStopCancel, stubTraceOn,
                        stubTraceOff,   stubRefresh,   stubGetStatus,  stubOtherRequest};
    dae_init_DOV_sock_block();
    dae_init_DOV_sock(&itsDOV_socket, &itsDOV_callbacks, 0);
    dae_init_keep_files_open(DAE_M_DOV);
    dae_init_keep_files_open(DAE_M_OTHER);
    daemon_started = DAE_M_DOV | DAE_M_OTHER;
    // Published before dae_init, which installs the SIGTERM handler: a signal that comes right
    // after it must find the object. The wake pipe may not exist yet, but the number stays in
    // itsCancelSignal, which the loop reads before its first poll.
    the_daemon = this;

    dae_error_detail detail;
    if (int rc = dae_init(&daemon_started, &detail); rc != 0) PV_THROW("dae_init", rc);
    // Started by another program (as hubd starts a manager), the daemon goes
    // on in a forked child, where the trace facility no longer writes the
    // parent's file: name the file again, or nothing more is traced.
    setTraceFile(logDirectory, false);

    // dae_init went to "/".
    if (int rc = chdir(runDirectory); rc != 0) throw CBadCdV1(rc);
    // Takes write permission for group and others from files created later: a request for 0666
    // gives 0644.
    umask(022);
    // A second init keeps the pipe of the first. Both ends are non-blocking: wake must not hang in
    // a signal handler on a full pipe, and the loop's drain must end when the pipe is empty.
    if (itsWakePipe[0] < 0 && pipe2(itsWakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw CPipeErrorV1(errno);
    // Set last, so that after a failed first init handleDOV still refuses to run.
    isInited = 1;
}

void CDaemonV1::wake() {
    if (itsWakePipe[1] < 0) return;
    // wake also runs inside the signal handler, so the interrupted code must find its errno
    // unchanged.
    int saved = errno;
    char byte = 0;
    // A full pipe has woken the loop already.
    ssize_t n = write(itsWakePipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

int CDaemonV1::handleDOV() {
    if (!isInited) PV_THROW("CDaemon::handleDOV", 1);
    // Stored before itsLoopActive becomes true, because stopCancel and stubStopCancel compare with
    // this id as soon as they see the loop active.
    itsThreadId = pthread_self();
    itsLoopActive = true;
    int channel = itsDOV_socket;
    while (!exitFlag) {
        // The exchange takes the number and clears it in one step, so a signal arriving meanwhile
        // is kept for the next pass. Several signals before one pass lead to a single stopCancel.
        if (int signal_number = itsCancelSignal.exchange(0)) {
            stopCancel(signal_number);
            continue;
        }
        // The controller socket when there is one; the wake pipe always, so
        // that a daemon without a channel sleeps until a signal comes.
        pollfd fds[2] = {{itsWakePipe[0], POLLIN, 0}, {channel, POLLIN, 0}};
        int rc = poll(fds, channel >= 0 ? 2 : 1, -1);
        // A signal makes poll return -1. Starting over tests exitFlag and itsCancelSignal again.
        if (rc < 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Reads until the pipe is empty, or the next poll would return at once. The bytes
            // carry no meaning: what happened is in exitFlag and itsCancelSignal.
            while (read(itsWakePipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (channel < 0) continue;
        // Input is tested before hang-up, so a request that is still readable is served before the
        // channel is given up.
        if (fds[1].revents & POLLIN) {
            doRequest();
        } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // The controller went away: only a signal can end the wait now.
            channel = -1;
        }
    }
    itsLoopActive = false;
    return exitCode;
}

void CDaemonV1::doRequest() { dae_DOV_req(); }

void CDaemonV1::setExitCode(int code) {
    // The code is stored before the flag that ends the loop. The wake is needed because poll waits
    // without a time limit and would not notice the flag.
    exitCode = code;
    exitFlag = 1;
    wake();
}

void CDaemonV1::stopExecution(int status) { std::exit(status); }

void CDaemonV1::switchDirectories(const char *runDirectory, const char *logDirectory) {
    struct stat st;
    // Both directories are checked before the workspace, the trace file or the current directory
    // is touched.
    if (!runDirectory || !logDirectory || stat(runDirectory, &st) != 0 ||
        stat(logDirectory, &st) != 0)
        throw CInvalidParameterV1();
    manageWorkspace(runDirectory, logDirectory, itsWorkspaceAllowance, itsTraceSize);
    setTraceFile(logDirectory, false);
    if (int rc = chdir(runDirectory); rc != 0) throw CBadCdV1(rc);
}

int CDaemonV1::printString(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = dae_inform_vprintf(format, args);
    va_end(args);
    return rc;
}

int CDaemonV1::printShortStatus() { return dae_status_short(); }

// Does not call wake: for a controller request it runs inside doRequest on the loop's own thread,
// which tests exitFlag next.
void CDaemonV1::stopNormal() {
    itsTraceComponent->recordId(kInfo, 1, kTraceStopNormal);
    exitCode = 0;
    exitFlag = 1;
}

void CDaemonV1::stopForce() {
    itsTraceComponent->recordId(kInfo, 1, kTraceStopForce);
    exitCode = 0;
    exitFlag = 1;
}

void CDaemonV1::stopCancel(int) {
    itsTraceComponent->recordId(kInfo, 1, kTraceStopCancel);
    exitCode = 0;
    exitFlag = 1;
    // From another thread: the loop is woken to see the flag.
    if (itsLoopActive && !pthread_equal(pthread_self(), itsThreadId)) wake();
}

void CDaemonV1::traceOn(int level) {
    // Level 1 or more selects the long specification, 0 or less the default one. Where the chosen
    // one is null, the request is recorded but the levels stay as they are.
    if (level > 0) {
        itsTraceComponent->recordId(kInfo, 1, kTraceOnLong);
        if (itsDefaultLongTraceString) tr_set_trace_levels_1(itsDefaultLongTraceString);
    } else {
        itsTraceComponent->recordId(kInfo, 1, kTraceOnDefault);
        if (itsDefaultTraceString) tr_set_trace_levels_1(itsDefaultTraceString);
    }
}

void CDaemonV1::traceOff() {
    // Recorded before the levels change, so the record is still judged by the levels in force
    // until now.
    itsTraceComponent->recordId(kInfo, 1, kTraceOffId);
    tr_set_trace_levels_1(kTraceOff);
}

void CDaemonV1::refresh() { itsTraceComponent->recordId(kInfo, 1, kTraceRefresh); }

void CDaemonV1::getStatus() { itsTraceComponent->recordId(kInfo, 1, kTraceGetStatus); }

int CDaemonV1::otherRequest(short action, short, short, const void *data, int) {
    itsTraceComponent->recordInt32(kInfo, 1, kTraceOther, action);
    // The length is not used, so for action 1001 the data must be null-terminated text or null.
    // Null skips the record and changes no levels.
    char *text = static_cast<char *>(const_cast<void *>(data));
    switch (action) {
        case kTraceDetailRequest:
            if (text) itsTraceComponent->recordString(kInfo, 1, kTraceOtherText, text);
            return traceDetail(text);
        case kDebugControlRequest:
            return debugControl(text);
        default:
            return 0;
    }
}

int CDaemonV1::traceDetail(char *specification) {
    if (specification) tr_set_trace_levels_1(specification);
    return 0;
}

int CDaemonV1::debugControl(char *) { return 0; }

// The callbacks of the controller's requests: they run on the thread in
// dae_DOV_req.
void CDaemonV1::stubStopNormal() {
    if (CDaemonV1 *d = the_daemon) d->stopNormal();
}

void CDaemonV1::stubStopForce() {
    if (CDaemonV1 *d = the_daemon) d->stopForce();
}

// The SIGTERM handler (dae_init installs it, without SA_RESTART): it records
// the signal and wakes the loop, which calls stopCancel. Without a daemon
// object SIGTERM ends the process as by default.
void CDaemonV1::stubStopCancel(int signalNumber) {
    CDaemonV1 *d = the_daemon;
    if (!d) {
        // With the default action restored, the raised signal ends the process once the handler
        // returns and the signal is no longer blocked.
        signal(signalNumber, SIG_DFL);
        raise(signalNumber);
        return;
    }
    // Stored before the wake; otherwise the loop could drain the byte and find no signal.
    d->itsCancelSignal = signalNumber;
    d->wake();
    // The handler may run on another thread. Sending the signal on also interrupts a blocking call
    // on the loop's thread, and there the comparison stops it from being sent again.
    if (d->itsLoopActive && !pthread_equal(pthread_self(), d->itsThreadId))
        pthread_kill(d->itsThreadId, signalNumber);
}

void CDaemonV1::stubTraceOn(int level) {
    if (CDaemonV1 *d = the_daemon) d->traceOn(level);
}

void CDaemonV1::stubTraceOff() {
    if (CDaemonV1 *d = the_daemon) d->traceOff();
}

void CDaemonV1::stubRefresh() {
    if (CDaemonV1 *d = the_daemon) d->refresh();
}

void CDaemonV1::stubGetStatus() {
    if (CDaemonV1 *d = the_daemon) d->getStatus();
}

int CDaemonV1::stubOtherRequest(int16_t action, int16_t parameter1, int16_t parameter2, char *data,
                                int length) {
    CDaemonV1 *d = the_daemon;
    // Without a daemon object the request is answered with 0, as an unknown action is.
    return d ? d->otherRequest(action, parameter1, parameter2, data, length) : 0;
}
