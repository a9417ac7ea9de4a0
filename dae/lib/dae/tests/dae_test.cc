// The dae_ helpers in a daemon that the controller stand-in started: the
// parent check, the request decoding and refusals, and the exact reply
// records the line formatter makes.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include "dov_fixture.h"

namespace dovtest {
namespace {

using ::testing::HasSubstr;

class DaeTest : public Controller {
  protected:
    // Starts demo with extra definition lines.
    void run_demo(const std::string &extra = "") {
        define("demo", extra);
        start("demo");
    }
    std::vector<Datagram> request(int16_t objtype, int16_t action, int16_t p1 = 0, int16_t p2 = 0,
                                  const std::string &data = "") {
        return client.collect(client.send("demo", objtype, action, p1, p2, data));
    }
    std::vector<Datagram> long_status() { return request(DOV_SUBSYSTEM, DOV_STATUS, 1); }
    static std::vector<Datagram> of_kind(const std::vector<Datagram> &all, int kind) {
        std::vector<Datagram> out;
        for (const auto &d : all)
            if (d.kind == kind) out.push_back(d);
        return out;
    }
    // Every status entry of a reply, in order, as label and text.
    static std::vector<std::pair<std::string, std::string>> entries(
        const std::vector<Datagram> &all) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &d : of_kind(all, DOV_STATUS_CONTINUED))
            for (size_t i = 0; i < d.entries(); ++i)
                out.emplace_back(dov::field(d.entry(i).label, 30), dov::field(d.entry(i).text, 65));
        return out;
    }
    Client client;
};

