// The command runner.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <pv/dev_command.h>
#include <pv/dev_exception.h>
#include <pv/dev_trace.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern char **environ;

namespace {

constexpr int kExitNoIds = CCommandV1::kExitNoIdentity;
// Without a process descriptor, how often the capture looks whether the
// child has ended.
constexpr int kEndPollMs = 50;
constexpr int kExitNoHome = 254;
constexpr int kExitNoExec = 255;
constexpr const char *kDefaultUserPath = "/usr/ucb:/bin:/usr/bin";
constexpr const char *kDefaultExecPath = "/bin:/usr/bin";

// Trace of component _SDK: the text of an exception that ended an
// asynchronous command (category Errors).
constexpr unsigned int kErrors = 0;
constexpr unsigned int kTraceCommandError = 40;

// The child waits here for a debugger, which clears the flag.
volatile sig_atomic_t debug_child_wait = 1;

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The name part of "name=value" (the whole string without '=').
size_t name_length(const char *entry) {
    const char *eq = std::strchr(entry, '=');
    return eq != nullptr ? static_cast<size_t>(eq - entry) : std::strlen(entry);
}

const char *env_value(const std::vector<char *> &env, const char *name) {
    size_t n = std::strlen(name);
    for (char *e : env)
        if (e != nullptr && std::strncmp(e, name, n) == 0 && e[n] == '=') return e + n + 1;
    return nullptr;
}

// The code set of the locale that a child with this environment takes from
// setlocale(LC_ALL, ""): LC_ALL, else LC_CTYPE, else LANG.
std::string codeset_of(const std::vector<char *> &env) {
    const char *name = nullptr;
    for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *v = env_value(env, var);
        if (v != nullptr && *v != '\0') {
            name = v;
            break;
        }
    }
    locale_t loc = name != nullptr ? newlocale(LC_CTYPE_MASK, name, (locale_t)0) : (locale_t)0;
    if (loc == (locale_t)0) loc = newlocale(LC_CTYPE_MASK, "C", (locale_t)0);
    if (loc == (locale_t)0) return "";
    std::string cs = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    return cs;
}

void timespec_after(struct timespec &ts, unsigned ms) {
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
}

}  // namespace

// The thread runs with no signal blocked, on the default stack.
CCommandV1::CCommandV1(unsigned maxBufSize) : CRunnableV1(0, 0, 1, 0), itsMaxBufSize(maxBufSize) {
    if (maxBufSize < 2 || maxBufSize > (1u << 30)) throw CInvalidParameterV1();
    pItsTrace = CTraceManagerV1::newComponent("_SDK", nullptr, 0);
    long len = sysconf(_SC_GETPW_R_SIZE_MAX);
    itsUserDataLen = len > 0 ? static_cast<size_t>(len) : 16384;
    pItsBlock = static_cast<char *>(std::malloc(itsUserDataLen + 2 * size_t{maxBufSize} + 8));
    if (pItsBlock == nullptr) {
        CTraceManagerV1::deleteComponent(pItsTrace);
        throw CNoMemoryV1();
    }
    pItsStdoutBuf = pItsBlock;
    pItsStderrBuf = pItsStdoutBuf + maxBufSize + 4;
    pItsUserData = pItsStderrBuf + maxBufSize + 4;
    int rc = pthread_mutex_init(&itsMutex, nullptr);
    if (rc != 0) {
        std::free(pItsBlock);
        CTraceManagerV1::deleteComponent(pItsTrace);
        throw CPthreadMutexErrorV1(rc);
    }
    rc = pthread_cond_init(&itsCond, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&itsMutex);
        std::free(pItsBlock);
        CTraceManagerV1::deleteComponent(pItsTrace);
        throw CPthreadCondErrorV1(rc);
    }
}

