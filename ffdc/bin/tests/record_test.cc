// The script recording commands, ffdc_pushstack and ffdc_logerr, and the
// packing of ffdc_logerr's detail data.
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "command_fixture.h"
#include "logerr_detail.h"

namespace pv::ffdc::testing {
namespace {

using pv::testing::kUnset;

// The records of a stack file as a reader sees them.
struct Record {
    // records() fills the members by position, so their order must match its initializer.
    std::string fid, assoc, desc, source, detail, proc;
    int pid = 0, line = 0;
};

std::vector<Record> records(const std::string &path) {
    std::vector<Record> out;
    int fd = -1;
    if (fc_open_stack_file(path.c_str(), &fd) != 0) return out;
    fc_stack_reader_t r;
    fc_stack_reader_init(&r, fd);
    unsigned char buf[FC_STACK_READ_MAX];
    pv_uint32_t len = 0;
    while (fc_stack_read_next(&r, buf, &len) == 1) {
        fc_stack_rec_info_t info;
        EXPECT_EQ(fc_parse_stack_rec(buf, len, &info), 0);
        char *d = fc_stack_rec_desc(&info);
        // The strings are copied into the Record here, so the description and the parsed record
        // can be released right after.
        out.push_back({info.this_fid, info.assoc_fid, d, info.source_file, info.detail,
                       info.proc_name, info.my_pid, info.line_pos});
        cu_rel_errmsg_1(d);
        fc_free_stack_rec_info(&info);
    }
    fc_close_stack_file(fd);
    return out;
}

// "2615-000 <identifier>\n": the identifier.
std::string shown_fid(const std::string &out) {
    // 9 is the length of the prefix "2615-000 " and the last 1 is the newline. The exact size
    // rejects output with anything more before or after the identifier, and the caller then gets
    // an empty string.
    return out.rfind("2615-000 ", 0) == 0 && out.size() == 9 + FC_EID_LEN + 1
               ? out.substr(9, FC_EID_LEN)
               : "";
}

class Pushstack : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        REQUIRE_LOCAL_NODE();
        own_environment();
    }
    // Every option that makes a record complete, then the extra ones.
    RunResult push(std::vector<std::string> extra, const std::string &desc = "%1$s of %2$s",
                   const std::map<std::string, std::string> &env = {}) {
        // -p and -d are left to the tests, some of which check what happens without them. The two
        // parts of -o are the parameters %1$s and %2$s of the description, so the default one
        // becomes "full of sda".
        std::vector<std::string> args = {"-r", "disk", "-l", "prod",    "-s", "file.sh",
                                         "-v", "1.0",  "-c", "x.cat",   "-m", "1",
                                         "-n", "2",    "-o", "full,sda"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(desc);
        return run("ffdc_pushstack", args, env);
    }
    const char *const *m = fc_mesgtbl_ffdc_pushstack;
};

TEST_F(Pushstack, RecordsForTheCallingScript) {
    RunResult r =
        push({"-p", "7", "-d", "some detail", "-a", "72.....XDL8f/ZMf/.1U.0...................."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string fid = shown_fid(r.out);
    ASSERT_NE(fid, "") << r.out;
    std::vector<Record> recs = records(stack_);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].fid, fid);
    EXPECT_EQ(recs[0].assoc, "72.....XDL8f/ZMf/.1U.0....................");
    EXPECT_EQ(recs[0].desc, "full of sda");
    EXPECT_EQ(recs[0].detail, "some detail");
    EXPECT_EQ(recs[0].line, 7);
    EXPECT_EQ(recs[0].proc, "script");
    EXPECT_EQ(recs[0].pid, getpid());  // the script's shell, not the command
}

TEST_F(Pushstack, AttentionsAreTheExitStatus) {
    // No line: incomplete source information, recorded with line 0.
    RunResult r = push({"-d", "x"});
    EXPECT_EQ(r.status, 29);
    EXPECT_EQ(r.err, m[7]);
    EXPECT_NE(shown_fid(r.out), "");
    // Detail data and a detail file: the file is dropped.
    write_file("/var/pv/detail", "file content");
    r = push({"-p", "1", "-d", "data", "-f", "/var/pv/detail"});
    EXPECT_EQ(r.status, 26);
    EXPECT_EQ(r.err, m[6]);
    // Quiet.
    r = push({"-q"});
    EXPECT_EQ(r.status, 35);  // no details; the line is missing too, but no details comes later
    EXPECT_EQ(r.err, "");
    std::vector<Record> recs = records(stack_);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].line, 0);
    EXPECT_EQ(recs[1].detail, "data");
}