TEST_F(DaeTest, LongStatusOf200LinesComesInBatchesOfAtMost80) {
    ASSERT_TRUE(client.ok());
    run_demo("args=-n 200\n");
    auto all = long_status();
    ASSERT_FALSE(all.empty());
    std::vector<size_t> sizes;
    for (const auto &d : of_kind(all, DOV_STATUS_CONTINUED)) {
        EXPECT_EQ(d.bytes.size(), DOV_HEADER_SIZE + d.entries() * DOV_ENTRY_SIZE);
        sizes.push_back(d.entries());
    }
    // The short status and a blank entry, flushed by the daemon; then its
    // two lines and 200 more: two full batches and the rest at the close.
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 80, 80, 42}));
    EXPECT_EQ(all.back().kind, DOV_END);
    EXPECT_EQ(all.back().reply().rc, 0);
    EXPECT_EQ(all.back().bytes.size(), static_cast<size_t>(dov::reply_size(0)));
    auto e = entries(all);
    ASSERT_EQ(e.size(), 205u);
    EXPECT_EQ(e[0].first, "Subsystem");
    EXPECT_EQ(e[1].first, "demo");
    EXPECT_EQ(e[2], (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(e[3], (std::pair<std::string, std::string>{"Name      ", "demo"}));
    // A '%' of status text is doubled for the controller's format function.
    EXPECT_EQ(e[4], (std::pair<std::string, std::string>{"Load      ", "100%%"}));
    EXPECT_EQ(e[5].second, "line 1");
    EXPECT_EQ(e[204].second, "line 200");
}

TEST_F(DaeTest, StatusTextIsCutAtACharacterBoundary) {
    ASSERT_TRUE(client.ok());
    std::string euro = "\xe2\x82\xac";  // three bytes in UTF-8
    std::string text;
    for (int i = 0; i < 30; ++i) text += euro;
    struct Case {
        const char *locale;
        std::string text;
        std::vector<std::string> lines;  // texts of the entries it makes
        int result;
    };
    std::string cut21, cut9;
    for (int i = 0; i < 21; ++i) cut21 += euro;
    for (int i = 0; i < 9; ++i) cut9 += euro;
    Case cases[] = {
        // 64 bytes hold 21 whole characters; the 22nd goes to the next line.
        {"C.UTF-8", text, {cut21, cut9}, 90},
        // Without a multibyte locale the cut falls at 64 bytes.
        {"C", text, {text.substr(0, 64), text.substr(64)}, 90},
        // A '%' that would end a full line goes to the next one with its
        // double.
        {"C", std::string(63, 'a') + "%b", {std::string(63, 'a'), "%%b"}, 65},
        // An invalid sequence where the text must be cut fails the call.
        {"C.UTF-8", std::string(60, 'a') + "\xff\xfe bad", {}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale);
        run_demo(std::string("env=LC_ALL=") + c.locale + "\nenv=DEMO_STATUS=" + c.text + "\n");
        auto e = entries(long_status());
        char result[64];
        std::snprintf(result, sizeof result, "status text result %d", c.result);
        size_t at = 0;
        while (at < e.size() && e[at].first != "Load      ") ++at;
        ASSERT_LT(at + 1 + c.lines.size(), e.size());
        for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(e[at + 1 + i].second, c.lines[i]);
        bool found = false;
        for (const auto &[label, line] : e) found = found || line == result;
        EXPECT_TRUE(found) << result;
        ASSERT_EQ(ctl({"stop", "demo"}).status, 0);
        wait_for("demo", "inoperative");
    }
}

TEST_F(DaeTest, InformationalTextIsCutInto137CharacterReplies) {
    ASSERT_TRUE(client.ok());
    run_demo();
    auto all = request(DOV_SUBSYSTEM, 256, 0, 0, std::string(300, 'a'));
    auto inform = of_kind(all, DOV_CONTINUED);
    ASSERT_EQ(inform.size(), 3u);
    EXPECT_EQ(inform[0].message(), std::string(137, 'a'));
    EXPECT_EQ(inform[1].message(), std::string(137, 'a'));
    EXPECT_EQ(inform[2].message(), std::string(26, 'a'));
    EXPECT_EQ(inform[2].bytes.size(), static_cast<size_t>(dov::reply_size(26)));
    EXPECT_EQ(all.back().reply().rc, 0);
    // Short lines share one reply; a '%' stays single.
    all = request(DOV_SUBSYSTEM, 256, 0, 0, "one 50%\ntwo\n");
    inform = of_kind(all, DOV_CONTINUED);
    ASSERT_EQ(inform.size(), 1u);
    EXPECT_EQ(inform[0].message(), "one 50%\ntwo");
    EXPECT_EQ(inform[0].reply().rc, 0);
    EXPECT_EQ(dov::field(inform[0].reply().objname, 30), "");
}

TEST_F(DaeTest, ErrorTextBecomesTheFinalMessageCutTo136) {
    ASSERT_TRUE(client.ok());
    run_demo();
    struct Case {
        std::string text, message;
    } cases[] = {
        {"bad 5%", "bad 5%%\n"},
        {std::string(200, 'e'), std::string(136, 'e') + "\n"},
        {"first\n" + std::string(200, 'e'), "first\n" + std::string(130, 'e') + "\n"},
    };
    for (const Case &c : cases) {
        auto all = request(DOV_SUBSYSTEM, 257, 0, 0, c.text);
        ASSERT_FALSE(all.empty());
        EXPECT_TRUE(of_kind(all, DOV_CONTINUED).empty());
        const Datagram &last = all.back();
        EXPECT_EQ(last.reply().rc, -1);
        EXPECT_EQ(last.reply().objtype, DOV_SUBSYSTEM);
        EXPECT_EQ(dov::field(last.reply().objname, 30), "demo");
        EXPECT_EQ(last.message(), c.message);
        EXPECT_EQ(last.bytes.size(), static_cast<size_t>(dov::reply_size(c.message.size())));
    }
}

TEST_F(DaeTest, RefusedRequestsAndTheirReturnCodes) {
    ASSERT_TRUE(client.ok());
    run_demo();
    struct Case {
        int16_t objtype, action, p1, p2;
        int16_t rc, reply_objtype;
    } cases[] = {
        {DOV_SUBSYSTEM, DOV_STOP, 2, 0, -9087, DOV_SUBSYSTEM},  // neither normal nor forced
        {DOV_SUBSYSTEM, 0, 0, 0, -9129, DOV_SUBSYSTEM},
        {DOV_SUBSYSTEM, 3, 0, 0, -9087, DOV_SUBSYSTEM},
        {DOV_SUBSYSTEM, 6, 0, 0, -9087, DOV_SUBSYSTEM},
        {DOV_SUBSYSTEM, 255, 0, 0, -9087, DOV_SUBSYSTEM},
        {DOV_SUBSYSTEM, -5, 0, 0, -9087, DOV_SUBSYSTEM},
        {5, DOV_STATUS, 1, 0, -9129, 5},  // not the subsystem itself
        {5, 3, 0, 0, -9087, 5},
        {DOV_SUBSYSTEM, DOV_STATUS, 0, 0, -9129, DOV_SUBSYSTEM},  // only the long status
        {DOV_SUBSYSTEM, DOV_TRACE, 0, 2, -9087, DOV_SUBSYSTEM},
        {DOV_SUBSYSTEM, 258, 0, 0, -9129, DOV_SUBSYSTEM},  // the callback refuses
        {DOV_SUBSYSTEM, 300, 0, 0, -9129, DOV_SUBSYSTEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "object type " << c.objtype << " action " << c.action
                                        << " p1 " << c.p1 << " p2 " << c.p2);
        auto all = request(c.objtype, c.action, c.p1, c.p2);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].reply().rc, c.rc);
        EXPECT_EQ(all[0].reply().objtype, c.reply_objtype);
        EXPECT_EQ(dov::field(all[0].reply().objname, 30), "demo");
        EXPECT_EQ(all[0].message(), "");
    }
    // Nothing stopped.
    EXPECT_THAT(ctl({"status", "demo"}).out, HasSubstr("active"));
}