CCommandV1::~CCommandV1() {
    pthread_mutex_lock(&itsMutex);
    if (itsBusy) {
        pthread_mutex_unlock(&itsMutex);
        killCommand();
        pthread_mutex_lock(&itsMutex);
        // A command that ignores SIGINT is killed after the grace time; the
        // abort pipe ends a capture that its descendants keep open.
        while (itsBusy) {
            struct timespec until;
            timespec_after(until, itsKillGraceMs);
            int rc = 0;
            while (itsBusy && rc != ETIMEDOUT)
                rc = pthread_cond_timedwait(&itsCond, &itsMutex, &until);
            if (!itsBusy) break;
            if (itsPid > 0 && !itsReaped) {
                if (itsType == CUserCmd) ::kill(-itsPid, SIGKILL);
                ::kill(itsPid, SIGKILL);
            }
            writeAbort();
        }
    }
    itsBusy = 1;
    pthread_mutex_unlock(&itsMutex);
    // The thread is gone before the members it uses.
    endThread();
    syncStop();
    std::free(pItsBlock);
    std::free(pItsParmCopy);
    freeEnvList();
    pthread_mutex_destroy(&itsMutex);
    pthread_cond_destroy(&itsCond);
    CTraceManagerV1::deleteComponent(pItsTrace);
}

void CCommandV1::outputCapture(char *, int, char *, int) {}
void CCommandV1::commandComplete(int) {}
void CCommandV1::commandError(std::exception &) {}

void CCommandV1::lock() { pthread_mutex_lock(&itsMutex); }
void CCommandV1::unlock() { pthread_mutex_unlock(&itsMutex); }

bool CCommandV1::isComplete() {
    pthread_mutex_lock(&itsMutex);
    bool idle = !itsBusy;
    pthread_mutex_unlock(&itsMutex);
    return idle;
}

void CCommandV1::setBusy() {
    pthread_mutex_lock(&itsMutex);
    if (itsBusy) {
        pthread_mutex_unlock(&itsMutex);
        throw CCommandRunningV1();
    }
    itsBusy = 1;
    itsPid = 0;
    itsTid = 0;
    pthread_mutex_unlock(&itsMutex);
}

void CCommandV1::resetBusy(int force) {
    pthread_mutex_lock(&itsMutex);
    if (force || itsTid == 0) {
        pthread_cond_broadcast(&itsCond);
        itsBusy = 0;
    }
    pthread_mutex_unlock(&itsMutex);
}

int CCommandV1::waitCompletion(int *exitCode) {
    pthread_mutex_lock(&itsMutex);
    if (!itsBusy) {
        pthread_mutex_unlock(&itsMutex);
        return -1;
    }
    while (itsBusy) pthread_cond_wait(&itsCond, &itsMutex);
    if (exitCode != nullptr) *exitCode = itsExitCode;
    pthread_mutex_unlock(&itsMutex);
    return 0;
}

// Only a child that has not been reaped yet: its id could name another
// process afterwards.
void CCommandV1::signalChild(int sig) {
    pthread_mutex_lock(&itsMutex);
    if (itsBusy && itsPid > 0 && !itsReaped) ::kill(itsPid, sig);
    pthread_mutex_unlock(&itsMutex);
}

bool CCommandV1::signalCommandGroup(int sig) {
    pthread_mutex_lock(&itsMutex);
    bool sent = false;
    if (itsBusy && itsPid > 0 && !itsReaped)
        sent = ::kill(itsType == CUserCmd ? -itsPid : itsPid, sig) == 0;
    pthread_mutex_unlock(&itsMutex);
    return sent;
}

// Called with itsMutex held: the pipe is made and closed under it.
void CCommandV1::writeAbort() {
    if (itsAbortPipe[1] < 0) return;
    char c = 0;
    ssize_t w = ::write(itsAbortPipe[1], &c, 1);
    (void)w;
}

void CCommandV1::abortCapture() {
    pthread_mutex_lock(&itsMutex);
    if (itsBusy) writeAbort();
    pthread_mutex_unlock(&itsMutex);
}

void CCommandV1::stopCommand() { signalChild(SIGSTOP); }
void CCommandV1::interruptCommand() { signalChild(SIGINT); }
void CCommandV1::continueCommand() { signalChild(SIGCONT); }
void CCommandV1::quitCommand() { signalChild(SIGCONT); }
void CCommandV1::killCommand() { signalChild(SIGINT); }

void CCommandV1::cancel_parent(void *self) { static_cast<CCommandV1 *>(self)->resetBusy(0); }
void CCommandV1::cancel_child(void *self) { static_cast<CCommandV1 *>(self)->resetBusy(1); }
void CCommandV1::stub_doCommandCleanup(void *self) {
    static_cast<CCommandV1 *>(self)->doCommandCleanup();
}
void CCommandV1::stub_readPipeCleanup(void *self) {
    static_cast<CCommandV1 *>(self)->readPipeCleanup();
}

