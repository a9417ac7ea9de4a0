/*
 * Pushes records into the error stack file and reads the file back through the library's own
 * reader, checking the header, the record fields and the return codes. A fixture sets up the
 * environment and keeps the name of the stack file; a small parameter struct supplies a good push
 * that each test spoils in one way. Further tests wrap the file with records of exact sizes, push
 * from several threads and processes at once, and put corrupt or unusable files in the way. A push
 * that returns an attention still leaves a record, while the refusals for a bad file or
 * environment do not.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib_fixture.h"
#include "util_internal.h"

namespace pv::ffdc::testing {
namespace {

// A parsed record, with its description, as a reader sees it.
struct Rec {
    // Its strings point into bytes below, so a Rec must not be copied or moved once it is parsed:
    // the pointers would still lead to the old buffer.
    fc_stack_rec_info_t info;
    std::string bytes;
    std::string desc;
};

struct Stack {
    fc_estack_header_t hdr = {};
    std::vector<Rec> records;
    // The reader gives 1 for each record and 0 at a clean end; other values mean that it stopped
    // early.
    int end = 0;  // the reader's last result
};

// Reads the whole file first and parses afterwards. A file that cannot be opened records a test
// failure and gives an empty Stack, whose end is 0 as well, so callers also look at the records.
Stack read_stack(const std::string &path) {
    Stack s;
    int fd = -1;
    EXPECT_EQ(fc_open_stack_file(path.c_str(), &fd), 0) << path;
    if (fd < 0) return s;
    fc_stack_reader_t r;
    EXPECT_EQ(fc_stack_reader_init(&r, fd), 0);
    s.hdr = r.hdr;
    unsigned char buf[FC_STACK_READ_MAX];
    pv_uint32_t len = 0;
    while ((s.end = fc_stack_read_next(&r, buf, &len)) == 1)
        s.records.push_back({{}, std::string(reinterpret_cast<char *>(buf), len), ""});
    fc_close_stack_file(fd);
    // Parsing waits until the vector has stopped growing, since a reallocation would move the
    // strings that the parsed fields point into. Returning the Stack hands over the vector's
    // storage and leaves the records where they are.
    for (Rec &rec : s.records) {
        EXPECT_EQ(fc_parse_stack_rec(reinterpret_cast<const unsigned char *>(rec.bytes.data()),
                                     static_cast<pv_uint32_t>(rec.bytes.size()), &rec.info),
                  0);
        char *d = fc_stack_rec_desc(&rec.info);
        rec.desc = d;
        // The description is a separate allocation; it is copied into the record before it is
        // released.
        cu_rel_errmsg_1(d);
        fc_free_stack_rec_info(&rec.info);  // the strings stay in bytes
    }
    return s;
}

// Fields of a push; each test changes what it needs.
struct Push {
    fc_eid_t id = {};
    // Points at this object's own id, so a copied Push would still write its identifier into the
    // original.
    fc_eid_t *fid = &id;
    const char *assoc = nullptr;
    const char *resource = "disk";
    const char *lpp = "pavo";
    const char *source = "/src/hub/main.c";
    const char *version = "1.2";
    int line = 77;
    const char *data = "detail text";
    const char *file = nullptr;
    const char *catalog = "pv_hub.cat";
    int set = 1, number = 5;
    // run passes a string and then an int, so a replacement text may only use those two, in these
    // types.
    const char *text = "%1$s has %2$d items.\n";

    int run(const char *arg = "sda", int n = 3) {
        return fc_push_stack_1(fid, assoc, resource, lpp, source, version, line, nullptr, data,
                               file, catalog, set, number, text, arg, n);
    }
};

class Pushes : public FfdcTest {
  protected:
    void SetUp() override {
        FfdcTest::SetUp();
        // The mask settles the permissions that the first test expects, 0644, whatever the
        // caller's own mask is.
        umask(022);
        ASSERT_EQ(fc_init_main_1(FC_STACK_CREAT, "hubd", getpid(), 0), 0);
        // The name comes from the environment that the init call has just set. The file itself is
        // made by the first push, so a test can put something else at this path before it.
        path = env("FFDCSTACK");
    }
    std::string path;
};

TEST_F(Pushes, FirstPushCreatesTheFile) {
    Push p;
    ASSERT_EQ(p.run(), 0);
    expect_error(0, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 16384);
    Stack s = read_stack(path);
    // The header takes 24 bytes, so 16384 - 24 = 16360 bytes are left for records, and the first
    // record begins at 24.
    EXPECT_EQ(s.hdr.stack_version, 0u);
    EXPECT_EQ(s.hdr.ctrl.records_start, 24u);
    EXPECT_EQ(s.hdr.ctrl.earliest_rec, 24u);
    EXPECT_EQ(s.hdr.ctrl.file_size, 16384u);
    EXPECT_EQ(s.hdr.ctrl.has_wrapped, 0);
    ASSERT_EQ(s.records.size(), 1u);
    // The write position is the offset just past the newest record.
    EXPECT_EQ(s.hdr.ctrl.write_pos, 24 + s.records[0].bytes.size());
    EXPECT_EQ(s.end, 0);

    const fc_stack_rec_info_t &r = s.records[0].info;
    EXPECT_EQ(strlen(p.id), 42u);
    EXPECT_EQ(p.id[0], '7');
    EXPECT_STREQ(r.this_fid, p.id);
    EXPECT_STREQ(r.assoc_fid, "");
    EXPECT_EQ(r.timestamp, 1000000000u);
    EXPECT_STREQ(r.proc_name, "hubd");
    EXPECT_EQ(r.my_pid, getpid());
    EXPECT_EQ(r.my_parent, 0);  // the creator
    EXPECT_EQ(r.my_thread, thread_id());
    EXPECT_STREQ(r.source_file, "/src/hub/main.c");
    EXPECT_STREQ(r.version, "1.2");
    EXPECT_STREQ(r.lpp_name, "pavo");
    EXPECT_EQ(r.line_pos, 77);
    EXPECT_STREQ(r.msg_catalog, "pv_hub.cat");
    EXPECT_EQ(r.msg_set, 1);
    EXPECT_EQ(r.msg_number, 5);
    EXPECT_STREQ(r.detail, "detail text");
    EXPECT_EQ(s.records[0].desc, "sda has 3 items.\n");

    // The identifier leads back to the file.
    int local, version, location, ipv6, facility, priority;
    char names[4][FC_STACK_NAME_SLOT];
    pv_uint32_t templ, time[2];
    unsigned char addr[16];
    ASSERT_EQ(fc_decode_eid_2(0, nullptr, p.id, &local, &version, &location, names[0], 4, &templ,
                              time, addr, &ipv6, &facility, &priority),
              0);
    EXPECT_EQ(local, 1);
    EXPECT_EQ(location, FC_LOC_STACK);
    // The decoded name has no directory; together with the stack directory it gives the path that
    // the environment names.
    EXPECT_EQ("/var/adm/ffdc/stacks/" + std::string(names[0]), path);
    EXPECT_STREQ(names[1], "");  // no other name: nothing left behind

    // The next record follows the first.
    Push q;
    q.assoc = p.id;
    ASSERT_EQ(q.run("sdb", 4), 0);
    // This replaces the records that r refers to, so r must not be used from here on.
    s = read_stack(path);
    ASSERT_EQ(s.records.size(), 2u);
    EXPECT_STREQ(s.records[1].info.assoc_fid, p.id);
    EXPECT_EQ(s.records[1].desc, "sdb has 4 items.\n");
}

// Each case makes exactly one record, so a record's index is its case's index. The 12 records take
// at most 12 * 1024 = 12288 of the 16360 bytes, so none is dropped. A case added in the middle
// shifts the indexes checked at the end.
TEST_F(Pushes, AttentionsStillRecord) {
    struct Case {
        const char *what;
        void (*change)(Push &);
        int id, msg;
    } cases[] = {
        {"nothing missing", [](Push &) {}, 0, 0},
        {"no resource", [](Push &p) { p.resource = nullptr; }, 28, 2},
        {"no source file", [](Push &p) { p.source = nullptr; }, 29, 3},
        {"no line", [](Push &p) { p.line = 0; }, 29, 3},
        {"no product", [](Push &p) { p.lpp = ""; }, 29, 3},
        {"no default text", [](Push &p) { p.text = nullptr; }, 30, 15},
        {"no catalog", [](Push &p) { p.catalog = nullptr; }, 31, 14},
        {"negative set", [](Push &p) { p.set = -1; }, 31, 14},
        {"neither catalog nor text",
         [](Push &p) {
             p.catalog = nullptr;
             p.text = nullptr;
         },
         29, 16},
        {"no details", [](Push &p) { p.data = nullptr; }, 35, 6},
        {"no identifier pointer", [](Push &p) { p.fid = nullptr; }, 27, 9},
        {"later flags win",
         [](Push &p) {
             p.resource = nullptr;
             p.source = nullptr;
             p.data = nullptr;
         },
         35, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Push p;
        c.change(p);
        EXPECT_EQ(p.run(), c.id);
        if (c.id != 0) expect_error(c.id, c.msg, msg_text(c.msg, "fc_push_stack"));
    }
    Stack s = read_stack(path);
    ASSERT_EQ(s.records.size(), std::size(cases));
    // Defaults stand in for what was missing.
    EXPECT_STREQ(s.records[2].info.source_file, "unknown_file");
    EXPECT_EQ(s.records[3].info.line_pos, 0);
    EXPECT_STREQ(s.records[4].info.lpp_name, "qxs_product");
    EXPECT_STREQ(s.records[6].info.msg_catalog, "");
    EXPECT_EQ(s.records[7].info.msg_set, 0);
    EXPECT_STREQ(s.records[9].info.detail, "");
}

// A 3000-character version pushes the record over the limit of 1024 bytes. It is cut to exactly
// that size, marked as not complete, and the write position moves on by 1024.
TEST_F(Pushes, OversizeRecordsAreCut) {
    std::string longer(3000, 'v');
    Push p;
    p.version = longer.c_str();
    EXPECT_EQ(p.run(), 44);
    expect_error(44, 18, msg_text(18, 1024));
    Stack s = read_stack(path);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].bytes.size(), 1024u);
    EXPECT_EQ(s.hdr.ctrl.write_pos, 24u + 1024u);
    EXPECT_EQ(s.records[0].info.complete, 0);
}

TEST_F(Pushes, DetailFilesAreCopied) {
    write_file("/var/adm/ffdc/detail", "the details");
    Push p;
    p.data = nullptr;
    p.file = "/var/adm/ffdc/detail";
    ASSERT_EQ(p.run(), 0);
    std::string copy = "/var/adm/ffdc/dumps/hubd." + std::to_string(getpid()) + ".20010909.014640";
    EXPECT_EQ(read_file(copy), "the details");

    // Both: the data is recorded and the file ignored.
    fixed_time.tv_sec += 1;
    // A second later, so a copy made by this push would carry another name than the first one.
    p.data = "data wins";
    EXPECT_EQ(p.run(), 26);
    expect_error(26, 8);
    // The copy fails: the record names the file itself, or nothing when
    // the file is not there.
    p.data = nullptr;
    // With the directory gone under that name the copy has nowhere to go, although the detail file
    // itself can still be read.
    ASSERT_EQ(rename("/var/adm/ffdc/dumps", "/var/adm/ffdc/dumps.off"), 0);
    EXPECT_EQ(p.run(), 32);
    expect_error(32, 4,
                 msg_text(4, "fc_push_stack", "/var/adm/ffdc/detail", "/var/adm/ffdc/dumps"));
    p.file = "/var/adm/ffdc/none";
    EXPECT_EQ(p.run(), 32);

    Stack s = read_stack(path);
    ASSERT_EQ(s.records.size(), 4u);
    EXPECT_EQ(std::string(s.records[0].info.detail), copy);
    EXPECT_STREQ(s.records[1].info.detail, "data wins");
    EXPECT_STREQ(s.records[2].info.detail, "/var/adm/ffdc/detail");
    EXPECT_STREQ(s.records[3].info.detail, "");
}

TEST_F(Pushes, NoIdentifierIsAnAttention) {
    setenv("FFDCADDR", "short", 1);
    Push p;
    // The fill shows that the failed call zeroes the whole identifier.
    memset(p.id, 'x', sizeof p.id);
    EXPECT_EQ(p.run(), 37);
    expect_error(37, 10);
    EXPECT_EQ(std::string(p.id, sizeof p.id), std::string(sizeof p.id, '\0'));
    Stack s = read_stack(path);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_STREQ(s.records[0].info.this_fid, "");
    EXPECT_EQ(s.records[0].info.timestamp, 1000000000u);
}

// Runs body in a forked child and turns its test failures into exit status 1, since failures
// recorded in the child are not seen by the parent. _exit keeps the child from running the
// parent's exit handlers. A child that did not exit normally gives 128. A failure recorded before
// the fork is inherited and also gives 1.
template <typename F>
int in_child(F body) {
    pid_t child = fork();
    if (child == 0) {
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(Pushes, ParentAndChildWriteOneFile) {
    Push p;
    ASSERT_EQ(p.run("parent", 1), 0);
    pid_t parent = getpid();
    pid_t child = 0;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    EXPECT_EQ(in_child([&] {
                  pid_t me = getpid();
                  (void)!write(pipefd[1], &me, sizeof me);
                  // The child finds the parent's environment already set and joins it, so both
                  // write to the same file.
                  EXPECT_EQ(fc_init_main_1(FC_STACK_CREAT, "script", me, 0), FC_INHERIT_SUCCESS);
                  Push c;
                  EXPECT_EQ(c.run("child", 2), 0);
              }),
              0);
    ASSERT_EQ(read(pipefd[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(pipefd[0]);
    close(pipefd[1]);
    ASSERT_EQ(p.run("parent", 3), 0);

    Stack s = read_stack(path);
    ASSERT_EQ(s.records.size(), 3u);
    EXPECT_EQ(s.records[0].info.my_pid, parent);
    EXPECT_EQ(s.records[0].info.my_parent, 0);
    EXPECT_EQ(s.records[1].info.my_pid, child);
    EXPECT_EQ(s.records[1].info.my_parent, parent);
    EXPECT_STREQ(s.records[1].info.proc_name, "script");
    EXPECT_EQ(s.records[1].desc, "child has 2 items.\n");
    EXPECT_EQ(s.records[2].info.my_pid, parent);
}

// A command records for the script that runs it: the record is the
// script's, with the script's parent.
TEST_F(Pushes, CommandsPushForTheirParent) {
    // Three processes are involved: this one made the environment, the script joins it, and the
    // command below the script never calls init. The plain push is therefore refused, and the push
    // for commands files its record under the script's pid.
    pid_t creator = getpid();
    EXPECT_EQ(
        in_child([&] {
            pid_t script = getpid();
            EXPECT_EQ(fc_init_main_1(FC_STACK_CREAT, "script", script, 0), FC_INHERIT_SUCCESS);
            EXPECT_EQ(in_child([&] {
                          EXPECT_EQ(fc_push_stack_1(nullptr, nullptr, "r", "l", "s", "v", 1,
                                                    nullptr, "d", nullptr, "c", 1, 1, "own"),
                                    FC_NO_FC_ENVIR);  // not its environment
                          EXPECT_EQ(
                              fc_push_stack_cmd_1(nullptr, nullptr, "r", "l", "s", "v", 1, nullptr,
                                                  "d", nullptr, "c", 1, 1, "for the script"),
                              27);  // no identifier pointer
                      }),
                      0);
            Stack s = read_stack(env("FFDCSTACK"));
            // One record shows that the refused push wrote nothing.
            ASSERT_EQ(s.records.size(), 1u);
            EXPECT_EQ(s.records[0].info.my_pid, script);
            EXPECT_EQ(s.records[0].info.my_parent, creator);
        }),
        0);
}

// Records of one size: the number n, padded.
struct Sized {
    size_t base = 0;
    // Pads the text so that the whole record has the given size: "record 12 " is 10 characters, so
    // size - base - 10 dots follow. The size must be at least the base plus the prefix, or the
    // unsigned subtraction wraps.
    std::string text(int n, size_t size) const {
        std::string t = "record " + std::to_string(n) + " ";
        return t + std::string(size - base - t.size(), '.');
    }
};

// The size of a record with an empty text, learned from one push (of a
// one-character text) into a file that is then removed.
Sized measure(const std::string &path) {
    Sized s;
    fc_eid_t id;
    EXPECT_EQ(
        fc_push_stack_1(&id, nullptr, "r", "l", "s", "v", 1, nullptr, "d", nullptr, "c", 1, 1, "m"),
        0);
    // 24 is the header and 1 the one-character text. The other fields must match those in
    // push_sized, or the computed sizes are off.
    s.base = read_stack(path).hdr.ctrl.write_pos - 24 - 1;
    // The tests count from an empty file, so the trial record must not stay in it.
    unlink(path.c_str());
    return s;
}

int push_sized(const Sized &s, int n, size_t size) {
    fc_eid_t id;
    // The text is also the format of the push; with letters, digits, spaces and dots only, it
    // comes out unchanged.
    std::string t = s.text(n, size);
    return fc_push_stack_1(&id, nullptr, "r", "l", "s", "v", 1, nullptr, "d", nullptr, "c", 1, 1,
                           t.c_str());
}

std::vector<int> numbers(const Stack &s) {
    std::vector<int> n;
    // 7 is the length of "record ", and atoi stops at the space after the number.
    for (const Rec &r : s.records) n.push_back(atoi(r.info.default_msg + 7));
    return n;
}

// The records read end cleanly, with the newest last and none between
// them missing.
void expect_run_to(const Stack &s, int newest) {
    ASSERT_EQ(s.end, 0) << "after record " << newest;
    std::vector<int> got = numbers(s);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back(), newest);
    for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], got[i - 1] + 1) << newest;
}

// The file keeps the newest records, consecutive, as many as fit but for
// the gap that ends them.
void expect_newest(const std::string &path, int newest, size_t size) {
    Stack s = read_stack(path);
    expect_run_to(s, newest);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<int> got = numbers(s);
    // For 400-byte records this is 16360 / 400 = 40, so at least 39 must be there once that many
    // were pushed; one may be lost to the gap.
    size_t fit = (16384 - 24) / size;
    EXPECT_GE(got.size(), std::min<size_t>(newest, fit - 1)) << "after record " << newest;
}

TEST_F(Pushes, WrapsAndKeepsTheNewestRecords) {
    Sized s = measure(path);
    const size_t size = 400;
    // 40 records fill the file once, so 130 go round it more than three times. Checking after each
    // push catches an error at the very push that makes it.
    for (int n = 1; n <= 130; ++n) {
        ASSERT_EQ(push_sized(s, n, size), 0) << n;
        expect_newest(path, n, size);
        if (HasFatalFailure()) return;
    }
    Stack st = read_stack(path);
    EXPECT_EQ(st.hdr.ctrl.has_wrapped, 1);
}

// 40 records of 409 bytes fill the 16360 bytes exactly: the 40th ends at
// the end of the file.
TEST_F(Pushes, ARecordMayEndAtTheEndOfTheFile) {
    Sized s = measure(path);
    const size_t size = 409;
    for (int n = 1; n <= 40; ++n) ASSERT_EQ(push_sized(s, n, size), 0);
    Stack st = read_stack(path);
    // The position may equal the file size: the wrap is put off until the next push, so the flag
    // is still 0.
    EXPECT_EQ(st.hdr.ctrl.write_pos, 16384u);
    EXPECT_EQ(st.hdr.ctrl.has_wrapped, 0);
    for (int n = 41; n <= 200; ++n) {
        ASSERT_EQ(push_sized(s, n, size), 0) << n;
        expect_newest(path, n, size);
        if (HasFatalFailure()) return;
    }
}

// Records of mixed sizes leave the writer, at its wrap, with older records
// still ahead of it at the end of the file: those go first, and the records
// at the start of the file are cleared before they are written over.
TEST_F(Pushes, RecordsOfMixedSizesWrapWithoutLoss) {
    Sized s = measure(path);
    unsigned seed = 7;
    size_t kept_min = 16384;
    for (int n = 1; n <= 300; ++n) {
        // A fixed seed gives the same sizes on each run, and the unsigned overflow is well
        // defined. The first step gives 532 after the remainder, so the first record has 832
        // bytes. Sizes run from 300 to 999, below the 1024 at which records are cut.
        seed = seed * 1103515245u + 12345u;
        size_t size = 300 + (seed >> 16) % 700;
        ASSERT_EQ(push_sized(s, n, size), 0) << n;
        Stack st = read_stack(path);
        expect_run_to(st, n);
        if (HasFatalFailure()) return;
        size_t kept = 0;
        for (const Rec &r : st.records) kept += r.bytes.size();
        // Counted only once the file has wrapped; until then it is still filling and a small sum
        // is no loss.
        if (st.hdr.ctrl.has_wrapped) kept_min = std::min(kept_min, kept);
    }
    // Nothing is dropped while the rest of the file would hold it: at most
    // the two records' worth that the gap at the end of the file takes.
    EXPECT_GE(kept_min, 16360u - 2 * 1024);
}

// 3 threads push 20 records each under distinct numbers, and all 60 are expected back, so they
// have to average at most 16360 / 60 = 272 bytes. Hence the short fields.
TEST_F(Pushes, ThreadsOfOneProcessDoNotInterleave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                fc_eid_t id;
                fc_push_stack_1(&id, nullptr, "r", "l", "s", "v", 1, nullptr, "d", nullptr, "c", 1,
                                1, "record %d", t * 100 + i);
            }
        });
    for (auto &t : threads) t.join();
    Stack s = read_stack(path);
    EXPECT_EQ(s.end, 0);
    std::vector<std::string> descs;
    for (const Rec &r : s.records) descs.push_back(r.desc);
    // The order between threads is open, so both lists are sorted as text before they are
    // compared.
    std::sort(descs.begin(), descs.end());
    std::vector<std::string> want;
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < 20; ++i) want.push_back("record " + std::to_string(t * 100 + i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(descs, want);
}

// Processes that push their first record at once make one file, and no
// one writes a fresh header over another's records.
TEST_F(Pushes, ProcessesCreatingTheFileAtOnceShareIt) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 16; ++i) {
        pid_t c = fork();
        ASSERT_GE(c, 0);
        if (c == 0) {
            // A child that kept its copy of the write end open would never see end of file, nor
            // would the others.
            close(go[1]);
            // The init comes before the wait, so that the children race only on the push that
            // creates the file.
            int rc = fc_init_main_1(FC_STACK_CREAT, "worker", getpid(), 0);
            char b;
            (void)!read(go[0], &b, 1);
            fc_eid_t id;
            int pushed = fc_push_stack_1(&id, nullptr, "r", "l", "s", "v", 1, nullptr, "d", nullptr,
                                         "c", 1, 1, "worker %d", i);
            _exit(rc == FC_INHERIT_SUCCESS && pushed == 0 ? 0 : 1);
        }
        children.push_back(c);
    }
    close(go[0]);
    close(go[1]);  // every child reads end of file: they all start now
    for (pid_t c : children) {
        int status = -1;
        ASSERT_EQ(waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Stack s = read_stack(path);
    EXPECT_EQ(s.end, 0);
    // A child that replaced another's file or header would lose records, and fewer than 16 would
    // be found.
    EXPECT_EQ(s.records.size(), 16u);
    DIR *dir = opendir("/var/adm/ffdc/stacks");
    int entries = 0;
    while (struct dirent *e = readdir(dir)) entries += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(entries, 1);
    // Names that begin with a dot were left out above; they are counted here to show that no work
    // file stays behind.
    int hidden = 0;
    dir = opendir("/var/adm/ffdc/stacks");
    while (struct dirent *e = readdir(dir))
        hidden += e->d_name[0] == '.' && strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
    closedir(dir);
    EXPECT_EQ(hidden, 0);
}

// The file always has 16384 bytes, whatever size the header claims. The body overwrites as many
// zeros as it is long, at the offset of the oldest record.
void write_header(const std::string &path, pv_uint32_t size, pv_uint32_t write_pos,
                  pv_uint32_t earliest, pv_uint8_t wrapped, const std::string &body = "") {
    std::string data(16384, '\0');
    fc_estack_header_t h = {};
    h.ctrl.records_start = 24;
    h.ctrl.write_pos = write_pos;
    h.ctrl.earliest_rec = earliest;
    h.ctrl.file_size = size;
    h.ctrl.has_wrapped = wrapped;
    memcpy(data.data(), &h, sizeof h);
    data.replace(earliest, body.size(), body);
    write_file(path, data);
}

TEST_F(Pushes, CorruptFilesAreNotWritten) {
    Push p;
    // The header claims 20000 bytes for a file of 16384. The next one has a wrap flag that is
    // neither 0 nor 1.
    write_header(path, 20000, 24, 24, 0);
    EXPECT_EQ(p.run(), 24);
    expect_error(24, 41, msg_text(41, path.c_str(), "fc_get_stack_ctrl_info"));
    write_header(path, 16384, 24, 24, 2);
    EXPECT_EQ(p.run(), 24);
    // The oldest record's length leads past the end of the file.
    pv_uint32_t huge = 900;
    // The writer stands at 15900 with the oldest record 100 bytes ahead, so it must clear that one
    // to make room. Its length word says 900, and 16000 + 900 is past 16384.
    write_header(path, 16384, 15900, 16000, 1, std::string(reinterpret_cast<char *>(&huge), 4));
    EXPECT_EQ(p.run(), 24);
    expect_error(24, 41, msg_text(41, path.c_str(), "fc_clear_records"));
}

TEST_F(Pushes, TheEnvironmentMustNameAUsableFile) {
    Push p;
    // A directory takes the place of the stack file.
    mkdir(path.c_str(), 0755);
    EXPECT_EQ(p.run(), 25);
    expect_error(25, 34, msg_text(34, path.c_str(), "/var/adm/ffdc/stacks"));
    rmdir(path.c_str());

    // A link at the name is not followed.
    write_file("/var/adm/ffdc/target", "keep");
    ASSERT_EQ(symlink("/var/adm/ffdc/target", path.c_str()), 0);
    EXPECT_EQ(p.run(), 20);
    expect_error(20, 38);
    EXPECT_EQ(read_file("/var/adm/ffdc/target"), "keep");
    unlink(path.c_str());

    std::string saved = path;
    // The name must be a plain entry of the stack directory: another directory, a step upwards and
    // a subdirectory are each refused before any file is made.
    for (const char *bad :
         {"/var/adm/ffdc/elsewhere", "/var/adm/ffdc/stacks/../x", "/var/adm/ffdc/stacks/a/b"}) {
        setenv("FFDCSTACK", bad, 1);
        EXPECT_EQ(p.run(), FC_ENV_CORRUPT) << bad;
        expect_error(FC_ENV_CORRUPT, 25);
    }
    setenv("FFDCSTACK", saved.c_str(), 1);

    // rmdir succeeds only on an empty directory, so this also shows that the refused pushes left
    // nothing in it.
    ASSERT_EQ(rmdir("/var/adm/ffdc/stacks"), 0);
    EXPECT_EQ(p.run(), 19);
    expect_error(19, 29, msg_text(29, "/var/adm/ffdc/stacks"));

    unsetenv("FFDCSTACK");
    unsetenv("FFDCORIG");
    unsetenv("FFDCPID");
    EXPECT_EQ(p.run(), FC_NO_FC_ENVIR);
    expect_error(FC_NO_FC_ENVIR, 1);
}

TEST_F(Pushes, FullFileSystemsRefuseTheStack) {
    ASSERT_EQ(rmdir("/var/adm/ffdc/stacks"), 0);
    // A file system of 1 MiB, which fill_fs then uses up, makes the shortage of space real.
    mount_small_fs("/var/adm/ffdc/stacks", 1 << 20);
    fill_fs("/var/adm/ffdc/stacks", 10);
    Push p;
    EXPECT_EQ(p.run(), 40);
    expect_error(40, 36, msg_text(36, "/var/adm/ffdc/stacks", 8192));
    DIR *dir = opendir("/var/adm/ffdc/stacks");
    int entries = 0;
    while (struct dirent *e = readdir(dir)) entries += strncmp(e->d_name, "filler", 6) != 0;
    closedir(dir);
    // The filler files are skipped in the count, so 2 means that no partly made stack file
    // remains.
    EXPECT_EQ(entries, 2);  // "." and ".."
}

}  // namespace
}  // namespace pv::ffdc::testing