// A wrong option puts its message and the usage on standard error, and m[3] on standard output
// where the identifier would be. A -p without its value gets the same message as an unknown
// option.
TEST_F(Pushstack, OptionErrorsRecordNothing) {
    std::string usage = m[1];
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-o", "a", "-o", "b", "text"}, text(m[5], "-o") + usage},
        {{"-x", "text"}, text(m[4], 'x') + usage},
        {{"-p"}, text(m[4], 'p') + usage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult r = run("ffdc_pushstack", c.args);
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, m[3]);
    }
    // SetUp names the stack file without creating it, so its absence shows that nothing was
    // recorded.
    EXPECT_FALSE(exists(stack_));
    RunResult r = run("ffdc_pushstack", {"-h"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, usage + m[2]);
}

TEST_F(Pushstack, WithoutAnEnvironment) {
    // Entries of this map override the environment that SetUp made; kUnset takes a variable out of
    // it for the command.
    std::map<std::string, std::string> none;
    for (const char *v : {"FFDCSTACK", "FFDCORIG", "FFDCPID", "FFDCADDR", "FFDCPNAME"})
        none[v] = kUnset;
    RunResult r = push({"-p", "1"}, "text", none);
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(r.err, m[8]);
    EXPECT_EQ(r.out, "");
    // With its entry gone from the map, FFDCSTACK comes from this process again while the other
    // four stay unset, which gives status 17 in place of 15.
    none.erase("FFDCSTACK");  // the stack without its owner
    r = push({"-p", "1"}, "text", none);
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.err, m[9]);
}

// The parameters are texts: a description that asks for anything else is
// recorded as it stands, never read as a format.
TEST_F(Pushstack, DescriptionsThatAskForMoreThanTexts) {
    // The command gets two parameters, so %40$s points past them, and the other descriptions ask
    // for arguments that are not plain strings.
    for (const char *desc : {"50%d done for %1$s", "%40$s", "%*s", "%ls", "%n"}) {
        SCOPED_TRACE(desc);
        RunResult r = push({"-p", "1", "-d", "x"}, desc);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    RunResult r = push({"-p", "1", "-d", "x"}, "%2$s, %1$-6s|100%%");
    EXPECT_EQ(r.status, 0);
    std::vector<Record> recs = records(stack_);
    // Five records come from the loop and one from the call after it. In that last one %1$-6s pads
    // "full" to six characters and %% becomes one percent sign.
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[0].desc, "50%d done for %1$s");
    EXPECT_EQ(recs[1].desc, "%40$s");
    EXPECT_EQ(recs[4].desc, "%n");
    EXPECT_EQ(recs[5].desc, "sda, full  |100%");
}