namespace {
bool has_token(const char *line) {
    while (*line != '\0' && std::isspace(static_cast<unsigned char>(*line))) ++line;
    return *line != '\0';
}
}  // namespace

void CCommandV1::runCommandWait(const char *command, const char *const *env, int *exitCode,
                                unsigned captureFlags) {
    if (command == nullptr || !has_token(command)) throw CCommandInvalidV1();
    runOne(command, env, nullptr, exitCode, captureFlags, false);
}

void CCommandV1::runUserCommandWait(const char *command, const char *const *env, const char *user,
                                    int *exitCode, unsigned captureFlags) {
    if (command == nullptr) throw CCommandInvalidV1();
    if (user == nullptr) throw CCommandNoUserNameV1();
    runOne(command, env, user, exitCode, captureFlags, false);
}

void CCommandV1::runCommand(const char *command, const char *const *env, unsigned captureFlags) {
    if (command == nullptr || !has_token(command)) throw CCommandInvalidV1();
    runOne(command, env, nullptr, nullptr, captureFlags, true);
}

void CCommandV1::runUserCommand(const char *command, const char *const *env, const char *user,
                                unsigned captureFlags) {
    if (command == nullptr) throw CCommandInvalidV1();
    if (user == nullptr) throw CCommandNoUserNameV1();
    runOne(command, env, user, nullptr, captureFlags, true);
}

// An exception on the way clears the busy flag through cancel_parent, which
// leaves it alone once a thread has been started.
void CCommandV1::runOne(const char *command, const char *const *env, const char *user,
                        int *exitCode, unsigned captureFlags, bool async) {
    setBusy();
    pthread_cleanup_push(cancel_parent, this);
    itsCaptureFlag = captureFlags;
    itsType = user != nullptr ? CUserCmd : CPrivateCmd;
    itsExitCode = 0;
    copyParms(command, env, user);
    if (async) {
        startThread();
    } else {
        doCommand();
        if (exitCode != nullptr) *exitCode = itsExitCode;
    }
    pthread_cleanup_pop(async ? 0 : 1);
}

// The busy flag is clear, so the last command's thread has left its command
// and ends by itself: it is joined, not cancelled. A thread that a stop
// already ended is joined by the next start or by syncStop.
void CCommandV1::endThread() {
    if (getThreadId() == 0) return;
    try {
        join(nullptr);
    } catch (const CExceptionV1 &) {
        // Joined by another caller meanwhile, or called on the thread itself.
    }
}

void CCommandV1::startThread() {
    endThread();
    pthread_t tid = start(nullptr);
    pthread_mutex_lock(&itsMutex);
    itsTid = tid;
    pthread_mutex_unlock(&itsMutex);
}

void *CCommandV1::run(void *) {
    pthread_cleanup_push(cancel_child, this);
    try {
        doCommand();
        commandComplete(itsExitCode);
    } catch (std::exception &e) {
        // Cancellation unwinds through here without being caught.
        commandError(e);
        pItsTrace->recordString(kErrors, 1, kTraceCommandError, e.what());
    }
    pthread_cleanup_pop(1);
    return nullptr;
}

void CCommandV1::lookupUser(const char *user) {
    for (;;) {
        struct passwd *found = nullptr;
        int rc = getpwnam_r(user, &itsUserInfo, pItsUserData, itsUserDataLen, &found);
        if (rc == EINTR) continue;
        if (rc == ERANGE) {
            // The string area follows the capture buffers in one block.
            size_t len = itsUserDataLen * 2;
            char *block = static_cast<char *>(std::malloc(len + 2 * size_t{itsMaxBufSize} + 8));
            if (block == nullptr) throw CNoMemoryV1();
            std::free(pItsBlock);
            pItsBlock = pItsStdoutBuf = block;
            pItsStderrBuf = pItsStdoutBuf + itsMaxBufSize + 4;
            pItsUserData = pItsStderrBuf + itsMaxBufSize + 4;
            itsUserDataLen = len;
            continue;
        }
        if (rc != 0) throw CGetpwnamErrorV1(rc);
        if (found == nullptr) throw CGetpwnamErrorV1(0);
        break;
    }
    int n = 16;
    for (;;) {
        itsGroups.resize(static_cast<size_t>(n));
        int want = n;
        if (getgrouplist(itsUserInfo.pw_name, itsUserInfo.pw_gid, itsGroups.data(), &want) >= 0) {
            itsGroups.resize(static_cast<size_t>(want));
            break;
        }
        n = want > n ? want : n * 2;
    }
}

