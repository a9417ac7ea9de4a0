// pvsec.cfg: the line grammar, the reading of the file, the slots of the
// mechanism table, where the file is looked for and whom root trusts.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "sec_test.h"

namespace sectest {
namespace {

// Checks how the configuration file becomes records, slots of the mechanism table and finally the
// offer. Tests write a file, run it through read_now() or offered(), and compare the outcome with
// Rec values that records() copies out of the shared SEC_STATE. That state lives as long as the
// process, so tests that fill the table or depend on which file was chosen run in a process of
// their own. The later tests change owners, modes and paths, and put them back for the tests that
// follow.
struct Rec {
    std::uint32_t priority, code, flags;
    std::string name, path;
    bool operator==(const Rec &) const = default;
};

// Lets a failed comparison print the records in readable form.
std::ostream &operator<<(std::ostream &o, const Rec &r) {
    return o << "{" << r.priority << " " << r.name << " " << r.code << " " << r.path << " "
             << r.flags << "}";
}

// The records of the last successful reading.
std::vector<Rec> records() {
    std::vector<Rec> out;
    // The list belongs to the shared state and a new reading can replace it, so it is walked under
    // the lock and copied, strings included.
    pv::sec::MutexGuard g(&SEC_STATE.lock);
    for (auto *r = SEC_STATE.config.cfg_recs; r; r = r->next)
        out.push_back({r->priority, r->code, r->flags, r->name, r->path});
    return out;
}

// Reads the file as every caller does: read, reserve, no selection.
int read_now() {
    pv::sec::init();
    // The reading and selecting functions are called with the state lock held by the caller, here
    // and in the tests below. sec__get_mpm_entry and sec_get_auth_methods are called without it.
    pv::sec::MutexGuard g(&SEC_STATE.lock);
    return sec__read_reserve_select(nullptr);
}

// Goes through the public call, which looks at the file again, so it also shows whether a change
// was noticed. The codes begin behind the two header bytes, four bytes each.
std::vector<std::uint32_t> offered() {
    sec_buffer_desc list{};
    pv_int32_t count = 0;
    EXPECT_EQ(sec_get_auth_methods(&list, &count), 0);
    std::vector<std::uint32_t> codes;
    auto b = bytes(list);
    for (std::size_t i = 2; i + 4 <= b.size(); i += 4)
        codes.push_back(pv::sec::get_u32(b.data() + i));
    EXPECT_EQ(count, static_cast<pv_int32_t>(codes.size()));
    sec_release_buffer(&list);
    return codes;
}

// A line can succeed without giving a record, as a comment does, so record is kept apart from
// status; want counts only where record is true.
struct LineCase {
    const char *line;
    int status;  // 0, or 21 with message 23
    bool record;
    Rec want;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class ConfigLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConfigLine, ParsesAsTheGrammarSays) {
    const LineCase &c = GetParam();
    // The parser takes a pointer to writable text, so it gets a copy and not the literal.
    std::string text = c.line;
    sec_config_rec_s *rec = nullptr;
    cu_set_no_error_1();
    EXPECT_EQ(sec__parse_config_rec(text.data(), &rec), c.status);
    if (c.status != 0) {
        EXPECT_EQ(rec, nullptr);
        Err e = current_error();
        EXPECT_EQ(e.id, 21);
        EXPECT_EQ(e.msg, 23);
        EXPECT_EQ(e.cat, "pvsec.cat");
        EXPECT_EQ(e.set, 1);
        return;
    }
    ASSERT_EQ(rec != nullptr, c.record);
    if (rec) {
        EXPECT_EQ((Rec{rec->priority, rec->code, rec->flags, rec->name, rec->path}), c.want);
        // The record belongs to the caller once the parser has returned it.
        sec__free_config_recs(rec);
    }
}

// Numbers follow the C prefixes: 010 is 8, 0X1f is 31, and 08 fails as octal. 4294967295 is the
// largest value that fits, one more is refused. In the flags word i adds 1 and u adds 2 in either
// case, and other letters are skipped, so xIyUz gives 3. The word ends at a blank, so "U I" gives
// only 2.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLine,
    ::testing::Values(
        LineCase{"# a comment 1 x 2 /p ", 0, false, {}},
        LineCase{"1 alpha 0x10 /m/a.mpm ", 0, true, {1, 16, 0, "alpha", "/m/a.mpm"}},
        LineCase{"1 alpha 16 /m/a.mpm iu", 0, true, {1, 16, 3, "alpha", "/m/a.mpm"}},
        LineCase{
            "1 alpha 16 /m/a.mpm xIyUz and the rest", 0, true, {1, 16, 3, "alpha", "/m/a.mpm"}},
        LineCase{"1 alpha 16 /m/a.mpm U I", 0, true, {1, 16, 2, "alpha", "/m/a.mpm"}},
        LineCase{"1\talpha\t\t16 \t/m/a.mpm\t", 0, true, {1, 16, 0, "alpha", "/m/a.mpm"}},
        LineCase{"010 a1# 0X1f /p# ", 0, true, {8, 31, 0, "a1#", "/p#"}},
        LineCase{"4294967295 alpha 4294967295 /p ",
                 0,
                 true,
                 {4294967295u, 4294967295u, 0, "alpha", "/p"}},
        // The path needs a blank behind it, even without flags.
        LineCase{"1 alpha 16 /m/a.mpm", 21, false, {}}, LineCase{"1 alpha 16", 21, false, {}},
        LineCase{"1 alpha", 21, false, {}}, LineCase{"1", 21, false, {}},
        LineCase{"08 alpha 16 /p ", 21, false, {}},  // not octal
        LineCase{"1x alpha 16 /p ", 21, false, {}}, LineCase{"0x alpha 16 /p ", 21, false, {}},
        LineCase{"4294967296 alpha 16 /p ", 21, false, {}},
        LineCase{"1 alpha 4294967296 /p ", 21, false, {}},
        LineCase{"1 alpha -1 /p ", 21, false, {}}, LineCase{"1 alpha 1q /p ", 21, false, {}},
        LineCase{"1 9alpha 16 /p ", 21, false, {}},  // a mnemonic begins with a letter
        LineCase{"1 _alpha 16 /p ", 21, false, {}}),
    [](const auto &info) { return "Line" + std::to_string(info.index); });

class Config : public SecTest {};

TEST_F(Config, ReadsRecordsInPriorityOrder) {
    // The lines stand in the order 30, 10, 20 with a comment and blank lines between them; the
    // list comes out sorted by priority, not by position.
    write_config("30 c 3 /m/c \n# 5 z 9 /m/z \n\n   \n10 a 1 /m/a i\n20 b 2 /m/b u\n");
    ASSERT_EQ(read_now(), 0);
    EXPECT_EQ(records(),
              (std::vector<Rec>{
                  {10, 1, 1, "a", "/m/a"}, {20, 2, 2, "b", "/m/b"}, {30, 3, 0, "c", "/m/c"}}));
    EXPECT_EQ(SEC_STATE.config.count, 3);
}

TEST_F(Config, CommentsAndBlankLinesOnlyAreAnEmptyConfiguration) {
    // The comments make the difference: a file of white space alone is among the bad files below.
    write_config("\n# nothing here\n\t\n#\n");
    ASSERT_EQ(read_now(), 0);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(offered().empty());
}

struct BadFile {
    const char *name;
    // A std::string because one case holds a NUL byte and gives its length: 13 bytes for the first
    // line and 15 for the rest make 28. The text "fifo" is a marker for the loop, not content.
    std::string text;
};

TEST_F(Config, BadFilesFailAndKeepThePreviousRecords) {
    const BadFile cases[] = {
        {"empty", ""},
        {"only white space", " \n\t\n  "},
        {"line starting with a sign", "10 a 1 /m/a \n-5 b 2 /m/b \n"},
        {"equal priorities", "10 a 1 /m/a \n10 b 2 /m/b \n"},
        {"priority 0x10 equals 16", "0x10 a 1 /m/a \n16 b 2 /m/b \n"},
        {"a bad line among good ones", "10 a 1 /m/a \n20 b 2 /m/b\n"},
        {"a NUL byte", std::string("10 a 1 /m/a \n\0 20 b 2 /m/b \n", 28)},
        {"a FIFO", "fifo"},
    };
    for (const BadFile &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round first loads a good file, so that there are records the bad one could damage.
        write_config(standard_config());
        ASSERT_EQ(read_now(), 0);
        auto before = records();
        write_config(c.text);
        if (c.text == "fifo") {
            // mkfifo needs a free path, so the file just written makes room for the FIFO.
            std::filesystem::remove(kConfigPath);
            ASSERT_EQ(mkfifo(kConfigPath.c_str(), 0644), 0);
            touch_config();
        }
        cu_set_no_error_1();
        EXPECT_EQ(read_now(), 21);
        Err e = current_error();
        EXPECT_EQ(e.id, 21);
        EXPECT_EQ(e.msg, 23);
        // The old list is replaced only after a whole file was read well; one bad line or one
        // repeated priority rejects the good lines with it.
        EXPECT_EQ(records(), before);
        // Every caller that reads the file fails the same way.
        sec_buffer_desc list{};
        pv_int32_t count = 0;
        EXPECT_EQ(sec_get_auth_methods(&list, &count), 21);
        EXPECT_EQ(list.value, nullptr);
        // Opening a FIFO for writing waits for a reader, so it must be gone before write_config
        // runs again.
        std::filesystem::remove(kConfigPath);
    }
}

TEST_F(Config, AFileThatGrewSinceItsStatIsNotTakenInPart) {
    write_config("10 a 1 /m/a \n20 b 2 /m/b \n");
    pv::sec::init();
    // The size that stat gave before a writer added the second line.
    const off_t stat_size = static_cast<off_t>(std::strlen("10 a 1 /m/a \n"));
    sec_config_rec_s *recs = nullptr;
    std::int32_t count = -1;
    cu_set_no_error_1();
    {
        pv::sec::MutexGuard g(&SEC_STATE.lock);
        EXPECT_EQ(sec__read_config_file(stat_size, &recs, &count), 21);
    }
    // Both outputs are set on failure too: count goes from -1 to 0.
    EXPECT_EQ(recs, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(current_error().msg, 23);
    sec__free_config_recs(recs);
}

TEST_F(Config, EqualCodesShareOneSlotAndAreOfferedOnce) {
    // Three records but two codes: alpha2 repeats alpha's code with another path. It takes no slot
    // of its own, and the slot keeps the path of alpha.mpm.
    write_config(line(10, "alpha", kAlpha, "alpha.mpm") + line(20, "beta", kBeta, "beta.mpm") +
                 line(30, "alpha2", kAlpha, "beta.mpm"));
    ASSERT_EQ(read_now(), 0);
    EXPECT_EQ(records().size(), 3u);
    EXPECT_EQ(offered(), (std::vector<std::uint32_t>{kAlpha, kBeta}));
    sec_mpm_entry_s *a = sec__get_mpm_entry(kAlpha);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->path, (kModDir + "alpha.mpm").c_str());  // that of its first reservation
    sec_mpm_entry_s **sel = nullptr;
    {
        pv::sec::MutexGuard g(&SEC_STATE.lock);
        ASSERT_EQ(sec__select_mpms(&sel), 0);
    }
    int n = 0;
    // The selection is an array that ends with a null pointer; the caller frees the array itself,
    // not the entries.
    for (auto **s = sel; *s; ++s) n += (*s)->code == kAlpha;
    EXPECT_EQ(n, 1);
    free(sel);
}

TEST_F(Config, ReReadsOnChangeAndMarksMechanismsThatLeftStale) {
    ASSERT_EQ(read_now(), 0);
    EXPECT_EQ(offered(), (std::vector<std::uint32_t>{kAlpha, kBeta}));
    // The pointer is kept across the readings below, because a slot is marked and not freed when
    // its mechanism leaves the file.
    sec_mpm_entry_s *a = sec__get_mpm_entry(kAlpha);
    ASSERT_NE(a, nullptr);
    write_config(line(5, "beta", kBeta, "beta.mpm"));
    EXPECT_EQ(offered(), (std::vector<std::uint32_t>{kBeta}));
    // The slot stays, but its code no longer leads to it.
    EXPECT_TRUE(a->state & kSlotStale);
    EXPECT_EQ(sec__get_mpm_entry(kAlpha), nullptr);
    EXPECT_EQ(sec__get_mpm_entry(kBeta)->code, kBeta);
    sec_mpm_entry_s **sel = nullptr;
    {
        pv::sec::MutexGuard g(&SEC_STATE.lock);
        ASSERT_EQ(sec__select_mpms(&sel), 0);
    }
    for (auto **s = sel; *s; ++s) EXPECT_NE((*s)->code, kAlpha);
    free(sel);
    write_config(standard_config());
    EXPECT_EQ(offered(), (std::vector<std::uint32_t>{kAlpha, kBeta}));
    // When the code returns, the old slot is taken back into use: the mark is gone and the lookup
    // gives the same address.
    EXPECT_FALSE(a->state & kSlotStale);
    EXPECT_EQ(sec__get_mpm_entry(kAlpha), a);
}

TEST_F(Config, AFileRewrittenInTheSecondOfTheReadingIsNotReadAgain) {
    ASSERT_EQ(read_now(), 0);
    time_t rtime = SEC_STATE.config.rtime;
    ASSERT_NE(rtime, 0);
    write_config(line(5, "beta", kBeta, "beta.mpm"));
    // Sets the time of the changed file to the second in which the last one was read. The times
    // then look unchanged, so the old records stay in force until a later write moves the time.
    utimbuf t{rtime, rtime};
    ASSERT_EQ(utime(kConfigPath.c_str(), &t), 0);
    EXPECT_EQ(offered(), (std::vector<std::uint32_t>{kAlpha, kBeta}));
    write_config(line(5, "beta", kBeta, "beta.mpm"));
    EXPECT_EQ(offered(), (std::vector<std::uint32_t>{kBeta}));
}

TEST_F(Config, ANinthMechanismFindsNoSlot) {
    // The reservations last as long as the process, so the table is filled in a child. The codes
    // 0x101 to 0x108 take the eight slots and 0x109 finds none, which fails the reading.
    IN_CHILD({
        std::string text;
        for (int i = 1; i <= 9; ++i) text += line(i, "m", 0x100 + i, "alpha.mpm");
        write_config(text);
        cu_set_no_error_1();
        EXPECT_EQ(read_now(), 21);
        EXPECT_EQ(current_error().msg, 23);
        EXPECT_EQ(SEC_STATE.mpms.count, 8);  // the first eight stay reserved
    });
}

TEST_F(Config, PvSecConfigNamesTheFileEvenWhenItIsMissing) {
    std::filesystem::create_directories("/usr/sbin/pavo/cfg");
    // A good installed file is in place, so falling back to it would make the start succeed; the
    // failure shows that the variable is binding.
    std::ofstream("/usr/sbin/pavo/cfg/pvsec.cfg") << standard_config();
    IN_FRESH_PROCESS({
        setenv("PV_SEC_CONFIG", "/var/pv/none/pvsec.cfg", 1);
        sec_token_t svc = nullptr;
        sec_status_desc st{};
        EXPECT_EQ(sec_start(&st, 0, &svc), 21);
        EXPECT_EQ(svc, nullptr);
        EXPECT_EQ(current_error().msg, 23);
        EXPECT_STREQ(SEC_STATE.config.fname, "/var/pv/none/pvsec.cfg");
    });
    IN_FRESH_PROCESS({
        std::string other = "/var/pv/cfg/other.cfg";
        std::ofstream(other) << line(1, "beta", kBeta, "beta.mpm");
        setenv("PV_SEC_CONFIG", other.c_str(), 1);
        EXPECT_EQ(offered(), (std::vector<std::uint32_t>{kBeta}));
    });
    // Left in place, the file would be found by later tests that expect none there.
    std::filesystem::remove("/usr/sbin/pavo/cfg/pvsec.cfg");
}

TEST_F(Config, TheInstalledFileIsTheLastChoice) {
    std::filesystem::create_directories("/usr/sbin/pavo/cfg");
    std::ofstream("/usr/sbin/pavo/cfg/pvsec.cfg") << line(1, "beta", kBeta, "beta.mpm");
    // /var/pv/cfg first while it is there.
    IN_FRESH_PROCESS({
        EXPECT_EQ(offered(), (std::vector<std::uint32_t>{kAlpha, kBeta}));
        EXPECT_STREQ(SEC_STATE.config.fname, kConfigPath.c_str());
    });
    // Moved aside and not deleted, so that it can be put back at the end and the search falls
    // through to the installed file.
    std::filesystem::rename(kConfigPath, kConfigPath + ".away");
    IN_FRESH_PROCESS({
        EXPECT_EQ(offered(), (std::vector<std::uint32_t>{kBeta}));
        // The choice holds for the life of the process.
        write_config(standard_config());
        EXPECT_EQ(offered(), (std::vector<std::uint32_t>{kBeta}));
    });
    std::filesystem::remove("/usr/sbin/pavo/cfg/pvsec.cfg");
    std::filesystem::rename(kConfigPath + ".away", kConfigPath);
}

TEST_F(Config, RootTrustsOnlyAFileOfRootsThatNobodyElseCanWrite) {
    // The owner and mode rule holds for root, and giving a file to another user takes root as
    // well.
    if (geteuid() != 0) GTEST_SKIP() << "the rule applies to root";
    ASSERT_EQ(read_now(), 0);
    struct Case {
        const char *name;
        mode_t mode;
        uid_t uid;
        int status;
    } cases[] = {
        {"group writable", 0664, 0, 21}, {"world writable", 0646, 0, 21},
        {"another owner", 0644, 1, 21},  {"root's, 0644", 0644, 0, 0},
        {"root's, 0600", 0600, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_config(line(5, "beta", kBeta, "beta.mpm"));
        ASSERT_EQ(chmod(kConfigPath.c_str(), c.mode), 0);
        // Some environments deny a change of owner even to root; the test is then skipped, not
        // failed.
        if (lchown(kConfigPath.c_str(), c.uid, 0) != 0) GTEST_SKIP() << "cannot give files away";
        EXPECT_EQ(read_now(), c.status);
        if (c.status) {
            EXPECT_EQ(current_error().msg, 23);
        } else {
            EXPECT_EQ(records().size(), 1u);
        }
        // Root owns the file again before the next round writes it.
        ASSERT_EQ(lchown(kConfigPath.c_str(), 0, 0), 0);
    }
}

TEST_F(Config, RootReadsTheFileOnlyThroughDirectoriesThatOnlyRootCanChange) {
    if (geteuid() != 0) GTEST_SKIP() << "the rule applies to root";
    const std::string dir = "/var/pv/cfg";
    const std::string elsewhere = "/var/pv/cfg.real";
    struct Case {
        const char *name;
        // Each change has its undo, so a round leaves the directory as it found it.
        std::function<void()> change, undo;
        int status;
    } cases[] = {
        {"the directory is another user's", [&] { ASSERT_EQ(chown(dir.c_str(), 65534, 0), 0); },
         [&] { ASSERT_EQ(chown(dir.c_str(), 0, 0), 0); }, 21},
        {"the directory is world-writable", [&] { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); },
         [&] { ASSERT_EQ(chmod(dir.c_str(), 0755), 0); }, 21},
        {"the directory is sticky and world-writable",
         [&] { ASSERT_EQ(chmod(dir.c_str(), 01777), 0); },
         [&] { ASSERT_EQ(chmod(dir.c_str(), 0755), 0); }, 0},
        {"the file is a symlink",
         [&] {
             std::filesystem::rename(kConfigPath, elsewhere);
             std::filesystem::create_symlink(elsewhere, kConfigPath);
         },
         [&] {
             std::filesystem::remove(kConfigPath);
             std::filesystem::rename(elsewhere, kConfigPath);
         },
         21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_config(line(5, "beta", kBeta, "beta.mpm"));
        // The file is written before the change: the symlink case moves that very file away and
        // links to it.
        c.change();
        EXPECT_EQ(read_now(), c.status);
        if (c.status) {
            EXPECT_EQ(current_error().msg, 23);
        } else {
            EXPECT_EQ(records().size(), 1u);
        }
        c.undo();
    }
    // With the changes undone the same text is accepted again, so the refusals came from the
    // directory or the link and not from the content.
    write_config(line(5, "beta", kBeta, "beta.mpm"));
    EXPECT_EQ(read_now(), 0);
}

}  // namespace
}  // namespace sectest