class Logerr : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        REQUIRE_LOCAL_NODE();
        mkdir("/var/pv", 0755);
        // The fake system log appends to its file, so entries left from before would be compared
        // as well.
        unlink(kLog);
        write_file("/var/pv/hdr.h", "/* templates */\n#define OTHER 0x77\n#define LBL  0x1a2b\n");
    }
    RunResult logerr(const std::vector<std::string> &args) {
        // The preloaded library takes the place of the C library's syslog calls and writes them to
        // kLog. AddressSanitizer stops a program at its start when another library is loaded ahead
        // of its runtime; verify_asan_link_order=0 turns that check off.
        return run("ffdc_logerr", args,
                   {{"LD_PRELOAD", PV_FAKE_SYSLOG_LIB},
                    {"PV_FAKE_SYSLOG", kLog},
                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    }
    // Every option that makes an entry complete, then the extra ones.
    RunResult complete(std::vector<std::string> extra) {
        // The %s in the message has to reach the log unchanged, which shows that the text is not
        // used as a format.
        std::vector<std::string> args = {"-e", "FFDC_ERROR",    "-r", "disk", "-l", "prod",
                                         "-s", "file.sh",       "-v", "1.0",  "-p", "9",
                                         "-b", "disk 50%s full"};
        args.insert(args.end(), extra.begin(), extra.end());
        return logerr(args);
    }
    static std::string logged() { return read_file(kLog); }
    static constexpr const char *kLog = "/var/pv/syslog";
    const char *const *m = fc_mesgtbl_ffdc_logerr;
};

TEST_F(Logerr, TemplatedEntry) {
    RunResult r = complete({"-i", "/var/pv/hdr.h", "-t", "LBL", "-d", "12,ab", "-x", "DEC,ALPHA",
                            "-y", "4,2", "-a", "72.....XDL8f/ZMf/.1U.0...................."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string fid = shown_fid(r.out);
    ASSERT_EQ(fid.substr(0, 3), "822");  // syslog kind, daemon facility, priority err
    std::string expected = text("open disk %d %d\n", LOG_PID | LOG_NDELAY, LOG_DAEMON) +
                           "log 3 (Recorded using libpv_ffdc.a cv 2):::Error ID: " + fid +
                           ":::Reference ID: 72.....XDL8f/ZMf/.1U.0....................:::"
                           "Template ID: 1a2b:::Details File:  :::Location: " +
                           text("%-46s", text("prod,file.sh,%15s,%4d", "1.0", 9).c_str()) +
                           "^M^Idisk 50%s full\nclose\n";
    EXPECT_EQ(logged(), expected);
}

TEST_F(Logerr, GenericEntries) {
    // No template file: a generic entry, template 0 and no details, which
    // counts as success.
    RunResult r = complete({"-i", "/var/pv/missing.h", "-t", "LBL", "-f", "/var/pv/hdr.h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, text(m[7], "/var/pv/missing.h") + strerror(ENOENT) + "\n");
    EXPECT_NE(logged().find(":::Template ID: 0:::Details File:  :::"), std::string::npos);
    r = complete({"-i", "/var/pv/hdr.h", "-t", "NONE"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, text(m[8], "NONE", "/var/pv/hdr.h"));
    // An unknown event type is the debug priority, told even when quiet.
    unlink(kLog);
    r = logerr({"-q", "-e", "WRONG", "-r", "disk", "-b", "m"});
    EXPECT_EQ(r.status, 0);  // no details, the last attention, counts as success
    EXPECT_EQ(r.err, text(m[12], "WRONG"));
    EXPECT_EQ(logged().substr(logged().find("log "), 6), "log 7 ");
    EXPECT_NE(shown_fid(r.out), "");
}

TEST_F(Logerr, AttentionsAndDroppedFiles) {
    RunResult r = complete({"-i", "/var/pv/hdr.h", "-t", "LBL", "-d", "1", "-x", "DEC", "-y", "4",
                            "-f", "/var/pv/hdr.h"});
    EXPECT_EQ(r.status, 26);
    EXPECT_EQ(r.err, m[13]);
    r = complete({"-i", "/var/pv/hdr.h", "-t", "LBL", "-d", "long", "-x", "ALPHA", "-y", "500"});
    EXPECT_EQ(r.status, 36);  // cut to the 100 bytes of detail data
    // Without details the attention "no details" would come last.
    std::vector<std::string> details = {"-i", "/var/pv/hdr.h", "-t", "LBL", "-d", "1",
                                        "-x", "DEC",           "-y", "4"};
    std::vector<std::string> args = {"-e", "FFDC_STATE", "-r", "disk", "-l", "p",
                                     "-s", "f",          "-v", "1",    "-p", "1"};
    // The same details go into both calls, so the status shows the missing -b here and the missing
    // -r below.
    args.insert(args.end(), details.begin(), details.end());
    r = logerr(args);
    EXPECT_EQ(r.status, 34);
    EXPECT_EQ(r.err, m[14]);
    args = {"-e", "FFDC_STATE", "-b", "text", "-l", "p", "-s", "f", "-v", "1", "-p", "1"};
    args.insert(args.end(), details.begin(), details.end());
    r = logerr(args);
    EXPECT_EQ(r.status, 28);
    EXPECT_EQ(r.err, m[19]);
}

TEST_F(Logerr, OptionErrorsRecordNothing) {
    std::string usage = m[1];
    RunResult r = logerr({"-b", "a", "-b", "b"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err, text(m[5], "-b") + usage);
    EXPECT_EQ(r.out, m[3]);
    r = logerr({"-z"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err, text(m[4], 'z') + usage);
    EXPECT_FALSE(exists(kLog));
    r = logerr({"-h"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, usage + m[2]);
}

// The detail data, in host byte order.
std::string bytes(std::initializer_list<pv_uint32_t> words, const std::string &tail = "") {
    std::string s;
    // The words are copied as they lie in memory, so the expected bytes follow the machine's own
    // byte order.
    for (pv_uint32_t w : words) s.append(reinterpret_cast<const char *>(&w), 4);
    return s + tail;
}

// An item is paired with the type and the length at the same place in their lists. A DEC item
// takes four bytes at most, so -7 with length 9 is still one word. An ALPHA item is cut or filled
// with zero bytes to its length, and length 0 drops it. Once a type or a length is missing, the
// remaining items are joined without their commas: "ab,cd" gives "abcd".
TEST(LogerrDetail, PacksItemsByType) {
    const struct {
        std::string items, types, lengths;
        // A HEX item is packed in whole words of eight digits. Digits left over are taken as a
        // number and shifted up by the bytes that the length does not cover: length 6 leaves two
        // bytes for the second word, so 9988 becomes 0x99880000 and 99 becomes 0x00990000. Length
        // 6 thus packs eight bytes.
        std::string packed;
        // Set when the limit of 100 bytes in total cuts the data. Cutting an item to its own
        // length, as abcdef to 3, does not count.
        bool truncated;
    } cases[] = {
        {"12,ab", "DEC,ALPHA", "4,2", bytes({12}, "ab"), false},
        {"-7", "DEC", "9", bytes({static_cast<pv_uint32_t>(-7)}), false},
        {"258", "DEC", "2", std::string("\x02\x01", 2), false},
        {"1234abcd9988", "HEX", "6", bytes({0x1234abcd, 0x99880000}), false},
        {"1234abcd99", "HEX", "6", bytes({0x1234abcd, 0x990000}), false},
        {"ab", "HEX", "1", bytes({0xab000000}), false},
        {"1", "HEX", "4", bytes({0x1}), false},
        {"xy", "ALPHA", "4", std::string("xy\0\0", 4), false},
        {"abcdef", "ALPHA", "3", "abc", false},
        {"a,b", "ALPHA,ALPHA", "0,1", "b", false},
        // Without a type or a length the rest is plain text.
        {"12,ab,cd", "DEC", "4,2", bytes({12}, "abcd"), false},
        {"12,ab", "DEC,ALPHA", "4", bytes({12}, "ab"), false},
        {"x", "ALPHA", "150", "x" + std::string(99, '\0'), true},
        {std::string(120, 'q'), "", "", std::string(100, 'q'), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.items + " / " + c.types + " / " + c.lengths);
        DetailData d = fc_convert_detail_data(c.items, c.types, c.lengths, true);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.bytes), d.length), c.packed);
        EXPECT_EQ(d.truncated, c.truncated);
    }
}

TEST(LogerrDetail, ToldWhatWasTakenAsText) {
    const char *const *m = fc_mesgtbl_ffdc_logerr;
    ::testing::internal::CaptureStderr();
    // WORD is no known type, so the 1 is taken as text and m[11] tells so. The 2 becomes a word,
    // and the 3, which has neither type nor length, follows as text with m[9]. The result is one
    // byte, four bytes and one byte.
    DetailData d = fc_convert_detail_data("1,2,3", "WORD,DEC", "1,4", false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), text(m[11], "WORD") + m[9]);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.bytes), d.length),
              "1" + bytes({2}, "3"));
    ::testing::internal::CaptureStderr();
    // Here the second item has a type but no length, which is told with m[10].
    d = fc_convert_detail_data("1,2", "DEC,DEC", "4", false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), m[10]);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.bytes), d.length), bytes({1}, "2"));
}