void CCommandV1::copyParms(const char *command, const char *const *env, const char *user) {
    try {
        if (user != nullptr) lookupUser(user);
    } catch (std::bad_alloc &) {
        throw CNoMemoryV1();
    }
    std::free(pItsParmCopy);
    pItsParmCopy = nullptr;
    pItsCommandIn = nullptr;
    pItsEnvStringsIn = nullptr;
    freeEnvList();

    size_t cmdLen = std::strlen(command) + 1;
    // The pointer array after the command text starts aligned.
    size_t arrayAt = (cmdLen + alignof(char *) - 1) / alignof(char *) * alignof(char *);
    size_t count = 0, strings = 0;
    if (env != nullptr)
        for (; env[count] != nullptr; ++count) strings += std::strlen(env[count]) + 1;
    size_t total = arrayAt + (count + 1) * sizeof(char *) + strings;
    pItsParmCopy = static_cast<char *>(std::malloc(total));
    if (pItsParmCopy == nullptr) throw CNoMemoryV1();
    std::memcpy(pItsParmCopy, command, cmdLen);
    pItsCommandIn = pItsParmCopy;
    if (env != nullptr) {
        pItsEnvStringsIn = reinterpret_cast<char **>(pItsParmCopy + arrayAt);
        char *s = pItsParmCopy + arrayAt + (count + 1) * sizeof(char *);
        for (size_t i = 0; i < count; ++i) {
            size_t n = std::strlen(env[i]) + 1;
            std::memcpy(s, env[i], n);
            pItsEnvStringsIn[i] = s;
            s += n;
        }
        pItsEnvStringsIn[count] = nullptr;
    }
}

bool CCommandV1::nextToken(const char *&pos, std::string *out) {
    const char *p = pos;
    char quote = 0;
    for (; *p != '\0'; ++p) {
        char c = *p;
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else if (out != nullptr)
                out->push_back(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            break;
        } else if (out != nullptr) {
            out->push_back(c);
        }
    }
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    pos = *p != '\0' ? p : nullptr;
    return true;
}

// An empty quoted word ('' or "") stays an empty argument, as in the shell.
void CCommandV1::parseCmdLine(const char *line, std::string &path, std::vector<std::string> &argv) {
    argv.clear();
    while (*line != '\0' && std::isspace(static_cast<unsigned char>(*line))) ++line;
    const char *pos = *line != '\0' ? line : nullptr;
    while (pos != nullptr) {
        std::string token;
        nextToken(pos, &token);
        argv.push_back(std::move(token));
    }
    if (argv.empty()) argv.emplace_back();
    path = argv[0];
    if (!path.empty() && path[0] == '/') argv[0] = path.substr(path.rfind('/') + 1);
}

void CCommandV1::freeEnvList() {
    for (std::string *s : itsEnvOwned) delete s;
    itsEnvOwned.clear();
    pItsEnvList.clear();
}

void CCommandV1::addToEnvList(const char *name, const char *value, int replace, int copy) {
    std::string key, val;
    const char *eq = std::strchr(name, '=');
    if (eq != nullptr) {
        key.assign(name, static_cast<size_t>(eq - name));
        val = eq + 1;
    } else {
        key = name;
        val = value != nullptr ? value : "";
    }
    char *entry;
    if (copy == 1) {
        auto *s = new std::string(key + "=" + val);
        itsEnvOwned.push_back(s);
        entry = s->data();
    } else {
        entry = const_cast<char *>(name);
    }
    for (char *&e : pItsEnvList) {
        if (name_length(e) == key.size() && std::memcmp(e, key.data(), key.size()) == 0) {
            if (replace == 1) e = entry;
            return;
        }
    }
    pItsEnvList.push_back(entry);
}

