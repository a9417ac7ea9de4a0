// The daemon object's parts that need no daemon process: the debug-control
// text, the directory paths and the long status report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pv/rmf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control_support.h"
#include "daemon_status.h"

namespace rmftest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace pv::rmf;

// ---- debug control ----

struct DebugCase {
    // May be null, which must leave both values as they were, just as an empty text does.
    const char *text;
    std::uint32_t info, size;          // before
    std::uint32_t wantInfo, wantSize;  // after
};

TEST(DebugControl, AppliesKnownItemsAndSkipsTheRest) {
    // The item's whole length counts, value included: "MEMMAP=" is 7 characters, so 73 more make
    // 80, which is skipped, and 72 more make 79, which is still applied.
    const std::string item80 = "MEMMAP=" + std::string(73, 'x');
    const std::string item79 = "MEMMAP=" + std::string(72, 'x');
    // In info, bit 1 is the memory map and bit 2 the allocation list. Items apply from left to
    // right: "MEMMAP,,NOALLOCS" on info 2 sets bit 1 to give 3, passes over the empty item, then
    // clears bit 2 to give 1. The size changes only with an item that turns the list on, where a
    // missing value means 0, so "allocs" turns 9 into 0 while "noallocs" keeps 9.
    const DebugCase cases[] = {
        {"MEMMAP,ALLOCS=0x100", 0, 0, 3, 256},
        {"allocs", 0, 9, 2, 0},
        {"ALLOCS=010", 0, 0, 2, 8},                   // octal by its prefix
        {"ALLOCS=0x100000001", 0, 0, 2, 0xFFFFFFFF},  // never wraps
        {"ALLOCS=12,allocs", 0, 0, 2, 0},
        {"Memmap", 0, 0, 0, 0},  // case-sensitive
        {"MEMMAP,,NOALLOCS", 2, 5, 1, 5},
        {"NOMEMMAP", 3, 9, 2, 9},
        {"nomemmap,noallocs", 3, 9, 0, 9},
        {"BOGUS=1,memmap", 0, 0, 1, 0},
        {"", 3, 4, 3, 4},
        {",", 3, 4, 3, 4},
        {item80.c_str(), 0, 0, 0, 0},  // 80 characters: skipped
        {item79.c_str(), 0, 0, 1, 0},
        {nullptr, 3, 4, 3, 4},
    };
    for (const DebugCase &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        std::atomic<std::uint32_t> info{c.info}, size{c.size};
        applyDebugControl(c.text, &info, &size);
        EXPECT_EQ(info.load(), c.wantInfo);
        EXPECT_EQ(size.load(), c.wantSize);
    }
}

TEST(DebugControl, TheOptionTableIsSortedForItsBinarySearch) {
    // A binary search misses names in a table that is out of order, so a new option must be
    // inserted at its strcmp position and not simply appended.
    EXPECT_TRUE(std::is_sorted(std::begin(debugOptionsList), std::end(debugOptionsList),
                               [](const DebugOption &a, const DebugOption &b) {
                                   return std::strcmp(a.name, b.name) < 0;
                               }));
    // The comparison takes the bare name first and the table entry second, and must return 0 when
    // an entry is compared with its own name.
    for (const DebugOption &o : debugOptionsList)
        EXPECT_EQ(RMDaemonV1::compareOption(o.name, &o), 0) << o.name;
}

// ---- directories ----

TEST(DaemonDirectories, PathsUpTo4094CharactersPass) {
    char buffer[kPathBufferSize];
    // "/var/pv/XK/run/mc/" is 18 characters.
    std::string fits(4094 - 18, 'n'), over(4095 - 18, 'n');
    // The limit is on the finished path, not on the name: 18 + 4076 = 4094 characters fit, while
    // one more in the name makes 4095 and throws.
    buildDirectoryPath(buffer, "/var/pv/%s/run/mc/%s", "XK", fits.c_str());
    EXPECT_EQ(std::strlen(buffer), 4094u);
    EXPECT_THROW(buildDirectoryPath(buffer, "/var/pv/%s/run/mc/%s", "XK", over.c_str()),
                 RMPathTooLongV1);
    EXPECT_THROW(buildDirectoryPath(buffer, "/var/pv/%s/log/mc/%s", "XK", over.c_str()),
                 RMPathTooLongV1);
}

