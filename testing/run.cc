#include "pv/testing/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace pv::testing {
namespace {

// The program's argument and environment vectors, made before the fork: a
// child of a threaded process must not allocate (another thread may have
// held the allocator's lock at the fork, and the sanitizers' allocator is
// not reset in the child), so it only execs them.
class Exec {
  public:
    Exec(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env)
        : argv_(argv) {
        for (char **e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            if (env.count(name) == 0) env_.push_back(entry);
        }
        for (const auto &[k, v] : env)
            if (v != kUnset) env_.push_back(k + "=" + v);
        for (std::string &a : argv_) args_.push_back(a.data());
        args_.push_back(nullptr);
        for (std::string &e : env_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    // In the child.
    [[noreturn]] void exec() const {
        if (args_[0] != nullptr) execve(args_[0], args_.data(), envp_.data());
        const char *why = std::strerror(errno);
        for (const char *part : {"exec ", args_[0] != nullptr ? args_[0] : "", ": ", why, "\n"})
            (void)!write(2, part, std::strlen(part));
        _exit(127);
    }

  private:
    std::vector<std::string> argv_, env_;
    std::vector<char *> args_, envp_;
};

// Feeds input to in (closed at once when there is none; -1 for none at all)
// and reads out and err until both end, or until the deadline (then the
// child is killed); then reaps the child.
RunResult collect(pid_t pid, int out, int err, int in, const std::string &input, int deadline_s) {
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (in >= 0 && input.empty()) {
        close(in);
        in = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_s);
    RunResult r;
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
    int open_fds = 2;
    while (open_fds > 0 || fds[2].fd >= 0) {
        int wait = -1;
        if (deadline_s > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                kill(pid, SIGKILL);
                break;
            }
            wait = static_cast<int>(left);
        }
        if (poll(fds, 3, wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A terminal's side reads EIO once the program has closed it.
                fds[i].fd = -1;
                --open_fds;
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 || written == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    for (int fd : {out, err, fds[2].fd})
        if (fd >= 0) close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace

RunResult run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
              const std::string &input) {
    Exec program(argv, env);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        program.exec();
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return collect(pid, out[0], err[0], in[1], input, 0);
}

RunResult run_on_terminal(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env, int deadline_s) {
    Exec program(argv, env);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    struct termios raw;
    cfmakeraw(&raw);
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, &raw, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        dup2(err[1], 2);
        program.exec();
    }
    close(err[1]);
    return collect(pid, terminal, err[0], -1, "", deadline_s);
}

}  // namespace pv::testing