void CCommandV1::loadEnvFromFile(const char *) {
    std::FILE *f = std::fopen("/etc/environment", "re");
    if (f == nullptr) return;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        if (line[0] == '#' || std::strchr(line, '=') == nullptr) continue;
        if (std::strcmp(line, "LC_MESSAGES=C@lft") == 0) continue;
        addToEnvList(line, nullptr, 1, 1);
    }
    std::fclose(f);
}

void CCommandV1::iconvOpen(const char *codeset) {
    if (cu_iconv_open_1(codeset, CU_ICONV_UNSERIALIZED, &pItsIconv) != 0) {
        pItsIconv = nullptr;
        bItsIconvError = true;
    }
}

int CCommandV1::iconvBuf(char *in, size_t inLen, char *out, size_t outSize, size_t *unconverted,
                         size_t *outLen) {
    pv_char_t *ip = in, *op = out;
    size_t inLeft = inLen, outLeft = outSize - 1;
    int rc = cu_iconv_buf_1(pItsIconv, &ip, &inLeft, &op, &outLeft);
    if (rc != 0 && rc != 20) {
        bItsIconvError = true;
        *unconverted = *outLen = 0;
        return 1;
    }
    *op = '\0';
    *outLen = static_cast<size_t>(op - out);
    std::memmove(in, ip, inLeft);
    *unconverted = inLeft;
    return 0;
}

void CCommandV1::doCommandCleanup() {
    close_fd(itsOutPipe[0]);
    close_fd(itsOutPipe[1]);
    close_fd(itsErrPipe[0]);
    close_fd(itsErrPipe[1]);
    close_fd(itsLanPipe[0]);
    close_fd(itsLanPipe[1]);
    close_fd(itsPidFd);
    pthread_mutex_lock(&itsMutex);
    close_fd(itsAbortPipe[0]);
    close_fd(itsAbortPipe[1]);
    pthread_mutex_unlock(&itsMutex);
    if (pItsIconv != nullptr) cu_iconv_close_1(pItsIconv);
    pItsIconv = nullptr;
}