TEST(DaemonDirectories, MakesMissingParentsAndRefusesAFileInTheWay) {
    namespace fs = std::filesystem;
    std::string root = (fs::temp_directory_path() / "pv-rmfd-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so from here on root names the
    // directory that was really made.
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    // The umask takes bits away from the mode of new directories, so it is pinned to 022 to make
    // the 0755 check independent of the caller's setting. It belongs to the whole process and is
    // put back at the end.
    mode_t saved = umask(022);
    std::string deep = root + "/XK/run/mc/ZEL.TestRM";
    makeDirectories("test", deep.c_str());
    makeDirectories("test", deep.c_str());  // there already: fine
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::ofstream(root + "/file") << "x";
    // Two different obstacles are tried: first a plain file where a parent directory is needed,
    // then a plain file at the very path asked for.
    EXPECT_THROW(makeDirectories("test", (root + "/file/sub").c_str()), RMOperErrorV1);
    EXPECT_THROW(makeDirectories("test", (root + "/file").c_str()), RMOperErrorV1);
    umask(saved);
    fs::remove_all(root);
}

// Both refusals come before the daemon touches a file or the controller.
TEST(DaemonConstruction, RefusesATooLongPathAndMissingClusterInformation) {
    FakeLibrary fake;
    // The pointer from setlocale may be overwritten by a later call, so the name is copied into a
    // string before the constructors run.
    std::string savedLocale = setlocale(LC_ALL, nullptr);
    // "/var/pv/id-1/log/mc/" is 20 characters.
    std::string over(4095 - 20, 'n');
    // 20 + 4075 = 4095 characters, one more than a path may have. The log path is two characters
    // longer than in the XK examples because the cluster name here is id-1.
    EXPECT_THROW(RMDaemonV1(over.c_str(), 0x40000, 0x500000, nullptr, nullptr), RMPathTooLongV1);
    // A result of 1 makes the cluster query fail, and the name of that call must then turn up in
    // the message of the exception.
    fake.script("cu_get_cluster_info", {1});
    try {
        RMDaemonV1 daemon("ZEL.TestRM", 0x40000, 0x500000, nullptr, nullptr);
        ADD_FAILURE() << "constructed without cluster information";
    } catch (const RMOperErrorV1 &e) {
        // getError hands the caller a reference of its own, which has to be released below.
        cu_error_t *error = e.getError();
        EXPECT_THAT(message_of(error), HasSubstr("cu_get_cluster_info"));
        cu_rel_error_1(error);
    }
    // Each failed construction gave its trace registration back.
    EXPECT_NE(pRmfTrace, nullptr);
    setlocale(LC_ALL, savedLocale.c_str());
}

// ---- status report ----

std::string &printed() {
    // The printer consists of plain functions with no context argument, so what they print has to
    // be gathered in a static. It outlives a test, hence the clear() calls before each report.
    static std::string text;
    return text;
}
// Behaves like printf for the report code and returns the formatted length. One call can add at
// most 8191 characters to the text; the rest of a longer one would be cut off.
int capture(const char *format, ...) {
    char line[8192];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    printed() += line;
    return n;
}
// The marker line shows in the captured text that the report asked for the short status, and at
// which point it did so.
int captureShort() {
    printed() += "<short status>\n";
    return 0;
}
const StatusPrinter kCapture{capture, captureShort};

// Newlines are dropped and blank lines kept as empty strings: "a\n\nb\n" gives "a", "" and "b",
// with no extra element after the last newline.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A memory-debug library with fixed figures and a two-region map whose
// addresses need more than 32 bits.
struct FakeMemDebug {
    // The members are static because the functions are installed as plain pointers and get no
    // object. SetUp must therefore reset them for each test.
    static inline bool haveStats = true, haveMap = true;
    static inline int frees = 0;
    // A result of -1 means there are no figures, and the report then leaves the section out. The
    // first figure needs more than 32 bits, so a printer that cut it short would be noticed.
    static int stats(uint64_t *a, uint64_t *b, uint64_t *c, uint64_t *d, uint64_t *e) {
        if (!haveStats) return -1;
        *a = 0x123456789ULL, *b = 4096, *c = 12, *d = 40, *e = 640;
        return 0;
    }
    // Only the process's own pid gets a map, so a report that asked about another process would
    // lose its map section and fail the tests.
    static db_memmap_t *map(int pid) {
        if (!haveMap || pid != getpid()) return nullptr;
        // The braces zero the whole structure, so the region types that get no total below are
        // reported as 0x00000000 (0).
        auto *m = new db_memmap_t{};
        // The first initializer is the link to the next region. The heap region ends the list and
        // the program region, made after it, points to it, so a walk meets program first and heap
        // second.
        auto *heap = new db_region_t{nullptr,           0x555500001000ULL,
                                     0x555500003000ULL, {'r', 'w', '-', 'p'},
                                     DB_REGION_HEAP,    const_cast<char *>("[heap]")};
        auto *code = new db_region_t{heap,
                                     0x1000,
                                     0x2000,
                                     {'r', '-', 'x', 'p'},
                                     DB_REGION_PROGRAM,
                                     const_cast<char *>("/usr/sbin/pavo/bin/ZEL.TestRMd")};
        m->first = code;
        m->total = 0x3000;
        m->type_totals[DB_REGION_PROGRAM] = 0x1000;
        m->type_totals[DB_REGION_HEAP] = 0x2000;
        return m;
    }
    // Blocks strictly larger than min are meant, so a limit of 256 prints as "block of 257+".
    static void list(db_memmap_t *, const char *prefix, uint32_t min,
                     int (*print)(const char *, ...)) {
        print("%sblock of %u+\n", prefix, min + 1);
    }
    // Releases the map and its regions, and counts the call so that a test can tell whether each
    // map it handed out came back exactly once.
    static void free(db_memmap_t *m) {
        ++frees;
        for (db_region_t *r = m->first; r != nullptr;) {
            // The link is read before the region that holds it is deleted.
            db_region_t *next = r->next;
            delete r;
            r = next;
        }
        delete m;
    }
};

class StatusTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        // memDebug is shared by the whole program, so the calls found here are kept and TearDown
        // puts them back before the base class cleans up.
        saved_ = memDebug;
        memDebug = {FakeMemDebug::stats, FakeMemDebug::map, FakeMemDebug::list, FakeMemDebug::free};
        FakeMemDebug::haveStats = FakeMemDebug::haveMap = true;
        FakeMemDebug::frees = 0;
        printed().clear();
    }
    void TearDown() override {
        memDebug = saved_;
        ControlTest::TearDown();
    }
    // Clearing first makes the result hold this one report only, even when a test asks for
    // several.
    std::string report(std::uint32_t info, std::uint32_t size) {
        printed().clear();
        writeStatusReport(kCapture, start_, info, size);
        return printed();
    }
    // The lines from the first that begins with `from` up to, not
    // including, the first after it that begins with `to`.
    static std::vector<std::string> section(const std::string &text, const std::string &from,
                                            const std::string &to) {
        std::vector<std::string> all = lines(text), out;
        bool in = false;
        for (const std::string &l : all) {
            // The opening line is not tested against the end prefix, so both may match the same
            // line. An empty end prefix means up to the end of the text.
            if (!in && l.rfind(from, 0) == 0)
                in = true;
            else if (in && !to.empty() && l.rfind(to, 0) == 0)
                break;
            if (in) out.push_back(l);
        }
        return out;
    }

    // 365 days after the epoch, a fixed moment, so the start time printed does not depend on when
    // the test runs.
    struct timeval start_ {
        86400 * 365, 0
    };
    MemDebugCalls saved_;
};

