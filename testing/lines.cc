/*
 * Runs a child program with its standard input and output on pipes, so that a caller can send it
 * lines and wait for a line that holds a given text. Output is read in chunks into buf_, whole
 * lines move on to seen_, and next_ marks the first line expect has not yet looked at. A
 * descriptor is set to -1 once its pipe fails or ends, and later calls then leave it alone.
 */
#include <pv/testing/lines.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pv::testing {

LineProcess::LineProcess(const std::vector<std::string> &argv) {
    int in[2], out[2];
    // Close-on-exec drops the pipe ends in the new program, while the copies dup2 makes on 0 and 1
    // stay open. Otherwise the child would hold the write end of its own input and never see it
    // end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // With the parent's copy of the write end closed, read can report the end of output when the
    // child is gone.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

LineProcess::~LineProcess() {
    kill_now();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

void LineProcess::kill_now() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Reaps the child so that no zombie stays behind; a signal that interrupts the wait only
        // repeats it.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

void LineProcess::send(const std::string &line) {
    std::string l = line + "\n";
    if (in_ >= 0 && write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
        close(in_);
        in_ = -1;
    }
}

bool LineProcess::read_more(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[4096];
    ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
    }
    buf_.append(b, static_cast<std::size_t>(n));
    // One read may bring several lines or just part of one; a tail without a newline stays in buf_
    // for the next read.
    std::size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
        seen_.push_back(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
    }
    return true;
}

std::optional<std::string> LineProcess::expect(const std::string &needle,
                                               std::chrono::milliseconds limit) {
    // Fixed once for the whole call, so a stream of lines that do not match cannot extend the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Lines passed over are consumed: a later call starts after the last line looked at,
        // whether it matched or not.
        while (next_ < seen_.size()) {
            const std::string &l = seen_[next_++];
            if (l.find(needle) != std::string::npos) return l;
        }
        if (!read_more(deadline)) return std::nullopt;
    }
}

}  // namespace pv::testing