void CCommandV1::reapChild() {
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(itsPid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    int code;
    if (rc < 0 && errno == ECHILD)
        code = kExitNoExec;
    else if (rc < 0)
        throw CWaitpidErrorV1(errno);
    else if (WIFEXITED(status))
        code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        code = 128 + WTERMSIG(status);
    else
        code = kExitNoExec;
    pthread_mutex_lock(&itsMutex);
    itsReaped = true;
    itsExitCode = code;
    pthread_mutex_unlock(&itsMutex);
}

// Everything the child needs, made before the fork, so that the child
// only makes async-signal-safe calls.
struct CCommandV1::ChildPlan {
    bool capOut = false, capErr = false, capture = false;
    std::vector<std::string> args;  // the private command's words
    std::string shell, argv0;       // the user command's shell
    std::vector<char *> argv, shArgv, envp;
    std::vector<std::string> candidates;  // paths to try, in order
    std::vector<char *> candidatePtrs;
    std::string codeset;
    bool debugChild = false;
    int maxFd = 2000;
};

void CCommandV1::prepareChild(ChildPlan &plan) {
    plan.capOut = (itsCaptureFlag & CaptureStdout) != 0;
    plan.capErr = (itsCaptureFlag & CaptureStderr) != 0;
    plan.capture = plan.capOut || plan.capErr;
    if (itsType == CUserCmd) {
        loadEnvFromFile("/etc/environment");
        if (pItsEnvStringsIn != nullptr)
            for (char **e = pItsEnvStringsIn; *e != nullptr; ++e) addToEnvList(*e, nullptr, 1, 0);
        addToEnvList("PATH", kDefaultUserPath, 0, 1);
        addToEnvList("HOME", itsUserInfo.pw_dir, 1, 1);
        addToEnvList("SHELL", itsUserInfo.pw_shell, 1, 1);
        addToEnvList("LOGNAME", itsUserInfo.pw_name, 1, 1);
        addToEnvList("USER", itsUserInfo.pw_name, 1, 1);
        plan.shell = itsUserInfo.pw_shell != nullptr && *itsUserInfo.pw_shell != '\0'
                         ? itsUserInfo.pw_shell
                         : "/bin/sh";
        plan.argv0 = plan.shell.substr(plan.shell.rfind('/') + 1);
        plan.argv = {plan.argv0.data(), const_cast<char *>("-c"), pItsCommandIn};
        plan.candidates.push_back(plan.shell);
    } else {
        // The daemon's environment with the caller's strings on top.
        for (char **e = environ; e != nullptr && *e != nullptr; ++e)
            addToEnvList(*e, nullptr, 1, 1);
        if (pItsEnvStringsIn != nullptr)
            for (char **e = pItsEnvStringsIn; *e != nullptr; ++e) addToEnvList(*e, nullptr, 1, 0);
        std::string path;
        parseCmdLine(pItsCommandIn, path, plan.args);
        for (std::string &a : plan.args) plan.argv.push_back(a.data());
        if (path.find('/') != std::string::npos) {
            plan.candidates.push_back(path);
        } else if (!path.empty()) {
            // The search of execvp, along the PATH the child gets.
            const char *search = env_value(pItsEnvList, "PATH");
            std::string dirs = search != nullptr ? search : kDefaultExecPath;
            size_t start = 0;
            for (;;) {
                size_t colon = dirs.find(':', start);
                std::string dir = dirs.substr(start, colon - start);
                plan.candidates.push_back(dir.empty() ? path : dir + "/" + path);
                if (colon == std::string::npos) break;
                start = colon + 1;
            }
        }
    }
    plan.envp = pItsEnvList;
    plan.envp.push_back(nullptr);
    plan.argv.push_back(nullptr);
    // A program without "#!" runs through the shell, as execvp does.
    plan.shArgv = {const_cast<char *>("sh"), nullptr};
    for (size_t i = 1; i + 1 < plan.argv.size(); ++i) plan.shArgv.push_back(plan.argv[i]);
    plan.shArgv.push_back(nullptr);
    for (std::string &c : plan.candidates) plan.candidatePtrs.push_back(c.data());
    if (plan.capture) plan.codeset = codeset_of(plan.envp);
    plan.debugChild = std::getenv("DEBUG_CHILD") != nullptr;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        plan.maxFd = static_cast<int>(rl.rlim_cur);
}

// The forked child: async-signal-safe calls only.
void CCommandV1::execChild(ChildPlan &plan) {
    if (plan.debugChild)
        while (debug_child_wait) ::sleep(1);
    // The command starts with no signal blocked or ignored, whatever the
    // daemon's thread blocks or the daemon inherited: SIGINT must reach it,
    // and a write to a closed capture pipe must end it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    // Copies above the standard descriptors first: a daemon without them
    // may have got its pipes there.
    int out = plan.capOut ? ::fcntl(itsOutPipe[1], F_DUPFD, 10) : -1;
    int err = plan.capErr ? ::fcntl(itsErrPipe[1], F_DUPFD, 10) : -1;
    int lan = plan.capture ? ::fcntl(itsLanPipe[1], F_DUPFD, 10) : -1;
    // The standard descriptors that nothing captures read and write
    // /dev/null: left closed, the first files the command opens would take
    // their numbers and get its ordinary input or output.
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0 && devnull < 10) {
        int high = ::fcntl(devnull, F_DUPFD, 10);
        ::close(devnull);
        devnull = high;
    }
    if (plan.capOut) ::dup2(out, 1);
    if (plan.capErr) ::dup2(err, 2);
    if (plan.capture) ::dup2(lan, 3);
    for (int fd = 0; fd < 3; ++fd) {
        if ((fd == 1 && plan.capOut) || (fd == 2 && plan.capErr)) continue;
        if (devnull < 0 || ::dup2(devnull, fd) < 0) ::close(fd);
    }
    int from = plan.capture ? 4 : 3;
    if (::close_range(static_cast<unsigned>(from), ~0u, 0) != 0)
        for (int fd = from; fd < plan.maxFd; ++fd) ::close(fd);
    if (itsType == CUserCmd) {
        if (::setgroups(itsGroups.size(), itsGroups.data()) != 0 ||
            ::setgid(itsUserInfo.pw_gid) != 0 || ::setuid(itsUserInfo.pw_uid) != 0)
            ::_exit(kExitNoIds);
        ::setpgid(0, 0);
        if (::chdir(itsUserInfo.pw_dir) != 0) ::_exit(kExitNoHome);
    }
    if (plan.capture) {
        ssize_t w = ::write(3, plan.codeset.c_str(), plan.codeset.size() + 1);
        (void)w;
        ::close(3);
    }
    for (char *c : plan.candidatePtrs) {
        ::execve(c, plan.argv.data(), plan.envp.data());
        if (errno == ENOEXEC) {
            plan.shArgv[1] = c;
            ::execve("/bin/sh", plan.shArgv.data(), plan.envp.data());
        }
    }
    ::_exit(kExitNoExec);
}

