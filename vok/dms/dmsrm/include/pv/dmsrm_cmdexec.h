// The management server's command runner: runs one outside command as root
// (the daemon itself) and hands back its whole standard output and standard
// error as texts, with its exit status.
//
// No shell: the command is an argument vector, passed word for word through
// the runner's private-command form, so no byte of an argument is read as
// shell syntax. Each captured stream grows to at most kMaxCapture bytes of
// text; what comes after is read and dropped (and traced), so a chatty
// command can neither block on a full pipe nor exhaust the daemon's memory.
#ifndef PV_DMSRM_CMDEXEC_H
#define PV_DMSRM_CMDEXEC_H

#include <pv/dev.h>

#include <cstddef>

class CmdExec : public CCommandV1 {
  public:
    static constexpr size_t kMaxCapture = 16u << 20;

    CmdExec() : CCommandV1(2048) {}
    ~CmdExec() override;

    // argv: null-ended, argv[0] the program (a path or a name along PATH).
    // A stream that captured something gets a malloc'ed copy of its text in
    // *out or *err (the caller frees it); one that captured nothing leaves
    // its parameter untouched. Throws the runner's exceptions (no command:
    // CCommandInvalidV1) and CNoMemoryV1; no buffer stays allocated after.
    int Execute(const char *const *argv, unsigned captureFlags, char **out, char **err);
    // The same with env (null or null-ended "name=value" strings) on top of
    // the daemon's own environment.
    int Execute(const char *const *argv, const char *const *env, unsigned captureFlags, char **out,
                char **err);

    void outputCapture(char *out, int outLen, char *err, int errLen) override;
    void freeStdout();
    void freeStderr();

    // The capture state, for the tests of the growth rule.
    const char *stdoutText() const { return pItsStdout; }
    size_t stdoutMax() const { return itsStdoutMax; }
    size_t stdoutSize() const { return itsStdoutSize; }
    const char *stderrText() const { return pItsStderr; }
    size_t stderrMax() const { return itsStderrMax; }
    size_t stderrSize() const { return itsStderrSize; }
    size_t droppedBytes() const { return itsDropped; }

    // The private command line that reproduces argv word for word.
    static std::string quoteArgv(const char *const *argv);

  private:
    char *pItsStdout = nullptr;
    size_t itsStdoutMax = 0;
    size_t itsStdoutSize = 0;
    char *pItsStderr = nullptr;
    size_t itsStderrMax = 0;
    size_t itsStderrSize = 0;
    size_t itsDropped = 0;  // bytes past kMaxCapture, both streams

    void append(char *&buf, size_t &max, size_t &size, const char *piece, size_t len);
};

#endif
