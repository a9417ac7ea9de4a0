/*
 * Runs a command and hands its captured output back to the caller. Execute turns the arguments
 * into one quoted line and calls runCommandWait; the pieces given to outputCapture collect through
 * append in two growing buffers, one for each stream. Execute then copies the buffers out and
 * empties them, so that one object can run several commands in turn. What a stream brings past
 * kMaxCapture bytes is counted in itsDropped and not kept.
 */
#include <pv/dmsrm_cmdexec.h>
#include <pv/tr.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Output may hold NUL bytes: the copy takes all size bytes and the
// terminator.
char *copy_text(const char *text, size_t size) {
    // A stream without output has no buffer and stays null, which Execute tells apart from a
    // failed malloc. Where there is a buffer, append has written the terminator that is copied
    // along.
    if (text == nullptr) return nullptr;
    auto *copy = static_cast<char *>(std::malloc(size + 1));
    if (copy != nullptr) std::memcpy(copy, text, size + 1);
    return copy;
}

}  // namespace

CmdExec::~CmdExec() {
    freeStdout();
    freeStderr();
}

void CmdExec::freeStdout() {
    std::free(pItsStdout);
    pItsStdout = nullptr;
    // With the capacity at zero the next append allocates afresh.
    itsStdoutMax = itsStdoutSize = 0;
}

void CmdExec::freeStderr() {
    std::free(pItsStderr);
    pItsStderr = nullptr;
    itsStderrMax = itsStderrSize = 0;
}

// Quotes group in the runner's words and adjacent groups join, so each
// argument goes in single quotes and each single quote in double ones.
std::string CmdExec::quoteArgv(const char *const *argv) {
    std::string line;
    if (argv == nullptr) return line;
    for (const char *const *a = argv; *a != nullptr; ++a) {
        if (a != argv) line.push_back(' ');
        line.push_back('\'');
        for (const char *p = *a; *p != '\0'; ++p) {
            // The argument it's becomes 'it'"'"'s': the group closes, the quote stands in double
            // quotes, and a new group opens.
            if (*p == '\'')
                line.append("'\"'\"'");
            else
                line.push_back(*p);
        }
        line.push_back('\'');
    }
    return line;
}

void CmdExec::append(char *&buf, size_t &max, size_t &size, const char *piece, size_t len) {
    // With 10 bytes left below the limit, a piece of 25 keeps 10 and drops 15.
    size_t take = size < kMaxCapture ? kMaxCapture - size : 0;
    if (take > len) take = len;
    if (take < len) {
        itsDropped += len - take;
        tr_record_fmt_string_1("_DMD", static_cast<pv_uint32_t>(-1),
                               "CmdExec: %zu bytes of output past %zu dropped", len - take,
                               kMaxCapture);
    }
    if (take == 0) return;
    size_t need = size + take + 1;
    if (need > max) {
        // Doubling keeps the copying rare: from 256 a small piece leads to 512. With 200 bytes
        // held and 400 coming, 512 is still short of the 601 needed, so the size is raised to
        // that. The cap does not cut into the need, as size + take stays within kMaxCapture.
        size_t grown;
        if (max == 0)
            grown = take + 1 > 256 ? 2 * take : 256;
        else
            grown = take + 1 > 2 * max ? max + 2 * take : 2 * max;
        if (grown < need) grown = need;
        if (grown > kMaxCapture + 1) grown = kMaxCapture + 1;
        // The old block is freed only after the copy, so a throw here leaves buf valid for Execute
        // to free.
        auto *fresh = static_cast<char *>(std::malloc(grown));
        if (fresh == nullptr) throw CNoMemoryV1();
        if (size > 0) std::memcpy(fresh, buf, size);
        std::free(buf);
        buf = fresh;
        max = grown;
    }
    std::memcpy(buf + size, piece, take);
    size += take;
    buf[size] = '\0';
}

void CmdExec::outputCapture(char *out, int outLen, char *err, int errLen) {
    if (outLen > 0)
        append(pItsStdout, itsStdoutMax, itsStdoutSize, out, static_cast<size_t>(outLen));
    if (errLen > 0)
        append(pItsStderr, itsStderrMax, itsStderrSize, err, static_cast<size_t>(errLen));
}

int CmdExec::Execute(const char *const *argv, unsigned captureFlags, char **out, char **err) {
    return Execute(argv, nullptr, captureFlags, out, err);
}

int CmdExec::Execute(const char *const *argv, const char *const *env, unsigned captureFlags,
                     char **out, char **err) {
    int status = 0;
    itsDropped = 0;
    try {
        std::string line = quoteArgv(argv);
        runCommandWait(line.c_str(), env, &status, captureFlags);
    } catch (...) {
        // Output collected before the failure must go, or the next run would append to it.
        freeStdout();
        freeStderr();
        throw;
    }
    char *outCopy = copy_text(pItsStdout, itsStdoutSize);
    char *errCopy = copy_text(pItsStderr, itsStderrSize);
    bool failed = (pItsStdout != nullptr && outCopy == nullptr) ||
                  (pItsStderr != nullptr && errCopy == nullptr);
    freeStdout();
    freeStderr();
    if (failed) {
        std::free(outCopy);
        std::free(errCopy);
        throw CNoMemoryV1();
    }
    // *out is set only when something was captured, so the caller gives it a value beforehand; the
    // copy is then the caller's, to release with std::free.
    if (outCopy != nullptr && out != nullptr)
        *out = outCopy;
    else
        std::free(outCopy);
    if (errCopy != nullptr && err != nullptr)
        *err = errCopy;
    else
        std::free(errCopy);
    return status;
}