// The parent's side of a started child: the code set, the output, the exit
// status.
void CCommandV1::collectChild(bool capture) {
    close_fd(itsOutPipe[1]);
    close_fd(itsErrPipe[1]);
    close_fd(itsLanPipe[1]);
    if (capture) {
        struct pollfd p = {itsLanPipe[0], POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, -1);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) throw CPipeErrorV1(errno);
        char name[65];
        ssize_t n;
        do {
            n = ::read(itsLanPipe[0], name, 64);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw CPipeErrorV1(errno);
        name[n] = '\0';
        close_fd(itsLanPipe[0]);
        // An empty name: the child ended before it could tell its code set;
        // what it wrote goes out unconverted.
        if (name[0] != '\0') {
            iconvOpen(name);
            if (bItsIconvError) throw CPipeErrorV1(errno);
        }
        readPipe();
    }
    reapChild();
}

void CCommandV1::doCommand() {
    bItsIconvError = false;
    pthread_cleanup_push(stub_doCommandCleanup, this);
    ChildPlan plan;
    try {
        prepareChild(plan);
    } catch (std::bad_alloc &) {
        throw CNoMemoryV1();
    }
    // Close-on-exec, so that a fork of another thread keeps no end open.
    if (plan.capOut && ::pipe2(itsOutPipe, O_CLOEXEC) != 0) throw CPipeErrorV1(errno);
    if (plan.capErr && ::pipe2(itsErrPipe, O_CLOEXEC) != 0) throw CPipeErrorV1(errno);
    if (plan.capture) {
        if (::pipe2(itsLanPipe, O_CLOEXEC) != 0) throw CPipeErrorV1(errno);
        pthread_mutex_lock(&itsMutex);
        int rc = ::pipe2(itsAbortPipe, O_CLOEXEC);
        pthread_mutex_unlock(&itsMutex);
        if (rc != 0) throw CPipeErrorV1(errno);
    }

    pthread_mutex_lock(&itsMutex);
    pid_t pid = ::fork();
    if (pid > 0) {
        itsPid = pid;
        itsReaped = false;
    }
    pthread_mutex_unlock(&itsMutex);
    if (pid < 0) throw CForkErrorV1(errno);
    if (pid == 0) execChild(plan);
    // Tells the capture when the child itself has ended; without it the
    // capture looks at the child between short waits.
    if (plan.capture) itsPidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    // Any exception reaps the child first (with the read ends closed, it
    // cannot block on a full pipe); cancellation, which no handler here
    // catches, leaves it running.
    try {
        collectChild(plan.capture);
    } catch (std::exception &) {
        close_fd(itsOutPipe[0]);
        close_fd(itsErrPipe[0]);
        pthread_mutex_lock(&itsMutex);
        bool reaped = itsReaped;
        pthread_mutex_unlock(&itsMutex);
        if (!reaped) {
            try {
                reapChild();
            } catch (CExceptionV1 &) {
            }
        }
        throw;
    }
    freeEnvList();
    pthread_cleanup_pop(1);
}

