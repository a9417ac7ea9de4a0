#include "command_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <set>

extern char **environ;

namespace pv::ffdc::testing {

std::string bin(const std::string &name) { return std::string(PV_FFDC_BIN_DIR) + "/" + name; }

std::string text(const char *format, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

int count(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

std::vector<long> positions(const std::string &hay, const std::vector<std::string> &needles) {
    std::vector<long> out;
    for (const std::string &n : needles) {
        size_t at = hay.find(n);
        out.push_back(at == std::string::npos ? -1 : static_cast<long>(at));
    }
    return out;
}

std::string encoded_addr(const char *ip) {
    std::vector<Adapter> saved = fixed_adapters;
    fixed_adapters = {{"eth0", ip}};
    set_adapter_source(fixed_adapter_list);
    char addr[FC_ADDR_LEN + 1] = {};
    char type = 0;
    EXPECT_EQ(fc_get_ipaddr(0, nullptr, addr, &type), 0) << ip;
    fixed_adapters = saved;
    return std::string(addr) + type;
}

void make_writable(const std::string &dir) {
    static std::set<std::string> done;
    if (done.count(dir) != 0) return;
    std::string scratch = "/var/pv/overlay." + std::to_string(done.size());
    mkdir("/var/pv", 0755);
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0) << scratch;
    ASSERT_EQ(mount("pv-test", scratch.c_str(), "tmpfs", 0, nullptr), 0) << scratch;
    mkdir((scratch + "/upper").c_str(), 0755);
    mkdir((scratch + "/work").c_str(), 0755);
    std::string opts =
        "lowerdir=" + dir + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    ASSERT_EQ(mount("pv-test", dir.c_str(), "overlay", 0, opts.c_str()), 0) << dir;
    done.insert(dir);
}

void write_script(const std::string &path, const std::string &body) {
    write_file(path, "#!/bin/sh\n" + body, 0755);
}

void CommandTest::SetUp() {
    FfdcTest::SetUp();
    for (const char *v :
         {"FFDCRSH", "LC_ALL", "LC_CTYPE", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_NUMERIC"})
        unsetenv(v);
    remote_addr_ = encoded_addr("198.51.100.7");
    // The commands see this node's real adapters.
    set_adapter_source(nullptr);
    char addr[FC_ADDR_LEN + 1] = {};
    char type = 0;
    local_addr_.clear();
    if (fc_get_ipaddr(0, nullptr, addr, &type) == 0) local_addr_ = std::string(addr) + type;
    set_adapter_source(fixed_adapter_list);
    if (!local_addr_.empty()) setenv("FFDCADDR", local_addr_.c_str(), 1);
}

RunResult CommandTest::run(const std::string &name, const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env) {
    std::vector<std::string> argv = {bin(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return pv::testing::run(argv, env);
}

RunResult CommandTest::run_on_terminal(const std::string &name,
                                       const std::vector<std::string> &args,
                                       const std::map<std::string, std::string> &env) {
    // Everything the child needs is made before the fork.
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto &[k, v] : env) {
        if (v == pv::testing::kUnset)
            vars.erase(k);
        else
            vars[k] = v;
    }
    std::vector<std::string> strings;
    for (const auto &[k, v] : vars) strings.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (std::string &kv : strings) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string path = bin(name);
    std::vector<std::string> argv_strings = {path};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    RunResult r;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return r;
    struct termios raw;
    cfmakeraw(&raw);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
    if (pid < 0) {
        close(err[0]);
        close(err[1]);
        return r;
    }
    if (pid == 0) {
        dup2(err[1], 2);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{master, POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            ADD_FAILURE() << name << " did not end its output within 60 s";
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // The terminal's side reads EIO once the command has closed it.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    close(master);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string CommandTest::own_environment(const std::string &name) {
    std::string pid = std::to_string(getpid());
    stack_ = "/var/adm/ffdc/stacks/" + name + "." + pid + ".20010909.014640";
    setenv("FFDCSTACK", stack_.c_str(), 1);
    setenv("FFDCORIG", pid.c_str(), 1);
    setenv("FFDCPID", pid.c_str(), 1);
    setenv("FFDCADDR", local_addr_.c_str(), 1);
    setenv("FFDCPNAME", name.c_str(), 1);
    return stack_;
}

static void tick() {
    fixed_time.tv_usec += 1000;
    if (fixed_time.tv_usec >= 1000000) {
        fixed_time.tv_usec -= 1000000;
        ++fixed_time.tv_sec;
    }
}

std::string CommandTest::push(const char *assoc, const char *desc, const char *arg) {
    tick();
    fc_eid_t fid = {};
    int rc = fc_push_stack_1(&fid, assoc, "res", "prod", "file.sh", "1.0", 12, nullptr, "details",
                             nullptr, "x.cat", 1, 2, desc, arg);
    EXPECT_EQ(rc, 0) << desc;
    return fid;
}

std::string CommandTest::syslog_fid(int facility, int priority) {
    tick();
    fc_eid_t fid = {};
    EXPECT_EQ(fc_generate_eid_2(0, nullptr, nullptr, 0, facility, priority, nullptr, fid), 0);
    return fid;
}

std::string CommandTest::template_fid(unsigned templ) {
    tick();
    fc_eid_t fid = {};
    EXPECT_EQ(fc_generate_eid_2(0, nullptr, nullptr, templ, -1, 0, nullptr, fid), 0);
    return fid;
}

void CommandTest::as_remote_node() { setenv("FFDCADDR", remote_addr_.c_str(), 1); }

}  // namespace pv::ffdc::testing
