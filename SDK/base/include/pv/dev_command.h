// Runs one child command at a time for a daemon and hands its standard
// output and standard error, converted to UTF-8, to outputCapture in passes
// as they arrive.
//
// A user command runs as the named user through the user's login shell with
// "-c", in the user's home directory, with an environment built for that
// user from /etc/environment, the caller's strings and the password entry.
// A private command runs as the daemon itself: the line is split into words
// (single and double quotes group, no escapes) and the program looked up
// along PATH.
//
// Callers that run commands as root through the shell pass outside data
// (event values, resource names, anything a client sent) ONLY through the
// environment strings and refer to them as "$NAME" in a fixed command text;
// never paste such data into the command line, where the shell would read it
// as commands.
//
// Exit status: the child's exit code; 128 + the signal number for a child
// ended by a signal; 253 when the user's groups or ids cannot be taken, 254
// when the home directory cannot be entered, 255 when the program cannot be
// executed.
//
// The child only does async-signal-safe work between fork and exec: the
// argument vector, the environment, the program's candidate paths, the
// code-set name and the user's credentials are all prepared before forking.
//
// An asynchronous command runs on the object's own thread (the runnable
// part). A derived class whose hooks that thread may call waits for the
// command in its own destructor, before its members go.
//
// Lock order: itsMutex is the only lock of the runner; no hook is called
// under it, and it is never held while the runnable part takes its own.
#ifndef PV_DEV_COMMAND_H
#define PV_DEV_COMMAND_H

#include <pthread.h>
#include <pwd.h>
#include <sys/types.h>

#include <pv/cu_base.h>
#include <pv/cu_iconv.h>
#include <pv/dev_runnable.h>

#include <exception>
#include <string>
#include <vector>

class PV_EXPORT CCommandV1 : public CRunnableV1 {
  public:
    enum CommandType { CNoType = 0, CUserCmd = 1, CPrivateCmd = 2 };
    enum { CaptureStdout = 1, CaptureStderr = 2 };
    // The exit status of a user command whose identity (groups, ids) cannot
    // be taken; callers report a user that cannot be resolved with it too.
    static constexpr int kExitNoIdentity = 253;

    // Raw capture buffers of maxBufSize + 4 bytes (at least 2: a pass reads
    // at most maxBufSize - 1 bytes per stream). Throws CInvalidParameterV1,
    // CNoMemoryV1, CPthreadMutexErrorV1 or CPthreadCondErrorV1.
    explicit CCommandV1(unsigned maxBufSize);
    // A running command gets SIGINT, then SIGKILL (its process group for a
    // user command) after the grace time, and is reaped; the command's
    // thread is stopped and joined before anything of the runner goes.
    // Virtual, so that deleting a derived runner through this class is
    // sound; a derived class whose hooks a running asynchronous command may
    // call must wait for it in its own destructor.
    ~CCommandV1() override;
    CCommandV1(const CCommandV1 &) = delete;
    CCommandV1 &operator=(const CCommandV1 &) = delete;

    // Synchronous forms run on the calling thread; asynchronous ones on the
    // object's own thread and end with commandComplete or commandError.
    // env: null or a null-ended array of "name=value" strings. Before
    // anything runs they throw CCommandInvalidV1, CCommandNoUserNameV1,
    // CCommandRunningV1, CGetpwnamErrorV1 or CNoMemoryV1; while the command
    // runs CPipeErrorV1, CForkErrorV1, CWaitpidErrorV1 or CNoMemoryV1.
    void runCommandWait(const char *command, const char *const *env, int *exitCode,
                        unsigned captureFlags);
    void runCommand(const char *command, const char *const *env, unsigned captureFlags);
    void runUserCommandWait(const char *command, const char *const *env, const char *user,
                            int *exitCode, unsigned captureFlags);
    void runUserCommand(const char *command, const char *const *env, const char *user,
                        unsigned captureFlags);

    // 0 once the running command has completed (its status stored), -1 at
    // once when none runs.
    int waitCompletion(int *exitCode);

