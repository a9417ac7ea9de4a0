// The "_SEA" trace component: routine-end records at the levels that write
// them, the diagnosis recorders, and the caller's error across the first
// registration.
#include <pv/tr.h>
#include <pv/tr_file.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "sec_test.h"

namespace sectest {
namespace {

using namespace pv::tr;
using Bytes = std::vector<std::uint8_t>;

// Set by open_trace and read by sea_records, so a test has to open the trace first.
std::string kTraceFile;

// A new trace file for this process.
void open_trace(const char *levels) {
    // The process id keeps tests that run in different processes from sharing a file.
    kTraceFile = "/var/pv/trace/sec." + std::to_string(getpid());
    std::filesystem::create_directories("/var/pv/trace");
    // A file left by an earlier process with the same id would add its old records to those
    // counted.
    std::filesystem::remove(kTraceFile);
    ASSERT_EQ(tr_set_trace_levels_1(levels), 0);
    ASSERT_EQ(tr_set_filename_1(kTraceFile.c_str()), 0);
}

// What items holds depends on type: for kData the raw blocks, with any NUL that was recorded; for
// kStrings the strings without their NUL; for kId nothing.
struct Record {
    std::uint16_t type;
    std::uint32_t id;
    std::vector<std::string> items;  // data blocks or strings
};

// The "_SEA" records of the trace file, oldest first (the file is new and
// small: it has not wrapped).
std::vector<Record> sea_records() {
    // Records may still be in the trace library's buffers; the flush brings them into the file
    // before it is read.
    EXPECT_EQ(tr_flush_1(), 0);
    std::ifstream in(kTraceFile, std::ios::binary);
    std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::vector<Record> out;
    if (f.size() < kHeaderSize) return out;
    // Each record starts with its own length, so the walk goes from one to the next. The condition
    // leaves room for at least the smallest record before its length is read.
    for (std::size_t pos = kHeaderSize; pos + kMinFiller <= f.size();) {
        std::uint32_t len = load_u32(&f[pos]);
        // A length of 0 would keep the loop in place for ever, and one past the end would read
        // outside the buffer.
        if (len < kMinFiller || pos + len > f.size()) break;
        std::uint16_t type;
        std::memcpy(&type, &f[pos + 4], 2);
        // Fillers and other components' records are passed over. The length is tested before the
        // name at offset 12 is compared, as a short record may not have one.
        if (type != kFiller && len >= kRecordHeadSize &&
            std::memcmp(&f[pos + 12], "_SEA", 4) == 0) {
            Record r{type, load_u32(&f[pos + 28]), {}};
            // An id record carries no count, so none is read for it.
            std::uint32_t count = type == kId ? 0 : load_u32(&f[pos + kCountOffset]);
            if (type == kData) {
                std::size_t p = pos + kBlocksOffset;
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::uint32_t n = load_u32(&f[p]);
                    r.items.emplace_back(reinterpret_cast<const char *>(&f[p + 4]), n);
                    // A block is a 4-byte length and its data, padded to a multiple of 4: for n =
                    // 5 the step is 4 + 8 = 12.
                    p += 4 + ((n + 3) & ~3u);
                }
            } else if (type == kStrings) {
                const char *s = reinterpret_cast<const char *>(&f[pos + kStringsOffset]);
                for (std::uint32_t i = 0; i < count; ++i) {
                    r.items.emplace_back(s);
                    // The strings follow one another without padding, each ended by its NUL, hence
                    // the 1.
                    s += r.items.back().size() + 1;
                }
            }
            out.push_back(r);
        }
        pos += len;
    }
    return out;
}

// The four bytes as they lie in memory, which is how the recorders pass their numbers on.
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
// For names recorded as data blocks: the recorder counts the NUL in the block's length. Names
// recorded as strings are compared without it.
std::string with_nul(const char *s) { return std::string(s, std::strlen(s) + 1); }

class Trace : public SecTest {};

// The scripted mechanism fails with 13 and minor 7, which the library turns into its own status 3.
// The record must hold all three, so a mix-up between the caller's status and the mechanism's
// would show.
TEST_F(Trace, RoutineEndRecordsFollowTheApiLevel) {
    IN_CHILD({
        sec_release_buffer(nullptr);  // the first recorder registers the component
        open_trace("_SEA:API=8");

        sec_token_t svc = nullptr, ctx = nullptr;
        sec_status_desc st{};
        ASSERT_EQ(sec_start(&st, 0, &svc), 0);
        alpha().push("mpm_start_sec_context", 13, 7);
        Bytes list = mech_list({kAlpha});
        sec_buffer_desc l = view(list), out{};
        ASSERT_EQ(sec_start_sec_context(&st, svc, &l, "pvhub", "h", 1, &ctx, &out), 3);
        sec_buffer_desc none{};
        sec_release_buffer(&none);

        auto recs = sea_records();
        std::vector<Record> ends;
        for (auto &r : recs)
            if (r.id == 4 && r.items.size() == 6 && r.items[0] == with_nul("sec_start_sec_context"))
                ends.push_back(r);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].type, kData);
        EXPECT_EQ(ends[0].items[1], u32(3));
        EXPECT_EQ(ends[0].items[2], u32(13));
        EXPECT_EQ(ends[0].items[3], u32(7));
        EXPECT_EQ(ends[0].items[4], u32(kAlpha));
        EXPECT_EQ(ends[0].items[5], with_nul("mpm_start_sec_context"));
        // Without a status block: id 3, name and status.
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(recs.back().id, 3u);
        EXPECT_EQ(recs.back().items,
                  (std::vector<std::string>{with_nul("sec_release_buffer"), u32(0)}));

        // Level 4 writes nothing; level 1 the name alone.
        std::size_t n = recs.size();
        ASSERT_EQ(tr_set_trace_levels_1("_SEA:API=4"), 0);
        sec_release_buffer(&none);
        EXPECT_EQ(sea_records().size(), n);
        ASSERT_EQ(tr_set_trace_levels_1("_SEA:API=1"), 0);
        EXPECT_EQ(sec_end(&st, 0, svc), 0);
        recs = sea_records();
        ASSERT_EQ(recs.size(), n + 1);
        EXPECT_EQ(recs.back().type, kStrings);
        EXPECT_EQ(recs.back().id, 1u);
        EXPECT_EQ(recs.back().items, (std::vector<std::string>{"sec_end"}));
    });
}