// The child has ended (a zombie not reaped yet, or reaped elsewhere); it
// stays to be reaped by reapChild.
bool CCommandV1::childEnded() {
    if (itsPidFd >= 0) {
        struct pollfd p = {itsPidFd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    siginfo_t info = {};
    int rc = ::waitid(P_PID, static_cast<id_t>(itsPid), &info, WEXITED | WNOHANG | WNOWAIT);
    return (rc == 0 && info.si_pid != 0) || (rc < 0 && errno == ECHILD);
}

void CCommandV1::readPipeCleanup() {
    std::free(pItsIconvStdout);
    std::free(pItsIconvStderr);
    pItsIconvStdout = pItsIconvStderr = nullptr;
}

void CCommandV1::readPipe() {
    size_t convSize = 0;
    if (pItsIconv != nullptr) {
        convSize = size_t{pItsIconv->cui_nominal_multiplier} * itsMaxBufSize + 1;
        pItsIconvStdout = static_cast<char *>(std::malloc(convSize));
        pItsIconvStderr = static_cast<char *>(std::malloc(convSize));
        if (pItsIconvStdout == nullptr || pItsIconvStderr == nullptr) {
            readPipeCleanup();
            throw CNoMemoryV1();
        }
    }
    pthread_cleanup_push(stub_readPipeCleanup, this);
    struct Stream {
        int *fd;
        char *raw;
        char *conv;
        size_t carried;
    } streams[2] = {{&itsOutPipe[0], pItsStdoutBuf, pItsIconvStdout, 0},
                    {&itsErrPipe[0], pItsStderrBuf, pItsIconvStderr, 0}};
    int abortFd;
    pthread_mutex_lock(&itsMutex);
    abortFd = itsAbortPipe[0];
    pthread_mutex_unlock(&itsMutex);
    char empty[2] = {0, 0};
    // Once the child has ended, only the bytes its pipes hold at that moment
    // are read: a descendant that keeps a write end open neither holds the
    // command nor feeds it for ever.
    bool ended = false;
    size_t pending[2] = {0, 0};

    while (itsOutPipe[0] >= 0 || itsErrPipe[0] >= 0) {
        if (!ended && childEnded()) {
            ended = true;
            for (int i = 0; i < 2; ++i) {
                int bytes = 0;
                if (*streams[i].fd >= 0 && ::ioctl(*streams[i].fd, FIONREAD, &bytes) == 0)
                    pending[i] = static_cast<size_t>(bytes);
            }
        }
        if (ended) {
            for (int i = 0; i < 2; ++i)
                if (pending[i] == 0) close_fd(*streams[i].fd);
            if (itsOutPipe[0] < 0 && itsErrPipe[0] < 0) break;
        }
        struct pollfd p[4] = {{itsOutPipe[0], POLLIN, 0},
                              {itsErrPipe[0], POLLIN, 0},
                              {abortFd, POLLIN, 0},
                              {ended ? -1 : itsPidFd, POLLIN, 0}};
        int wait = ended ? 0 : (itsPidFd >= 0 ? -1 : kEndPollMs);
        if (::poll(p, 4, wait) < 0) continue;
        if (p[2].revents != 0) {
            close_fd(itsOutPipe[0]);
            close_fd(itsErrPipe[0]);
            break;
        }
        char *text[2] = {empty, empty};
        size_t len[2] = {0, 0};
        bool failed = false;
        for (int i = 0; i < 2; ++i) {
            Stream &s = streams[i];
            if (*s.fd < 0 || p[i].revents == 0) continue;
            size_t room = itsMaxBufSize - 1 - s.carried;
            if (ended && room > pending[i]) room = pending[i];
            ssize_t n = 0;
            if (room > 0) {
                n = ::read(*s.fd, s.raw + s.carried, room);
                if (n == 0 || (n < 0 && errno != EINTR)) close_fd(*s.fd);
                if (n <= 0) continue;
                if (ended) pending[i] -= static_cast<size_t>(n);
            }
            size_t have = s.carried + static_cast<size_t>(n);
            s.raw[have] = '\0';
            if (pItsIconv == nullptr) {
                text[i] = s.raw;
                len[i] = have;
                s.carried = 0;
                continue;
            }
            size_t left = 0, outLen = 0;
            // Bytes that filled the whole buffer without converting would
            // never make room for a read again.
            if (iconvBuf(s.raw, have, s.conv, convSize, &left, &outLen) != 0 ||
                (room == 0 && left == have)) {
                bItsIconvError = true;
                failed = true;
                break;
            }
            s.carried = left;
            text[i] = s.conv;
            len[i] = outLen;
        }
        if (failed) {
            // The child gets a broken pipe on its next write.
            close_fd(itsOutPipe[0]);
            close_fd(itsErrPipe[0]);
            break;
        }
        if (len[0] == 0 && len[1] == 0) continue;
        outputCapture(text[0], static_cast<int>(len[0]), text[1], static_cast<int>(len[1]));
    }
    pthread_cleanup_pop(1);
}