// Uses no fixture because it needs the state in which no manager exists; the first assertion stops
// the test if another one has left a manager behind. Both debug switches are on, yet nothing
// beyond the short status may appear.
TEST(StatusReport, WithoutAManagerOnlyTheShortStatus) {
    ASSERT_EQ(pRmcp, nullptr);
    printed().clear();
    writeStatusReport(kCapture, {0, 0}, RMDaemonV1::kDebugMemMap | RMDaemonV1::kDebugAllocs, 0);
    EXPECT_EQ(printed(), "<short status>\n\n");
}

TEST_F(StatusTest, TheManagerItsMemoryAndItsClasses) {
    // ZEL.Test (3) has no resources; ZEL.Other (4), bound, has a bound, an
    // unbound and a deleted one. Newest first in both lists.
    auto *other = new LogClass(rmcp, "ZEL.Other");
    // Setting a token is what the report must show as Bound for this class; the resource below
    // gets one of its own for the same reason.
    other->setLibraryToken(reinterpret_cast<rm_lib_token_t>(0x77));
    pv_resource_id_t r1{0x11, 0x12, 0x13, 0x14}, r2{0x21, 0x22, 0x23, 0x24}, r3{0x31, 0, 0, 0};
    pv_resource_handle_t h1 = cu_gen_resource_handle_ext_1(r1, 5, 4, 1),
                         h2 = cu_gen_resource_handle_ext_1(r2, 0xffff, 4, 0),
                         h3 = cu_gen_resource_handle_ext_1(r3, 0xffff, 4, 0);
    auto *bound = new LogResource(&h1, other);
    bound->setLibraryToken(reinterpret_cast<rm_lib_token_t>(0x78));
    new LogResource(&h2, other);
    (new LogResource(&h3, other))->deleteRcp();

    std::string text = report(RMDaemonV1::kDebugMemMap | RMDaemonV1::kDebugAllocs, 256);
    std::vector<std::string> all = lines(text);
    char when[80];
    time_t seconds = start_.tv_sec;
    struct tm local;
    // The expected time goes through the local zone and the current locale's %c, so it is computed
    // here rather than written out as a fixed string.
    localtime_r(&seconds, &local);
    strftime(when, sizeof when, "%c", &local);
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[0], "Subsystem         : ZEL.TestRM");
    EXPECT_EQ(all[1], "PID               : " + std::to_string(getpid()));
    EXPECT_EQ(all[2], "Cluster Name      : XK");
    EXPECT_EQ(all[3], "Node Number       : 7");
    EXPECT_EQ(all[4], std::string("Daemon start time : ") + when);
    EXPECT_EQ(all[5], "");
    std::vector<std::string> malloc =
        section(text, "Information from malloc", "Information from Mem");
    // Six lines are the heading, four figures and the closing blank line. The figures change from
    // run to run, so only their labels are compared.
    ASSERT_EQ(malloc.size(), 6u);
    const char *labels[] = {"   Total Space    : 0x", "   Allocated Space: 0x",
                            "   Unused Space   : 0x", "   Freeable Space : 0x"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(malloc[1 + i].rfind(labels[i], 0), 0u) << malloc[1 + i];
    EXPECT_EQ(malloc[5], "");

    EXPECT_EQ(section(text, "Information from Mem Debug:", "Total Address"),
              (std::vector<std::string>{
                  "Information from Mem Debug:",
                  "   Total Bytes Allocated   : 0x123456789 (4886718345)",
                  "   Largest Block Allocated : 0x00001000 (4096)",
                  "   Number of Blocks in Use : 12",
                  "   Total Number of Blocks  : 40",
                  "   Overhead Bytes          : 0x00000280 (640)",
                  "",
              }));
    // Hexadecimal figures are padded to eight digits but never cut, which is why the heap region's
    // addresses show twelve. All seven region headings appear, even those with no regions under
    // them.
    EXPECT_EQ(
        section(text, "Total Address Space Used", "Class Name"),
        (std::vector<std::string>{
            "Total Address Space Used : 0x00003000 (12288) ",
            "   Program               : 0x00001000 (4096)",
            "   Heap                  : 0x00002000 (8192)",
            "   Stack                 : 0x00000000 (0)",
            "   Shared Library        : 0x00000000 (0)",
            "   Mapped File           : 0x00000000 (0)",
            "   Anonymous             : 0x00000000 (0)",
            "   System                : 0x00000000 (0)",
            "",
            "Program Regions:",
            "   0x00001000-0x00002000 0x00001000 (   4096) r-xp /usr/sbin/pavo/bin/ZEL.TestRMd",
            "Heap Regions:",
            "   0x555500001000-0x555500003000 0x00002000 (   8192) rw-p [heap]",
            "Stack Regions:",
            "Shared Library Regions:",
            "Mapped File Regions:",
            "Anonymous Regions:",
            "System Regions:",
            "",
            "Memory Allocations (size > 256)",
            "   block of 257+",
            "",
        }));
    // The totals, the region lists and the allocation list all come from one map, which has to be
    // given back once.
    EXPECT_EQ(FakeMemDebug::frees, 1);
    // The header word comes from the library that makes the handle, so it is printed from the
    // handle, while the four id words are known and spelled out.
    char l1[128], l2[128];
    std::snprintf(l1, sizeof l1,
                  "  Resource Handle : 0x%08x 0x00000011 0x00000012 0x00000013 0x00000014 Bound",
                  h1.header);
    std::snprintf(l2, sizeof l2,
                  "  Resource Handle : 0x%08x 0x00000021 0x00000022 0x00000023 0x00000024 NotBound",
                  h2.header);
    // The newer class comes first, and within it the newer resource l2 precedes l1. The third
    // resource is absent because it was deleted.
    EXPECT_EQ(section(text, "Class Name", ""), (std::vector<std::string>{
                                                   "Class Name(Id)    : ZEL.Other(0x04) Bound",
                                                   l2,
                                                   l1,
                                                   "",
                                                   "Class Name(Id)    : ZEL.Test(0x03) Not Bound",
                                               }));
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(StatusTest, MemoryDebugSectionsComeOnlyWithWhatTheLibraryGives) {
    struct Case {
        bool stats, map;
        std::uint32_t info;
    };
    // The first two cases have both switches on but no map, so neither regions nor allocations can
    // be listed. The third has a map with the switches off, which leaves only the totals.
    for (const Case &c : {Case{false, false, 3}, Case{true, false, 3}, Case{false, true, 0}}) {
        SCOPED_TRACE(testing::Message() << c.stats << c.map << c.info);
        FakeMemDebug::haveStats = c.stats;
        FakeMemDebug::haveMap = c.map;
        std::string text = report(c.info, 0);
        EXPECT_EQ(text.find("Information from Mem Debug:") != std::string::npos, c.stats);
        EXPECT_EQ(text.find("Total Address Space Used") != std::string::npos, c.map);
        // Without the switches the map has its totals only.
        EXPECT_THAT(text, Not(HasSubstr("Regions:")));
        EXPECT_THAT(text, Not(HasSubstr("Memory Allocations")));
        EXPECT_THAT(text, HasSubstr("Class Name(Id)    : ZEL.Test(0x03) Not Bound\n"));
    }
    // Just the third case received a map, so one release is due; a report without a map must not
    // call free.
    EXPECT_EQ(FakeMemDebug::frees, 1);
}

}  // namespace
}  // namespace rmftest