// Four records are expected, in call order: the buffer's type (5), the bad service token (7), the
// bad context token (8), and the whole buffer (6) once the level is 8. The good service token adds
// none, so a fifth record would mean that it was taken for a bad one.
TEST_F(Trace, DiagnosisRecorders) {
    IN_CHILD({
        sec__trace_buffer(nullptr);
        open_trace("_SEA:Buffer=1,_SEA:SVCTKN=1,_SEA:CTXTKN=1");
        Bytes b{0x82, 2, 0, 0};
        sec_buffer_desc d = view(b);
        sec__trace_buffer(&d);
        std::uint32_t not_a_token[8] = {1};
        sec__trace_service_token(not_a_token);
        sec__trace_context_token(not_a_token);
        sec_token_t svc = nullptr;
        sec_status_desc st{};
        ASSERT_EQ(sec_start(&st, kStartNoFirstMech, &svc), 0);
        sec__trace_service_token(svc);  // a good one: nothing
        ASSERT_EQ(tr_set_trace_levels_1("_SEA:Buffer=8"), 0);
        sec__trace_buffer(&d);
        auto recs = sea_records();
        ASSERT_EQ(recs.size(), 4u);
        EXPECT_EQ(recs[0].id, 5u);
        EXPECT_EQ(recs[0].items, (std::vector<std::string>{u32(0x82)}));
        EXPECT_EQ(recs[1].id, 7u);
        EXPECT_EQ(recs[1].type, kId);
        EXPECT_EQ(recs[2].id, 8u);
        EXPECT_EQ(recs[3].id, 6u);
        EXPECT_EQ(recs[3].items,
                  (std::vector<std::string>{u32(4), std::string("\x82\x02\x00\x00", 4)}));
        EXPECT_EQ(sec_end(&st, 0, svc), 0);
    });
}

// The recorder asks for the API level, which registers the component on first use. The error set
// before must come back as the very same object, not merely an equal one.
TEST_F(Trace, TheFirstRegistrationKeepsTheCallersError) {
    // Registration runs once per process. Where it had already run, the call would not go through
    // it and the test would prove nothing.
    IN_FRESH_PROCESS({
        cu_set_error_1(77, nullptr, "x.cat", 1, 2, "kept %s", "here");
        cu_error_t *before = nullptr, *after = nullptr;
        cu_get_error_1(&before);
        sec__trace_routine_end("sec_start", 0, nullptr);
        cu_get_error_1(&after);
        EXPECT_EQ(before, after);
        EXPECT_EQ(after->cu_error_id, 77);
        cu_rel_error_1(before);
        cu_rel_error_1(after);
    });
}

}  // namespace
}  // namespace sectest
