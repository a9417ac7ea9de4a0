/*
 * Makes trace reports repeatable and runs the command that prints them. fix_clock overwrites the
 * clock, thread and process data of a trace file, so that properties and at can build the exact
 * text expected for it. tracefmt runs the command under a fixed environment and returns its
 * result, while Running forks it and gathers its output through a pipe as the test goes on. stop
 * drains that pipe before it reaps the child, and the destructor does the same with SIGKILL if
 * stop was not called.
 */
#include "report_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace trtest {

void fix_clock(const std::string &path, const std::vector<std::uint64_t> &ns) {
    File f(path);
    std::vector<Rec> recs = f.records();
    ASSERT_EQ(recs.size(), ns.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
        patch_value(path, recs[i].offset + 16, kThread);
        // The 64-bit counter is stored as two words, the high one at offset 20 and the low one at
        // 24.
        patch_value(path, recs[i].offset + 20, static_cast<std::uint32_t>(ns[i] >> 32));
        patch_value(path, recs[i].offset + 24, static_cast<std::uint32_t>(ns[i]));
    }
    patch_value(path, 24, kT0);
    patch_value(path, 28, std::int32_t{0});
    patch_value(path, 32, 1e9);
    patch_value(path, 48, kPid);
    // The array is zero behind the name, so writing all 32 bytes also clears what is left of a
    // longer old name.
    char name[32] = "writer";
    patch(path, 52, name, sizeof name);
}

std::string properties(const std::string &path) {
    return "Filename: " + path +
           "\n\tProgram Name: writer\n\tProperties: Little Endian, 32-bit mode\n"
           "\tPlatform: Linux/Intel\n\tFileVersion: 1\n\tNode Number: 0\n"
           "\tProcess Id: 4242\n\tMachine Id: 0x00000000\n";
}

std::string at(std::uint64_t ns, const char *component) {
    time_t t = kT0 + static_cast<time_t>(ns / 1000000000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    // The fraction is cut to microseconds, not rounded: 1999 ns prints as .000001.
    std::snprintf(buf, sizeof buf, " %02d:%02d:%02d.%06d %s", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ns % 1000000000 / 1000), component);
    return buf;
}

pv::testing::RunResult tracefmt(const std::vector<std::string> &args,
                                std::map<std::string, std::string> env) {
    std::vector<std::string> argv{TRACEFMT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace keeps an entry that is already there, so a caller's own setting wins over these
    // defaults.
    env.emplace("TZ", "UTC0");
    env.emplace("LC_ALL", "C");
    env.emplace("NLSPATH", "/nonexistent/%N");
    env.emplace("PV_TR_TEMPLATE_PATH", pv::testing::kUnset);
    return pv::testing::run(argv, env);
}

Running::Running(const std::vector<std::string> &args) {
    int p[2];
    // Both ends close at exec, but the copy that dup2 puts on descriptor 1 stays open.
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(p[1], 1);
        setenv("TZ", "UTC0", 1);
        setenv("LC_ALL", "C", 1);
        setenv("NLSPATH", "/nonexistent/%N", 1);
        std::vector<char *> argv{const_cast<char *>(TRACEFMT_PATH)};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its write end, or the read would not see end of file when the child
    // exits.
    close(p[1]);
    fd_ = p[0];
}

Running::~Running() {
    if (pid_ > 0) stop(SIGKILL);
}

void Running::read_some(int timeout_ms) {
    if (fd_ < 0) return;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
        out_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool Running::wait_for(const std::string &text, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_.find(text) == std::string::npos) {
        if (fd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
        read_some(100);
    }
    return true;
}

int Running::stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    while (fd_ >= 0) read_some(1000);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so that the destructor does not signal a pid that may since have
    // been reused.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ReportTest::SetUp() {
    TraceTest::SetUp();
    tpl_dir_ = dir_ + "/templates";
    std::filesystem::create_directories(tpl_dir_);
}

}  // namespace trtest
