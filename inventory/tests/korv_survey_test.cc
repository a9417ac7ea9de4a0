// korvscand's surveys: partition selection, the relay to stand-in partition
// daemons, the microcode and VPD surveys with the cache, and command mode.
// The console's lstyk and Java runtime are the platform stand-ins, copied to
// their real paths in the test's private /opt.
#include <db.h>

#include "cache_db.h"
#include "korv_fixture.h"

using namespace korvtest;
namespace fs = std::filesystem;

namespace {

// Model 9119-FHA and serial 02ABCDE joined by an underscore. The same text names the configuration
// file, the .mup and .vup upload files and the system's cache keys, and the daemon requests below
// carry the two halves as MODEL and SERIAL.
const std::string kMTMS = "9119-FHA_02ABCDE";
// Ends the data part of a partition's answer and splits the sections of an upload file. A shorter
// run of equals signs does not count: the microcode case with "=== short ===" is expected to fail
// with 2472.
const std::string kSep(20, '=');
// The text the relay stores in a partition's file when the connection is refused or the wait runs
// out. Tests compare it whole, so the blank line at its end matters.
const std::string kFailReply = "RESULT=2300\n\njvo_client() was unable to talk to this lpar\n\n";

// The log without its time fields, one text.
std::string log_text() {
    // Each line gets its newline back, so a test can search for text ending in "\n" and so pin the
    // end of a log row, as the checkpoint and adapter tests do.
    std::string out;
    for (const std::string &l : log_lines()) out += l + "\n";
    return out;
}

// Builds a whole console around korvscand: canned lstyk and password replies in files, partition
// processes on loopback addresses, and a configuration file. Tests describe the system with
// partition() and console(), then run the code in a child or through the daemon, and read back
// replies, upload files and the log.
class Survey : public Korv {
  protected:
    void SetUp() override {
        // The base set-up has to run first, because it deletes /tmp/korvscan, /etc/korvscan and
        // /var/adm/korvscan, which are created again below.
        Korv::SetUp();
        // Replies left by an earlier test would still be served, and copy_file fails when its
        // target exists, so both trees go before they are filled.
        for (const char *p : {"/opt/tyk", "/var/pv/standin"}) fs::remove_all(p);
        fs::create_directories("/opt/tyk/bin");
        fs::create_directories("/opt/tyk/jre/bin");
        fs::copy_file(CONSOLE_STANDINS "/lstyk", kLstyk);
        fs::copy_file(CONSOLE_STANDINS "/java", kJavaRuntime);
        fs::create_directories("/var/pv/standin/lstyk/reply");
        fs::create_directories("/var/pv/standin/java/passwd");
        for (const char *d : {"/tmp/korvscan", "/etc/korvscan", "/var/adm/korvscan"})
            fs::create_directories(d);
        timeout = 30;
        // Tests set the two fault hooks only inside a forked child, so the test process keeps them
        // null and a fault cannot leak into the next run.
        korv_db_fault = nullptr;
        korv_ckpt_fault = nullptr;
    }
    void TearDown() override {
        // The fixture owns these processes. Waiting after the kill reaps them, so that none stays
        // behind as a zombie or keeps its port.
        for (pid_t p : parts) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        parts.clear();
        for (int s : held) close(s);
        held.clear();
        Korv::TearDown();
    }

    static void lstyk_says(const std::string &args, const std::string &text) {
        // The reply file is named after the full argument string, which must match what korvscand
        // passes, down to the order of options. A file name cannot hold a slash, so "a/b" is
        // stored as "a%b". A second call with the same arguments replaces the reply.
        std::string key = args;
        for (char &c : key)
            if (c == '/') c = '%';
        put("/var/pv/standin/lstyk/reply/" + key, text);
    }
    static void password_of(const std::string &field, const std::string &pw) {
        put("/var/pv/standin/java/passwd/" + field, pw);
    }

    // A stand-in partition on `addr`; returns its control directory.
    std::string partition(const std::string &addr, const std::string &answer,
                          const std::string &how = "answer") {
        std::string d = "/tmp/part-" + addr;
        // An old directory must go first: a port file left there would end the wait below before
        // the new process listens, and old requests would be counted as new ones.
        fs::remove_all(d);
        fs::create_directories(d);
        put(d + "/answer", answer);
        put(d + "/how", how);
        fflush(nullptr);
        pid_t p = fork();
        if (p == 0) {
            execl(KORVPART, "korvpart", d.c_str(), addr.c_str(), (char *)nullptr);
            // Reached only when the exec fails. _exit skips the exit handlers and buffers copied
            // from the test process; the port file then never appears and the wait below reports
            // the failure.
            _exit(127);
        }
        parts.push_back(p);
        // The port file is the sign that the partition is ready. The wait is 1000 steps of 10 ms,
        // so at most about 10 s, and it ends early as soon as the file exists.
        for (int i = 0; i < 1000 && !fs::exists(d + "/port"); ++i) usleep(10000);
        EXPECT_TRUE(fs::exists(d + "/port")) << "partition " << addr << " not listening in 10 s";
        return d;
    }
    // A missing port file reads as an empty string and gives port 0.
    static int port_of(const std::string &dir) { return atoi(slurp(dir + "/port").c_str()); }

    // A port that refuses connections: bound for the test, never listening.
    int refusing_port() {
        // The port field stays zero, so bind lets the kernel choose a free port and getsockname
        // reads it back. The wildcard address covers each 127.0.0.x a test may use. The socket
        // stays open in `held`, so nobody else can take the port and start answering on it.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        held.push_back(s);
        return ntohs(a.sin_port);
    }

