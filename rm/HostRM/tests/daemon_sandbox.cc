// ZEL.HostRMd itself, installed and started under the controller stand-in
// and served by the scripted fake hub: it registers, answers a bind of a
// class it does not serve, keeps its main thread's signals blocked, ends
// with status 0 on SIGTERM and at once on a severe asynchronous error, and
// reports a failed start on standard error.
#include <signal.h>
#include <sys/stat.h>

#include <pv/testing/fakehub_rm.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dov_fixture.h"
#include "host_rm.h"
#include "rm_fixture.h"

namespace {

namespace fs = std::filesystem;
using fakehub::Buffer;
using hubwire::get16;
using hubwire::get32;
using ::testing::HasSubstr;

const std::string kName = "ZEL.HostRM";
const std::string kInstalled = "/usr/sbin/pavo/bin/ZEL.HostRMd";
constexpr uint16_t kHost = 20, kOther = 22;

// The NUL-ended string at offset off of a packet, or "" outside it.
using hubwire::stringAt;
using hubwire::words;

class HostDaemon : public dovtest::Controller {
  protected:
    void SetUp() override {
        Controller::SetUp();
        fs::create_directories("/usr/sbin/pavo/bin");
        fs::copy_file(HOSTRMD, kInstalled, fs::copy_options::overwrite_existing);
        fs::permissions(kInstalled, fs::perms(0755));
        std::ofstream(std::string(dov::kSubsysDir) + "/" + kName)
            << "program=" << kInstalled << "\nchannel=socket\n";
        ASSERT_TRUE(hub.listen());
    }
    void TearDown() override {
        ctl({"stop", kName});
        Controller::TearDown();
    }
    static void writeDatabase() {
        fs::create_directories("/var/pv/lck");  // the node's id generator's lock
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{kName, 3}}, {{"ZEL.Host", kHost, 3}, {"ZEL.Other", kOther, 3}})));
    }
    // Starts the daemon and takes its session as hubd would.
    void startDaemon() {
        ASSERT_NO_FATAL_FAILURE(writeDatabase());
        start(kName);
        Buffer announcement;
        ASSERT_TRUE(hub.read_announcement(&announcement, 20000))
            << "awaited the announcement on rmsrv; the daemon's log:\n"
            << log();
        // Announced as the database's manager 3, with its class key as version.
        std::vector<Buffer> packets = hubwire::packets(announcement);
        ASSERT_EQ(packets.size(), 1u);
        ASSERT_GE(packets[0].size(), sizeof(rmi_notify_rmgr_id_t));
        EXPECT_EQ(get16(packets[0].data() + offsetof(rmi_notify_rmgr_id_t, rm_id)), 3u);
        EXPECT_EQ(get16(packets[0].data() + offsetof(rmi_notify_rmgr_id_t, version)),
                  static_cast<uint16_t>(kHostRmVersion));
        ASSERT_TRUE(hub.connect(kName, 0)) << hub.manager_path(kName, 0);
        int32_t segment = 0;
        ASSERT_TRUE(hub.identify(&segment)) << "awaited the 0x2002 answer";
        pid = pid_of(kName);
        ASSERT_GT(pid, 0);
    }
    static std::string log() { return read_file(std::string(dov::kLogDir) + "/" + kName); }
    // How the daemon last ended, once the controller saw it end.
    static std::string ended() {
        std::string status = wait_for(kName, "inoperative");
        return status + ctl({"status", kName}).out;
    }

    // Binds the class; the error record's offset in the answer through off.
    Buffer bind(uint16_t classId, uint32_t groupId, uint32_t *off) {
        EXPECT_TRUE(hub.send(hubwire::message({hubwire::group(
            {hubwire::rmcp()}, {hubwire::command(RMI_CMD_BIND_RCCP, words({1, classId}))}, 0,
            groupId)})));
        Buffer p;
        EXPECT_TRUE(hub.next_response(&p)) << "awaited the answer to the bind";
        *off = RMI_NO_OFFSET;
        if (p.size() < 48) return p;
        EXPECT_EQ(fakehub::response(p).group_id, groupId);
        EXPECT_EQ(get32(p.data() + 36), 1u);
        EXPECT_EQ(get16(p.data() + 40), classId);
        *off = get32(p.data() + 44);
        return p;
    }

    // The message an error record of a packet renders to.
    static std::string renderedAt(const Buffer &p, uint32_t off) {
        if (off == RMI_NO_OFFSET || off + RMI_ERROR_RECORD_MIN > p.size()) return "";
        rmi_error_data_t e;
        std::memcpy(&e, p.data() + off, sizeof e);
        std::string catalog = stringAt(p, e.cat_offset), text = stringAt(p, e.default_offset);
        if (e.arg_count != 1) return "arguments: " + std::to_string(e.arg_count);
        uint32_t argOffset = get32(p.data() + off + 28 + 4);
        std::string argument = stringAt(p, argOffset);
        cu_error_t *error = nullptr;
        cu_pkg_error_1(&error, static_cast<int>(e.error_id), nullptr, catalog.c_str(),
                       static_cast<int>(e.msg_set), static_cast<int>(e.msg_num), text.c_str(),
                       argument.c_str());
        char *message = nullptr;
        cu_get_errmsg_1(error, &message);
        std::string s = message != nullptr ? message : "";
        cu_rel_errmsg_1(message);
        cu_rel_error_1(error);
        return catalog + " " + std::to_string(e.msg_set) + "." + std::to_string(e.msg_num) + " " +
               s;
    }

    fakehub::FakeHubRM hub;
    int pid = 0;
};