    // Signals to the child's process id, only while a command runs:
    // SIGSTOP, SIGINT, SIGCONT, SIGCONT, SIGINT.
    void stopCommand();
    void interruptCommand();
    void continueCommand();
    void quitCommand();
    void killCommand();
    // The signal to the whole process group of a running user command (its
    // shell and everything the shell started), or to the child of a private
    // command; false when no unreaped child could be signalled.
    bool signalCommandGroup(int sig);
    // Ends the capture of the running command at once, whoever holds its
    // pipes open; the run returns once its child is reaped. A stopping
    // daemon calls it after killing the command.
    void abortCapture();
    bool isComplete();
    void lock();
    void unlock();

    // How long the destructor lets a command end after SIGINT.
    void setKillGrace(unsigned milliseconds) { itsKillGraceMs = milliseconds; }

    // The hooks, called on the thread that runs the command, without the
    // mutex. Texts are NUL-terminated; a stream without bytes in a pass has
    // length 0.
    virtual void outputCapture(char *out, int outLen, char *err, int errLen);
    virtual void commandComplete(int exitCode);
    virtual void commandError(std::exception &e);

  protected:
    void *run(void *data) override;

  private:
    CTraceComponentV1 *pItsTrace = nullptr;  // the shared "_SDK" component
    char *pItsStdoutBuf = nullptr;
    char *pItsStderrBuf = nullptr;
    char *pItsParmCopy = nullptr;
    unsigned char itsBusy = 0;
    unsigned itsCaptureFlag = 3;
    CommandType itsType = CNoType;
    unsigned itsMaxBufSize;
    pthread_mutex_t itsMutex;
    pthread_cond_t itsCond;
    pid_t itsPid = 0;
    pthread_t itsTid = 0;
    int itsExitCode = 0;
    char *pItsCommandIn = nullptr;
    char **pItsEnvStringsIn = nullptr;
    struct passwd itsUserInfo = {};
    size_t itsUserDataLen = 0;
    char *pItsUserData = nullptr;
    char *pItsBlock = nullptr;
    std::vector<gid_t> itsGroups;
    // The environment list of a user command (null-ended), and the strings
    // the list made itself.
    std::vector<char *> pItsEnvList;
    std::vector<std::string *> itsEnvOwned;
    cu_iconv_t *pItsIconv = nullptr;
    bool bItsIconvError = false;
    char *pItsIconvStdout = nullptr;
    char *pItsIconvStderr = nullptr;
    int itsOutPipe[2] = {-1, -1};
    int itsErrPipe[2] = {-1, -1};
    int itsLanPipe[2] = {-1, -1};
    // Written by the destructor to end a capture that a descendant of the
    // child keeps open.
    int itsAbortPipe[2] = {-1, -1};
    bool itsReaped = true;
    // A process descriptor of the capturing child: readable once it ends.
    int itsPidFd = -1;
    unsigned itsKillGraceMs = 2000;

    void runOne(const char *command, const char *const *env, const char *user, int *exitCode,
                unsigned captureFlags, bool async);
    void setBusy();
    void resetBusy(int force);
    void copyParms(const char *command, const char *const *env, const char *user);
    void lookupUser(const char *user);
    static void parseCmdLine(const char *line, std::string &path, std::vector<std::string> &argv);
    static bool nextToken(const char *&pos, std::string *out);
    void addToEnvList(const char *name, const char *value, int replace, int copy);
    void freeEnvList();
    void loadEnvFromFile(const char *file);
    struct ChildPlan;
    void prepareChild(ChildPlan &plan);
    [[noreturn]] void execChild(ChildPlan &plan);
    void collectChild(bool capture);
    void doCommand();
    void doCommandCleanup();
    void reapChild();
    void readPipe();
    bool childEnded();
    void readPipeCleanup();
    void iconvOpen(const char *codeset);
    int iconvBuf(char *in, size_t inLen, char *out, size_t outSize, size_t *unconverted,
                 size_t *outLen);
    void signalChild(int sig);
    void writeAbort();
    void startThread();
    void endThread();

    static void cancel_parent(void *self);
    static void cancel_child(void *self);
    static void stub_doCommandCleanup(void *self);
    static void stub_readPipeCleanup(void *self);
};

#endif
