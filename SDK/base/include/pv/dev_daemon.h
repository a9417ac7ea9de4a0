// The daemon object and the directory listings that it rotates files with.
//
// One CDaemonV1 per process turns the process into a daemon of the
// subsystem controller: init enters the run directory, keeps the run and log
// directories within a space allowance by rotating and deleting generations
// of core and trace files (core.N in the run directory, trace.N in the log
// directory, 0 the newest, up to 31), sets up the trace file "trace" in the
// log directory and the "_SDK" component, and calls dae_init with a socket
// request channel whose callbacks lead to the virtual operations below.
// handleDOV then serves the controller on the calling thread until a stop
// request or SIGTERM ends it. A daemon whose parent is not the controller (a
// resource manager started by hubd) has no channel: handleDOV then sleeps
// until a signal ends it.
//
// SIGTERM, on whatever thread it lands, only records itself and wakes the
// thread in handleDOV (through a pipe and pthread_kill); that thread then
// calls stopCancel, so that tracing and any clean-up of a derived class never
// run inside a signal handler.
//
// Subsystem-defined requests: 1001 sets the trace specification from the
// request's text, 1002 goes to debugControl.
#ifndef PV_DEV_DAEMON_H
#define PV_DEV_DAEMON_H

#include <pthread.h>
#include <pv/dae.h>
#include <pv/dev_trace.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>

class PV_EXPORT CDaemonV1 {
  public:
    // Waits for SIGCONT first when DAE_DEBUG is "stop".
    CDaemonV1();
    virtual ~CDaemonV1();
    CDaemonV1(const CDaemonV1 &) = delete;
    CDaemonV1 &operator=(const CDaemonV1 &) = delete;

    // Throws on failure (see dev_exception.h): CNoRuntimeDirV1, CBadCdV1,
    // CPathTooLongV1, CExceptionV1 with a trace facility result or with the
    // code of dae_init, CTraceLibErrorV1, CNoMemoryV1, and the exceptions of
    // the directory listings.
    void init(const char *runDirectory, const char *logDirectory, unsigned int traceSize,
              long workspaceAllowance, const char *defaultTraceSpec, const char *longTraceSpec);
    // Serves controller requests until a stop; returns exitCode.
    int handleDOV();
    // Serves one controller request.
    void doRequest();
    void setExitCode(int code);
    [[noreturn]] void stopExecution(int status);
    // Moves the daemon to another pair of existing directories.
    void switchDirectories(const char *runDirectory, const char *logDirectory);

    // Informational text of the request in progress; -1 outside a request.
    static int printString(const char *format, ...) __attribute__((format(printf, 1, 2)));
    // Appends the controller's short status lines to a long status report.
    static int printShortStatus();

    virtual void stopNormal();
    virtual void stopForce();
    virtual void stopCancel(int signalNumber);
    virtual void traceOn(int level);
    virtual void traceOff();
    virtual void refresh();
    virtual void getStatus();
    virtual int otherRequest(short action, short parameter1, short parameter2, const void *data,
                             int length);
    virtual int traceDetail(char *specification);
    virtual int debugControl(char *text);

  protected:
    // Rotates and deletes generations so that both directories together
    // hold at most allowance - traceSize bytes, as init and
    // switchDirectories do. Failed deletions and renames are ignored.
    static void manageWorkspace(const char *runDirectory, const char *logDirectory, long allowance,
                                unsigned int traceSize);

    std::atomic<int> exitCode;
    std::atomic<int> exitFlag;
    CTraceComponentV1 *itsTraceComponent;
    pthread_t itsThreadId;
    int isInited;
    long itsWorkspaceAllowance;
    unsigned int itsTraceSize;
    dae_req_sock itsDOV_callbacks;
    int itsDOV_socket;
    int daemon_started;
    char *itsDefaultTraceString;
    char *itsDefaultLongTraceString;

  private:
    static void stubStopNormal();
    static void stubStopForce();
    static void stubStopCancel(int signalNumber);
    static void stubTraceOn(int level);
    static void stubTraceOff();
    static void stubRefresh();
    static void stubGetStatus();
    static int stubOtherRequest(int16_t action, int16_t parameter1, int16_t parameter2, char *data,
                                int length);
    void setTraceFile(const char *logDirectory, bool sizeToo);
    void wake();

    // Set by the SIGTERM handler for the loop to act on.
    std::atomic<int> itsCancelSignal;
    std::atomic<bool> itsLoopActive;
    // Read end and write end of the pipe that wakes handleDOV.
    int itsWakePipe[2];
};

// One directory entry: its name and its status.
class PV_EXPORT FSFileInfoV1 {
  public:
    // Throws CInvalidParameterV1 (no name, or a path over 4093 bytes),
    // CBadStatV1 with errno, CNoMemoryV1.
    FSFileInfoV1(const char *directory, const char *name);
    ~FSFileInfoV1();
    FSFileInfoV1(const FSFileInfoV1 &) = delete;
    FSFileInfoV1 &operator=(const FSFileInfoV1 &) = delete;

    const char *getName() const { return itsName; }
    const struct stat &getStat() const { return itsStat; }

  private:
    char *itsName;
    struct stat itsStat;
};

// One directory without "." and "..": read once to count the entries and
// once more to list them.
class PV_EXPORT FSDirectoryInfoV1 {
  public:
    // Throws CInvalidParameterV1 (no path), CBadOpenDirV1 with errno,
    // CNoMemoryV1, and what FSFileInfoV1 throws.
    explicit FSDirectoryInfoV1(const char *path);
    ~FSDirectoryInfoV1();
    FSDirectoryInfoV1(const FSDirectoryInfoV1 &) = delete;
    FSDirectoryInfoV1 &operator=(const FSDirectoryInfoV1 &) = delete;

    // Newest modification first, equal times by name (collation order).
    void MostRecentOrder();
    void LexicographicalOrder();
    void ReverseLexOrder();
    // The first entry of exactly that name, or -1.
    int FindFileEntry(const char *name) const;
    // The first entry whose name split at its last '.' is base and suffix
    // (the suffix begins with the '.'), or -1.
    int FindFileEntry(const char *base, const char *suffix) const;

    const char *getPath() const { return itsPath; }
    int getCount() const { return itsCount; }
    long long getTotalSize() const { return itsTotalSize; }
    FSFileInfoV1 *getEntry(int i) const { return itsEntries[i]; }

  private:
    void release();

    char *itsPath;
    int itsCount;
    long long itsTotalSize;
    FSFileInfoV1 **itsEntries;
};

#endif