TEST_F(DaeTest, CallbacksOfTraceRefreshAndOtherRequests) {
    ASSERT_TRUE(client.ok());
    define("pvhub");
    start("pvhub");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"trace", "on", "-l", "pvhub"}, "trace on (long)\nReturn code: 0\n"},
        {{"trace", "on", "pvhub"}, "trace on (short)\nReturn code: 0\n"},
        {{"trace", "off", "pvhub"}, "trace off\nReturn code: 0\n"},
        {{"refresh", "pvhub"}, "refreshed\nReturn code: 0\n"},
        // The name comes from the controller's short status.
        {{"other", "pvhub", "259"}, "name pvhub\nReturn code: 0\n"},
        {{"other", "pvhub", "260", "-a", "xyz"}, "data given len 3 last z\nReturn code: 0\n"},
        {{"other", "pvhub", "260"}, "data none len 0 last -\nReturn code: 0\n"},
    };
    for (const Case &c : cases) {
        auto r = ctl(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.status, 0);
    }
    // Output calls outside a request return -1; the channel descriptor
    // reached the daemon's variable.
    EXPECT_THAT(read_file("/var/dov/log/pvhub"),
                HasSubstr("parent mask 1, channel 3, inform outside a request -1"));
}

TEST_F(DaeTest, RequestSizes) {
    ASSERT_TRUE(client.ok());
    run_demo();
    // 150 bytes: dropped without a reply; 156: served without data; the
    // full 1840 data bytes arrive whole.
    uint32_t dropped = client.send("demo", DOV_SUBSYSTEM, 260, 0, 0, "", 150);
    uint32_t bare = client.send("demo", DOV_SUBSYSTEM, 260, 0, 0, "", 156);
    auto all = client.collect(bare);
    for (const auto &d : client.strays)
        EXPECT_NE(reinterpret_cast<const dov::Header *>(d.bytes.data())->seq, dropped);
    ASSERT_EQ(of_kind(all, DOV_CONTINUED).size(), 1u);
    EXPECT_EQ(of_kind(all, DOV_CONTINUED)[0].message(), "data none len 0 last -");
    std::string data(DOV_MAX_DATA - 1, 'd');
    data += 'Z';
    all = request(DOV_SUBSYSTEM, 260, 0, 0, data);
    ASSERT_EQ(of_kind(all, DOV_CONTINUED).size(), 1u);
    EXPECT_EQ(of_kind(all, DOV_CONTINUED)[0].message(), "data given len 1840 last Z");
}