    // What a partition received: the requests, each whole.
    static std::vector<std::string> received(const std::string &dir) {
        std::vector<std::string> out;
        std::string all = slurp(dir + "/requests");
        size_t at = 0;
        while (at < all.size()) {
            size_t nl = all.find('\n', at);
            // Each record is a decimal length, a newline, that many bytes and a closing newline.
            // For "5\nab\0de\n" the newline is at 1, the request is the 5 bytes from 2, and the
            // next record starts at 1 + 1 + 5 + 1 = 8. The length lets a request contain NUL bytes
            // and newlines.
            size_t n = std::stoul(all.substr(at, nl - at));
            out.push_back(all.substr(nl + 1, n));
            at = nl + 1 + n + 1;
        }
        return out;
    }

    // The console of a managed system with partitions "ID:ADDRESS:ACTIVE"
    // and a configuration line per configured address with its port.
    void console(bool partitioned, const std::vector<std::string> &listing,
                 const std::vector<std::pair<std::string, int>> &config) {
        // The reply is inverted: "0" stands for a partitioned system and "1" for one that is not.
        lstyk_says("-m -i -c " + kMTMS, partitioned ? "0\n" : "1\n");
        std::string l;
        for (const std::string &e : listing) l += e + ";";
        lstyk_says("-i -p -c " + kMTMS, l + "\n");
        // A second system is listed as well, so the one under test has to be picked out by its
        // name.
        lstyk_says("-t0 -i", "cec:" + kMTMS + ";cec:9406-520_10ABCDE;\n");
        std::string conf;
        for (const auto &[ip, port] : config) {
            conf += "x:" + ip + ":" + std::to_string(port) + ":enc-" + ip + "\n";
            password_of("enc-" + ip, "pw-" + ip + "\n");
        }
        put("/etc/korvscan/" + kMTMS, conf);
    }

