/*
 * Prepares the environment in which the capture commands run and builds the values their results
 * are compared with. SetUp clears the locale settings and works out two encoded addresses, one of
 * this node and one that stands for a remote node; FFDCADDR then decides which node new
 * identifiers name. Identifiers and records come from library calls in this process, with the
 * shared fixed_time moved on first. The commands inherit whatever setenv left behind, so the order
 * of own_environment and as_remote_node matters.
 */
#include "command_fixture.h"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdarg>
#include <set>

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
        // The search starts at the beginning of hay for each needle, so the results show the
        // needles' real order even when it differs from the list.
        size_t at = hay.find(n);
        out.push_back(at == std::string::npos ? -1 : static_cast<long>(at));
    }
    return out;
}

std::string encoded_addr(const char *ip) {
    // fixed_adapters is shared with other library calls of the test, so the list with one adapter
    // is put in place just for this call. The adapter source stays on fixed_adapter_list
    // afterwards.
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
    // Overlayfs needs upperdir and workdir on one filesystem, hence the single tmpfs. The lower
    // layer is dir itself, so its present files stay visible.
    std::string opts =
        "lowerdir=" + dir + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    ASSERT_EQ(mount("pv-test", dir.c_str(), "overlay", 0, opts.c_str()), 0) << dir;
    // Recorded last, so that a failed mount is not taken for a finished one. The size of the set
    // also numbers the scratch directories: overlay.0, then overlay.1.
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
    std::vector<std::string> argv = {bin(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = pv::testing::run_on_terminal(argv, env, 60);
    if (r.status == 128 + SIGKILL) ADD_FAILURE() << name << " did not end its output within 60 s";
    return r;
}

std::string CommandTest::own_environment(const std::string &name) {
    std::string pid = std::to_string(getpid());
    // Just the name is made here; the file appears with the first record. The time in it is
    // 1000000000 seconds after the epoch, in UTC.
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
    // From 999500 a step gives 1000500, which becomes 500 and one second more, so tv_usec stays
    // below a million.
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
    // Facility -1 means that this is no syslog identifier; the template code decides the kind
    // instead.
    EXPECT_EQ(fc_generate_eid_2(0, nullptr, nullptr, templ, -1, 0, nullptr, fid), 0);
    return fid;
}

void CommandTest::as_remote_node() { setenv("FFDCADDR", remote_addr_.c_str(), 1); }

}  // namespace pv::ffdc::testing
