/*
 * Turns a command into a child process and hands its output back through a descriptor, an unnamed
 * file or a pipe. A command for another node is first rewritten into a remote shell call, so local
 * and remote runs share the same fork, redirect and exec path. Both the plain run and the pipe
 * reader collect the child's exit status, and a failed start shows as a negative pid that the
 * waiting step accepts.
 */
#include "report_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util_internal.h"

extern char **environ;

namespace pv::ffdc {
namespace {

constexpr const char *kDefaultRemoteShell = "ssh -o BatchMode=yes";

bool plain_locale(const char *v) {
    for (const char *p = v; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr("_.@-", c) != nullptr;
        if (!ok) return false;
    }
    return true;
}

// An entry without "=" is its own name, since find then gives npos and substr keeps the whole
// text.
std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// Starts cmd with its output on out_fd: the child's pid, or -1.
pid_t spawn(const Command &cmd, int out_fd) {
    if (cmd.argv.empty()) return -1;
    // The argument and environment arrays are built before the fork and point into cmd's strings,
    // so cmd must stay unchanged until then.
    std::vector<char *> argv;
    for (const std::string &a : cmd.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // This process's environment, with the command's entries in place of
    // those of the same names.
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string name = name_of(*e);
        bool replaced = false;
        for (const std::string &set : cmd.env) replaced = replaced || name_of(set) == name;
        if (!replaced) envp.push_back(*e);
    }
    for (const std::string &set : cmd.env) envp.push_back(const_cast<char *>(set.c_str()));
    envp.push_back(nullptr);
    bool search = cmd.argv[0].find('/') == std::string::npos;

    pid_t pid = fork();
    if (pid != 0) return pid;
    int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(127);
    dup2(null, 0);
    // dup2 leaves descriptor 1 without close-on-exec, so the output survives the exec although
    // out_fd itself may carry that flag.
    dup2(out_fd >= 0 ? out_fd : null, 1);
    dup2(null, 2);
    if (search)
        execvpe(argv[0], argv.data(), envp.data());
    else
        execve(argv[0], argv.data(), envp.data());
    // Reached only when the exec fails; the caller then sees exit status 127, not -1.
    _exit(127);
}

int wait_for(pid_t pid) {
    // Passed on, a pid of -1 would make waitpid wait for any child.
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::vector<std::string> remote_shell() {
    const char *setting = secure_getenv("FFDCRSH");
    std::string words = setting != nullptr && setting[0] != '\0' ? setting : kDefaultRemoteShell;
    std::vector<std::string> out;
    size_t at = 0;
    // Splits on blanks only, with no quoting: the default gives "ssh", "-o" and "BatchMode=yes".
    while (at < words.size()) {
        size_t start = words.find_first_not_of(" \t", at);
        if (start == std::string::npos) break;
        size_t end = words.find_first_of(" \t", start);
        if (end == std::string::npos) end = words.size();
        out.push_back(words.substr(start, end - start));
        at = end;
    }
    return out;
}

std::vector<std::string> locale_words() {
    static const char *const names[] = {"LANG",       "LC_COLLATE", "LC_CTYPE",    "LC_MONETARY",
                                        "LC_NUMERIC", "LC_TIME",    "LC_MESSAGES", "LC_ALL"};
    std::vector<std::string> out;
    for (const char *name : names) {
        const char *v = getenv(name);
        if (v != nullptr && plain_locale(v)) out.push_back(std::string(name) + "=" + v);
    }
    return out;
}

Command on_node(const std::string &node, const Command &cmd) {
    if (node.empty()) return cmd;
    std::string line;
    for (const std::string &set : cmd.env) {
        size_t eq = set.find('=');
        // The name and "=" stay unquoted, because the remote shell would not take a quoted name as
        // an assignment.
        line += set.substr(0, eq + 1) + shell_quote(set.substr(eq + 1)) + " ";
    }
    for (size_t i = 0; i < cmd.argv.size(); ++i)
        line += (i > 0 ? " " : "") + shell_quote(cmd.argv[i]);
    Command remote;
    remote.argv = remote_shell();
    remote.argv.push_back(node);
    remote.argv.push_back(line);
    return remote;
}

int run_command(const Command &cmd, int out_fd) { return wait_for(spawn(cmd, out_fd)); }

TempFile::TempFile() {
    char name[] = "/tmp/ffdc_report.XXXXXX";
    fd_ = mkostemp(name, O_CLOEXEC);
    if (fd_ >= 0) unlink(name);
}

TempFile::~TempFile() {
    if (read_ != nullptr) fclose(read_);
    if (fd_ >= 0) close(fd_);
}

FILE *TempFile::reopen() {
    // The child wrote through the same open file description, which leaves the shared offset at
    // the end of its output.
    if (fd_ < 0 || lseek(fd_, 0, SEEK_SET) != 0) return nullptr;
    if (read_ != nullptr) {
        rewind(read_);
        return read_;
    }
    // The stream gets its own descriptor, so fclose and close in the destructor each release a
    // different one.
    int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    read_ = fdopen(copy, "r");
    if (read_ == nullptr) close(copy);
    return read_;
}

PipeReader::PipeReader(const Command &cmd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = spawn(cmd, p[1]);
    // While this process held a write end, the reader would never see end of file.
    close(p[1]);
    if (pid_ < 0) {
        close(p[0]);
        return;
    }
    in_ = fdopen(p[0], "r");
    if (in_ == nullptr) close(p[0]);
}

PipeReader::~PipeReader() {
    // What the program still writes goes nowhere.
    if (in_ != nullptr) fclose(in_);
    // Waiting comes after the close: a child blocked on a full pipe would otherwise never exit.
    wait_for(pid_);
}

bool PipeReader::next(std::string *line) { return in_ != nullptr && read_line(in_, line); }

bool read_line(FILE *in, std::string *line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = fgetc(in)) != EOF) {
        any = true;
        if (c == '\n') return true;
        *line += static_cast<char>(c);
    }
    // True for a last line without a newline: "a\n\nb" gives "a", "" and "b", then false.
    return any;
}

}  // namespace pv::ffdc