// The function returns 0 and fills in the code, -2 when the header does not define the name, and
// -1 when there is no such file.
TEST_F(Logerr, TemplateCodesFromHeaderFiles) {
    unsigned code = 0;
    EXPECT_EQ(fc_get_template_code("/var/pv/hdr.h", "LBL", true, &code), 0);
    EXPECT_EQ(code, 0x1a2bu);
    EXPECT_EQ(fc_get_template_code("/var/pv/hdr.h", "OTHER", true, &code), 0);
    EXPECT_EQ(code, 0x77u);
    // LB is just the beginning of LBL; a name has to match as a whole.
    EXPECT_EQ(fc_get_template_code("/var/pv/hdr.h", "LB", true, &code), -2);
    EXPECT_EQ(fc_get_template_code("/var/pv/none.h", "LBL", true, &code), -1);
    // A line longer than 255 characters does not hide the next one.
    write_file("/var/pv/long.h", "#define LONG " + std::string(300, '1') + "\n#define X 0x5\n");
    // The LONG line has 313 characters, 13 before the digits and 300 digits, and X must still be
    // found on the line after it.
    EXPECT_EQ(fc_get_template_code("/var/pv/long.h", "X", true, &code), 0);
    EXPECT_EQ(code, 5u);
}

}  // namespace
}  // namespace pv::ffdc::testing
