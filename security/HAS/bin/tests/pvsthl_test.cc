// pvsthl: the option matrix and the three operations on a private list.
#include <linux/fs.h>
#include <poll.h>
#include <pv/pvhas_msgtbl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include "as_nobody.h"
#include "has_fixture.h"
#include "run.h"

namespace {

std::string hex(const Bytes &b) {
    std::string s;
    char buf[3];
    for (unsigned char c : b) {
        snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

std::string text(int index) { return cu_mesgtbl_pvhas_msg[index]; }
const std::string kUsage = text(7);

class Pvsthl : public HostFiles {
  protected:
    Outcome thl_cmd(std::vector<std::string> args) {
        args.insert(args.begin(), PVSTHL);
        return run(dir, args);
    }
};

TEST_F(Pvsthl, OptionMatrix) {
    const std::string many(4096, 'x');
    const struct {
        std::vector<std::string> args;
        int rc;
        std::string err_head;  // the message before the usage text
    } cases[] = {
        {{}, 4, "2650-987 pvsthl Failure: required options not provided.\n"},
        {{"-n", "h"}, 4, "2650-987 pvsthl Failure: required options not provided.\n"},
        {{"-a", "-d", "-n", "h"},
         4,
         "2650-990 pvsthl Failure: The command was issued with conflicting\noptions.\n\t -a and "
         "-d\n"},
        {{"-d"},
         4,
         "2650-991 pvsthl Failure: The '-n' option must be specified when\nusing the '-d' "
         "option.\n"},
        {{"-a", "-m", "rsa512", "-p", "00"},
         4,
         "2650-991 pvsthl Failure: The '-n' option must be specified when\nusing the '-a' "
         "option.\n"},
        {{"-a", "-n", "h", "-p", "00"},
         4,
         "2650-991 pvsthl Failure: The '-m' option must be specified when\nusing the '-a' "
         "option.\n"},
        {{"-a", "-n", "h", "-m", "rsa1024"},
         4,
         "2650-991 pvsthl Failure: The '-p' option must be specified when\nusing the '-a' "
         "option.\n"},
        {{"-a", "-n", "h", "-m", "dsa", "-p", "00"},
         4,
         "2650-992 pvsthl Failure: The following key generation method is\nnot supported by this "
         "version of the "
         "'pvsthl' command:\n\t dsa\n"},
        {{"-l", "-m", "a", "-m", "b"},
         4,
         "2650-988 pvsthl Failure: The following option was specified more\nthan once:\n\t -m\n"},
        {{"-l", "-n", many},
         4,
         "2650-994 pvsthl Failure: The command detected an invalid option\nor a missing option "
         "argument.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.args.size()));
        Outcome r = thl_cmd(c.args);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err_head + kUsage);
        EXPECT_EQ(r.out, "");
    }
    Outcome h = thl_cmd({"-h", "-x"});
    EXPECT_EQ(h.rc, 0);
    EXPECT_EQ(h.out, kUsage);
    Outcome bad = thl_cmd({"-l", "-x"});
    EXPECT_EQ(bad.rc, 4);
    EXPECT_NE(bad.err.find("2650-994"), std::string::npos);
}

TEST_F(Pvsthl, AddDeleteList) {
    write(thl, {});
    Outcome r = thl_cmd({"-l", "-f", thl});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, text(8));
    Bytes k1 = pub_key(512, 0x11), k2 = pub_key(512, 0x22);
    r = thl_cmd({"-a", "-n", "beta", "-m", "RSA512", "-p", hex(k1), "-f", thl});
    EXPECT_EQ(r.rc, 0) << r.err;
    r = thl_cmd({"-a", "-n", "alpha", "-m", "rsa512", "-p", hex(k1), "-f", thl});
    EXPECT_EQ(r.rc, 0) << r.err;
    size_t size = read(thl).size();
    r = thl_cmd({"-a", "-n", "alpha", "-m", "rsa512", "-p", hex(k2), "-f", thl, "-l"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(read(thl).size(), size);  // replaced in place
    EXPECT_EQ(r.out,
              text(8) +
                  "Host name: alpha\nIdentifier Generation Method: rsa512\nIdentifier Value:\n" +
                  hex(k2) + "\n--------------------\n" +
                  "Host name: beta\nIdentifier Generation Method: rsa512\n" +
                  "Identifier Value:\n" + hex(k1) + "\n--------------------\n");
    r = thl_cmd({"-d", "-n", "alpha", "-f", thl, "-l"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind(
                  "pvsthl: The following host was removed from the trusted host list:\n\talpha\n" +
                      text(8),
                  0),
              0u);
    EXPECT_EQ(r.out.find("alpha\nIdentifier"), std::string::npos);
    r = thl_cmd({"-d", "-n", "alpha", "-f", thl});
    EXPECT_EQ(r.rc, 16);
    EXPECT_EQ(r.err,
              "2650-989 pvsthl Failure: The following host was not found in the\ntrusted host list "
              "file:\n\talpha\n");
    EXPECT_EQ(mode(thl), 0444u);
}

// A file named with -f that is no trusted host list is refused before its
// bytes or its mode are touched, whatever the operation.
TEST_F(Pvsthl, AFileThatIsNoListIsLeftAsItWas) {
    Bytes text;
    for (int i = 0; i < 10; ++i)
        for (char c : "line " + std::to_string(i) + " ..\n") text.push_back(c);
    ASSERT_EQ(text.size(), 100u);
    Bytes random(4096);
    unsigned seed = 7;
    for (auto &b : random) b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
    const std::string file = dir + "/not.thl";
    Bytes k1 = pub_key(512, 0x11);
    for (const Bytes &before : {text, random}) {
        for (const std::vector<std::string> &op :
             {std::vector<std::string>{"-a", "-n", "h", "-m", "rsa512", "-p", hex(k1)},
              std::vector<std::string>{"-d", "-n", "h"}}) {
            SCOPED_TRACE(op[0] + " on " + std::to_string(before.size()) + " bytes");
            write(file, before, 0640);
            std::vector<std::string> args = op;
            args.insert(args.end(), {"-f", file});
            Outcome r = thl_cmd(args);
            EXPECT_EQ(r.rc, 21) << r.err;
            EXPECT_EQ(read(file), before);
            EXPECT_EQ(mode(file), 0640u);
        }
    }
}

TEST_F(Pvsthl, LibraryFailures) {
    write(thl, {});
    Outcome r = thl_cmd({"-a", "-n", "h", "-m", "rsa512", "-p", "a1b", "-f", thl});
    EXPECT_EQ(r.rc, 23);
    EXPECT_EQ(r.err.rfind("2650-983 pvsthl Failure: An unexpected failure occurred in "
                          "a\nsubroutine called by this "
                          "command.\n\tRoutine: sec_set_host_token\n",
                          0),
              0u);
    r = thl_cmd({"-a", "-n", "h", "-m", "rsa512", "-p", "a1b2", "-f", thl});  // not a public key
    EXPECT_EQ(r.rc, 23);
    EXPECT_NE(r.err.find("sec_store_host_token"), std::string::npos);
    r = thl_cmd({"-l", "-f", dir + "/missing.thl"});
    EXPECT_EQ(r.rc, 21);
    EXPECT_EQ(
        r.err,
        "2650-986 pvsthl Failure: The command cannot access the trusted host\nlist file in the "
        "directory:\n\t " +
            dir + "\n");
    Bytes cut = record("alpha", {1, 2});
    cut.pop_back();
    write(thl, cut);
    r = thl_cmd({"-l", "-f", thl});
    EXPECT_EQ(r.rc, 21);
}

// A list in a folder of nobody, beside a link of nobody's to a file only
// root may read: nobody swaps the two names while root works on the list.
class SwappedList : public Pvsthl {
  protected:
    static constexpr uid_t kUser = 4242;  // a user of the node other than nobody
    void SetUp() override {
        Pvsthl::SetUp();
        attic = dir + "/attic";
        secret = dir + "/secret";
        list = attic + "/list";
        link = attic + "/link";
        // nobody reaches its folder, not the secret beside it.
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
        ASSERT_EQ(mkdir(attic.c_str(), 0755), 0);
        ASSERT_EQ(chown(attic.c_str(), AsNobody::kNobody, AsNobody::kNobody), 0);
        lay(AsNobody::kNobody, 0);
    }
    // The list of owner in nobody's folder, nobody's link to a file of the
    // secret's owner that only it may read.
    void lay(uid_t owner, uid_t secret_owner) {
        unlink(link.c_str());
        write(secret, {'k', 'e', 'p', 't', '\n'}, 0600);
        ASSERT_EQ(chown(secret.c_str(), secret_owner, secret_owner), 0);
        write(list, {});
        ASSERT_EQ(chown(list.c_str(), owner, owner), 0);
        ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), AsNobody::kNobody, AsNobody::kNobody), 0);
    }
    // The list back at its name once the swapping stopped.
    void put_back() {
        struct stat st;
        ASSERT_EQ(lstat(list.c_str(), &st), 0);
        if (S_ISLNK(st.st_mode)) {
            ASSERT_EQ(renameat2(AT_FDCWD, list.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE),
                      0);
        }
    }
    // pvsthl as uid; its exit code.
    int thl_as(uid_t uid, const std::vector<std::string> &args) {
        if (uid == 0) return thl_cmd(args).rc;
        const std::string out = dir + "/out";
        mkdir(out.c_str(), 0700);
        if (chown(out.c_str(), uid, uid) != 0) return -1;
        pid_t p = fork();
        if (p == 0) {
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(99);
            std::vector<std::string> all = {PVSTHL};
            all.insert(all.end(), args.begin(), args.end());
            _exit(run(out, all).rc);
        }
        int st = 0;
        waitpid(p, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string attic, secret, list, link;
};

// Root, and a user on a list of its own, remove a host while nobody swaps
// the list's name with a link to a file only the caller may read.
TEST_F(SwappedList, NoOtherFileChangesThroughTheListName) {
    const struct {
        uid_t caller, list_owner;
        const char *who;
    } callers[] = {{0, AsNobody::kNobody, "root"}, {kUser, kUser, "another user"}};
    for (const auto &c : callers) {
        SCOPED_TRACE(c.who);
        lay(c.list_owner, c.caller);
        AsNobody swapper;
        const std::string a = attic;
        bool up = swapper.start([a](int stop) {
            int d = open(a.c_str(), O_RDONLY | O_DIRECTORY);
            for (long i = 0; d >= 0 && i < 100000000L; i++) {
                renameat2(d, "list", d, "link", RENAME_EXCHANGE);
                if (i % 64 == 0 && stop_asked(stop)) break;
            }
        });
        if (!up) GTEST_SKIP() << "cannot run as another user here";
        // Each run is a new chance of the swap landing between two steps of
        // the caller's; the flawed order lost within a few runs.
        const int kRuns = 150;
        int refused = 0, not_found = 0;
        for (int i = 0; i < kRuns && mode(secret) == 0600u; i++) {
            int rc = thl_as(c.caller, {"-f", list, "-d", "-n", "nosuch"});
            (rc == 16 ? not_found : refused)++;
        }
        swapper.finish();
        EXPECT_EQ(mode(secret), 0600u) << "after " << not_found + refused << " runs";
        EXPECT_EQ(read(secret), Bytes({'k', 'e', 'p', 't', '\n'}));
        // Some runs reached the list (and its lock and mode) at all.
        EXPECT_GT(not_found, 0) << refused << " runs refused";
        put_back();
        EXPECT_EQ(mode(list), 0444u);
    }
}

// Beside the swap, the same folder of another user's, unswapped: root adds
// and removes there, and nobody does on a list of its own.
TEST_F(SwappedList, TheHonestListInAnotherUsersFolderStillWorks) {
    Bytes k1 = pub_key(512, 0x11);
    Outcome r = thl_cmd({"-f", list, "-a", "-n", "alpha", "-m", "rsa512", "-p", hex(k1)});
    EXPECT_EQ(r.rc, 0) << r.err;
    r = thl_cmd({"-f", list, "-a", "-n", "beta", "-m", "rsa512", "-p", hex(k1), "-l"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("Host name: alpha\n"), std::string::npos) << r.out;
    r = thl_cmd({"-f", list, "-d", "-n", "alpha"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(mode(list), 0444u);
    r = thl_cmd({"-f", list, "-l"});
    EXPECT_EQ(r.out, text(8) + "Host name: beta\nIdentifier Generation Method: rsa512\n" +
                         "Identifier Value:\n" + hex(k1) + "\n--------------------\n");

    // nobody's own list: the writable mode only while nobody's run holds it.
    const std::string own = attic + "/own.thl", cmd = PVSTHL, hexk = hex(k1);
    AsNobody user;
    bool up = user.start([own, cmd, hexk](int) {
        int fd = open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
        if (fd < 0) _exit(10);
        close(fd);
        std::string d = own.substr(0, own.rfind('/'));
        Outcome a = run(d, {cmd, "-f", own, "-a", "-n", "gamma", "-m", "rsa512", "-p", hexk});
        Outcome l = run(d, {cmd, "-f", own, "-l"});
        Outcome x = run(d, {cmd, "-f", own, "-d", "-n", "gamma"});
        Outcome y = run(d, {cmd, "-f", own, "-d", "-n", "gamma"});
        struct stat st;
        if (stat(own.c_str(), &st) != 0) _exit(11);
        if (a.rc != 0) _exit(12);
        if (l.rc != 0 || l.out.find("Host name: gamma\n") == std::string::npos) _exit(13);
        if (x.rc != 0) _exit(14);
        if (y.rc != 16) _exit(15);
        if ((st.st_mode & 07777) != 0444) _exit(16);
        _exit(0);
    });
    if (!up) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(user.finish(), 0) << "the step of nobody's that failed (see the test)";
}

// Files that are no list are refused at once: a FIFO holds no run (the
// open would wait for a writer), and a writer follows no link (a reader
// may: reading changes nothing).
TEST_F(Pvsthl, AFifoOrALinkInPlaceOfTheList) {
    const std::string fifo = dir + "/fifo.thl", link = dir + "/link.thl", real = dir + "/real.thl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    write(real, {}, 0600);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    const struct {
        std::string file;
        std::vector<std::string> op;
        int rc;
    } cases[] = {
        {fifo, {"-d", "-n", "h"}, 21},
        {fifo, {"-l"}, 21},
        {link, {"-d", "-n", "h"}, 21},
        {link, {"-a", "-n", "h", "-m", "rsa512", "-p", hex(pub_key(512, 1))}, 21},
        {link, {"-l"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + " " + c.op[0]);
        // A run stuck on the FIFO is ended by timeout (137), well before
        // ctest's own limit.
        std::vector<std::string> args = {
            "/usr/bin/timeout", "-s", "KILL", "30", PVSTHL, "-f", c.file};
        args.insert(args.end(), c.op.begin(), c.op.end());
        Outcome r = run(dir, args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
    }
    EXPECT_EQ(mode(real), 0600u);
    EXPECT_EQ(read(real), Bytes{});
}

}  // namespace
