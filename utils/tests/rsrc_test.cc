/*
 * Checks resource handles, the text form of resource ids, the generator of ids and the hardware
 * address it uses. The handle and text cases only compute on values. The RsrcIds cases share one
 * lock file at a fixed path and the library's error record, so the fixture skips them outside a
 * sandbox and clears the error after each. An id pairs the hardware address (id1, id2) with a time
 * (id3, id4). Ids made on one node therefore differ only if their times do, which the later cases
 * press with processes, threads and a lock file replaced midway.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pv/cu.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Takes the header as given, without the masking cu_gen_resource_handle_1 does, so that cases can
// set bits such as 13.
pv_resource_handle_t handle(pv_uint32_t header, pv_uint32_t id1, pv_uint32_t id2,
                            pv_uint32_t id3 = 0, pv_uint32_t id4 = 0) {
    return pv_resource_handle_t{header, {id1, id2, id3, id4}};
}

TEST(RsrcHandle, BuildersAndAccessors) {
    // Header layout: location in bits 16 to 31, fixed flag in bit 14, class in bits 0 to 12. Here
    // that is 3 << 16, plus 0x4000, plus 0x2001 & 0x1FFF = 1.
    pv_resource_handle_t h = cu_gen_resource_handle_1(0x1122334455667788ull, 3, 0x2001, 1);
    EXPECT_EQ(h.header, 0x00034001u);  // class 0x2001 keeps only its low 13 bits
    EXPECT_EQ(h.id.id1, 0x55667788u);
    EXPECT_EQ(h.id.id2, 0x11223344u);
    EXPECT_EQ(h.id.id3, 0u);
    EXPECT_EQ(h.id.id4, 0u);
    EXPECT_EQ(cu_get_resource_location_1(&h), 3);
    EXPECT_EQ(cu_get_resource_class_id_1(&h), 1);
    EXPECT_EQ(cu_rsrc_is_fixed_1(&h), 1);
    EXPECT_EQ(cu_get_resource_id_1(&h), 0x1122334455667788ull);

    pv_resource_id_t id{1, 2, 0x80000003u, 4};
    h = cu_gen_resource_handle_ext_1(id, 0xFFFE, 0x1FFF, 0);
    EXPECT_EQ(h.header, 0xFFFE1FFFu);
    EXPECT_EQ(cu_rsrc_is_fixed_1(&h), 0);
    pv_resource_id_t back = cu_get_resource_id_ext_1(&h);
    EXPECT_EQ(std::tie(back.id1, back.id2, back.id3, back.id4),
              std::make_tuple(1u, 2u, 0x80000003u, 4u));
    // The 64-bit getter sees only id1 as low and id2 as high half; id3 and id4 are dropped.
    EXPECT_EQ(cu_get_resource_id_1(&h), 0x0000000200000001ull);

    // Any non-zero flag sets bit 14.
    h = cu_gen_resource_handle_1(5, 3, 7, -1);
    EXPECT_EQ(h.header, 0x00034007u);

    // The location setter leaves every other header bit alone.
    h = handle(0x1234FFFF, 0, 0);
    cu_set_resource_location_1(&h, 0xABCD);
    EXPECT_EQ(h.header, 0xABCDFFFFu);
}

TEST(RsrcHandle, CanonicalFormMovesOnlyTheLocation) {
    for (int fixed : {0, 1}) {
        pv_resource_handle_t h = cu_gen_resource_handle_ext_1({9, 8, 7, 6}, 5, 42, fixed);
        pv_resource_handle_t c = cu_get_canon_hndl_1(&h);
        EXPECT_EQ(cu_get_resource_location_1(&c), 0xFFFF);
        EXPECT_EQ(c.header & 0xFFFF, h.header & 0xFFFF);
        EXPECT_EQ(std::tie(c.id.id1, c.id.id2, c.id.id3, c.id.id4),
                  std::make_tuple(9u, 8u, 7u, 6u));
        EXPECT_EQ(cu_get_resource_location_1(&h), 5);  // the original is untouched
        // Location belongs to the identity only while the fixed flag is set. Moving 5 to 0xFFFF
        // therefore makes a fixed handle another resource and leaves the other one the same.
        EXPECT_EQ(cu_rsrcs_are_same_1(&h, &c), fixed ? 0 : 1);
    }
}

struct OrderCase {
    const char *what;
    pv_resource_handle_t a, b;
    int cmp;  // a against b; same resource exactly when 0
};

TEST(RsrcHandle, IdentityAndOrder) {
    // The order is decided by the low 16 header bits, then the location if bit 14 is set, then
    // id2, id1, id4, id3, and the first difference settles it. 0x00010005 and 0x00020005 agree in
    // 0x0005 and have bit 14 clear, so their ids decide; 0x00014005 and 0x00024005 have it set,
    // and location 1 comes first.
    const OrderCase cases[] = {
        {"equal", handle(0x00010005, 1, 2, 3, 4), handle(0x00010005, 1, 2, 3, 4), 0},
        {"location ignored when not fixed", handle(0x00010005, 1, 2), handle(0x00020005, 1, 2), 0},
        {"smaller location first when fixed", handle(0x00014005, 1, 2), handle(0x00024005, 1, 2),
         -1},
        {"location compares unsigned", handle(0xFFFF4005, 1, 2), handle(0x00014005, 1, 2), 1},
        {"fixed flag is part of identity", handle(0x00010005, 1, 2), handle(0x00014005, 1, 2), -1},
        {"bit 13 is part of identity", handle(0x00000001, 0, 0), handle(0x00002001, 0, 0), -1},
        {"class decides before location", handle(0x00094002, 0, 0), handle(0x00014001, 0, 0), 1},
        {"class decides before id", handle(0x00000001, 9, 9), handle(0x00000002, 0, 0), -1},
        {"location decides before id", handle(0x00014001, 9, 9), handle(0x00024001, 0, 0), -1},
        {"id ignores location when not fixed", handle(0x00010001, 2, 0), handle(0x00020001, 1, 0),
         1},
        {"id2 before id1", handle(0x1, 0, 1), handle(0x1, 0xFFFFFFFF, 0), 1},
        {"id1 compares unsigned", handle(0x1, 0x80000000, 0), handle(0x1, 1, 0), 1},
        {"id4 before id3", handle(0x1, 0, 0, 0, 1), handle(0x1, 0, 0, 0xFFFFFFFF, 0), 1},
        {"id3 compares unsigned", handle(0x1, 0, 0, 1, 0), handle(0x1, 0, 0, 0x80000000, 0), -1},
        {"id1/id2 before id3/id4", handle(0x1, 1, 0, 0, 0), handle(0x1, 0, 0, 5, 5), 1},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cu_rsrc_hndl_cmp_1(&c.a, &c.b), c.cmp);
        // Swapping the operands has to flip the sign, or the order would be no use for sorting.
        EXPECT_EQ(cu_rsrc_hndl_cmp_1(&c.b, &c.a), -c.cmp);
        EXPECT_EQ(cu_rsrcs_are_same_1(&c.a, &c.b), c.cmp == 0 ? 1 : 0);
        EXPECT_EQ(cu_rsrcs_are_same_1(&c.b, &c.a), c.cmp == 0 ? 1 : 0);
    }
}

TEST(RsrcHandle, TheInvalidHandleIsNoRealHandle) {
    // Its class id 0x1FFF is one no real handle carries.
    for (pv_uint32_t cls : {0u, 1u, 0x100u, 0x1FFEu})
        for (int fixed : {0, 1}) {
            SCOPED_TRACE(cls);
            pv_resource_handle_t h = cu_gen_resource_handle_1(0, 0, cls, fixed);
            EXPECT_EQ(cu_rsrcs_are_same_1(&h, cu_ptr_invld_rsrc_hndl_1), 0);
            EXPECT_NE(cu_rsrc_hndl_cmp_1(&h, cu_ptr_invld_rsrc_hndl_1), 0);
        }
}

pv_resource_id_t id_of(pv_uint64_t hw, pv_uint64_t t) {
    // The hardware address fills id1 and id2, the time id3 and id4, low half first in both.
    return pv_resource_id_t{static_cast<pv_uint32_t>(hw), static_cast<pv_uint32_t>(hw >> 32),
                            static_cast<pv_uint32_t>(t), static_cast<pv_uint32_t>(t >> 32)};
}

std::string text_of(pv_resource_id_t id) {
    // 128 bits at 6 a character need 22 characters; then come the NUL and one guard byte.
    char buf[24];
    std::memset(buf, '#', sizeof buf);
    cu_rsrc_id_to_string_1(id, buf);
    EXPECT_EQ(buf[22], '\0');
    EXPECT_EQ(buf[23], '#');  // nothing beyond the 23 bytes
    return buf;
}

bool same_id(const pv_resource_id_t &a, const pv_resource_id_t &b) {
    return a.id1 == b.id1 && a.id2 == b.id2 && a.id3 == b.id3 && a.id4 == b.id4;
}

TEST(RsrcIdText, KnownForms) {
    // Digits count 0 to 9, A to Z 10 to 35, a to z 36 to 61, ~ 62 and _ 63. Character 0 holds only
    // 2 bits, as 2 + 21 * 6 = 128, so all ones begins with 3. Character 11 straddles both halves:
    // hw = 1 gives 1 << 4 = 16, a G.
    const struct {
        pv_uint64_t hw, t;
        const char *text;
    } cases[] = {
        {0, 0, "0000000000000000000000"},
        {~0ull, ~0ull, "3_____________________"},
        {1ull << 62, 0, "1000000000000000000000"},  // hw bits 62-63 alone in character 0
        {1ull << 56, 0, "0100000000000000000000"},  // character 1 holds bits 56-61
        {1ull << 2, 0, "0000000000100000000000"},   // character 10 holds bits 2-7
        {1, 0, "00000000000G0000000000"},           // hw bits 0-1 are the high part of 11
        {0, 1ull << 60, "0000000000010000000000"},  // t bits 60-63 are its low part
        {0, 1ull << 54, "0000000000001000000000"},  // character 12 holds bits 54-59
        {0, 1, "0000000000000000000001"},
        {0, 62, "000000000000000000000~"},
        {0, 0x0123456789ABCDEFull, "0000000000004ZHMU9gytl"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        pv_resource_id_t id = id_of(c.hw, c.t);
        EXPECT_EQ(text_of(id), c.text);
        // Filled with 7 so that a field the parser leaves alone shows up.
        pv_resource_id_t back{7, 7, 7, 7};
        cu_rsrc_id_from_string_1(&back, c.text);
        EXPECT_TRUE(same_id(back, id));
    }
}

TEST(RsrcIdText, RoundTripOfAnyId) {
    std::mt19937_64 rng(20240601);
    for (int i = 0; i < 2000; ++i) {
        pv_uint64_t hw = rng(), t = rng();
        if (i % 4 == 0) t |= 0xF000000000000000ull;  // the top time bits share character 11
        pv_resource_id_t id = id_of(hw, t), back{};
        std::string text = text_of(id);
        cu_rsrc_id_from_string_1(&back, text.c_str());
        ASSERT_TRUE(same_id(back, id)) << text;
    }
}

TEST(RsrcIdText, ShortAndForeignTexts) {
    // Exactly sized heap buffers: the sanitizer catches any read past them.
    std::vector<char> shorter{'1', 'A', '\0'};
    pv_resource_id_t id{9, 9, 9, 9};
    cu_rsrc_id_from_string_1(&id, shorter.data());
    // The 1 in character 0 is bit 62, the A in character 1 is 10 << 56, and the places after the
    // NUL count as 0.
    EXPECT_TRUE(same_id(id, id_of((1ull << 62) | (10ull << 56), 0)));

    std::string full = text_of(id_of(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull));
    // A full text needs no NUL: reading has to stop after 22 characters.
    std::vector<char> unterminated(full.begin(), full.end());  // 22 bytes, no NUL
    cu_rsrc_id_from_string_1(&id, unterminated.data());
    EXPECT_TRUE(same_id(id, id_of(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull)));

    std::string foreign = full;
    foreign[21] = '!';  // counts 0
    cu_rsrc_id_from_string_1(&id, foreign.c_str());
    // The last character holds time bits 0 to 5, so only these are cleared.
    EXPECT_TRUE(same_id(id, id_of(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull & ~0x3Full)));

    cu_rsrc_id_from_string_1(&id, "");
    EXPECT_TRUE(same_id(id, id_of(0, 0)));
}

// Id generation uses the node's fixed lock path: only inside the sandbox.
class RsrcIds : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("PV_SANDBOXED") == nullptr) GTEST_SKIP() << "needs testing/sandbox";
        // Made anew for each test, as one of them removes the directory.
        std::filesystem::create_directories("/var/pv/lck");
    }
    void TearDown() override { cu_set_no_error_1(); }
};

void expect_errno_error(int rc, const char *text, int err) {
    EXPECT_EQ(rc, 1);
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cu_error_id, 1);
    EXPECT_EQ(e->cu_ffdc_id, nullptr);
    EXPECT_EQ(e->cu_msg_cat, nullptr);
    EXPECT_EQ(e->cu_msg_set, 0);
    EXPECT_EQ(e->cu_msg_num, 0);
    // The text keeps its %d; the errno travels beside it as the single integer argument.
    EXPECT_STREQ(e->cu_msg_default, text);
    ASSERT_EQ(e->cu_arg_cnt, 1u);
    EXPECT_EQ(e->cu_args[0].cu_arg_type, CU_ERROR_ARG_INT);
    EXPECT_EQ(e->cu_args[0].cu_arg_value.cu_arg_int, err);
    cu_rel_error_1(e);
}

int current_error_id() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    // After a success a record still comes back, with id 0.
    int id = e->cu_error_id;
    cu_rel_error_1(e);
    return id;
}

TEST_F(RsrcIds, MissingLockDirectoryOrFile) {
    // The init call creates the file but not its directory, and generating creates neither, so
    // both calls end in ENOENT.
    std::filesystem::remove_all("/var/pv/lck");
    expect_errno_error(cu_gen_rsrc_ids_init_1(),
                       "Error creating the global lock file for UUIDs. errno=%d\n", ENOENT);
    pv_resource_id_t id;
    expect_errno_error(cu_gen_rsrc_ids_1(&id, 1),
                       "Error accessing the global lock file for UUIDs. errno=%d\n", ENOENT);
}

TEST_F(RsrcIds, InitCreatesTheLockFileAndClearsTheError) {
    ::umask(022);
    // An error is planted first, so that id 0 afterwards proves the call cleared it.
    cu_set_error_1(5, nullptr, nullptr, 0, 0, "earlier\n");
    ASSERT_EQ(cu_gen_rsrc_ids_init_1(), 0);
    EXPECT_EQ(current_error_id(), 0);
    struct stat st;
    ASSERT_EQ(stat("/var/pv/lck/ids.lock", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A umask of 022 takes away only write bits for group and others, so 0700 shows they were
    // given no read or execute bits either.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(cu_gen_rsrc_ids_init_1(), 0);  // again, with the file there
}

pv_uint64_t time_of(const pv_resource_id_t &id) {
    return (static_cast<pv_uint64_t>(id.id4) << 32) | id.id3;
}

TEST_F(RsrcIds, IdsCarryTheHardwareIdAndRisingTimes) {
    ASSERT_EQ(cu_gen_rsrc_ids_init_1(), 0);
    pv_uint64_t hwid = 0;
    ASSERT_EQ(cu_get_hwid_1(&hwid), 0);
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    pv_resource_id_t ids[3];
    cu_set_error_1(5, nullptr, nullptr, 0, 0, "earlier\n");
    ASSERT_EQ(cu_gen_rsrc_ids_1(ids, 3), 0);
    EXPECT_EQ(current_error_id(), 0);
    // Taken after the call: the times have to lie between both clock readings, so the generator
    // may not run ahead of the clock to keep its times apart.
    gettimeofday(&after, nullptr);
    pv_uint64_t lo = before.tv_sec * 1000000000ull + before.tv_usec * 1000ull;
    pv_uint64_t hi = after.tv_sec * 1000000000ull + after.tv_usec * 1000ull;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ids[i].id1, static_cast<pv_uint32_t>(hwid));
        EXPECT_EQ(ids[i].id2, static_cast<pv_uint32_t>(hwid >> 32));
        pv_uint64_t t = time_of(ids[i]);
        EXPECT_EQ(t % 1000, 0u);  // microsecond resolution
        EXPECT_GE(t, lo);
        EXPECT_LE(t, hi);
        if (i > 0) {
            EXPECT_GE(t, time_of(ids[i - 1]) + 1000);
        }
    }
    EXPECT_EQ(cu_gen_rsrc_ids_1(nullptr, 0), 0);
}

std::vector<std::string> generate(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        pv_resource_id_t id;
        // One id per call, so the callers contend again for every id. A failure returns an empty
        // list, which the size checks then catch.
        if (cu_gen_rsrc_ids_1(&id, 1) != 0) return {};
        out.push_back(text_of(id));
    }
    return out;
}

TEST_F(RsrcIds, UniqueAcrossProcesses) {
    ASSERT_EQ(cu_gen_rsrc_ids_init_1(), 0);
    constexpr int per_child = 2000;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    struct Child {
        pid_t pid;
        FILE *out;
    };
    std::vector<Child> children;
    for (int c = 0; c < 2; ++c) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            // The gate opens by end of file, which needs every write end closed, this inherited
            // one included. A byte or an error instead means exit code 2.
            close(go[1]);
            char b;
            if (read(go[0], &b, 1) != 0) _exit(2);  // both start together
            std::string all;
            for (const std::string &t : generate(per_child)) all += t + "\n";
            bool ok = write(fds[1], all.data(), all.size()) == static_cast<ssize_t>(all.size());
            _exit(ok ? 0 : 1);
        }
        // Closed before the next fork. The second child would otherwise inherit it, and the reader
        // of the first would see no end until the second had ended too.
        close(fds[1]);
        children.push_back({pid, fdopen(fds[0], "r")});
    }
    close(go[0]);
    close(go[1]);  // releases both children at once
    std::set<std::string> seen;
    std::size_t total = 0;
    for (Child &c : children) {
        char line[64];
        while (std::fgets(line, sizeof line, c.out) != nullptr) {
            seen.insert(line);
            ++total;
        }
        std::fclose(c.out);
        int status = 0;
        // Done only after the pipe is read to its end, so the parent never waits for a child that
        // is blocked on a full pipe.
        ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(total, 2u * per_child);
    // A set drops duplicates, so equal sizes mean that no id came twice.
    EXPECT_EQ(seen.size(), total);
}

TEST_F(RsrcIds, UniqueAcrossThreads) {
    ASSERT_EQ(cu_gen_rsrc_ids_init_1(), 0);
    std::vector<std::string> a, b;
    std::thread ta([&] { a = generate(300); });
    std::thread tb([&] {
        b = generate(150);
        cu_gen_rsrc_ids_init_1();  // re-reading the hardware id meanwhile is harmless
        auto more = generate(150);
        b.insert(b.end(), more.begin(), more.end());
    });
    ta.join();
    tb.join();
    std::set<std::string> seen(a.begin(), a.end());
    seen.insert(b.begin(), b.end());
    // Checked beside the set's size so that a thread whose generate failed cannot go unseen.
    EXPECT_EQ(a.size() + b.size(), 600u);
    EXPECT_EQ(seen.size(), 600u);
}

// A process that opens a lock file put in place of the one another process
// holds does not wait for it. The two calls must still be serialised (times
// that interleave are what lets two processes make the same id).
TEST_F(RsrcIds, SerialisedWhenTheLockFileIsReplacedMeanwhile) {
    ASSERT_EQ(cu_gen_rsrc_ids_init_1(), 0);
    // With times at least a microsecond apart, one call of 1000 spans at least 999 microseconds,
    // which gives two unserialised calls room to overlap.
    constexpr pv_uint32_t n = 1000;
    int go[2], back[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(back), 0);
    pid_t pid = fork();  // before any thread holds the generator's mutex
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[1]);
        close(back[0]);
        char b;
        if (read(go[0], &b, 1) != 1) _exit(2);
        std::vector<pv_resource_id_t> ids(n);
        if (cu_gen_rsrc_ids_1(ids.data(), n) != 0) _exit(3);
        std::string all;
        for (const pv_resource_id_t &id : ids) all += std::to_string(time_of(id)) + "\n";
        bool ok = write(back[1], all.data(), all.size()) == static_cast<ssize_t>(all.size());
        _exit(ok ? 0 : 1);
    }
    close(go[0]);
    // Without this the fscanf loop below would never see the end of the pipe.
    close(back[1]);

    std::vector<pv_resource_id_t> mine(n);
    int rc = -1;
    std::thread t([&] { rc = cu_gen_rsrc_ids_1(mine.data(), n); });
    // Once the thread holds the lock, put a new lock file in place and let
    // the child generate under that one.
    int probe = open("/var/pv/lck/ids.lock", O_RDWR);
    bool held = false;
    for (int i = 0; i < 5000 && probe >= 0 && !held; ++i) {
        // Built anew each turn, since F_OFD_GETLK overwrites it; it also demands l_pid 0, which
        // the empty braces give.
        struct flock lk {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        // Asks whether a write lock could be had, without taking one. The open-file-description
        // form is needed because plain F_GETLK does not report locks of the calling process, and
        // the holder is a thread of this one.
        held = fcntl(probe, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
        if (!held) usleep(1000);
    }
    if (probe >= 0) close(probe);
    EXPECT_TRUE(held);
    // What another process's init does; ours would wait for the thread.
    EXPECT_EQ(unlink("/var/pv/lck/ids.lock"), 0);
    // A new file at the same path is another inode. The thread's lock stays on the unlinked one,
    // so it does not keep the child from locking this one.
    int fresh = open("/var/pv/lck/ids.lock", O_RDWR | O_CREAT, 0700);
    EXPECT_GE(fresh, 0);
    if (fresh >= 0) close(fresh);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);

    std::vector<pv_uint64_t> theirs;
    FILE *in = fdopen(back[0], "r");
    unsigned long long v;
    while (std::fscanf(in, "%llu", &v) == 1) theirs.push_back(v);
    std::fclose(in);
    t.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(rc, 0);
    // Stops here if the child failed: front() and back() below need elements.
    ASSERT_EQ(theirs.size(), n);
    // Each call's times rise, so serialised calls have disjoint ranges.
    bool mine_first = time_of(mine.back()) < theirs.front();
    // For 10..20 against 21..30 one of the two is true; for 10..20 against 15..30 neither is.
    bool theirs_first = theirs.back() < time_of(mine.front());
    EXPECT_TRUE(mine_first || theirs_first)
        << time_of(mine.front()) << ".." << time_of(mine.back()) << " against " << theirs.front()
        << ".." << theirs.back();
}

// The hardware address checked against the kernel's own listing of the
// interfaces that have an Internet address.
TEST(RsrcHwid, IsTheAddressOfAnInternetInterface) {
    // Starts non-zero, so that a result of 0 can only come from the call.
    pv_uint64_t hwid = 12345;
    ASSERT_EQ(cu_get_hwid_1(&hwid), 0);
    EXPECT_EQ(hwid >> 48, 0u);

    std::set<pv_uint64_t> candidates;
    struct ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (struct ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        std::ifstream f(std::string("/sys/class/net/") + a->ifa_name + "/address");
        unsigned b[6];
        std::string text;
        if (!(f >> text) || std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2],
                                        &b[3], &b[4], &b[5]) != 6) {
            continue;
        }
        pv_uint64_t v = 0;
        // The first byte ends up highest: bytes 1, 2, 3 would give 0x010203.
        for (unsigned x : b) v = (v << 8) | x;
        // The loopback interface has an Internet address but an all-zero hardware address, and is
        // left out.
        if (v != 0) candidates.insert(v);
    }
    freeifaddrs(list);
    // With no such interface the call still succeeds and gives 0. With several, any of them will
    // do, as the choice is not fixed here.
    if (candidates.empty()) {
        EXPECT_EQ(hwid, 0u);
    } else {
        EXPECT_EQ(candidates.count(hwid), 1u) << std::hex << hwid;
    }
}

}  // namespace