TEST_F(DaeTest, ForcedStopAnswersBeforeTheDaemonEnds) {
    ASSERT_TRUE(client.ok());
    run_demo();
    auto all = request(DOV_SUBSYSTEM, DOV_STOP, 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].reply().rc, 0);
    EXPECT_EQ(all[0].reply().objtype, DOV_SUBSYSTEM);
    EXPECT_THAT(wait_for("demo", "inoperative"), HasSubstr("exit status 0"));
}

TEST_F(DaeTest, DaeInitRefusesAParentThatIsNotTheController) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string detail;
    } cases[] = {
        {{kDemo}, 3, "dae_init 3 mask 4 dae_init DAE_EM_PWRONG_OTHER dae_init.cc:"},
        {{kDemo, "-p", "0"}, 2, "dae_init 2 mask 0 dae_init DAE_EM_PINVALID dae_init.cc:"},
        {{kDemo, "-p", "8"}, 2, "DAE_EM_PINVALID"},
        {{kDemo, "-p", "2"}, 3, "dae_init 3 mask 4 dae_init DAE_EM_PWRONG_OTHER"},
    };
    for (const Case &c : cases) {
        auto r = pv::testing::run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.detail));
    }
    // A parent that merely bears the master's name is not the controller.
    mkdir("/var/dov/fake", 0755);
    std::ofstream("/var/dov/fake/dovmstr") << "#!/bin/sh\n\"$@\"\nexit $?\n";
    chmod("/var/dov/fake/dovmstr", 0755);
    auto r = pv::testing::run({"/var/dov/fake/dovmstr", kDemo});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_THAT(r.err, HasSubstr("DAE_EM_PWRONG_OTHER"));
}

TEST_F(DaeTest, ExclusiveDaemonsShareOneSemaphore) {
    const std::string path = "/var/dov/subsys/demo";
    define("demo", "args=-x " + path + "\n");
    define("demo2", "args=-x " + path + "\n");
    start("demo");
    ASSERT_EQ(ctl({"refresh", "demo"}).status, 0);  // past dae_init
    start("demo2");
    EXPECT_THAT(wait_for("demo2", "inoperative"), HasSubstr("exit status 17"));
    EXPECT_THAT(read_file("/var/dov/log/demo2"), HasSubstr("DAE_EM_EXCLBUSY"));
    ASSERT_EQ(ctl({"stop", "demo"}).status, 0);
    wait_for("demo", "inoperative");
    // The first one took its semaphore set with it.
    key_t key = ftok(path.c_str(), 'D');
    EXPECT_EQ(semget(key, 1, 0), -1);
    start("demo2");
    EXPECT_EQ(ctl({"refresh", "demo2"}).status, 0);
}