    // Processes still to be killed and reaped. Whoever stops one earlier must also empty the list,
    // or tear-down would signal a process id the system may have given to another process.
    std::vector<pid_t> parts;
    // Bound sockets from refusing_port(), kept open until tear-down so their ports go on refusing.
    std::vector<int> held;
};

// ---- relay -----------------------------------------------------------------------

TEST_F(Survey, RelayStoresEachPartitionsAnswerOrTheFailureReply) {
    std::string big;
    // The text grows past 20000 bytes and is then cut to exactly that size, so a lost or repeated
    // chunk shows in the comparison.
    for (int i = 0; big.size() < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    big.resize(20000);
    std::string p1 = partition("127.0.0.2", big);
    std::string p3 = partition("127.0.0.4", "", "close");
    CECInfo ci;
    ci.count = 3;
    ci.IP = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    // CECInfo holds ports as signed 16-bit numbers. A port above 32767 turns negative here, and
    // the low 16 bits still name the right port.
    ci.port = {static_cast<int16_t>(port_of(p1)), static_cast<int16_t>(refusing_port()),
               static_cast<int16_t>(port_of(p3))};
    ci.passwd = {"a", "b", "c"};
    std::vector<std::string> mesgs = {"ACTION=LOGICDB&MRDM=a&DATALEN=5", "ACTION=LOGICDB&MRDM=b",
                                      "ACTION=LOGICDB&MRDM=c&DATALEN=5"};
    // The explicit length is needed: without it the string would end at the NUL, after "ab".
    std::string payload("ab\0de", 5);
    Outcome r = in_child([&] {
        std::vector<std::string> files;
        // A refused and a closed connection still count as a finished relay: jvo_client has to
        // return true, with one file for each partition. Status 3 would mean it gave up.
        if (!jvo_client(mesgs, ci, &payload, files)) _exit(3);
        // The vector lives in the child's memory, so the names travel back over standard output.
        // The files themselves stay in /tmp for the parent to read.
        for (const std::string &f : files) printf("%s\n", f.c_str());
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) files.push_back(l);
    ASSERT_EQ(files.size(), 3u);
    for (const std::string &f : files) EXPECT_EQ(f.rfind("/tmp/korvscan/CHILD", 0), 0u) << f;
    EXPECT_EQ(slurp(files[0]), big);         // several chunks, whole
    EXPECT_EQ(slurp(files[1]), kFailReply);  // refused
    // A partition that accepts and closes without sending anything leaves an empty file and not
    // the failure reply. It is for the caller to notice the missing result line.
    EXPECT_EQ(slurp(files[2]), "");          // closed without a word
    // On the wire a request is the message, one NUL and then the payload bytes unchanged.
    // DATALEN=5 in the message matches the payload's length.
    EXPECT_EQ(received(p1), std::vector<std::string>{mesgs[0] + NUL + payload});
    EXPECT_EQ(received(p3), std::vector<std::string>{mesgs[2] + NUL + payload});
    EXPECT_NE(log_text().find("2300 : jvo_client() was unable to talk to this lpar"),
              std::string::npos)
        << log_text();
}

TEST_F(Survey, SilentPartitionGetsTheFailureReplyAfterTheTimeOut) {
    // The partition accepts but never answers, so only the time-out can end the relay.
    std::string p = partition("127.0.0.2", "never sent", "silent");
    CECInfo ci;
    ci.count = 1;
    ci.IP = {"127.0.0.2"};
    ci.port = {static_cast<int16_t>(port_of(p))};
    ci.passwd = {"a"};
    Outcome r = in_child([&] {
        timeout = 17;
        // The clock stands still; the wait reports its time-out at once
        // and says how long it was asked to wait.
        korv_time.now_ms = [] { return 1000LL; };
        // Returning 0 means that nothing became readable in time, as with poll. With the clock
        // frozen no time is used up, so the wait asked for is the full 17 s, or 17000 ms, and the
        // single "wait" line in the output shows there is no second wait.
        korv_time.wait_readable = [](int, long long ms) {
            printf("wait %lld\n", ms);
            return 0;
        };
        std::vector<std::string> files;
        jvo_client({"ACTION=VERSIONS"}, ci, nullptr, files);
        fflush(stdout);
        printf("%s", slurp(files.at(0)).c_str());
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wait 17000\n" + kFailReply) << r.err;
}

// ---- partition selection ---------------------------------------------------------

TEST_F(Survey, PartitionSelection) {
    struct Case {
        const char *what;
        bool partitioned;
        std::vector<std::string> listing;
        std::vector<std::pair<std::string, int>> config;
        std::vector<std::string> pars;  // empty: all
        int status;
        std::string result;  // contacted "ip:port:pw" and the trailer, or the fatal log line
    } cases[] = {
        {"all active, config order differs",
         true,
         {"001:10.0.0.1:1", "002:10.0.0.2:1"},
         {{"10.0.0.2", 2}, {"10.0.0.1", 40000}},
         {},
         0,
         "10.0.0.1:-25536:pw-10.0.0.1|10.0.0.2:2:pw-10.0.0.2|0|"},
        {"inactive partition above 000 is reported",
         true,
         {"001:10.0.0.1:1", "002:10.0.0.2:0", "000:10.0.0.3:0"},
         {{"10.0.0.1", 808}},
         {},
         0,
         "10.0.0.1:808:pw-10.0.0.1|1|10.0.0.2:2387\n"},
        {"requested addresses in their order",
         true,
         {"001:10.0.0.1:1", "002:10.0.0.2:1"},
         {{"10.0.0.1", 808}, {"10.0.0.2", 809}},
         {"10.0.0.2", "10.0.0.1"},
         0,
         "10.0.0.2:809:pw-10.0.0.2|10.0.0.1:808:pw-10.0.0.1|0|"},
        {"unlisted address after a found one",
         true,
         {"001:10.0.0.1:1"},
         {{"10.0.0.1", 808}},
         {"10.0.0.1", "10.0.0.9"},
         1,
         "korvscand : 2388 : "},
        {"none active",
         false,
         {"000:10.0.0.1:0"},
         {{"10.0.0.1", 808}},
         {},
         1,
         "korvscand : 2394 : "},
        {"active but not configured",
         true,
         {"001:10.0.0.1:1", "002:10.0.0.2:1"},
         {{"10.0.0.1", 808}},
         {},
         1,
         "korvscand : 2389 : "},
        {"bad port", true, {"001:10.0.0.1:1"}, {{"10.0.0.1", 70000}}, {}, 1, "korvscand : 2386 : "},
        {"more than 16 partitions",
         true,
         std::vector<std::string>(17, "001:10.0.0.1:1"),
         {{"10.0.0.1", 808}},
         {},
         1,
         "korvscand : 3176 : "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The log is searched as a whole, so a fatal row from an earlier case would satisfy a
        // later one if the file stayed.
        fs::remove_all(kLogFile);
        console(c.partitioned, c.listing, c.config);
        Outcome r = in_child([&] {
            CECInfo ci;
            // A null pointer asks for the whole system, while a vector asks for those addresses in
            // that order. A fatal error ends the child with status 1, so 4 is left to mean a plain
            // false return.
            if (!lsimages(kMTMS, c.pars.empty() ? nullptr : &c.pars, ci)) _exit(4);
            // Ports are printed as stored: 40000 does not fit a signed 16-bit number and comes out
            // as 40000 - 65536 = -25536.
            for (int i = 0; i < ci.count; ++i)
                printf("%s:%d:%s|", ci.IP[i].c_str(), ci.port[i], ci.passwd[i].c_str());
            printf("%d|%s", failcount, trailer.c_str());
        });
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0)
            EXPECT_EQ(r.out, c.result);
        else
            EXPECT_NE(log_text().find(c.result), std::string::npos) << log_text();
    }
}

TEST_F(Survey, UnlistedAddressIsLoggedBeforeTheFatalRow) {
    console(true, {"001:10.0.0.1:1", "002:10.0.0.2:0"}, {{"10.0.0.1", 808}});
    // The first address is listed but inactive, which is logged and passed over. The second is not
    // listed at all, which is fatal with 2388, so both kinds of row come from one call.
    std::vector<std::string> pars = {"10.0.0.2", "10.0.0.7"};
    Outcome r = in_child([&] {
        CECInfo ci;
        lsimages(kMTMS, &pars, ci);
    });
    EXPECT_EQ(r.status, 1);
    std::string log = log_text();
    EXPECT_NE(log.find("9999 : Specified ULO images is currently not active (10.0.0.2)."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Address for current image: 10.0.0.7."), std::string::npos) << log;
    EXPECT_NE(log.find("korvscand : 2388 : "), std::string::npos) << log;
}

// ---- combined replies and the microcode survey --------------------------------------

std::string mcode_answer(const std::string &data, const std::string &h2 = "1",
                         const std::string &sep = kSep) {
    // `data` must end in a newline, because the separator follows it directly. An `h2` other than
    // "1" spoils the file header, which is reported as 2470, and a short `sep` leaves the data
    // without an end, reported as 2472.
    return "RESULT=0\n\n1\n" + h2 + "\nOSimage\n1\n1\nnot_highest_level\n" + data + sep + "\n0\n";
}

// Runs the command with its arguments; the outcome of the child.
Outcome command(std::vector<std::string> args, const std::function<void()> &before = {}) {
    return in_child([&] {
        if (before) before();
        // The program name goes in before the pointers are taken, since inserting afterwards would
        // move the strings and leave `v` dangling. `v` ends in a null pointer like a real argv,
        // and that entry is not part of the count passed below.
        args.insert(args.begin(), "korvscan");
        std::vector<char *> v;
        for (std::string &a : args) v.push_back(a.data());
        v.push_back(nullptr);
        // The fixture sets the daemon's name. Command mode logs under its own, which is why its
        // rows are expected to start with "korvscan : ".
        snprintf(prog_name, sizeof prog_name, "korvscan");
        korv_command(static_cast<int>(args.size()), v.data());
    });
}

TEST_F(Survey, CombinedRepliesNameTheFailedAndInactivePartitions) {
    std::string p2 = partition("127.0.0.2", "RESULT=0\n\nv1.0\nbuilt today\n");
    int refused = refusing_port();
    console(true, {"001:127.0.0.2:1", "002:127.0.0.3:1", "003:127.0.0.4:0"},
            {{"127.0.0.2", port_of(p2)}, {"127.0.0.3", refused}});
    // The client password check is replaced in the daemon's process only, so any MRDM value is
    // accepted. The passwords sent on to the partitions still come from the console's
    // configuration.
    start_server([] { korv_check_passwd = [](const char *, const char *) { return 1; }; });
    std::string ok = get_enumber("PART_SUCCESS");
    EXPECT_EQ(request("ACTION=TESTPWD&MRDM=x&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL),
              "RESULT=" + ok + "\n\n1\n127.0.0.2\n2\n127.0.0.3:2300\n127.0.0.4:2387\n" + NUL);
    EXPECT_EQ(request("ACTION=VERSIONS&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL),
              "RESULT=" + ok +
                  "\n\n1\n127.0.0.2\nv1.0\nbuilt today\n2\n127.0.0.3:2300\n127.0.0.4:2387\n" + NUL);
    // What is forwarded differs from what the client sent: MODEL and SERIAL are gone, and the
    // client's password x is replaced by the partition's own, or left out for VERSIONS.
    EXPECT_EQ(received(p2), (std::vector<std::string>{"ACTION=TESTPWD&MRDM=pw-127.0.0.2" + NUL,
                                                      "ACTION=VERSIONS" + NUL}));
    // Every partition down.
    console(true, {"001:127.0.0.3:1"}, {{"127.0.0.3", refused}});
    // The daemon is still running, so this also shows that the listing and configuration are read
    // again for each query. With no partition left the result turns from success to 2168.
    EXPECT_EQ(request("ACTION=TESTPWD&MRDM=x&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL),
              "RESULT=2168\n\n0\n1\n127.0.0.3:2300\n" + NUL);
}

TEST_F(Survey, MicrocodeUploadFiles) {
    const std::string upload = "/var/adm/korvscan/" + kMTMS + ".mup";
    struct Part {
        std::string addr, answer;  // "" answer: the address refuses
    };
    struct Case {
        const char *what;
        bool partitioned;
        std::vector<std::string> listing;
        std::vector<Part> parts;
        int status;
        // After the system's line come the number of active partitions and the number whose data
        // was used, then the data, the failures as address:code and a closing "0". With five
        // active partitions and one good answer that reads 5, 1, and later 4 failures. The
        // "not_highest_level" of an answer becomes "highest_level" in the upload.
        std::string file;  // expected upload, or a text the log must hold
    } cases[] = {
        {"one image, not partitioned",
         false,
         {"000:127.0.0.2:1"},
         {{"127.0.0.2", mcode_answer("d1\nd2\n")}},
         0,
         "1\n1\nJVOnon-partitioned\n1\n1\nhighest_level\nd1\nd2\n" + kSep + "\n0\n" + kSep +
             "\n0\n"},
        {"partitioned, one inactive",
         true,
         {"001:127.0.0.2:1", "002:127.0.0.3:1", "003:127.0.0.4:0"},
         {{"127.0.0.2", mcode_answer("a\n")}, {"127.0.0.3", mcode_answer("b1\nb2\n")}},
         0,
         "1\n2\nJVOpartitioned\n\"9119-FHA\" \"02ABCDE\"\n2\n2\nhighest_level\na\n" + kSep +
             "\nb1\nb2\n" + kSep + "\n1\n127.0.0.4:2387\n" + kSep + "\n0\n"},
        {"bad file header, no separator, refused, no result line",
         true,
         {"001:127.0.0.2:1", "002:127.0.0.3:1", "003:127.0.0.4:1", "004:127.0.0.5:1",
          "005:127.0.0.6:1"},
         {{"127.0.0.2", mcode_answer("a\n")},
          {"127.0.0.3", mcode_answer("b\n", "2")},
          {"127.0.0.4", mcode_answer("c\n", "1", "=== short ===")},
          {"127.0.0.5", ""},
          {"127.0.0.6", "no result here\n"}},
         0,
         "1\n1\nJVOpartitioned\n\"9119-FHA\" \"02ABCDE\"\n5\n1\nhighest_level\na\n" + kSep +
             "\n4\n127.0.0.3:2470\n127.0.0.4:2472\n127.0.0.5:2300\n127.0.0.6:2468\n" + kSep +
             "\n0\n"},
        {"every partition failed",
         true,
         {"001:127.0.0.2:1"},
         {{"127.0.0.2", "RESULT=17\n\n"}},
         1,
         "korvscan : 2454 : "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(kLogFile);
        fs::remove_all(upload);
        std::vector<std::pair<std::string, int>> conf;
        // Each address gets a real port, either of a running partition or of a socket that
        // refuses. The configuration can only be written afterwards, because the ports are not
        // known before.
        for (const Part &p : c.parts)
            conf.push_back({p.addr, p.answer.empty() ? refusing_port()
                                                     : port_of(partition(p.addr, p.answer))});
        console(c.partitioned, c.listing, conf);
        Outcome r = command({"-m", "9119-FHA", "-s", "02ABCDE"});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0)
            EXPECT_EQ(slurp(upload), c.file);
        else
            EXPECT_NE(log_text().find(c.file), std::string::npos) << log_text();
        // The next case uses the same addresses and control directories again, so these partitions
        // must be gone before it starts.
        for (pid_t p : parts) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        parts.clear();
    }
}

TEST_F(Survey, MicrocodeReplyOfTheDaemonIsTheUploadFileBehindItsHeader) {
    std::string p2 = partition("127.0.0.2", mcode_answer("d1\n"));
    console(false, {"000:127.0.0.2:1"}, {{"127.0.0.2", port_of(p2)}});
    start_server([] { korv_check_passwd = [](const char *, const char *) { return 1; }; });
    std::string reply = request("ACTION=MCODES&MRDM=x&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL);
    std::string upload = slurp("/var/adm/korvscan/" + kMTMS + ".mup");
    EXPECT_EQ(upload, "1\n1\nJVOnon-partitioned\n1\n1\nhighest_level\nd1\n" + kSep + "\n0\n" +
                          kSep + "\n0\n");
    // The upload file follows the result header byte for byte. No NUL closes this reply, unlike
    // those to TESTPWD and VERSIONS.
    EXPECT_EQ(reply, "RESULT=0\n\n" + upload);
    EXPECT_EQ(received(p2), std::vector<std::string>{"ACTION=MCODES&MRDM=pw-127.0.0.2" + NUL});
}

// ---- VPD survey and the cache -------------------------------------------------------

// One partition's VPD answer: its own stanza, the managed system, one of its
// I/O drawers and a component that is neither.
const std::string kSystemPart =
    "*FC ????\n*VC 5.0\n*TM 9119-FHA\n*SE 02ABCDE\n*YL U9119.FHA.02ABCDE\n"
    "*FC ????\n*VC 2.0\n*N1 sys\n*OS os1\n*ZA z1\n*VD 1.0\n*N2 n2\n*V9 v9\n"
    "*FC ????\n*VC 5.0\n*YL U9119.FHA.02ABCDE-P1\n"
    "*FC ????\n*VC 1.0\n*PL P2\n";
// Type 7311-D20 with serial 10XYZ is a drawer in the console's listing, so these stanzas are
// cached under the drawer's own key prefix and not under the system's.
const std::string kDrawerPart =
    "*FC ????\n*VC 5.0\n*TM 7311-D20\n*SE 10XYZ\n*YL U7311.D20.10XYZ\n"
    "*FC ????\n*VC 2.0\n*N1 d\n*OS dos\n*VD 1.0\n*N2 dn2\n"
    "*FC ????\n*VC 5.0\n*YL U7311.D20.10XYZ-P1\n";
// The console lists no such machine. Its stanzas are therefore kept below the system, under keys
// that begin with W1.
const std::string kOtherPart =
    "*FC ????\n*VC 5.0\n*TM 5555-OTH\n*SE 99\n*YL U5555.OTH.99\n"
    "*FC ????\n*VC 2.0\n*N1 o\n*OS oos\n*VD 1.0\n*N2 on2\n"
    "*FC ????\n*VC 5.0\n*YL U5555.OTH.99-P1\n";
// The partition's description of itself comes first in an answer. Only its DS line reaches the
// upload file; the OS line is dropped.
const std::string kOwn = "*FC ????\n*VC 1.0\n*OS Linux\n*DS lpar1\n";

std::string vpd_answer(const std::string &body) {
    // Six header lines stand between the result and the first stanza. None of them shows up in the
    // upload file.
    return "RESULT=0\n\nh1\nh2\nh3\nh4\nh5\nh6\n" + body;
}
const std::string kFullAnswer =
    vpd_answer(kOwn + kSystemPart + kDrawerPart + kOtherPart + kSep + "\n0\n");

// The upload file that answer gives, in cache key order, after the header.
const std::string kCachedVpd =
    // the system: A, B, C, D, E, F, G, its located sub-stanza, V, then W1
    "*FC ????\n*VC 1.0\n*DS lpar1\n"
    "*FC ????\n*VC 5.0\n*TM 9119-FHA\n*SE 02ABCDE\n*YL U9119.FHA.02ABCDE\n"
    "*FC ????\n*VC 2.0\n"
    "*N1 sys\n*OS os1\n*ZA z1\n*VD 1.0\n*N2 n2\n"
    "*V3 \"7014-T42\" \"RACK1\"\n"
    "*V6 \"7311-D20\" \"10XYZ\"\n"
    "*V9 v9\n"
    "*FC ????\n*VC 5.0\n*YL U9119.FHA.02ABCDE-P1\n"
    "*FC ????\n*VC 1.0\n*PL P2\n"
    "*FC ????\n*VC 5.0\n*TM 5555-OTH\n*SE 99\n*YL U5555.OTH.99\n"
    "*FC ????\n*VC 2.0\n"
    "*N1 o\n*OS oos\n*VD 1.0\n*N2 on2\n"
    "*FC ????\n*VC 5.0\n*YL U5555.OTH.99-P1\n"
    // the drawer: B, C, D, its sub-stanza
    "*FC ????\n*VC 5.0\n*TM 7311-D20\n*SE 10XYZ\n*YL U7311.D20.10XYZ\n"
    "*FC ????\n*VC 2.0\n"
    "*N1 d\n*OS dos\n*VD 1.0\n*N2 dn2\n"
    "*FC ????\n*VC 5.0\n*YL U7311.D20.10XYZ-P1\n";
const std::string kConsoleVpd = "*FC console\n*TM 7310-C05\n";

// The upload file with its time line replaced by "<time>".
std::string vup() {
    std::string f = slurp("/var/adm/korvscan/" + kMTMS + ".vup");
    // Cached stanzas have N2 lines too, but the time line stands before them, so the first match
    // is the right one. A missing file, or one without such a line, comes back unchanged and fails
    // the comparison with readable text.
    size_t at = f.find("\n*N2 ");
    if (at == std::string::npos) return f;
    size_t e = f.find('\n', at + 1);
    return f.substr(0, at) + "\n*N2 <time>" + f.substr(e);
}
std::string expected_vup(const std::string &failures = kSep + "\n0\n") {
    return "1\njvo\n" + kMTMS + "\n*VC 15.0\n*N1 :1.1.0.0\n*N2 <time>\n" + kConsoleVpd +
           kCachedVpd + failures + kSep + "\n0\n";
}

// The keys of one cache database, through the library's dump tool.
std::vector<std::string> dump_keys(const char *file) {
    std::string cmd = std::string("db5.3_dump -p ") + kCacheDir + "/" + file + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    char buf[8192];
    bool data = false;
    while (p && fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        // Whatever comes before this mark is skipped, including an error message from the tool, so
        // a database that cannot be opened yields no keys.
        if (l == "HEADER=END") {
            data = true;
            continue;
        }
        // The dump puts one space before each key and each value, which substr drops.
        if (data && l != "DATA=END") lines.push_back(l.substr(1));
    }
    if (p) pclose(p);
    std::vector<std::string> keys;
    // Keys and values alternate, so the even entries are the keys. In the secondary database a key
    // is repeated once for each record it refers to, which lets tests count records by counting
    // keys.
    for (size_t i = 0; i < lines.size(); i += 2) keys.push_back(lines[i]);
    return keys;
}

// Adds to the survey set-up what the console itself knows about the system: drawers, racks,
// adapters and its own VPD. Tests give one partition an answer, run survey(), and compare the
// upload file and the cache keys.
class Vpd : public Survey {
  protected:
    void SetUp() override {
#ifdef __SANITIZE_THREAD__
        // Berkeley DB is not built for the thread checker, which takes its
        // own locks, in its own order, for inversions; the cache's users are
        // single-threaded, and the other runs cover them.
        GTEST_SKIP() << "Berkeley DB under the thread checker";
#endif
        // This has to come before the replies below, because it empties the directory that holds
        // them. When the test is skipped above, tear-down still runs, but finds nothing to stop.
        Survey::SetUp();
        // The drawer and the rack reach the upload file from these two replies and not from a
        // partition's answer: the rack as the V3 line, the drawer as the V6 line.
        lstyk_says("-i -c " + kMTMS, "d:7311-D20_10XYZ;\n");
        lstyk_says("-i -r -c " + kMTMS, "r:7014-T42_RACK1;\n");
        // One adapter with type 2849 and serial 00A. It ends up in the cache as two records, one
        // ending in X and one holding its location between two Z letters.
        lstyk_says("-i -d -c " + kMTMS,
                   "*FC list\n*VC 1.0\n*FC ????\n*TM 2849\n*SE 00A\n*YL U7311.D20.10XYZ-C3\n");
        lstyk_says("-i -v", kConsoleVpd);
    }
    // A partitioned system whose one partition answers `answer`.
    void one_partition(const std::string &answer) {
        for (pid_t p : parts) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        parts.clear();
        part = partition("127.0.0.2", answer);
        console(true, {"001:127.0.0.2:1", "002:127.0.0.3:0"}, {{"127.0.0.2", port_of(part)}});
    }
    Outcome survey(const std::function<void()> &before = {}) {
        return command({"-v", "-m", "9119-FHA", "-s", "02ABCDE"}, before);
    }
    std::string part;  // the partition's control directory
};

TEST_F(Vpd, SurveyWritesTheCacheInKeyOrder) {
    one_partition(kFullAnswer);
    Outcome r = survey();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string trailer = kSep + "\n1\n127.0.0.3:2387\n";
    EXPECT_EQ(vup(), expected_vup(trailer));
    std::string first = slurp("/var/adm/korvscan/" + kMTMS + ".vup");
    const std::string S = kMTMS, D = "7311-D20_10XYZ";
    EXPECT_EQ(dump_keys("korvp.db"),
              (std::vector<std::string>{
                  "2849_00AX", "2849_00AZU7311.D20.10XYZ-C3Z", D + "BU7311.D20.10XYZ", D + "C",
                  D + "D*VD 1.0", D + "U7311.D20.10XYZ-P1", S + S + "A", S + "BU9119.FHA.02ABCDE",
                  S + "C", S + "D*VD 1.0", S + "E", S + "F", S + "G", S + "U9119.FHA.02ABCDE-P1",
                  S + "VP2", S + "W1BU5555.OTH.99", S + "W1C", S + "W1D*VD 1.0",
                  S + "W1U5555.OTH.99-P1"}));
    std::vector<std::string> sec = dump_keys("korvs.db");
    // The 13 records are A to G, the located sub-stanza, VP2 and four under W1. The drawer has 4
    // and the adapter 2, together the 19 primary keys above.
    EXPECT_EQ(std::count(sec.begin(), sec.end(), S), 13);
    EXPECT_EQ(std::count(sec.begin(), sec.end(), D), 4);
    EXPECT_EQ(std::count(sec.begin(), sec.end(), "2849_00A"), 2);
    // Nothing changed: the same file but for its time line, the same cache.
    one_partition(kFullAnswer);
    r = survey();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vup(), expected_vup(trailer));
    // Caching the same answer again must replace records and not add to them, so even the repeated
    // secondary keys have to match.
    EXPECT_EQ(dump_keys("korvs.db"), sec);
}

TEST_F(Vpd, DaemonRepliesWithTheNonEmptyLinesOfTheUploadFile) {
    one_partition(kFullAnswer);
    start_server([] { korv_check_passwd = [](const char *, const char *) { return 1; }; });
    std::string reply = request("ACTION=VPDS&MRDM=x&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL);
    std::string up = slurp("/var/adm/korvscan/" + kMTMS + ".vup");
    EXPECT_EQ(reply, "RESULT=0\n\n" + up);
    // Unlike the microcode request, this one keeps MODEL and SERIAL, and CLIENT=TYK is added to
    // it.
    EXPECT_EQ(received(part),
              std::vector<std::string>{
                  "ACTION=VPDS&MRDM=pw-127.0.0.2&CLIENT=TYK&MODEL=9119-FHA&SERIAL=02ABCDE" + NUL});
}

TEST_F(Vpd, AnswerCutBeforeN2IsCorruptedAndKeepsTheCache) {
    one_partition(kFullAnswer);
    ASSERT_EQ(survey().status, 0);
    // The system's fixed lines end after its OS line.
    std::string cut = kSystemPart.substr(0, kSystemPart.find("*ZA"));
    one_partition(vpd_answer(kOwn + cut));
    Outcome r = survey();
    ASSERT_EQ(r.status, 0) << r.err;
    // The partition is reported as failed with 2770, after the inactive one, yet the stanzas are
    // those of the first survey: a broken answer must not overwrite what is cached.
    EXPECT_EQ(vup(), expected_vup(kSep + "\n2\n127.0.0.3:2387\n127.0.0.2:2770\n"));
    EXPECT_NE(log_text().find("9999 : " + get_ermesg("CORRUPTED_VPD") + " 127.0.0.2."),
              std::string::npos)
        << log_text();
}

TEST_F(Vpd, DeadlocksAreRetriedFiveTimes) {
    // The hook's lambda captures nothing, so its counter has to be static. The child counts down
    // its own copy, and the test process sets the value again for each round.
    static int left;
    for (int deadlocks : {5, 6}) {
        SCOPED_TRACE(deadlocks);
        fs::remove_all(kLogFile);
        one_partition(kFullAnswer);
        left = deadlocks;
        // With 5 the first try and four retries fail and the fifth retry succeeds. With 6 the
        // fifth retry fails as well, and the survey ends with 2642.
        Outcome r =
            survey([] { korv_db_fault = [] { return left-- > 0 ? DB_LOCK_DEADLOCK : 0; }; });
        if (deadlocks == 5) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(vup(), expected_vup(kSep + "\n1\n127.0.0.3:2387\n"));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(log_text().find("2642 : Could not store data in the database."),
                      std::string::npos)
                << log_text();
        }
    }
}

// A failed checkpoint is logged and the survey goes on; only the library's
// run-recovery result ends it.
TEST_F(Vpd, OnlyARunRecoveryCheckpointIsFatal) {
    static int fault;
    for (int f : {EINVAL, DB_RUNRECOVERY}) {
        SCOPED_TRACE(f);
        fs::remove_all(kLogFile);
        one_partition(kFullAnswer);
        fault = f;
        static int calls;
        Outcome r = survey([] {
            calls = 0;
            // Only the first checkpoint fails. Later ones succeed, so the survey can finish when
            // the error is not fatal.
            korv_ckpt_fault = [] { return ++calls == 1 ? fault : 0; };
        });
        if (f == EINVAL) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(vup(), expected_vup(kSep + "\n1\n127.0.0.3:2387\n"));
            EXPECT_NE(log_text().find(get_enumber("CACHED_TXN_CHECKPOINT") + " : " +
                                      get_ermesg("CACHED_TXN_CHECKPOINT") + " \n"),
                      std::string::npos)
                << log_text();
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(
                log_text().find(get_ermesg("CACHED_TXN_CHECKPT_FATAL") + " (Fatal Error! Exit.)"),
                std::string::npos)
                << log_text();
        }
    }
}

// A console adapter stanza without SE is logged; the adapters after it are
// not cached, and the survey is finished all the same.
TEST_F(Vpd, AMalformedUnallocatedAdapterEndsOnlyTheAdapters) {
    one_partition(kFullAnswer);
    // The first adapter has no SE line. The second is well formed and would be cached under
    // "2850_", so the absence of that prefix shows that reading stopped at the bad stanza.
    lstyk_says("-i -d -c " + kMTMS,
               "*FC list\n*VC 1.0\n*FC ????\n*TM 2849\n*YL U7311.D20.10XYZ-C3\n"
               "*FC ????\n*TM 2850\n*SE 00B\n*YL U7311.D20.10XYZ-C4\n");
    Outcome r = survey();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists("/var/adm/korvscan/" + kMTMS + ".vup"));
    EXPECT_NE(log_text().find(get_enumber("CACHEUN_CORRUPTED") + " : " +
                              get_ermesg("CACHEUN_CORRUPTED") + " \n"),
              std::string::npos)
        << log_text();
    for (const std::string &k : dump_keys("korvp.db"))
        EXPECT_EQ(k.rfind("2850_", 0), std::string::npos) << k;
}

TEST_F(Vpd, SurveyAfterACrashWhileCachingRecovers) {
    one_partition(kFullAnswer);
    static int puts;
    Outcome r = survey([] {
        puts = 0;
        korv_db_fault = [] {
            // SIGKILL at the ninth call of the hook leaves no chance to clean up, so the cache
            // stays as it was in the middle of the work. The child's status is then 128 + 9 = 137.
            if (++puts == 9) raise(SIGKILL);
            return 0;
        };
    });
    ASSERT_EQ(r.status, 128 + SIGKILL);
    one_partition(kFullAnswer);
    // The cache is left untouched between the two runs, so this survey has to recover it by itself
    // and still write the complete file.
    r = survey();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vup(), expected_vup(kSep + "\n1\n127.0.0.3:2387\n"));
}

// ---- command mode ----------------------------------------------------------------

TEST_F(Survey, CommandOptions) {
    const char *usage_head = "\nUsage:\nkorvscan [-v] [-c] [-p partition ID] [-d] [-h]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // the sum, or the message on standard error
    } cases[] = {
        {{"-m", "M", "-s", "S"}, 0, "3"},
        {{"-v", "-v", "-m", "M", "-s", "S"}, 0, "259"},
        {{"-o", "CEC", "-v", "-c", "-m", "M", "-s", "S"}, 0, "419"},
        {{"-c", "-o", "partition", "-p", "001", "-m", "M", "-s", "S"}, 0, "143"},
        {{"-d", "-o", "drawer", "-m", "M", "-s", "S"}, 0, "83"},
        {{"-h"}, 1, ""},
        {{"-m", "M", "-s"}, 1, ""},
        {{"-m", "M", "-s", "-v"}, 1, ""},
        {{"-m", "M"}, 1, "Missing Machine Type Model or Serial Numer, please try again.\n"},
        {{"-o", "rack", "-m", "M", "-s", "S"}, 1, "Unknown component, please try again.\n"},
        {{"-o", "partition", "-m", "M", "-s", "S"}, 1, "Unknown partition ID, please try again.\n"},
        {{"-o", "cec", "-p", "1", "-m", "M", "-s", "S"},
         1,
         "Component is not \"partition\", please try again.\n"},
        {{"-d", "-c", "-m", "M", "-s", "S"},
         1,
         "'d' and 'c' flags are mutually exclusive, please try again.\n"},
        {{"-d", "-o", "partition", "-p", "1", "-m", "M", "-s", "S"},
         1,
         "Deleting a partition is not allowed, please try again.\n"},
    };
    for (const Case &c : cases) {
        std::string all;
        for (const std::string &a : c.args) all += a + " ";
        SCOPED_TRACE(all);
        Outcome r = in_child([&] {
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "korvscan");
            std::vector<char *> v;
            for (std::string &a : args) v.push_back(a.data());
            standalone_args(static_cast<int>(v.size()), v.data());
            Init_ValidCmdSumAr();
            // The sum identifies the set of options. -m and -s give 3 and -v adds 256; giving -v
            // twice still yields 259 and not 515. A sum missing from the table would add "
            // invalid" and fail the exact comparison.
            printf("%d%s", cmd_sum(), LookUpCmdSum(cmd_sum()) ? "" : " invalid");
        });
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.out);
        } else {
            // Usage goes to standard output and the reason to standard error, so the two are
            // checked apart. For -h and for a missing value no reason is expected.
            EXPECT_EQ(r.out.rfind(usage_head, 0), 0u) << r.out;
            if (!c.out.empty()) {
                EXPECT_EQ(r.err.rfind(c.out + ": ", 0), 0u) << r.err;
            }
        }
    }
    // A sum outside the table of valid sets.
    Outcome r = command({"-v", "-o", "drawer", "-m", "M", "-s", "S"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Usage error, please try again.\n: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out.rfind(usage_head, 0), 0u);
}

TEST_F(Vpd, DrawerDeletedThenTheSystemCachedAgain) {
    one_partition(kFullAnswer);
    ASSERT_EQ(survey().status, 0);
    const std::string D = "7311-D20_10XYZ";
    auto drawer_keys = [&] {
        int n = 0;
        // Adds one for each primary key that begins with the drawer's name. The four are its B, C
        // and D records and one located sub-stanza.
        for (const std::string &k : dump_keys("korvp.db")) n += k.rfind(D, 0) == 0;
        return n;
    };
    EXPECT_EQ(drawer_keys(), 4);
    Outcome r = command({"-d", "-o", "drawer", "-m", "7311-D20", "-s", "10XYZ"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(drawer_keys(), 0);
    std::vector<std::string> sec = dump_keys("korvs.db");
    // The secondary entries must disappear together with the primary records, or a lookup would
    // lead to records that no longer exist.
    EXPECT_EQ(std::count(sec.begin(), sec.end(), D), 0);
    one_partition(kFullAnswer);
    // Without -v the cache is filled from the partition again, and the drawer's four records
    // return although only the system was named.
    r = command({"-c", "-m", "9119-FHA", "-s", "02ABCDE"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(drawer_keys(), 4);
    // Deleting the system takes its drawers and adapters along.
    r = command({"-d", "-m", "9119-FHA", "-s", "02ABCDE"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The two records of the 2849 adapter are what is left; nothing under the system's or the
    // drawer's prefix remains.
    EXPECT_EQ(dump_keys("korvp.db"),
              (std::vector<std::string>{"2849_00AX", "2849_00AZU7311.D20.10XYZ-C3Z"}));
}

TEST_F(Vpd, CachingAnInactivePartitionFails) {
    one_partition(kFullAnswer);
    // Partition 002 is listed but inactive, which gives 2577. The ID 007 further down is not
    // listed at all and gives 2579.
    Outcome r = command({"-c", "-o", "partition", "-p", "002", "-m", "9119-FHA", "-s", "02ABCDE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("2577 : VPD collection failed, partition not active."), std::string::npos)
        << r.err;
    r = command({"-c", "-o", "partition", "-p", "007", "-m", "9119-FHA", "-s", "02ABCDE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("2579 : "), std::string::npos) << r.err;
    r = command({"-c", "-o", "partition", "-p", "001", "-m", "9119-FHA", "-s", "02ABCDE"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One request after three commands: the two that failed were refused before anything was sent
    // to the active partition.
    EXPECT_EQ(received(part).size(), 1u);
}

TEST_F(Vpd, MalformedAnswersAreCorruptedNeverCut) {
    // Longer than the 512 bytes that bound a cache key in the check below. Such a location must be
    // rejected, since a shortened key could collide with another one.
    std::string longloc(600, 'L');
    struct Case {
        const char *what;
        std::string body;
    } cases[] = {
        {"no TM in the head stanza",
         kOwn + "*FC ????\n*VC 5.0\n*SE 1\n*YL U1\n*FC ????\n*VC 2.0\n" + kSep + "\n"},
        {"location code too long for a key",
         kOwn + kSystemPart + "*FC ????\n*VC 1.0\n*YL " + longloc + "\n" + kSep + "\n0\n"},
        {"stanza too long", kOwn + kSystemPart + "*FC ????\n*VC 1.0\n*YL U9\n*XX " +
                                std::string(5000, 'x') + "\n" + kSep + "\n0\n"},
        {"no second line", "*FC ????\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Keys cached by the case before would otherwise be checked again and hide what this
        // answer left behind.
        fs::remove_all(kCacheDir);
        one_partition(vpd_answer(c.body));
        Outcome r = survey();
        ASSERT_EQ(r.status, 0) << r.err;
        std::string f = vup();
        // Each bad answer counts as a failure with code 2770 next to the inactive partition, and
        // the survey still ends with status 0 and a properly closed file.
        EXPECT_NE(f.find(kSep + "\n2\n127.0.0.3:2387\n127.0.0.2:2770\n" + kSep + "\n0\n"),
                  std::string::npos)
            << f;
        for (const std::string &k : dump_keys("korvp.db")) EXPECT_LT(k.size(), 512u);
    }
}

}  // namespace
