// The classdefasm command, run as a program on hand-made fragments: the
// database it writes byte by byte, its warnings, and every exit status a
// test can provoke.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <pv/cdb_reader.h>

#include "cdef_builder.h"

namespace pv::cdb {
namespace {

namespace fs = std::filesystem;
using testing::Buffer;
using testing::read_file;
using testing::write_file;

// status stays -1 when the pipes could not be made and nothing ran.
struct Outcome {
    int status = -1;
    std::string err;
};

// Runs the command with `args`, the two directory variables as given (unset
// when empty), `input` on standard input, in `cwd`.
Outcome run_classdefasm(const std::vector<std::string> &args, const std::string &in_dir,
                        const std::string &out_dir, const std::string &input = "",
                        const std::string &cwd = "/") {
    int err_pipe[2], in_pipe[2];
    if (pipe(err_pipe) != 0 || pipe(in_pipe) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(err_pipe[1], 2);
        // The child has to drop its own copy of the write end, or reading standard input to its
        // end would never finish.
        close(in_pipe[1]);
        close(err_pipe[0]);
        // Makes the mode of new files independent of the caller's umask: 0666 without 022 is the
        // 0644 that a test checks.
        umask(022);
        // 126 here and 127 after a failed execv lie outside the statuses 0 to 14 that the tests
        // expect, so a command that never started is not taken for one that stopped.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // Both variables are cleared first, so values from the tester's environment cannot reach
        // the command when a test wants its defaults.
        unsetenv("HUB_CLASSDEFASM_INPUT_DIRECTORY");
        unsetenv("HUB_CLASSDEFASM_OUTPUT_DIRECTORY");
        if (!in_dir.empty()) setenv("HUB_CLASSDEFASM_INPUT_DIRECTORY", in_dir.c_str(), 1);
        if (!out_dir.empty()) setenv("HUB_CLASSDEFASM_OUTPUT_DIRECTORY", out_dir.c_str(), 1);
        // The list points into the strings of args, which stay in place until execv replaces the
        // process; the null pointer added below ends it.
        std::vector<char *> argv{const_cast<char *>(CLASSDEFASM_PATH)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(CLASSDEFASM_PATH, argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // The read loop below ends only when no write end is open any more, so the parent's copy has
    // to go.
    close(err_pipe[1]);
    // The whole input is written before any message is read, so it should be short enough for a
    // pipe to hold.
    if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) ADD_FAILURE();
    // Closing the pipe is what tells the command that its input has ended.
    close(in_pipe[1]);
    Outcome r;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
    close(err_pipe[0]);
    int ws = 0;
    // Waiting comes after reading: a command with more messages than the pipe holds would block on
    // writing and never exit if nobody read them.
    waitpid(pid, &ws, 0);
    // Adding 1000 keeps a death by signal apart from exit codes, which end at 255: signal 11 gives
    // 1011.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
    return r;
}

// Gives each test a new directory of its own, with empty input and output directories. The map
// file does not exist until map() is called, which the "map file missing" case depends on.
class ClassdefasmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char tmpl[] = "/tmp/classdefasm_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        in_ = root_ + "/in";
        out_ = root_ + "/out";
        fs::create_directory(in_);
        fs::create_directory(out_);
        map_ = root_ + "/classids";
    }
    void TearDown() override { fs::remove_all(root_); }

    void put(const std::string &name, const Buffer &b) { write_file(in_ + "/" + name, b); }
    void map(const std::string &text) { write_file(map_, text); }
    // Reads in_, out_ and map_ at the time of the call, so a test can change them beforehand.
    Outcome run() { return run_classdefasm({map_}, in_, out_); }
    std::string db_path() const { return out_ + "/assembled.cdb"; }

    std::string root_, in_, out_, map_;
};

// The body of section `i` of a fragment.
Buffer section_of(const Buffer &file, uint32_t i) {
    Database db;
    EXPECT_EQ(Database::open(file, Kind::fragment, &db), Fault::none);
    Bytes b;
    EXPECT_TRUE(db.body(i, &b));
    return Buffer(b.begin(), b.end());
}

// Does not check bounds, so the offset must leave room for the value. Naming T in the call fixes
// the width: poke<uint32_t>(b, 24, 1000) replaces exactly four bytes.
template <class T>
void poke(Buffer &b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// What the assembler makes of the sections of a class_fragment.
struct Expected {
    Buffer cls, rm, vc, map;
};
// Changes nothing but the id fields. A comparison with the result therefore shows both that the
// placeholders were replaced and that the other bytes came through unchanged.
Expected patched(const Buffer &fragment, uint16_t class_id, uint16_t rm_id) {
    Expected e{section_of(fragment, 0), section_of(fragment, 1), section_of(fragment, 2),
               section_of(fragment, 3)};
    // Byte 208 of a CLASS section holds the class id, which is 0x0BAD in a class_fragment.
    poke<uint16_t>(e.cls, 208, class_id);
    poke<uint16_t>(e.rm, 4, rm_id);
    VarClassSection v;
    // The member words follow the names, whose length varies with the class name, so their place
    // is read from the section.
    EXPECT_TRUE(read_var_class(e.vc, &v, nullptr));
    // Class id 3 gives 0x00030000 here and 0x00038000 for the class attribute below.
    poke<uint32_t>(e.vc, v.members_offset, (uint32_t(class_id) << 16) | 0x0000);
    poke<uint32_t>(e.vc, v.members_offset + 4, (uint32_t(class_id) << 16) | 0x8000);
    poke<uint16_t>(e.map, 4, class_id);
    poke<uint16_t>(e.map, 6, rm_id);
    return e;
}

// Manager ids are handed out from 0 as names first appear in accepted files: RM1 in B.cdef gets 0,
// RM2 in a.cdef gets 1, and c.cdef shares 0. RM0 gets no id, because its file is skipped.
TEST_F(ClassdefasmTest, AssemblesTheMappedFragmentsInNameOrder) {
    // Byte order of names: "A0" < "B" < "a" < "c"; a capital letter first.
    const Buffer unmapped = testing::class_fragment("ZEL.Unmapped", "RM0");
    const Buffer b = testing::class_fragment("ZEL.B", "RM1");
    const Buffer a = testing::class_fragment("ZEL.A", "RM2");
    const Buffer c = testing::class_fragment("ZEL.C", "RM1");
    put("A0.cdef", unmapped);
    put("B.cdef", b);
    put("a.cdef", a);
    put("c.cdef", c);
    // Not inputs: the name goes on after its first ".cdef", or it is a directory.
    put("c.cdef.bak", c);
    put("c.cdeff", c);
    put("x.cdef.cdef", a);
    fs::create_directory(in_ + "/d.cdef");
    // Also tries the syntax of the map: a comment line, further words after the id, a tab as
    // separator, and 70000, which keeps only its low 16 bits, 70000 - 65536 = 4464.
    map("# class id map\n" + testing::map_line("ZEL.A", 5) + "ZEL.B 3 more words\nZEL.C\t70000\n");

    // The two clock readings enclose the run, and the time in the header has to lie between them.
    timeval before, after;
    gettimeofday(&before, nullptr);
    Outcome r = run();
    gettimeofday(&after, nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    // The text is compared whole, so this also shows that the ignored names and the directory
    // cause no warning.
    EXPECT_EQ(r.err, "Skipping cdb(" + in_ + "/A0.cdef):  not defined in class id map.\n");

    const Buffer db = read_file(db_path());
    Expected eb = patched(b, 3, 0), ea = patched(a, 5, 1), ec = patched(c, 4464, 0);
    // RM1 comes from B.cdef, the first fragment that names it.
    const std::vector<std::pair<uint32_t, const Buffer *>> sections = {
        {DSECT_RSRC_MGR, &eb.rm},  {DSECT_RSRC_MGR, &ea.rm}, {DSECT_CLASS, &eb.cls},
        {DSECT_VAR_CLASS, &eb.vc}, {DSECT_CMMAP, &eb.map},   {DSECT_CLASS, &ea.cls},
        {DSECT_VAR_CLASS, &ea.vc}, {DSECT_CMMAP, &ea.map},   {DSECT_CLASS, &ec.cls},
        {DSECT_VAR_CLASS, &ec.vc}, {DSECT_CMMAP, &ec.map}};
    // The header takes 80 bytes and the 11 directory entries 16 each, so the first body belongs at
    // 256.
    size_t total = 80 + 16 * sections.size();
    for (auto &s : sections) total += s.second->size();
    ASSERT_EQ(db.size(), total);

    hub_cdb_header h = load<hub_cdb_header>(db.data());
    EXPECT_EQ(h.cdb_hdr_length, total - 4);
    EXPECT_EQ(h.cdb_hdr_format, HUB_CDB_FORMAT);
    // The fragments have 0x33 in this word, so it cannot have been copied from them.
    EXPECT_EQ(h.cdb_hdr_word3, 0u);
    EXPECT_EQ(h.cdb_hdr_entries, sections.size());
    // The highest ids given out in this run, not the 0x4444 and 0x5555 that the fragments carry.
    EXPECT_EQ(h.cdb_hdr_max_rm_id, 1);
    EXPECT_EQ(h.cdb_hdr_max_class_id, 4464);
    EXPECT_EQ(h.cdb_hdr_checksum, assembled_checksum(db, h.cdb_hdr_length));
    const uint64_t t = uint64_t(h.cdb_hdr_time.tv_sec) * 1000000 + h.cdb_hdr_time.tv_usec;
    EXPECT_GE(t, uint64_t(before.tv_sec) * 1000000 + before.tv_usec);
    EXPECT_LE(t, uint64_t(after.tv_sec) * 1000000 + after.tv_usec);
    // The reserved bytes come from the first accepted fragment, B.cdef.
    EXPECT_EQ(0, std::memcmp(h.cdb_hdr_reserved, b.data() + 32, 48));

    // Directory and bodies in order, with no padding between bodies.
    uint32_t next = uint32_t(80 + 16 * sections.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        hub_cdb_dir_entry e = load<hub_cdb_dir_entry>(db.data() + 80 + 16 * i);
        EXPECT_EQ(e.type, sections[i].first) << i;
        EXPECT_EQ(e.offset, next) << i;
        EXPECT_EQ(e.length, sections[i].second->size()) << i;
        // Entries in the fragments have 0x99 here, so 0 shows that the directory is written anew.
        EXPECT_EQ(e.reserved, 0u) << i;
        EXPECT_TRUE(
            std::equal(sections[i].second->begin(), sections[i].second->end(), db.begin() + next))
            << "body " << i;
        next += e.length;
    }

    Database reader;
    ASSERT_EQ(Database::open(db, Kind::assembled, &reader), Fault::none);
    std::string error;
    EXPECT_TRUE(reader.check_sections(&error)) << error;
    // The version gives the checksum as a signed number, so a sum with its top bit set appears
    // with a minus sign.
    EXPECT_EQ(reader.version(),
              std::to_string(total - 4) + "," + std::to_string(int32_t(h.cdb_hdr_checksum)) + ",0");
    // The ids went into the command's own copies: the inputs are unchanged.
    EXPECT_EQ(read_file(in_ + "/B.cdef"), b);
    EXPECT_EQ(read_file(in_ + "/a.cdef"), a);
}

// The damaged fragments belong to ZEL.B, which the map does list. One accepted by mistake would
// thus add sections and not merely be skipped as unmapped. The warnings come in name order, b to
// h, whatever order the files were created in.
TEST_F(ClassdefasmTest, SkipsInvalidFilesWithTheirWarning) {
    const Buffer good = testing::class_fragment("ZEL.A", "RM");
    Buffer bad_format = testing::class_fragment("ZEL.B", "RM");
    poke<uint32_t>(bad_format, 8, 0x12345678);
    // With the sum made right again, the format is the only thing left to complain about.
    testing::fix_fragment_checksum(bad_format);
    Buffer long_length = testing::class_fragment("ZEL.B", "RM");
    // A sound file has its size less 4 here. The sum need not be renewed, since the length is what
    // gets reported.
    poke<uint32_t>(long_length, 0, uint32_t(long_length.size() + 1));
    Buffer bad_sum = testing::class_fragment("ZEL.B", "RM");
    // Byte 4 belongs to the stored checksum, so the contents stay right and the sum is wrong.
    bad_sum[4] ^= 1;
    Buffer new_time = testing::class_fragment("ZEL.B", "RM");
    poke<uint32_t>(new_time, 16, 42);  // the fragment checksum covers the time
    Buffer long_directory = testing::class_fragment("ZEL.B", "RM");
    // A directory of 1000 entries would end at 80 + 16 * 1000 = 16080. The sum is renewed
    // afterwards so that this is what gets reported.
    poke<uint32_t>(long_directory, 24, 1000);  // entries beyond the file
    testing::fix_fragment_checksum(long_directory);
    put("a.cdef", good);
    // One byte less than the header needs.
    put("b.cdef", Buffer(79, 0));
    put("h.cdef", long_directory);
    put("c.cdef", bad_format);
    put("d.cdef", long_length);
    put("e.cdef", bad_sum);
    put("f.cdef", new_time);
    put("g.cdef", Buffer());
    map("ZEL.A 1\nZEL.B 2\n");
    Outcome r = run();
    // Skipped files do not make the run fail as long as a usable fragment remains.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string skip = "Skipping invalid input file (" + in_ + "/";
    EXPECT_EQ(r.err, skip + "b.cdef):  filesize is less than sizeof(hub_cdb_header).\n" + skip +
                         "c.cdef):  invalid cdb_hdr_format.\n" + skip +
                         "d.cdef):  cdb_hdr_length is greater than the actual file size.\n" + skip +
                         "e.cdef):  invalid checksum.\n" + skip + "f.cdef):  invalid checksum.\n" +
                         skip + "g.cdef):  filesize is less than sizeof(hub_cdb_header).\n" + skip +
                         "h.cdef):  section directory is beyond the end of the file.\n");
    Database db;
    Buffer out = read_file(db_path());
    ASSERT_EQ(Database::open(out, Kind::assembled, &db), Fault::none);
    EXPECT_EQ(db.entry_count(), 4u);  // ZEL.A alone
    // Inputs are never extended, not even an empty one.
    EXPECT_EQ(fs::file_size(in_ + "/g.cdef"), 0u);
}

// The second map leaves out ZEL.B, which makes the second database shorter. Bytes left over from
// the first would show up as a size that disagrees with the length word.
TEST_F(ClassdefasmTest, ReplacesALongerDatabaseWithExactlyTheNewOne) {
    put("a.cdef", testing::class_fragment("ZEL.A", "RM"));
    put("b.cdef", testing::class_fragment("ZEL.B", "RM"));
    map("ZEL.A 1\nZEL.B 2\n");
    ASSERT_EQ(run().status, 0);
    const Buffer longer = read_file(db_path());
    // Another name of the old file (an installed copy made by a hard link)
    // keeps what it had: the new database is a file of its own.
    const std::string other_link = root_ + "/kept.cdb";
    ASSERT_EQ(link(db_path().c_str(), other_link.c_str()), 0);
    map("ZEL.A 1\n");
    Outcome r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    Buffer out = read_file(db_path());
    // The length word leaves out its own 4 bytes.
    EXPECT_EQ(out.size(), load<uint32_t>(out.data()) + 4);
    EXPECT_LT(out.size(), longer.size());
    EXPECT_EQ(read_file(other_link), longer);
    struct stat st;
    ASSERT_EQ(stat(db_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);
}

// The bytes of a database that do not depend on when it was assembled.
Buffer timeless(Buffer db) {
    if (db.size() >= sizeof(hub_cdb_header))
        std::memset(db.data() + offsetof(hub_cdb_header, cdb_hdr_time), 0, sizeof(hub_cdb_timeval));
    return db;
}

// An empty output, or one that begins with an assembled database's header
// whatever is wrong after it, is rebuilt whole.
TEST_F(ClassdefasmTest, RebuildsAnEmptyOrDamagedDatabase) {
    put("a.cdef", testing::class_fragment("ZEL.A", "RM"));
    map("ZEL.A 1\n");
    ASSERT_EQ(run().status, 0);
    const Buffer good = read_file(db_path());
    // Ensures that the byte at half the size, 100 or later, lies behind the 80-byte header, so the
    // damage there leaves the header whole.
    ASSERT_GT(good.size(), 200u);
    // Each change starts from a new copy of the good database, so the damages do not add up.
    auto changed = [&](const std::function<void(Buffer &)> &change) {
        Buffer b = good;
        change(b);
        return b;
    };
    // The last entry keeps exactly the 80 bytes of the header and still counts as a database; the
    // next test shows that 79 bytes do not.
    const std::vector<std::pair<std::string, Buffer>> olds = {
        {"empty", Buffer{}},
        {"one byte of a section damaged", changed([](Buffer &b) { b[b.size() / 2] ^= 0x40; })},
        {"one byte of the checksum damaged", changed([](Buffer &b) { b[4] ^= 1; })},
        {"an older format version", changed([](Buffer &b) { b[8] = '0'; })},
        {"its directory beyond the file",
         changed([](Buffer &b) { poke<uint32_t>(b, 24, 100000); })},
        {"a length word beyond the file",
         changed([](Buffer &b) { poke<uint32_t>(b, 0, 0xFFFFFFF0u); })},
        {"cut after its header", Buffer(good.begin(), good.begin() + 80)},
    };
    for (const auto &[what, old] : olds) {
        SCOPED_TRACE(what);
        write_file(db_path(), old);
        Outcome r = run();
        EXPECT_EQ(r.status, 0);
        // The old contents are replaced without any message.
        EXPECT_EQ(r.err, "");
        const Buffer now = read_file(db_path());
        Database db;
        ASSERT_EQ(Database::open(now, Kind::assembled, &db), Fault::none);
        std::string error;
        EXPECT_TRUE(db.check_sections(&error)) << error;
        EXPECT_EQ(now.size(), load<uint32_t>(now.data()) + 4);
        EXPECT_EQ(timeless(now), timeless(good));
    }
}

// A file of another kind under the output's name is no database to replace:
// it keeps its bytes, and the command says so once.
TEST_F(ClassdefasmTest, LeavesAFileThatIsNoDatabaseAsItIs) {
    put("a.cdef", testing::class_fragment("ZEL.A", "RM"));
    map("ZEL.A 1\n");
    ASSERT_EQ(run().status, 0);
    // Kept to make a header one byte too short, and later to give a link a real database as its
    // target.
    const Buffer good = read_file(db_path());
    ASSERT_EQ(unlink(db_path().c_str()), 0);

    Buffer text;
    // Ten lines of 10 bytes make 100, more than a header, so it is the contents and not the size
    // that rule this file out.
    for (int i = 0; i < 10; ++i)
        for (char c : std::string("line " + std::to_string(i) + " ..\n")) text.push_back(c);
    Buffer random(4096);
    // The fixed seed gives the same bytes in every run.
    std::mt19937 rng(3);
    for (auto &b : random) b = static_cast<uint8_t>(rng());
    // A fragment carries the format too, but its word 3 is its own.
    const Buffer fragment = testing::class_fragment("ZEL.A", "RM");
    // Guards the fixture: with 0 in word 3 the fragment would lack the very difference this case
    // is about.
    ASSERT_NE(load<hub_cdb_header>(fragment.data()).cdb_hdr_word3, 0u);
    const std::vector<std::pair<std::string, Buffer>> files = {
        {"text", text},           {"random bytes", random},
        {"a fragment", fragment}, {"a header cut short", Buffer(good.begin(), good.begin() + 79)},
        {"one byte", Buffer{0}},
    };
    const std::string said =
        db_path() + " is no class definition database; it is left as it is.  Exiting....\n";
    for (const auto &[what, before] : files) {
        SCOPED_TRACE(what);
        write_file(db_path(), before);
        Outcome r = run();
        EXPECT_EQ(r.status, 4);
        // An exact match also shows that the message appears once.
        EXPECT_EQ(r.err, said);
        EXPECT_EQ(read_file(db_path()), before);
    }

    // A link to a database stays a link, and its target keeps its bytes; a
    // directory stays a directory.
    ASSERT_EQ(unlink(db_path().c_str()), 0);
    const std::string target = root_ + "/target.cdb";
    // The target is a good database, so the refusal below is due to the link alone.
    write_file(target, good);
    ASSERT_EQ(symlink(target.c_str(), db_path().c_str()), 0);
    Outcome r = run();
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, said);
    EXPECT_TRUE(fs::is_symlink(db_path()));
    EXPECT_EQ(read_file(target), good);
    // The link has to go first, since a directory cannot be created under a name in use.
    ASSERT_EQ(unlink(db_path().c_str()), 0);
    fs::create_directory(db_path());
    r = run();
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, said);
    EXPECT_TRUE(fs::is_directory(db_path()));
}

// With no argument the command takes the map from standard input.
TEST_F(ClassdefasmTest, ReadsTheMapFromStandardInput) {
    put("a.cdef", testing::class_fragment("ZEL.A", "RM"));
    put("b.cdef", testing::class_fragment("ZEL.B", "RM"));
    // A last line without its newline is not read.
    Outcome r = run_classdefasm({}, in_, out_, "ZEL.A 1\nZEL.B 2");
    ASSERT_EQ(r.status, 0) << r.err;
    // ZEL.B stood on the unfinished line, so its file counts as not mapped.
    EXPECT_EQ(r.err, "Skipping cdb(" + in_ + "/b.cdef):  not defined in class id map.\n");
    Buffer out = read_file(db_path());
    EXPECT_EQ(load<hub_cdb_header>(out.data()).cdb_hdr_max_class_id, 1);
}

TEST_F(ClassdefasmTest, UsesTheDefaultDirectories) {
    // The test creates and then deletes a system directory, so it runs only where the environment
    // says that a sandbox is in place.
    if (!std::getenv("PV_SANDBOXED")) GTEST_SKIP() << "needs the sandbox for /usr/sbin/pavo";
    const std::string rmdefs = "/usr/sbin/pavo/cfg/rmdefs";
    fs::create_directories(rmdefs);
    write_file(rmdefs + "/a.cdef", testing::class_fragment("ZEL.A", "RM"));
    map("ZEL.A 1\n");
    // Empty directory arguments leave both variables unset. The path of the map is absolute, so
    // the changed working directory does not affect it.
    Outcome r = run_classdefasm({map_}, "", "", "", out_);  // output to the working directory
    // Removed before the first assertion, which would otherwise end the test with the directory
    // still there.
    fs::remove_all(rmdefs);
    ASSERT_EQ(r.status, 0) << r.err;
    Database db;
    Buffer out = read_file(db_path());
    EXPECT_EQ(Database::open(out, Kind::assembled, &db), Fault::none);
}

// Declared ahead because a case holds a function on StatusTest, while StatusTest in turn takes
// StatusCase as its parameter type.
class StatusTest;
struct StatusCase {
    const char *what;
    std::function<void(StatusTest &)> setup;
    int status;
    std::string message;  // "@IN@", "@OUT@" and "@MAP@" stand for the paths
};

// Makes a fragment with just the section types given, in that order and with repeats, to break the
// rules on order and number. In the cases below 3 is RSRC_MGR, 4 is VAR_CLASS, 5 is CLASS and 6 is
// CMMAP.
Buffer frag(std::vector<uint32_t> types, const std::string &cls = "ZEL.A") {
    std::vector<testing::Section> s;
    for (uint32_t t : types) {
        switch (t) {
            case DSECT_CLASS:
                s.push_back({t, testing::class_section(cls)});
                break;
            case DSECT_RSRC_MGR:
                s.push_back({t, testing::rsrc_mgr_section("RM")});
                break;
            case DSECT_VAR_CLASS:
                s.push_back({t, testing::var_class_section("vc")});
                break;
            case DSECT_CMMAP:
                s.push_back({t, testing::cmmap_section("a.cat")});
                break;
            default:
                // Any other type gets 16 filler bytes.
                s.push_back({t, Buffer(16, 7)});
        }
    }
    return testing::fragment(s);
}

// The setup functions are not members, so the protected helpers they call are made public here.
class StatusTest : public ClassdefasmTest, public ::testing::WithParamInterface<StatusCase> {
  public:
    using ClassdefasmTest::map;
    using ClassdefasmTest::put;
    std::string &map_path() { return map_; }
    // Returned by reference, so that a setup can point the run at another directory.
    std::string &out_dir() { return out_; }
    std::string &in_dir() { return in_; }
};

// Both strings have to stand above the table, whose messages are built from them: objects at
// namespace scope in one source file are initialized in order of definition.
const std::string kA = testing::map_line("ZEL.A", 1);
const std::string kExit = ".  Exiting....\n";

void std_frag(StatusTest &t) { t.put("a.cdef", testing::class_fragment("ZEL.A", "RM")); }

// Each case names the exit status and the complete text on standard error. The overlong line has 8
// + 1016 = 1024 characters, one more than allowed, and the class id -1 is reported as 65535, its
// value in 16 unsigned bits.
const StatusCase kStatusCases[] = {
    {"map file missing", [](StatusTest &t) { std_frag(t); }, 1,
     "Could not open class id map file (@MAP@)" + kExit},
    {"empty map", [](StatusTest &t) { std_frag(t), t.map(""); }, 2, "No class id map" + kExit},
    {"only comments", [](StatusTest &t) { std_frag(t), t.map("# a\n#ZEL.A 1\n"); }, 2,
     "No class id map" + kExit},
    {"one word", [](StatusTest &t) { std_frag(t), t.map(kA + "ZEL.B\n"); }, 2,
     "Syntax error in class id map (@MAP@, line 2): a class name and a class id are needed" +
         kExit},
    {"empty line", [](StatusTest &t) { std_frag(t), t.map("\n" + kA); }, 2,
     "Syntax error in class id map (@MAP@, line 1): a class name and a class id are needed" +
         kExit},
    {"id not a number", [](StatusTest &t) { std_frag(t), t.map("ZEL.A one\n"); }, 2,
     "Syntax error in class id map (@MAP@, line 1): the class id is not a number" + kExit},
    {"line too long",
     [](StatusTest &t) { std_frag(t), t.map("ZEL.A 1 " + std::string(1016, 'x') + "\n"); }, 2,
     "Syntax error in class id map (@MAP@, line 1): line longer than 1023 characters" + kExit},
    {"class id 8191", [](StatusTest &t) { std_frag(t), t.map("ZEL.A 8191\n"); }, 2,
     "Invalid class id map (class ZEL.A has class id 8191, which is not below 8191)" + kExit},
    {"class id -1", [](StatusTest &t) { std_frag(t), t.map("ZEL.A -1\n"); }, 2,
     "Invalid class id map (class ZEL.A has class id 65535, which is not below 8191)" + kExit},
    {"two classes, one id",
     [](StatusTest &t) {
         // Both classes need a fragment of their own, as the message is about two valid map lines
         // that clash.
         std_frag(t);
         t.put("b.cdef", testing::class_fragment("ZEL.B", "RM"));
         t.map("ZEL.A 7\nZEL.B 7\n");
     },
     2, "Invalid class id map (classes ZEL.A and ZEL.B have the same class id 7)" + kExit},
    {"input directory missing",
     [](StatusTest &t) {
         t.map(kA);
         // Here the status is the only sign, since the case expects no message.
         t.in_dir() += "/missing";
     },
     3, ""},
    {"output directory missing",
     [](StatusTest &t) {
         std_frag(t), t.map(kA);
         // Changes out_ itself, so "@OUT@" in the message expands to the missing directory too.
         t.out_dir() += "/missing";
     },
     4, "Could not mmap file(@OUT@/assembled.cdb)" + kExit},
    {"VAR_CLASS before CLASS",
     [](StatusTest &t) {
         t.put("a.cdef", frag({4, 5, 3, 6})), t.map(kA);
     },
     6, "Invalid input CDB (found VAR_CLASS dsect before CLASS dsect)" + kExit},
    {"RSRC_MGR before CLASS",
     [](StatusTest &t) {
         t.put("a.cdef", frag({3, 5, 6})), t.map(kA);
     },
     6, "Invalid input CDB (found RSRC_MGR dsect before CLASS dsect)" + kExit},
    {"CMMAP before CLASS",
     [](StatusTest &t) {
         t.put("a.cdef", frag({6, 5, 3})), t.map(kA);
     },
     7, "Invalid input CDB (found CMMAP dsect before CLASS dsect)" + kExit},
    {"CMMAP before RSRC_MGR",
     [](StatusTest &t) {
         // CLASS comes first here, so what remains wrong is CMMAP standing ahead of RSRC_MGR.
         t.put("a.cdef", frag({5, 6, 3})), t.map(kA);
     },
     8, "Invalid input CDB (found CMMAP dsect before RSRC_MGR dsect)" + kExit},
    {"two CLASS",
     [](StatusTest &t) {
         t.put("a.cdef", frag({5, 3, 5, 6})), t.map(kA);
     },
     9, "Invalid input CDB (found multiple class dsects)" + kExit},
    {"one class in two fragments",
     [](StatusTest &t) {
         // The map is valid with its single line; the clash shows only when the second file is
         // read, and the message names both files in name order.
         std_frag(t);
         t.put("b.cdef", testing::class_fragment("ZEL.A", "RM"));
         t.map(kA);
     },
     9,
     "Invalid input CDB (found multiple class dsects for class ZEL.A in file(@IN@/a.cdef) and "
     "file(@IN@/b.cdef))" +
         kExit},
    {"class name outside its section",
     [](StatusTest &t) {
         Buffer f = testing::class_fragment("ZEL.A", "RM");
         Database db;
         Database::open(f, Kind::fragment, &db);
         // The name is an offset into the data area, and this value lies far beyond it.
         poke<uint32_t>(f, db.entry(0).offset + offsetof(hub_cdb_class, name), 0x7FFFFFFF);
         // Without a renewed checksum the file would only be skipped with a warning, and the run
         // would end with status 11 for want of input.
         testing::fix_fragment_checksum(f);
         t.put("a.cdef", f), t.map(kA);
     },
     9,
     "Invalid input CDB (CLASS dsect 0 of file(@IN@/a.cdef): the class name is not in the data "
     "area)" +
         kExit},
    {"class section outside the file",
     [](StatusTest &t) {
         Buffer f = testing::class_fragment("ZEL.A", "RM");
         // The first directory entry starts at byte 80 and has its length at byte 8, after type
         // and offset. 0x10000 is more than the whole file holds.
         poke<uint32_t>(f, 80 + 8, 0x10000);  // the body's length
         testing::fix_fragment_checksum(f);
         t.put("a.cdef", f), t.map(kA);
     },
     9,
     "Invalid input CDB (CLASS dsect 0 of file(@IN@/a.cdef): the section lies outside the file)" +
         kExit},
    {"attribute value outside the data area",
     [](StatusTest &t) {
         Buffer f = testing::class_fragment("ZEL.A", "RM");
         Database db;
         Database::open(f, Kind::fragment, &db);
         const uint32_t at = db.entry(0).offset;
         hub_cdb_class h = load<hub_cdb_class>(f.data() + at);
         // Three offsets add up: the section in the file, the attribute array in the section, and
         // the field in the first record. That record is the text attribute "Name", whose value is
         // an offset that can be wrong.
         poke<uint32_t>(f, at + h.rsrc_pattrs.offset + offsetof(hub_cdb_pattr, default_value),
                        0x7FFFFFFF);
         testing::fix_fragment_checksum(f);
         t.put("a.cdef", f), t.map(kA);
     },
     9,
     "Invalid input CDB (CLASS dsect 0 of file(@IN@/a.cdef): resource persistent attribute 0 "
     "default value is not in the data area)" +
         kExit},
    {"two RSRC_MGR",
     [](StatusTest &t) {
         t.put("a.cdef", frag({5, 3, 3, 6})), t.map(kA);
     },
     10, "Invalid input CDB (found multiple resource manager dsects)" + kExit},
    {"manager name outside its section",
     [](StatusTest &t) {
         Buffer f = testing::class_fragment("ZEL.A", "RM");
         Database db;
         Database::open(f, Kind::fragment, &db);
         // Byte 8 of the section is name_offset. The text "RM" with its terminator fills offsets 0
         // to 2, so 3 is the first one outside.
         poke<uint32_t>(f, db.entry(1).offset + 8, 3);
         testing::fix_fragment_checksum(f);
         t.put("a.cdef", f), t.map(kA);
     },
     10,
     "Invalid input CDB (RSRC_MGR dsect 1 of file(@IN@/a.cdef): the manager name is not in its "
     "data area)" +
         kExit},
    {"no fragment", [](StatusTest &t) { t.map(kA); }, 11, "No input class dsects found" + kExit},
    {"no mapped fragment",
     [](StatusTest &t) { t.put("b.cdef", testing::class_fragment("ZEL.B", "RM")), t.map(kA); }, 11,
     "Skipping cdb(@IN@/b.cdef):  not defined in class id map.\nNo input class dsects found" +
         kExit},
    {"missing CMMAP",
     [](StatusTest &t) {
         // A VAR_CLASS section in the last place does not make up for the missing CMMAP.
         t.put("a.cdef", frag({5, 3, 4})), t.map(kA);
     },
     13, "Invalid input CDB (missing CMMAP dsect)" + kExit},
    {"no known section",
     [](StatusTest &t) {
         // Unknown types are not refused as such; the run fails because the sections it needs are
         // absent.
         t.put("a.cdef", frag({7, 99})), t.map(kA);
     },
     13, "Invalid input CDB (missing CMMAP dsect)" + kExit},
    {"two CMMAP",
     [](StatusTest &t) {
         t.put("a.cdef", frag({5, 3, 6, 6})), t.map(kA);
     },
     14, "Invalid input CDB (found duplicate CMMAP dsects)" + kExit},
    {"map catalog outside its section",
     [](StatusTest &t) {
         Buffer f = testing::class_fragment("ZEL.A", "RM");
         Database db;
         Database::open(f, Kind::fragment, &db);
         // Byte 16 of the section is data_offset, normally 32; 0x1000 lies behind the end of this
         // short section.
         poke<uint32_t>(f, db.entry(3).offset + 16, 0x1000);
         testing::fix_fragment_checksum(f);
         t.put("a.cdef", f), t.map(kA);
     },
     14,
     "Invalid input CDB (CMMAP dsect 3 of file(@IN@/a.cdef): the data area is beyond the "
     "section)" +
         kExit},
};

// GoogleTest finds this function by its name and uses it to print a failing parameter, which would
// otherwise appear as raw bytes.
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.what; }

std::string expand(std::string s, const std::string &in, const std::string &out,
                   const std::string &map) {
    // The first pair is written out to give the list its element type. Each search starts again
    // from the front, so a path must not contain its own marker, or the loop would not end.
    for (auto [key, value] : {std::pair{"@IN@", in}, {"@OUT@", out}, {"@MAP@", map}})
        for (size_t at; (at = s.find(key)) != std::string::npos;)
            s.replace(at, std::strlen(key), value);
    return s;
}

// The order matters: the old file is written before the setup runs, because a setup may change
// out_, and the message is expanded after it, so that it shows the changed path.
TEST_P(StatusTest, StopsWithItsStatusAndMessageAndNoOutput) {
    const StatusCase &c = GetParam();
    // These bytes are no database, so a run that got as far as replacing the output would end with
    // status 4 and not with the one expected.
    const Buffer old(300, 0x42);
    // Kept in a variable because db_path() follows out_, which a setup may have changed by the
    // time the file is read again.
    const std::string old_path = db_path();
    write_file(old_path, old);
    c.setup(*this);
    Outcome r = run();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, expand(c.message, in_, out_, map_));
    // A run that stops leaves an existing database as it was.
    EXPECT_EQ(read_file(old_path), old);
}

INSTANTIATE_TEST_SUITE_P(Classdefasm, StatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase> &info) {
                             std::string n;
                             // Test names may hold only letters, digits and underscores, so "class
                             // id -1" becomes "class_id__1". Descriptions that differ only in
                             // other characters would give the same name, which is not allowed.
                             for (const char *p = info.param.what; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

}  // namespace
}  // namespace pv::cdb
