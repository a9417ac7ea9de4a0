// The console's listing command and other outside programs, run directly
// (no shell) with their output read through a pipe.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korv.h"

bool run_command(const std::vector<std::string> &argv, std::string &out) {
    out.clear();
    int data[2], err[2];
    if (argv.empty() || pipe2(data, O_CLOEXEC) != 0) return false;
    // The second pipe tells the parent whether exec worked: it closes on
    // exec and carries errno otherwise.
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(data[0]);
        close(data[1]);
        return false;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {data[0], data[1], err[0], err[1]}) close(fd);
        return false;
    }
    if (pid == 0) {
        dup2(data[1], 1);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        int e = errno;
        if (write(err[1], &e, sizeof e) < 0) {
        }
        _exit(127);
    }
    close(data[1]);
    close(err[1]);
    char buf[4096];
    for (;;) {
        ssize_t n = read(data[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(data[0]);
    int e = 0;
    ssize_t n;
    do n = read(err[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    close(err[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof e)) {
        out.clear();
        return false;
    }
    return true;
}

bool lstyk(const std::vector<std::string> &options, const std::string *mtms, std::string &out) {
    std::vector<std::string> argv{kLstyk};
    argv.insert(argv.end(), options.begin(), options.end());
    if (mtms) argv.push_back(*mtms);
    return run_command(argv, out);
}

std::string list_managed_cecs() {
    std::string out;
    if (!lstyk({"-t0", "-i"}, nullptr, out)) error_log("LIST_MANAGED_CECS_POPEN");
    return out;
}

std::string list_io_drawers(const std::string &mtms) {
    std::string out;
    if (!lstyk({"-i", "-c"}, &mtms, out)) error_log("LIST_IO_DRAWERS_POPEN");
    return out;
}

int is_partitioned(const std::string &mtms) {
    std::string out;
    if (!lstyk({"-m", "-i", "-c"}, &mtms, out)) error_log("ISPAR_POPEN_ERROR");
    if (!out.empty() && out[0] == '0') return 1;
    if (!out.empty() && out[0] == '1') return 0;
    error_log("ISPAR_LSJVO_PAR_STATUS");
    return 0;
}

std::vector<std::string> split_fields(const std::string &text, char sep) {
    std::vector<std::string> out;
    size_t s = 0;
    for (;;) {
        size_t e = text.find(sep, s);
        out.push_back(text.substr(s, e == std::string::npos ? std::string::npos : e - s));
        if (e == std::string::npos) return out;
        s = e + 1;
    }
}

std::vector<std::string> split_entries(const std::string &text) {
    std::vector<std::string> out;
    for (std::string &e : split_fields(text, ';')) {
        // The listing ends with a line end; an entry of nothing but blanks
        // and line ends is no entry.
        if (e.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        out.push_back(std::move(e));
    }
    return out;
}

int token_cmd(const std::string &text, std::vector<std::string> &out) {
    out.clear();
    std::vector<std::string> entries = split_entries(text);
    if (entries.empty()) return 0;
    for (const std::string &e : entries) {
        std::vector<std::string> f = split_fields(e, ':');
        if (f.size() < 2) error_log("TOKEN_CMD_COLON2");
        out.push_back(stripspc(f[1]));
    }
    return static_cast<int>(out.size());
}