TEST_F(HostDaemon, RegistersBindsTheHostClassAndAnswersABindOfAClassItDoesNotServe) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    struct Case {
        uint16_t id;
        const char *name;
    };
    uint32_t groupId = 0x51;
    uint32_t hostOff = 0;
    Buffer host = bind(kHost, groupId++, &hostOff);
    EXPECT_EQ(hostOff, RMI_NO_OFFSET)
        << "ZEL.Host is served: " << renderedAt(host, hostOff) << "\nthe daemon's log:\n"
        << log();
    for (const Case &c : {Case{kOther, "ZEL.Other"}}) {
        SCOPED_TRACE(c.name);
        uint32_t off = 0;
        Buffer p = bind(c.id, groupId++, &off);
        EXPECT_EQ(fakehub::error_id_at(p, off), 0x10007u);
        EXPECT_EQ(renderedAt(p, off), std::string("ZEL.HostRM.cat 1.8 2634-008 Resource class "
                                                  "name \"") +
                                          c.name +
                                          "\" is not recognized by this resource manager.\n");
    }
    EXPECT_THAT(ctl({"status", kName}).out, HasSubstr("active")) << "it keeps running";
}

// The signals a thread of the process blocks, from its status file.
uint64_t blockedSignals(int pid, const std::string &task) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    ADD_FAILURE() << "no SigBlk line for task " << task;
    return 0;
}

TEST_F(HostDaemon, ItsMainThreadBlocksExactlyItsSignalsAndEveryOtherThreadThemToo) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    uint64_t want = 0;
    for (int sig : {1, 2, 3, 10, 12, 14, 17, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30})
        want |= uint64_t{1} << (sig - 1);
    EXPECT_EQ(blockedSignals(pid, std::to_string(pid)), want);
    int others = 0;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string id = task.path().filename();
        if (id == std::to_string(pid)) continue;
        ++others;
        EXPECT_EQ(blockedSignals(pid, id) & want, want) << "thread " << id;
    }
    EXPECT_GT(others, 0) << "the library, scheduler and dispatch threads";
}

TEST_F(HostDaemon, SigtermEndsItWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(hub.sees_eof(20000)) << "awaited the end of the session";
    EXPECT_THAT(ended(), HasSubstr("last ended with exit status 0.")) << log();
}

TEST_F(HostDaemon, ASevereAsynchronousErrorEndsItAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // hubd's asynchronous error: its error record at 28, the strings behind.
    constexpr uint32_t kNone = RMI_NO_OFFSET;
    Buffer async = words({0, RMI_NOTIFY_ASYNC_ERROR, 0, 0, 0, 28, 0});
    hubwire::append(async, rmi_error_data_t{0x10004, kNone, 68, 1, 5, 78, 0, 0});
    async.resize(68, 0);
    for (const char *t : {"pv_rm.cat", "2610-804 text\n"})
        async.insert(async.end(), t, t + std::strlen(t) + 1);
    while (async.size() % 4) async.push_back(0);
    hubwire::put32(async.data(), RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, async.size()));
    hubwire::put32(async.data() + 8, RMI_TARGET_RMCP);
    ASSERT_TRUE(hub.send(hubwire::message({async})));
    EXPECT_TRUE(hub.sees_eof(20000)) << "awaited the end of the session";
    std::string how = ended();
    EXPECT_THAT(how, HasSubstr("last ended with exit status 1.")) << log();
}

TEST_F(HostDaemon, AFailedStartIsReportedOnStandardErrorWithAFailureStatus) {
    // No class database: the library cannot start for the manager.
    ASSERT_NO_FATAL_FAILURE(writeDatabase());
    fs::remove("/var/pv/XK/cfg/mc.cdb");
    start(kName);
    std::string how = ended();
    EXPECT_THAT(how, HasSubstr("last ended with exit status 1.")) << log();
    EXPECT_THAT(log(), HasSubstr("Cannot start resource manager ZEL.HostRM due to exception "));
    EXPECT_THAT(log(), HasSubstr(", see trace fileerror code = "));
    EXPECT_THAT(log(), HasSubstr("\n  Message=2645-000 Operation failed due to error "));
}

}  // namespace
