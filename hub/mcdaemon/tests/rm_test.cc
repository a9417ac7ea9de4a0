// The manager link against the scripted fake manager (testing/fakerm), run
// as a separate process: identification, the first bytes on a connection,
// the segment with its key file and guard page, protocol errors, connect
// retries on a virtual clock, start commands, a manager killed in the middle
// of a message, and a daemon restart that reclaims a live manager's segment.
// The daemon's side runs in this process, pumped through its own loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pv/testing/node.h"
#include "rm/rm.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using hubd_test::logged;

// Scripts written as small text files drive forked fake manager processes, while the daemon's link
// code runs in the test process and moves forward only when a test pumps its loop or calls it
// directly. RmLink builds the global tables of two managers and one class before each test and
// takes them down after it. FakeRm's log and the Stderr capture are polled as files, and empty
// marker files in kWork tell a waiting script to go on. Socket traffic runs in real time under
// pump_until, but retry and start timers move only with Clock::advance. The last test runs a real
// daemon instead and uses none of the fixture.
const std::string kVar = "/var/pv/testcl";
// Inside the sandbox: /tmp is shared between tests that run at once.
const std::string kWork = "/var/pv/rmtest";

using Clock = hubd_test::VirtualTimer;

// A file that does not exist reads as an empty string, so the tests can poll a fake manager's log
// before that process has created it.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Bytes appear in memory order with the high digit first, so a 32-bit length of 48 reads
// "30000000" on a little-endian machine. Byte offset k of a message is therefore at character 2 *
// k, which is why the expectations below write offsets as 2 * 24 or 2 * 56.
std::string hex(const void *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<const unsigned char *>(p)[i];
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// What log_err writes to standard error while the test runs.
class Stderr {
  public:
    // The redirection works on descriptor 2 itself, so children forked while the object lives
    // write into the file too. All instances share one file name and truncate it, so two must not
    // be alive at once.
    Stderr() {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open((kWork + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // The flush comes before descriptor 2 is put back; text still buffered at that point would
    // otherwise reach the real standard error and be missing from the file.
    ~Stderr() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    std::string text() {
        std::fflush(stderr);
        return read_file(kWork + "/stderr");
    }

  private:
    int saved_;
};

// A fake manager process and its log.
class FakeRm {
  public:
    // The serial number gives each process of the run its own script and log, so two managers in
    // one test do not mix. The temporary stream is closed at the end of its statement, which puts
    // the whole script on disk before the fork.
    FakeRm(const std::string &script, const std::vector<std::string> &args = {}) {
        static int serial;
        std::string base = kWork + "/fakerm" + std::to_string(++serial);
        log_ = base + ".log";
        std::ofstream(base + ".script") << "log " << log_ << "\n" << script;
        std::vector<std::string> all{PV_FAKERM, base + ".script"};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (auto &a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit keeps the child from running the test program's
            // exit handlers and from flushing its copy of the buffered output a second time.
            _exit(127);
        }
    }
    // The kill ends scripts still sitting in a long wait, such as the 60 second one of
    // connected_script. A process that already killed itself remains a zombie until the waitpid,
    // so its number cannot have passed to another process.
    ~FakeRm() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::string log() const { return read_file(log_); }
    bool has(const std::string &line) const { return log().find(line) != std::string::npos; }
    // The hex of the nth "recv" line.
    std::string received(int n) const {
        // The log is read afresh on each call and n counts from 0. The prefix is tested first, so
        // other lines do not raise seen. With too few "recv" lines the result is empty, and a
        // caller's substr at an offset above 0 then throws.
        std::istringstream in(log());
        int seen = 0;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("recv ", 0) == 0 && seen++ == n) return l.substr(5);
        return "";
    }
    pid_t pid() const { return pid_; }

  private:
    std::string log_;
    pid_t pid_;
};

// Runs the daemon's loop until done() holds; false after the deadline.
bool pump_until(const std::function<bool()> &done, int ms = 10000) {
    // The limit is real time, not the virtual clock, so waiting here fires no retry or start
    // timer. done() is asked before the deadline is looked at, and again on each round, so it may
    // carry work of its own such as hub_bury_them or a waitpid.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // select overwrites the sets it is given, so it gets copies and the daemon's own masks
        // stay whole.
        fd_set r = read_select_mask, w = write_select_mask;
        timeval tv = {0, 20000};
        int n = select(highest_fd + 1, &r, num_wfds > 0 ? &w : nullptr, nullptr, &tv);
        // With no descriptor ready, no skip flag and no queued command there is nothing for the
        // loop to do, so done() is simply asked again after at most 20 ms. Entering ctrl_loop_once
        // here could block for longer than the deadline allows.
        if (n <= 0 && !(hubd_flags & HUBD_SKIP_WAIT) && command_queue.head == nullptr) continue;
        // Work is waiting but no descriptor is ready: the flag tells the loop not to wait for one
        // before it handles the queue.
        if (n <= 0) hubd_flags |= HUBD_SKIP_WAIT;
        ctrl_loop_once();
    }
    return true;
}

// The record and its three strings share one allocation, so a single free releases them all. Each
// length counts the terminator: "FakeRM", "/bin/true" and an empty user take 7 + 10 + 1 = 18 bytes
// behind the struct. An empty argument becomes an empty string, not a null pointer.
rsrc_mgr_ctrl_t *make_manager(pv_uint16_t id, const std::string &name, pv_uint16_t key,
                              const std::string &start = "", pv_uint16_t props = 0,
                              const std::string &user = "") {
    size_t ln = name.size() + 1, ls = start.size() + 1, lu = user.size() + 1;
    auto *m =
        static_cast<rsrc_mgr_ctrl_t *>(hubd_malloc_clear(sizeof(rsrc_mgr_ctrl_t) + ln + ls + lu));
    char *tail = reinterpret_cast<char *>(m + 1);
    m->head.rm_name = static_cast<char *>(std::memcpy(tail, name.c_str(), ln));
    m->head.rm_start_cmd = static_cast<char *>(std::memcpy(tail + ln, start.c_str(), ls));
    m->head.rm_user_name = static_cast<char *>(std::memcpy(tail + ln + ls, user.c_str(), lu));
    m->head.rm_ID = id;
    m->head.rm_classkey = key;
    m->head.rm_props = props;
    // This is the length of the start window in seconds; the start tests advance the virtual clock
    // by the same 30 to end it.
    m->head.rm_start_time = 30;
    // The cleared memory would mean descriptor 0, which is a valid one, so "none" has to be set.
    // TearDown closes whatever is 0 or above.
    m->rm_fd = m->rm_start_fd = -1;
    // The slot is overwritten without releasing what it held. A test that replaces a manager frees
    // the old record itself.
    rsrc_mgr_ctrl_ptrs[id] = m;
    return m;
}

constexpr pv_uint16_t kClass = 5;
// Thirteen is no multiple of 4 or 8, so the padding after the locale bytes shows in the bind
// command.
const unsigned char kLocale[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

class RmLink : public testing::Test {
  protected:
    void SetUp() override {
        for (const char *d : {"/soc/mc", "/lck/mc", "/log/mc", "/run/mc"})
            fs::create_directories(kVar + d);
        fs::remove_all(kWork);
        fs::create_directories(kWork);
        // Key files left by an earlier test would be picked up by shm_reclaim_shm_segs, and old
        // logs would be mistaken for new output, so both directories start empty.
        for (auto &e : fs::directory_iterator(kVar + "/lck/mc")) fs::remove(e.path());
        for (auto &e : fs::directory_iterator(kVar + "/log/mc")) fs::remove_all(e.path());
        // Done after kWork is made anew, because the old directory is gone by then. The guard page
        // dump has a relative name and is looked for here.
        chdir(kWork.c_str());
        init_call_tables();
        command_queue = {};
        hubd_flags = 0;
        hubd_pagesize = 4096;
        shm_alloc_size = 0;
        daemon_locale_info = const_cast<unsigned char *>(kLocale);
        daemon_locale_info_len = sizeof kLocale;
        sched_set_timer(&hubd_test::kVirtual);
        Clock::now = 0;
        Clock::deadline = -1;
        caught_alrm = 0;
        // Both hook tables are emptied first and filled afterwards; the other order would wipe out
        // rm_send_queued and the rm_gone counter.
        rm_hooks = {};
        ctrl_loop_hooks = {};
        ctrl_loop_hooks.send_command = rm_send_queued;
        gone_calls = 0;
        // The hook is a plain function, so the lambda can capture nothing and the count has to be
        // a static member, reset for each test.
        rm_hooks.rm_gone = [](rsrc_mgr_ctrl_t *) { ++gone_calls; };
        CDB_max_rm_id = 2;
        // Ids run from 0 to CDB_max_rm_id, hence three slots for a maximum of 2. Slot 0 stays
        // null, and code that walks the table has to skip it, as TearDown does.
        rsrc_mgr_ctrl_ptrs = static_cast<rsrc_mgr_ctrl_t **>(hubd_malloc_clear(3 * sizeof(void *)));
        mgr = make_manager(1, "FakeRM", 1, "/bin/true");
        // Class key 0 marks this manager as one without a definition; the "ident 2" case depends
        // on it.
        make_manager(2, "NoDefRM", 0);
        CDB_max_class_id = kClass;
        // The table is indexed by class id, so it has kClass + 1 = 6 slots and just the last is
        // filled. Class 4 is thus in range but unknown, which the parser test uses.
        rsrc_class_ctrl_ptrs =
            static_cast<rsrc_class_ctrl_t **>(hubd_malloc_clear((kClass + 1) * sizeof(void *)));
        cls = new rsrc_class_ctrl_t{};
        rst_init(&cls->instances, RST_KEY_HANDLE);
        cls->serving_manager = mgr;
        rsrc_class_ctrl_ptrs[kClass] = cls;
        // Comes last: from here on a manager can connect, and the tables its identification is
        // checked against must already exist.
        hub_make_Unix_server();
    }
    void TearDown() override {
        for (int id = 0; id <= CDB_max_rm_id; ++id) {
            rsrc_mgr_ctrl_t *m = rsrc_mgr_ctrl_ptrs[id];
            if (m == nullptr) continue;
            if (m->rm_fd >= 0) close(m->rm_fd);
            if (m->rm_start_fd >= 0) close(m->rm_start_fd);
            rm_free_out_queue(m);
            std::free(m->rm_next_queued);
            std::free(m->rm_bind_pending);
            std::free(m->rm_ident_pending);
            std::free(m->rm_in_buf);
        }
        while (seg_ctrl_list != nullptr) shm_del_shm_seg(seg_ctrl_list, false);
        // The successor is read before free_wwq releases the element that holds it.
        while (work_queue != nullptr) {
            wwq_elem *next = work_queue->next;
            free_wwq(work_queue);
            work_queue = next;
        }
        // The class's collection holds references to the control blocks, so it is released before
        // the blocks themselves.
        free_ng_rh_list(cls);
        for (rsrc_hndl_cb *b : rhcbs) std::free(b);
        close(rm_server_fd);
        // Closes the descriptors the daemon's code still has registered for reading, starting
        // above the three standard ones. This must precede init_call_tables, since the masks are
        // the record of what is open. The server socket was closed just above and is left out.
        for (int fd = 3; fd < kMaxFd; ++fd)
            if (FD_ISSET(fd, &read_select_mask) && fd != rm_server_fd) close(fd);
        cdb_unload_for_tests();
        sched_set_timer(nullptr);
        ctrl_loop_hooks = {};
        init_call_tables();
        command_queue = {};
        rm_dumps_written = 0;
        daemon_locale_info = nullptr;
        daemon_locale_info_len = 0;
    }

    // The zeroed block starts with no flags set, and its handle names kClass and the given id. The
    // class's table refers to the block but rhcbs owns it, so it stays valid until TearDown.
    rsrc_hndl_cb *add_resource(pv_uint32_t id) {
        auto *b = static_cast<rsrc_hndl_cb *>(hubd_malloc_clear(sizeof(rsrc_hndl_cb)));
        b->handle.header = kClass;
        b->handle.id.id1 = id;
        void *o = b;
        rst_insert(&cls->instances, &o);
        rhcbs.push_back(b);
        return b;
    }

    // The fake manager identifies itself and takes the connection back.
    // The fake manager identifies itself and takes the connection back; it
    // stays until the test ends.
    static std::string connected_script(const std::string &more) {
        // The steps in more run after the daemon's first message, code 0x1001, has arrived. The
        // file named "never" is not created by any test, so the closing wait holds the process,
        // its lock and its socket until the FakeRm destructor kills it.
        return "lock\nlisten\nident 1\naccept\nexpect 0x1001\n" + more +
               "wait /var/pv/rmtest/never 60000\n";
    }
    bool connected() { return (mgr->rm_flags & RMGR_CONNECTED) != 0; }

    hubd_test::Recorder recorder_;
    rsrc_mgr_ctrl_t *mgr;
    rsrc_class_ctrl_t *cls;
    std::vector<rsrc_hndl_cb *> rhcbs;
    static int gone_calls;
};
int RmLink::gone_calls;

// The file holds the segment id and the size as text. An id of -1 means that there is no segment
// now, and the size is then the one for the next segment.
std::string key_file() { return read_file(kVar + "/lck/mc/RMFakeRMSHM"); }

// ---- Identification ----

TEST_F(RmLink, IdentificationsAreCheckedInOrderAndAcceptedOnlyWhole) {
    struct Case {
        const char *ident;
        const char *logged;  // "" none
    } cases[] = {
        {"ident 1 version=2", "(2)"},
        {"ident 1 offset=24", "(24)"},
        {"ident 1 kind=3", "(3)"},
        {"ident 1 length=32", "(32)"},
        {"ident 1 code=0x2002", "(8194)"},
        {"ident 9", "(9)"},
        {"ident 2", ""},  // a manager without a definition: silently dropped
    };
    // Each identification departs from an acceptable one in a single point, and the number in
    // parentheses is the offending value in decimal: 0x2002 is logged as 8194. Id 9 lies above
    // CDB_max_rm_id.
    for (const Case &c : cases) {
        Stderr err;
        FakeRm rm(std::string(c.ident) + "\n");
        // The fake manager logs this once the daemon has closed the identification connection. By
        // then the daemon has passed its checks, so the captured text is complete, also where none
        // is expected.
        ASSERT_TRUE(pump_until([&] { return rm.has("ident closed"); })) << c.ident;
        std::string text = err.text();
        if (*c.logged)
            EXPECT_NE(text.find(std::string("2610-212 Incorrect Resource Manager ID notification "
                                            "is detected ") +
                                c.logged),
                      std::string::npos)
                << c.ident << ": " << text;
        else
            EXPECT_EQ(text, "") << c.ident;
        EXPECT_EQ(mgr->rm_flags & (RMGR_CONNECTING | RMGR_CONNECTED), 0) << c.ident;
    }
}

TEST_F(RmLink, OnlyARootPeerMayIdentify) {
    Stderr err;
    // The child's exit status tells how far it came: 3 it could not change its user, 4 it could
    // not connect, 5 it got a byte or a read error, 0 the daemon closed the connection without
    // writing anything.
    pid_t child = fork();
    if (child == 0) {
        // Group 0 stays: the socket is open to the group, the check is on the user.
        if (setuid(65534) != 0) _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/soc/mc/rmsrv", kVar.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(4);
        char c;
        _exit(read(fd, &c, 1) == 0 ? 0 : 5);
    }
    int status = 0;
    // The child blocks in read until the daemon's side acts, and that side runs in this process. A
    // blocking waitpid would deadlock, so the child is polled between rounds of the loop.
    ASSERT_TRUE(pump_until([&] { return waitpid(child, &status, WNOHANG) == child; }));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no other user id in this sandbox";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the connection was not closed";
    // The 1 in the message is EPERM, reported as if the credentials call itself had failed.
    EXPECT_NE(err.text().find("2610-202 The system call SO_PEERCRED returned the error (1)"),
              std::string::npos)
        << err.text();
}

// ---- A connection: first bytes, segment, bind ----

TEST_F(RmLink, AConnectionGetsTheClientIdThenItsSegmentThenThePendingBind) {
    mgr->rm_flags |= RMGR_USES_SHM;
    for (pv_uint16_t c : {7, 8, 9}) rm_add_bind_pending(mgr, c);
    // Static because the hook below cannot capture, and cleared so that a repeated run of the test
    // starts empty.
    static std::vector<std::string> responses;
    responses.clear();
    rm_hooks.process_response = [](rsrc_mgr_ctrl_t *, const pv_uint8_t *p, pv_uint32_t n) {
        responses.push_back(hex(p, n));
        return 0;
    };
    // The -1 says that the manager has no segment yet, so the daemon makes one and answers with
    // code 0x1002. The bind waits until that is settled and travels in the same message.
    FakeRm rm(connected_script("shmseg -1\nexpect 0x1002\nattach\nrespond\n"));
    // The header bytes below read: length 0x30 = 48, one packet, the first at offset 0x18 = 24.
    // The packet's own first word holds its length, 24, with the kind, 1, in the top byte, and 24
    // + 24 gives the 48.
    ASSERT_TRUE(pump_until([&] { return !responses.empty(); })) << rm.log();
    // Header of 16 + 8 bytes, then the client id notification.
    EXPECT_EQ(rm.received(0),
              "300000000102020001000000180000000000000000000000"
              "180000010110000000000000000000000000000001000000");
    int id = rm_shm_id(mgr);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(rm.has("segment " + std::to_string(id) + " 131072 redzone=ok")) << rm.log();
    EXPECT_EQ(key_file(), std::to_string(id) + " 131072\n");
    struct stat st;
    ASSERT_EQ(stat((kVar + "/lck/mc/RMFakeRMSHM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    void *a = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(a, reinterpret_cast<void *>(-1));
    EXPECT_EQ(check_red_zone(a, "FakeRM"), 1);
    EXPECT_EQ(check_red_zone(a, "OtherRM"), 0);
    // The guard page ends in words that count down to 1. The last one sits at 552 + 885 * 4 =
    // 4092, so this shows that the pattern reaches the very end of the page.
    pv_uint32_t last;
    std::memcpy(&last, static_cast<char *>(a) + 4092, 4);
    EXPECT_EQ(last, 1u);
    shmdt(a);
    // The segment id, then in the same message the bind of the three
    // classes: the 13 locale bytes padded to 16.
    std::string answer = rm.received(1);
    // Length 0xb0 = 176, two packets, at 0x20 = 32 and 0x38 = 56. The segment packet takes 24
    // bytes and the bind 120: 32 + 24 + 120 = 176.
    EXPECT_EQ(answer.substr(0, 64),
              "b000000001020200020000002000000000000000380000000000000000000000");
    EXPECT_EQ(answer.substr(2 * 32, 16), "1800000102100000");
    std::string cmd = answer.substr(2 * 56);
    EXPECT_EQ(cmd.substr(0, 8), "78000002");  // 120 = 80 + 16 + 24
    // From here the bind is checked by its own offsets: 13 locale bytes at 0x40 = 64, the target
    // entry at 0x50 = 80, the class command at 0x60 = 96.
    EXPECT_EQ(cmd.substr(2 * 28, 8), "0d000000");
    EXPECT_EQ(cmd.substr(2 * 40, 8), "40000000");
    EXPECT_EQ(cmd.substr(2 * 48, 8), "50000000");
    EXPECT_EQ(cmd.substr(2 * 56, 8), "60000000");
    EXPECT_EQ(cmd.substr(2 * 64, 26), hex(kLocale, 13));
    EXPECT_EQ(cmd.substr(2 * 80, 24), "010000000000000000000000");  // target entry
    // A 24-byte command with code 0x4002 and a count of 3, then the classes 7, 8 and 9 as 16-bit
    // numbers. These fill 18 bytes and zeros fill the remaining 6.
    EXPECT_EQ(cmd.substr(2 * 96), "180000000240000003000000070008000900000000000000");
    EXPECT_EQ(mgr->rm_bind_pending, nullptr);
    EXPECT_NE(mgr->rm_flags & RMGR_READY, 0);
    // The manager's answer: final, command 0, the bind's target entry
    // verbatim, one entry per class without an error.
    ASSERT_EQ(responses.size(), 1u);
    // The length 0x4c = 76 is made of the 36 bytes compared here, a count of 4 bytes and three
    // entries of 12.
    EXPECT_EQ(responses[0].substr(0, 72),
              "4c00000302400100000000000000000000000000010000000000000000000000"
              "00000000");
    EXPECT_EQ(responses[0].substr(72),
              "03000000"
              "07000000ffffffff00000000"
              "08000000ffffffff00000000"
              "09000000ffffffff00000000");
}

TEST_F(RmLink, ABadSecondPacketIsDumpedAnsweredAndEndsTheConnection) {
    rsrc_hndl_cb *r = add_resource(42);
    // Packet 0: resources undefined, one handle of the class; packet 1: kind 2.
    std::vector<unsigned char> p0(44, 0), p1(20, 0);
    auto put32 = [](std::vector<unsigned char> &b, size_t at, pv_uint32_t v) {
        std::memcpy(b.data() + at, &v, 4);
    };
    put32(p0, 0, RMI_PKT_WORD0(1, 44));
    put32(p0, 4, RMI_NOTIFY_RSRCS_UNDEFINED);
    put32(p0, 8, RMI_TARGET_RCCP);
    put32(p0, 12, kClass);
    put32(p0, 20, 1);
    std::memcpy(p0.data() + 24, &r->handle, 20);
    put32(p1, 0, RMI_PKT_WORD0(2, 20));
    std::vector<unsigned char> m(28, 0);
    put32(m, 0, 28 + 44 + 20);
    m[4] = 1;
    put32(m, 8, 2);
    put32(m, 12, 28);
    put32(m, 20, 28 + 44);
    m.insert(m.end(), p0.begin(), p0.end());
    m.insert(m.end(), p1.begin(), p1.end());
    Stderr err;
    FakeRm rm(connected_script("send " + hex(m.data(), m.size()) + "\nexpect 0x1003\neof\n"));
    ASSERT_TRUE(pump_until([&] { return rm.has("eof") && !connected(); })) << rm.log();
    // The good packet in front of the bad one has taken effect: packets are carried out in order,
    // and a later fault does not undo earlier ones.
    EXPECT_EQ(r->flags, RHCB_UNDEF_NOTIFIED | RHCB_UNDEFINED);
    ASSERT_NE(cls->handle_collection.tail, nullptr);
    EXPECT_EQ(static_cast<ng_rh_ref *>(cls->handle_collection.tail)->rhcb, r);
    // The error notification carries 3 and is the last thing written.
    std::string e = rm.received(1);
    // One message with a 24-byte header and a 68-byte packet of code 0x1003. The word at 44 is
    // 0x1c = 28, the offset within the packet where the error number stands: 24 + 28 = 52.
    EXPECT_EQ(e.size(), 2u * (24 + 68));
    EXPECT_EQ(e.substr(2 * 24, 16), "4400000103100000");
    EXPECT_EQ(e.substr(2 * 44, 16), "1c00000000000000");
    EXPECT_EQ(e.substr(2 * 52, 8), "03000000");
    std::string text = err.text();
    // The number in parentheses is the index of the failing packet, counted from 0, and the one
    // after it is the error code.
    size_t at = text.find(
        "2610-214 An incorrect message was received from the resource manager "
        "FakeRM.\nError is (1) 3. Message dump file is ");
    ASSERT_NE(at, std::string::npos) << text;
    std::string dump = text.substr(text.find("file is ", at) + 8);
    dump = dump.substr(0, dump.find(".\n"));
    EXPECT_EQ(dump.rfind(kVar + "/log/mc/rmpe.", 0), 0u) << dump;
    // The dump holds the whole message as it came in, including the packet that was accepted.
    EXPECT_EQ(read_file(dump), std::string(m.begin(), m.end()));
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(gone_calls, 1);
}

// ---- Retries ----

TEST_F(RmLink, ConnectRetriesFollowTheManagersLock) {
    // The script takes the lock but never listens, so each connect fails while the manager still
    // counts as running.
    FakeRm rm("lock\nwait " + kWork + "/release\nunlock\nwait " + kWork + "/end\n");
    ASSERT_TRUE(pump_until([&] { return rm.has("locked"); }));
    std::vector<double> tries;
    hub_check_locks(-1);
    tries.push_back(Clock::now);
    // Steps of 0.5 are exact in binary, so the times can be compared with ==. The seventh try is
    // due at 128, the 256th step, and the limit of 300 ends the loop if it does not come.
    for (int step = 0; step < 300 && tries.size() < 7; ++step) {
        int before = mgr->rm_connect_tries;
        Clock::advance(0.5);
        if (mgr->rm_connect_tries != before) tries.push_back(Clock::now);
    }
    // Five tries come two seconds apart, and after those one a minute.
    EXPECT_EQ(tries, (std::vector<double>{0, 2, 4, 6, 8, 68, 128}));
    EXPECT_EQ(gone_calls, 0);
    std::ofstream(kWork + "/release");
    ASSERT_TRUE(pump_until([&] { return rm.has("unlocked"); }));
    // The next try would be due at 128 + 60 = 188, exactly where this lands. The timer runs, finds
    // the lock free and gives up, which is also when rm_gone is called.
    Clock::advance(60);
    EXPECT_EQ(mgr->rm_connect_tries, 7) << "no try once the lock is gone";
    EXPECT_EQ(mgr->rm_flags & (RMGR_CONNECTING | RMGR_RETRY_SCHEDULED), 0);
    EXPECT_EQ(mgr->rm_fd, -1);
    EXPECT_EQ(gone_calls, 1);
    std::ofstream(kWork + "/end");
}

TEST_F(RmLink, ASecondIdentificationWhileConnectedReconnectsAfterTheOldConnectionEnds) {
    // The first manager identifies itself again over a live connection, stops listening and dies.
    // The second holds still until "go", so the daemon can be observed between the two
    // connections.
    FakeRm rm(connected_script("ident 1\nunlisten\nkill9\n"));
    FakeRm again("wait " + kWork + "/go\n" + connected_script("wait " + kWork + "/end\n"));
    // The new identification is kept, not acted on, while the old connection lasts; the next wait
    // sees it consumed once that connection is gone.
    ASSERT_TRUE(pump_until([&] { return mgr->rm_ident_pending != nullptr; })) << rm.log();
    ASSERT_TRUE(pump_until([&] { return !connected() && mgr->rm_ident_pending == nullptr; }))
        << rm.log();
    EXPECT_NE(mgr->rm_flags & RMGR_CONNECTING, 0) << "connecting again, not starting";
    EXPECT_EQ(mgr->rm_pid, 0);
    std::ofstream(kWork + "/go");
    ASSERT_TRUE(pump_until([&] { return again.has("recv "); })) << again.log();
    EXPECT_TRUE(connected());
    EXPECT_EQ(gone_calls, 1);
    std::ofstream(kWork + "/end");
}

// ---- Losing a manager ----

TEST_F(RmLink, AManagerKilledInTheMiddleOfAMessageIsCleanedUpOnce) {
    mgr->rm_flags |= RMGR_USES_SHM;
    // The partial message announces a length of 0x2c = 44 and stops after 7 bytes, so the daemon
    // is left with an incomplete message in its input buffer when the connection ends.
    FakeRm rm(
        connected_script("shmseg -1\nexpect 0x1002\nattach\npartial 2c000000010202\nkill9\n"));
    ASSERT_TRUE(pump_until([&] { return rm.has("kill9"); })) << rm.log();
    ASSERT_TRUE(pump_until([&] { return !connected(); }));
    process_disconnect(mgr);  // a second report of the same loss
    EXPECT_EQ(gone_calls, 1);
    EXPECT_EQ(mgr->rm_shm, nullptr);
    // The segment is gone but the size stays on record for the next one.
    EXPECT_EQ(key_file(), "-1 131072\n");
    EXPECT_EQ(mgr->rm_fd, -1);
    EXPECT_EQ(mgr->rm_out_head, nullptr);
    EXPECT_EQ(mgr->rm_pid, 0) << "a manager connected once is not started again";
    EXPECT_EQ(hub_start_rm(mgr), -1);
}

TEST_F(RmLink, AnExhaustedSegmentEndsTheConnectionAndGrowsTheNextOne) {
    mgr->rm_flags |= RMGR_USES_SHM;
    FakeRm rm(connected_script("shmseg -1\nexpect 0x1002\nexhausted\nexpect 0x1003\neof\n"));
    ASSERT_TRUE(pump_until([&] { return rm.has("eof") && !connected(); })) << rm.log();
    // Message 0 was the client id and message 1 the segment id, so the error is number 2. 0x12d is
    // 301. The next segment doubles from 131072 to 262144 bytes.
    EXPECT_EQ(rm.received(2).substr(2 * 52, 8), "2d010000");  // 301
    EXPECT_EQ(key_file(), "-1 262144\n");
    EXPECT_EQ(mgr->rm_shm_size, 262144u);
}

// ---- A daemon restart ----

TEST_F(RmLink, ARestartedDaemonReclaimsTheSegmentOfALiveManager) {
    mgr->rm_flags |= RMGR_USES_SHM;
    FakeRm rm(connected_script("shmseg -1\nexpect 0x1002\nattach\nwait " + kWork +
                               "/restarted\naccept\nexpect 0x1001\nshmseg last\nwait " + kWork +
                               "/end\n"));
    ASSERT_TRUE(pump_until([&] { return rm.has("segment "); })) << rm.log();
    int id = rm_shm_id(mgr);
    // The old daemon ends: its records go, the segment and key file stay.
    std::free(seg_ctrl_list);
    seg_ctrl_list = nullptr;
    close(mgr->rm_fd);
    init_call_tables();
    command_queue = {};
    std::free(mgr->rm_next_queued);
    // Clears the fields from rm_next_queued to the end of the record; those before it, with the
    // name and start command, are kept as if read from the database again. The queue link is freed
    // first because its pointer is wiped here. Descriptors must then go back to -1, since 0 is a
    // valid one.
    std::memset(&mgr->rm_next_queued, 0,
                sizeof(rsrc_mgr_ctrl_t) - offsetof(rsrc_mgr_ctrl_t, rm_next_queued));
    mgr->rm_fd = mgr->rm_start_fd = -1;
    mgr->rm_flags = RMGR_USES_SHM;
    hub_make_Unix_server();
    std::ofstream(kWork + "/restarted");
    // The segment is adopted before hub_check_locks connects to the manager. When the manager then
    // names the segment it already has ("shmseg last"), the daemon must recognise the id as its
    // own to keep it.
    shm_reclaim_shm_segs();
    EXPECT_EQ(rm_shm_id(mgr), id);
    hub_check_locks(-1);
    ASSERT_TRUE(pump_until([&] { return (mgr->rm_flags & RMGR_READY) != 0; })) << rm.log();
    EXPECT_EQ(rm_shm_id(mgr), id) << "the named segment is the daemon's: kept";
    EXPECT_EQ(key_file(), std::to_string(id) + " 131072\n");
    EXPECT_TRUE(connected());
    std::ofstream(kWork + "/end");
}

TEST_F(RmLink, ReclaimingAdoptsOnlyIntactSegmentsOfKnownManagers) {
    // Writes by hand the guard page that the daemon would make, in a segment of two pages. The 886
    // words from offset 552 count down from 886 to 1 and end at 552 + 886 * 4 = 4096. The segment
    // is left with no attachment and lives on until someone removes it.
    auto segment = [](const char *name) {
        int id = shmget(IPC_PRIVATE, 8192, IPC_CREAT | IPC_EXCL | 0660);
        void *a = shmat(id, nullptr, 0);
        std::memset(a, 0, 4096);
        auto *z = static_cast<rmi_shm_red_zone_t *>(a);
        std::memcpy(z->magic, RMI_SHM_MAGIC, sizeof RMI_SHM_MAGIC);
        std::memcpy(z->version, "2000", 4);
        std::strcpy(z->cluster, "testcl");
        std::strcpy(z->rm_name, name);
        auto *w = reinterpret_cast<pv_uint32_t *>(static_cast<char *>(a) + 552);
        for (pv_uint32_t i = 0; i < 886; ++i) w[i] = 886 - i;
        shmdt(a);
        return id;
    };
    auto key = [](const std::string &rm, const std::string &text) {
        std::ofstream(kVar + "/lck/mc/RM" + rm + "SHM") << text;
    };
    auto exists = [](int id) {
        shmid_ds ds;
        return shmctl(id, IPC_STAT, &ds) == 0;
    };
    // A key file of -1 for a known manager: its next size is remembered.
    key("FakeRM", "-1 262144\n");
    shm_reclaim_shm_segs();
    EXPECT_EQ(mgr->rm_shm, nullptr);
    EXPECT_FALSE(fs::exists(kVar + "/lck/mc/RMFakeRMSHM"));
    EXPECT_EQ(mgr->rm_shm_size, 262144u);
    // Attached twice: left alone, key removed.
    int twice = segment("FakeRM");
    void *a1 = shmat(twice, nullptr, SHM_RDONLY), *a2 = shmat(twice, nullptr, SHM_RDONLY);
    key("FakeRM", std::to_string(twice) + " 8192\n");
    shm_reclaim_shm_segs();
    EXPECT_EQ(mgr->rm_shm, nullptr);
    EXPECT_TRUE(exists(twice));
    EXPECT_FALSE(fs::exists(kVar + "/lck/mc/RMFakeRMSHM"));
    // A segment that reclaiming leaves alone is still the test's to remove; System V segments
    // outlive the process that made them.
    shmdt(a1);
    shmdt(a2);
    shmctl(twice, IPC_RMID, nullptr);
    // Another manager's name in the guard page: left alone.
    int other = segment("OtherRM");
    key("FakeRM", std::to_string(other) + " 8192\n");
    shm_reclaim_shm_segs();
    EXPECT_EQ(mgr->rm_shm, nullptr);
    EXPECT_TRUE(exists(other));
    shmctl(other, IPC_RMID, nullptr);
    // An intact segment of a manager the database does not know: removed.
    int unknown = segment("GoneRM");
    key("GoneRM", std::to_string(unknown) + " 8192\n");
    shm_reclaim_shm_segs();
    EXPECT_FALSE(exists(unknown));
    EXPECT_FALSE(fs::exists(kVar + "/lck/mc/RMGoneRMSHM"));
    // An intact one of a known manager: adopted, and removed with its key
    // file when the manager turns out not to run.
    int good = segment("FakeRM");
    key("FakeRM", std::to_string(good) + " 8192\n");
    shm_reclaim_shm_segs();
    EXPECT_EQ(rm_shm_id(mgr), good);
    EXPECT_EQ(mgr->rm_shm_size, 8192u);
    // No process holds FakeRM's lock, so the adopted segment has no user. The manager's properties
    // are 0, without AutoStart, so nothing is started in its place.
    hub_check_locks(-1);
    EXPECT_EQ(mgr->rm_shm, nullptr);
    EXPECT_FALSE(exists(good));
    EXPECT_FALSE(fs::exists(kVar + "/lck/mc/RMFakeRMSHM"));
}

TEST_F(RmLink, ADamagedGuardPageIsReportedOnceWithADump) {
    mgr->rm_flags |= RMGR_USES_SHM;
    ASSERT_EQ(shm_get_shm_seg(mgr, -1), 0);
    int id = rm_shm_id(mgr);
    shm_chk_shm_segs();
    EXPECT_TRUE(logged().empty());
    auto *a = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    // Flips one bit inside the countdown: byte 3000 belongs to word (3000 - 552) / 4 = 612, which
    // should hold 886 - 612 = 274. The second check below finds the same damage and must stay
    // silent.
    a[3000] ^= 1;
    shm_chk_shm_segs();
    shm_chk_shm_segs();
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].index, HUBD_2610_114_ER);
    // The name follows a 4-byte field in the record and is cut at its first zero byte.
    std::string name = logged()[0].data.substr(4);
    name.resize(std::strlen(name.c_str()));
    EXPECT_EQ(name.rfind("rzdump.RMFakeRM.", 0), 0u);
    EXPECT_EQ(read_file(kWork + "/" + name), std::string(reinterpret_cast<char *>(a), 4096));
    shmdt(a);
    // Cells: one page in, aligned to their width, inside the segment.
    struct {
        // The end of the cell counts as well: 131068 + 4 is exactly the segment's 131072 bytes and
        // passes. 0xfffffffc is no multiple of 8, and adding 8 to it would wrap around to 4 in 32
        // bits. A width of 2 is refused even at a good offset.
        pv_uint32_t offset, width;
        int ok;
    } cells[] = {{4096, 4, 0},   {4096, 8, 0},        {4095, 4, -1},   {4098, 4, -1},
                 {4100, 8, -1},  {131068, 4, 0},      {131066, 4, -1}, {0, 4, -1},
                 {131064, 8, 0}, {0xfffffffc, 8, -1}, {4096, 2, -1}};
    for (auto &c : cells)
        EXPECT_EQ(shm_check_cell(mgr, c.offset, c.width), c.ok) << c.offset << "/" << c.width;
    auto *rw = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    pv_uint64_t v = 0x1122334455667788ull;
    std::memcpy(rw + 8192, &v, 8);
    EXPECT_EQ(shm_read_cell(mgr, 8192, 8), v);
    // The upper half of the 64-bit value, as the low bytes come first in memory.
    EXPECT_EQ(shm_read_cell(mgr, 8196, 4), 0x11223344u);
    shmdt(rw);
}

// ---- Start commands ----

TEST_F(RmLink, StartCommandsRunAloneWithTheirOutputLoggedAndTheirEndReported) {
    struct Case {
        const char *script;
        int words;      // after the script path
        int exit_code;  // of a HUBD_2610_111_ER record; -1 none
    } cases[] = {
        {"args\nfds\nprint hello from the manager\n", 60, -1},
        {"exit 3\n", 0, 3},
        // "already active" from the controller: the manager may still
        // identify itself within its window.
        {"exit 1\n", 0, 1},
        {"kill9\n", 0, -1},
    };
    for (const Case &c : cases) {
        logged().clear();
        // Adding 10 keeps the -1 of "none" out of the file name. Two cases share that name; the
        // script is rewritten for each, and the first case has read its log by then.
        std::string script = kWork + "/start" + std::to_string(c.exit_code + 10) + ".script";
        std::string log = script + ".log";
        std::ofstream(script) << "log " << log << "\n" << c.script;
        std::string command = std::string(PV_FAKERM) + " " + script;
        for (int i = 1; i < c.words; ++i) command += " w" + std::to_string(i);
        // A manager is started at most once, so each case needs a fresh record. make_manager puts
        // it in slot 1 before the old one is freed, and the table does not point to freed memory.
        rsrc_mgr_ctrl_t *m = make_manager(1, "FakeRM", 1, command);
        std::free(mgr);
        mgr = m;
        Stderr err;
        // Not running at daemon start and AutoStart: started.
        mgr->head.rm_props = RM_PROP_AUTOSTART;
        hub_check_locks(-1);
        ASSERT_GT(mgr->rm_pid, 0);
        EXPECT_EQ(hub_start_rm(mgr), 0) << "a running start is not repeated";
        // The end of the process and the end of its output are seen separately and in either
        // order. Both must be over before the records and the logged output are compared.
        ASSERT_TRUE(pump_until([&] {
            hub_bury_them();
            return mgr->rm_pid == 0 && mgr->rm_start_fd < 0;
        })) << c.script;
        std::vector<int> codes;
        for (auto &l : logged())
            if (l.index == HUBD_2610_111_ER) {
                // The record's data begins with the exit code, and the manager's name stands at
                // byte 8. Status 0 and death by a signal leave no such record.
                codes.push_back(static_cast<int>(hubd_test::word(l.data, 0)));
                EXPECT_EQ(l.data.substr(8, 6), "FakeRM");
            }
        EXPECT_EQ(codes, c.exit_code < 0 ? std::vector<int>{} : std::vector<int>{c.exit_code})
            << c.script;
        if (c.words == 60) {
            // The command carries w1 to w59 after the script path, but the program receives no
            // more than w1 to w49: a long start command is cut, not refused.
            std::string args = "args 49";
            for (int i = 1; i <= 49; ++i) args += " w" + std::to_string(i);
            std::string out = read_file(log);
            EXPECT_NE(out.find(args + "\n"), std::string::npos) << out;
            EXPECT_NE(out.find(std::string("fds 0 stdin=null path=") + kRmStartPath),
                      std::string::npos)
                << out;
            EXPECT_NE(err.text().find("2610-210 Output from the Resource Manager FakeRM start "
                                      "command:\nhello from the manager\n"),
                      std::string::npos)
                << err.text();
        }
        // The window ends without an identification: what waited is answered.
        int before = gone_calls;
        Clock::advance(30);
        EXPECT_NE(mgr->rm_flags & RMGR_STARTED, 0);
        EXPECT_EQ(gone_calls, before + 1);
        EXPECT_EQ(hub_start_rm(mgr), -1) << "started once in the daemon's life";
    }
}

TEST_F(RmLink, AStartThatCannotRunIsReportedAndAnswersWhatWaits) {
    // A program that does not exist: the child's exec failure in its file.
    rsrc_mgr_ctrl_t *m = make_manager(1, "FakeRM", 1, "no-such-manager -x");
    std::free(mgr);
    mgr = m;
    // The start itself succeeds because a child could be made. That the program is missing shows
    // later, as the child's exit status 127.
    ASSERT_EQ(hub_start_rm(mgr), 0);
    ASSERT_TRUE(pump_until([&] {
        hub_bury_them();
        return mgr->rm_pid == 0;
    }));
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(hubd_test::word(logged()[0].data, 0), 127u);
    // Nothing can identify itself: the window closed at once, with no time
    // gone by, and its timer later finds nothing to do.
    EXPECT_EQ(gone_calls, 1);
    EXPECT_EQ(mgr->rm_flags & RMGR_START_WINDOW, 0);
    EXPECT_NE(mgr->rm_flags & RMGR_STARTED, 0);
    Clock::advance(30);
    EXPECT_EQ(gone_calls, 1);
    EXPECT_EQ(hub_start_rm(mgr), -1);
    // A start command that says why and ends with 127, as the controller's
    // command does for a subsystem whose program is missing: its words are
    // in the log before the waiting commands are answered.
    {
        std::string script = kWork + "/cannot.script";
        std::ofstream(script) << "log " << script << ".log\nprint cannot run /x: No such file\n"
                              << "exit 127\n";
        std::free(rsrc_mgr_ctrl_ptrs[2]);
        rsrc_mgr_ctrl_t *said = make_manager(2, "SaidRM", 1, std::string(PV_FAKERM) + " " + script);
        Stderr err;
        int before = gone_calls;
        ASSERT_EQ(hub_start_rm(said), 0);
        // This waits for the process alone, unlike the loop in the test above. The closed
        // rm_start_fd below thus shows that the output was read to its end when the child's end
        // was handled.
        ASSERT_TRUE(pump_until([&] {
            hub_bury_them();
            return said->rm_pid == 0;
        }));
        EXPECT_EQ(gone_calls, before + 1);
        EXPECT_LT(said->rm_start_fd, 0);
        EXPECT_NE(err.text().find("2610-210 Output from the Resource Manager SaidRM start "
                                  "command:\ncannot run /x: No such file\n"),
                  std::string::npos)
            << err.text();
        std::free(said);
        rsrc_mgr_ctrl_ptrs[2] = nullptr;
    }
    std::string failure = read_file(kVar + "/log/mc/default.RMgr.1");
    EXPECT_NE(failure.find("2610-209 The execv system call is unsuccessful with error\n\t\t2 - No "
                           "such file or directory\n\twhen loading no-such-manager"),
              std::string::npos)
        << failure;
    // MkDirs for a user that does not exist, and for a run directory that is
    // a link: refused before anything runs, and what waits is answered.
    struct {
        const char *user;
        bool link;
        const char *message;
    } refusals[] = {{"no-such-user", false,
                     "2610-205 Cannot get the user ID for the user name "
                     "no-such-user"},
                    {"root", true,
                     "2610-208 The chown system call is unsuccessful when "
                     "operating on the /var/pv/testcl/run/mc/LinkRM directory"}};
    for (auto &r : refusals) {
        std::free(rsrc_mgr_ctrl_ptrs[2]);
        rsrc_mgr_ctrl_t *n =
            make_manager(2, r.link ? "LinkRM" : "UserRM", 1, "/bin/true", RM_PROP_MKDIRS, r.user);
        // The link leads to an existing directory, so it is the link itself that is refused and
        // not a missing target.
        if (r.link) fs::create_directory_symlink(kWork, kVar + "/run/mc/LinkRM");
        Stderr err;
        int before = gone_calls;
        EXPECT_EQ(hub_start_rm(n), -1) << r.user;
        EXPECT_EQ(n->rm_pid, 0);
        EXPECT_EQ(gone_calls, before + 1);
        EXPECT_NE(err.text().find(r.message), std::string::npos) << err.text();
        std::free(n);
        rsrc_mgr_ctrl_ptrs[2] = nullptr;
    }
    // For root, the two directories are made, or given to it when another
    // user owns one; the program is found on the fixed search path.
    fs::create_directories(kVar + "/run/mc/DirRM");
    // Giving the directory away needs privileges. Where that fails it already belongs to the
    // running user, and the owner check below would prove nothing, so it is skipped.
    bool foreign = chown((kVar + "/run/mc/DirRM").c_str(), 65534, 65534) == 0;
    rsrc_mgr_ctrl_t *ok = make_manager(2, "DirRM", 1, "true", RM_PROP_MKDIRS, "root");
    logged().clear();
    ASSERT_EQ(hub_start_rm(ok), 0);
    struct stat st;
    ASSERT_EQ(stat((kVar + "/run/mc/DirRM").c_str(), &st), 0);
    if (foreign) {
        EXPECT_EQ(st.st_uid, 0u);
    }
    ASSERT_EQ(stat((kVar + "/log/mc/DirRM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(fs::is_directory(kVar + "/log/mc/DirRM"));
    ASSERT_TRUE(pump_until([&] {
        hub_bury_them();
        return ok->rm_pid == 0;
    }));
    EXPECT_TRUE(logged().empty()) << "true ends with status 0";
}

// ---- Messages to managers ----

TEST_F(RmLink, QueuedPacketsLeaveInMessagesWhoseHeadersCoverThemOnce) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A socket pair stands in for the connection. The manager's record now owns this end, which
    // TearDown closes; the test closes the other.
    mgr->rm_fd = sv[0];
    mgr->rm_flags |= RMGR_CONNECTED;
    queue_client_ID_to_rm(mgr);
    hub_queue_recov_cmplt_to_rm(mgr, kClass);
    hub_queue_error_to_rm(mgr, 105);
    // The first write stops after 30 bytes.
    static int writes;
    writes = 0;
    // The first write takes 30 bytes, short of even the 40-byte header, so the remainder has to
    // resume inside a buffer. Later writes go through unchanged.
    static const stream_syscalls shortened = {read, [](int fd, const iovec *iov, int n) -> ssize_t {
                                                  if (writes++ == 0)
                                                      return write(fd, iov[0].iov_base, 30);
                                                  return writev(fd, iov, n);
                                              }};
    stream_set_syscalls(&shortened);
    rm_send_queued(&static_cast<rm_qlink *>(mgr->rm_next_queued)->link);
    EXPECT_NE(mgr->rm_flags & RMGR_STALLED, 0);
    // Part of the first header has already left, so these two packets can no longer join that
    // message and must get a header of their own.
    hub_queue_recov_cmplt_to_rm(mgr, 3);
    hub_queue_recov_cmplt_to_rm(mgr, 4);
    EXPECT_EQ(mgr->rm_flags & RMGR_QUEUED, 0) << "a stalled manager is not queued";
    hub_send_stalled_cmd(1);
    stream_set_syscalls(nullptr);
    EXPECT_EQ(mgr->rm_flags & RMGR_STALLED, 0);
    EXPECT_EQ(num_wfds, 0);
    unsigned char got[512];
    ssize_t n = read(sv[1], got, sizeof got);
    // One message of three packets (24 + 20 + 68 after a 40-byte header),
    // then one of two.
    ASSERT_EQ(n, 40 + 24 + 20 + 68 + 32 + 20 + 20);
    std::string h1 = hex(got, 40), h2 = hex(got + 152, 32);
    // Length 0x98 = 152 with three packets at 40, 64 and 84: each offset is the one before it plus
    // that packet's length of 24 or 20. The second header counts its offsets from its own start,
    // 32 and 52, not from the start of the stream.
    EXPECT_EQ(h1,
              "98000000010202000300000028000000000000004000000000000000"
              "540000000000000000000000");
    EXPECT_EQ(h2,
              "48000000010202000200000020000000000000003400000000000000"
              "00000000");
    EXPECT_EQ(hex(got + 40 + 24, 20),
              "14000001061000000200000005000000"
              "00000000");
    close(sv[1]);
}

// What is queued beyond the longest message the manager library reads goes
// in a further message: five packets of 15 MiB make one message of four
// and one of one, each header covering its own packets.
TEST_F(RmLink, QueuedPacketsBeyondTheLongestMessageGoInAnotherOne) {
    const pv_uint32_t big = 15u << 20;
    // Five packets are 75 MiB in all and four are 60 MiB, so the limit falls between the two.
    for (int i = 0; i < 5; ++i) hub_get_pkt_buf(mgr, big);
    make_msg_stream_hdr(mgr);
    std::vector<std::pair<pv_uint32_t, pv_uint32_t>> messages;  // length, packets
    pv_uint32_t packets = 0;
    for (const xcb *x = static_cast<const xcb *>(mgr->rm_out_head); x != nullptr; x = x->next) {
        const auto *p = static_cast<const unsigned char *>(x->entry[0].data);
        // No header can be 15 MiB long, so the length tells the header buffers from the packet
        // buffers in the queue.
        if (x->total_length != big) {
            pv_uint32_t length, n, first;
            std::memcpy(&length, p, 4);
            std::memcpy(&n, p + 8, 4);
            std::memcpy(&first, p + 12, 4);
            EXPECT_EQ(first, RMI_MSG_HUB_HDR_SIZE(n)) << "its first packet follows its header";
            messages.push_back({length, n});
        } else {
            ++packets;
        }
    }
    EXPECT_EQ(packets, 5u);
    EXPECT_EQ(messages,
              (std::vector<std::pair<pv_uint32_t, pv_uint32_t>>{
                  {RMI_MSG_HUB_HDR_SIZE(4) + 4 * big, 4}, {RMI_MSG_HUB_HDR_SIZE(1) + big, 1}}));
    rm_free_out_queue(mgr);
}

// ---- Notifications and packet checks ----

struct Pkt {
    std::vector<unsigned char> b;
    // The rest of the packet stays zero. The length must be at least 6 for the two fields written
    // here, and the setters below do not check their offsets either. They return the packet so
    // that a case can alter it within one expression.
    Pkt(pv_uint32_t kind, pv_uint16_t code, pv_uint32_t length) : b(length, 0) {
        w32(0, RMI_PKT_WORD0(kind, length));
        std::memcpy(b.data() + 4, &code, 2);
    }
    Pkt &w32(size_t at, pv_uint32_t v) {
        std::memcpy(b.data() + at, &v, 4);
        return *this;
    }
    Pkt &w16(size_t at, pv_uint16_t v) {
        std::memcpy(b.data() + at, &v, 2);
        return *this;
    }
};

// Messages from a manager have a header of 12 + 8 * n bytes, against 16 + 8 * n in the daemon's
// direction. Offsets count from the start of the message, and the total length goes in last, once
// it is known. A single 20-byte packet sits at 20 and gives 40 bytes.
std::vector<unsigned char> message(const std::vector<Pkt> &packets) {
    std::vector<unsigned char> m(12 + 8 * packets.size(), 0);
    pv_uint32_t n = static_cast<pv_uint32_t>(packets.size());
    std::memcpy(m.data() + 8, &n, 4);
    for (size_t i = 0; i < packets.size(); ++i) {
        pv_uint32_t off = static_cast<pv_uint32_t>(m.size());
        std::memcpy(m.data() + 12 + 8 * i, &off, 4);
        m.insert(m.end(), packets[i].b.begin(), packets[i].b.end());
    }
    pv_uint32_t len = static_cast<pv_uint32_t>(m.size());
    std::memcpy(m.data(), &len, 4);
    m[4] = 1;
    return m;
}

TEST_F(RmLink, EveryNotificationAndPacketFaultHasItsProtocolError) {
    rsrc_hndl_cb *r = add_resource(7);
    pv_resource_handle_t foreign = r->handle;
    foreign.header = kClass + 1;
    // The count is independent of the handles actually present: with 2 the packet would need 24 +
    // 2 * 20 = 64 bytes but has 44, which is the case of handles beyond the packet.
    auto undef = [&](const pv_resource_handle_t &h, pv_uint32_t count = 1) {
        Pkt p(1, RMI_NOTIFY_RSRCS_UNDEFINED, 44);
        p.w16(8, 2).w16(12, kClass).w32(20, count);
        std::memcpy(p.b.data() + 24, &h, 20);
        return p;
    };
    // One value entry, with a data area of 8 bytes at 48 that ends the packet at 56. A string at
    // offset 6 has two bytes left in that area; one at offset 4 has four.
    auto attrs = [](pv_uint16_t level, pv_uint32_t type, pv_uint32_t off) {
        Pkt p(1, RMI_NOTIFY_DYN_ATTRS_MODIFIED, 56);
        p.w16(8, level).w16(12, kClass).w32(20, 48).w32(24, 8).w32(28, 1);
        p.w32(32, 3).w32(36, type).w32(40, off).w32(44, 4);
        return p;
    };
    Pkt ms(1, RMI_NOTIFY_MATCH_SETS_CHANGED, 56);
    ms.w16(8, 2).w16(12, kClass).w32(40, 2);
    std::memcpy(ms.b.data() + 20, &r->handle, 20);
    // Positive codes are protocol errors. The two negative ones come from packets of valid form:
    // 0xfffffffb is a segment id of -5, unlike the -1 by which a manager asks for a new one, and
    // exhausted is a legitimate report. failed is the index of the packet at fault.
    struct Case {
        const char *what;
        std::vector<unsigned char> msg;
        int code;
        pv_uint32_t failed;
    } cases[] = {
        {"daemon's own code", message({Pkt(1, RMI_NOTIFY_CLIENT_ID, 24)}), 100, 0},
        {"identification", message({Pkt(1, RMI_NOTIFY_RMGR_ID, 28)}), 100, 0},
        {"reserved code", message({Pkt(1, RMI_NOTIFY_NEW_COORDINATOR, 20)}), 100, 0},
        {"code beyond the table", message({Pkt(1, 0x200a, 20)}), 100, 0},
        {"segment id at level 1", message({Pkt(1, 0x2002, 24).w16(8, 1)}), 101, 0},
        {"a negative segment id", message({Pkt(1, 0x2002, 24).w32(20, 0xfffffffb)}), -1, 0},
        {"short notification", message({Pkt(1, 0x2002, 12)}), 108, 0},
        {"undefined of an unknown class", message({undef(r->handle).w16(12, 4)}), 102, 0},
        {"undefined of another class", message({undef(foreign)}), 106, 0},
        {"handles beyond the packet", message({undef(r->handle, 2)}), 108, 0},
        {"undefined twice", message({undef(r->handle), undef(r->handle)}), 107, 1},
        {"values at level 1", message({attrs(1, PV_INT32, 0)}), 101, 0},
        {"string outside its area", message({attrs(2, PV_CHAR_PTR, 6)}), 108, 0},
        {"values with nothing bound", message({attrs(3, PV_CHAR_PTR, 4)}), 104, 0},
        {"match set entries beyond", message({ms}), 108, 0},
        {"exhausted at level 2", message({Pkt(1, 0x2009, 20).w16(8, 2)}), 101, 0},
        {"exhausted", message({Pkt(1, 0x2009, 20)}), -2, 0},
        {"short response", message({Pkt(3, 0x4002, 30)}), 108, 0},
        {"command group", message({Pkt(2, 0x4002, 20)}), 3, 0},
    };
    mgr->rm_flags |= RMGR_USES_SHM;
    for (Case &c : cases) {
        // An undefined notification marks the resource, and a mark left by an earlier case would
        // turn the next one into error 107.
        r->flags = 0;
        // No case has a packet 99, so a parser that left the index unset would be noticed.
        pv_uint32_t failed = 99;
        EXPECT_EQ(
            parse_rm_message(mgr, c.msg.data(), static_cast<pv_uint32_t>(c.msg.size()), &failed),
            c.code)
            << c.what;
        EXPECT_EQ(failed, c.failed) << c.what;
        EXPECT_EQ(seg_ctrl_list, nullptr) << c.what;
    }
    // Framing: a packet table, offset or length that leaves the message.
    std::vector<unsigned char> m = message({Pkt(1, 0x2009, 20)});
    // Each call patches one word in a fresh copy of a 40-byte message: 8 is the packet count, 12
    // the packet's offset, 20 the packet's first word. The count 0x20000000 times 8 is 2^32, which
    // is 0 in 32 bits, so a check that multiplied in that width would let it pass.
    auto with = [&](size_t at, pv_uint32_t v) {
        std::vector<unsigned char> x = m;
        std::memcpy(x.data() + at, &v, 4);
        pv_uint32_t failed;
        return parse_rm_message(mgr, x.data(), static_cast<pv_uint32_t>(x.size()), &failed);
    };
    EXPECT_EQ(with(8, 0x20000000), 1) << "packet table beyond the message";
    EXPECT_EQ(with(12, 38), 1) << "offset + 4 beyond the message";
    EXPECT_EQ(with(20, RMI_PKT_WORD0(1, 21)), 2) << "packet longer than the message";
    mgr->rm_flags &= ~RMGR_USES_SHM;
    // The length was 40 already, so this is the control case: an unharmed message gets past the
    // framing checks.
    EXPECT_EQ(with(0, 40), -2) << "a whole message: the exhausted packet runs";
}

}  // namespace

// ---- The daemon itself ----

// hubd under the controller stand-in: its rmsrv socket, the identification
// and the connection back reach a manager through the steps that the
// program installs.
TEST(RmLinkDaemon, TheDaemonConnectsBackToAManagerThatIdentifiesItself) {
    pv::testing::Node node;
    node.prepare();
    node.start_master();
    ASSERT_EQ(node.start_hubd(), "");
    // Needed here because this test does not use the fixture, whose SetUp makes the directory.
    fs::create_directories(kWork);
    // The fixture's manager is number 0 of its database.
    FakeRm rm(
        "cluster pvnode\nname FixtureRM\nlock\nlisten\nident 0\naccept\nexpect 0x1001\n"
        "shmseg -1\nwait " +
        kWork + "/end 20000\n");
    // The daemon runs as its own process, so there is no loop to pump; the log is polled instead.
    // A "fail " line also ends the wait, so a broken exchange is reported at once and not after 20
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!rm.has("sent ") && !rm.has("fail ") && std::chrono::steady_clock::now() < deadline)
        usleep(20000);
    EXPECT_TRUE(
        rm.has("recv 300000000102020001000000180000000000000000000000"
               "180000010110000000000000000000000000000001000000"))
        << rm.log() << node.default_log();
    std::ofstream(kWork + "/end");
}