TEST_F(DaeTest, ASemaphoreSetOfAnotherOwnerIsNotTrusted) {
    const std::string path = "/var/dov/subsys/demo";
    define("demo", "args=-x " + path + "\n");
    int id = semget(ftok(path.c_str(), 'D'), 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    semid_ds ds{};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    ds.sem_perm.uid = 65534;
    ASSERT_EQ(semctl(id, 0, IPC_SET, &ds), 0);
    start("demo");
    EXPECT_THAT(wait_for("demo", "inoperative"), HasSubstr("exit status 16"));
    EXPECT_THAT(read_file("/var/dov/log/demo"), HasSubstr("semget failed: Permission denied"));
    semctl(id, 0, IPC_RMID);
}

TEST_F(DaeTest, MessageQueueChannel) {
    ASSERT_TRUE(client.ok());
    int id = msgget(4242, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    define("demo", "args=-q 4242\n");
    start("demo");
    struct {
        long type;
        dov::Request r;
    } msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = 1;
    std::memcpy(msg.r.hdr.magic, dov::kMagic, 4);
    msg.r.hdr.seq = client.next_seq();
    dov::set_field(msg.r.hdr.reply, sizeof msg.r.hdr.reply, client.path());
    msg.r.objtype = DOV_SUBSYSTEM;
    msg.r.action = DOV_STATUS;
    msg.r.p1 = 1;
    dov::set_field(msg.r.objname, sizeof msg.r.objname, "demo");
    ASSERT_EQ(msgsnd(id, &msg, DOV_REQUEST_SIZE, 0), 0);
    auto e = entries(client.collect(msg.r.hdr.seq));
    ASSERT_GE(e.size(), 4u);
    EXPECT_EQ(e[1].first, "demo");
    EXPECT_EQ(e[3], (std::pair<std::string, std::string>{"Name      ", "demo"}));
    msgctl(id, IPC_RMID, nullptr);

    // A queue that others may write to carries no trustworthy request.
    ASSERT_GE(msgget(4343, IPC_CREAT | IPC_EXCL | 0666), 0);
    define("open", "args=-q 4343\n");
    start("open");
    EXPECT_THAT(wait_for("open", "inoperative"), HasSubstr("exit status 11"));
    EXPECT_THAT(read_file("/var/dov/log/open"), HasSubstr("DAE_EM_DOV_MSQ_PERM"));
}

TEST_F(DaeTest, AnotherParentDetachesAndWaitsForSignalsWithoutAChannel) {
    const std::string pid_file = "/var/dov/demo.pid";
    auto r = pv::testing::run({kDemo, "-p", "4", "-w", pid_file});
    ASSERT_EQ(r.status, 0) << r.err;  // the first process leaves at once
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int pid = 0;
    std::string stat;
    char state = 0;
    int ppid = 0, pgid = 0, sid = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid = std::atoi(read_file(pid_file).c_str());
        if (pid > 0) {
            stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            const char *p = std::strrchr(stat.c_str(), ')');
            // Sleeping, not spinning on dae_DOV_req.
            if (p && std::sscanf(p + 2, "%c %d %d %d", &state, &ppid, &pgid, &sid) == 4 &&
                state == 'S')
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(pid, 0) << "no pid file " << pid_file << " within 10 s";
    EXPECT_EQ(state, 'S') << stat;
    EXPECT_EQ(ppid, 1);
    EXPECT_EQ(sid, pid);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // It ends (and process 1 reaps it).
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const char *p = std::strrchr(stat.c_str(), ')');
        gone = stat.empty() || (p && p[2] == 'Z');
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the daemon did not end on SIGTERM within 10 s";
}

TEST_F(DaeTest, SetUpFailuresUnderTheController) {
    struct Case {
        const char *args;
        int status;
        const char *detail;
    } cases[] = {
        {"-a 2", -1, nullptr},  // a try policy needs nothing
        {"-a 4", 12, "DAE_EM_NOPSALLOC"},
        {"-a 3", 12, "DAE_EM_NOPSALLOC"},
        {"-a 5", 13, "DAE_EM_AINVALID"},
        {"-s 10:12", -1, nullptr},
        {"-s 0:12", 11, "DAE_EM_DOV_SIG"},   // no normal stop signal, yet a callback
        {"-s 31:12", 11, "DAE_EM_DOV_SIG"},  // above 30
        {"-s 15:12", 11, "DAE_EM_DOV_SIG"},  // SIGTERM is for the stop-cancel callback
        {"-s 12:12", 11, "DAE_EM_DOV_SIG"},  // one signal, two callbacks
        {"-p 6", 3, "DAE_EM_PWRONG_DOV"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string name = "d" + std::to_string(++n);
        define(name, std::string("args=") + c.args + "\n");
        start(name);
        if (c.status < 0) {
            // It runs; the signal channel's normal stop signal ends it.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (read_file("/var/dov/log/" + name).find("running") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_THAT(read_file("/var/dov/log/" + name), HasSubstr("demo: running"));
            int pid = pid_of(name);
            ASSERT_GT(pid, 0);
            kill(pid, std::string(c.args).rfind("-s", 0) == 0 ? SIGUSR1 : SIGTERM);
            EXPECT_THAT(wait_for(name, "inoperative"), HasSubstr("exit status 0"));
            continue;
        }
        EXPECT_THAT(wait_for(name, "inoperative"),
                    HasSubstr("exit status " + std::to_string(c.status)));
        EXPECT_THAT(read_file("/var/dov/log/" + name), HasSubstr(c.detail));
    }
}

}  // namespace
}  // namespace dovtest
