// The library's trace records, read back from the trace file: rm_term's
// entry and exit at API detail 1 and 4, and nothing with every level at 0.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <pv/tr.h>
#include <pv/tr_file.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "rm_fixture.h"
#include "trace.h"

// Entry points of the response records, reached here without a record.
extern "C" pv_int32_t SimpleResponse(rm_simple_response *, cu_error_t *);
extern "C" pv_int32_t IntegrityCheckSendResponse(rm_integrity_check_response *);

namespace {

// The ids and body sizes of the records of "_RMA", oldest first.
struct Record {
    uint32_t id;
    uint32_t body;
};

std::vector<Record> rma_records(const std::string &path) {
    std::vector<Record> out;
    (void)tr_flush_1();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return out;  // opened with the first record
    rmtest::Buffer f = pv::cdb::testing::read_file(path);
    if (f.size() < pv::tr::kHeaderSize) return out;
    pv::tr::FileHeader h;
    std::memcpy(&h, f.data(), sizeof h);
    // Records tile the file from the first one; the oldest stands at
    // next_record, but a file this short has never wrapped.
    for (uint32_t off = h.first_record; off + 32 <= f.size();) {
        uint32_t len = rmtest::u32(f.data() + off), seq = rmtest::u32(f.data() + off + 8);
        if (len < 32 || off + len > f.size()) break;
        if (seq != 0 && seq % 2 == 0 && std::memcmp(f.data() + off + 12, "_RMA", 4) == 0)
            out.push_back({rmtest::u32(f.data() + off + 28), len - 32});
        off += len;
    }
    return out;
}

std::vector<uint32_t> ids(const std::vector<Record> &r) {
    std::vector<uint32_t> v;
    for (const Record &x : r) v.push_back(x.id);
    return v;
}

TEST(Trace, TermRecordsItsEntryAndExitAtTheAPILevel) {
    rmi_run_once();
    ASSERT_TRUE(mkdir("/var/pv/trace", 0755) == 0 || errno == EEXIST);
    const std::string path = "/var/pv/trace/rm.trc";
    ASSERT_EQ(tr_set_filename_1(path.c_str()), 0);
    ASSERT_EQ(tr_set_trace_levels_1("_RMA:*=0"), 0);
    EXPECT_EQ(rm_term(nullptr), RM_ENOT_INIT);
    EXPECT_TRUE(rma_records(path).empty()) << "every level at 0 writes nothing";

    ASSERT_EQ(tr_set_trace_levels_1("_RMA:API=1"), 0);
    EXPECT_EQ(rm_term(nullptr), RM_ENOT_INIT);
    EXPECT_EQ(ids(rma_records(path)), (std::vector<uint32_t>{14, 16}));

    ASSERT_EQ(tr_set_trace_levels_1("_RMA:API=4"), 0);
    int token;
    EXPECT_EQ(rm_term(&token), RM_ENOT_INIT);
    std::vector<Record> r = rma_records(path);
    ASSERT_EQ(ids(r), (std::vector<uint32_t>{14, 16, 15, 17}));
    EXPECT_GT(r[2].body, 0u) << "the entry carries the token";
    EXPECT_GT(r[3].body, 0u) << "the exit carries the result";

    // The response entry points trace in their blocks, a refused call too.
    ASSERT_EQ(tr_set_trace_levels_1("_RMA:API=1"), 0);
    EXPECT_EQ(SimpleResponse(nullptr, nullptr), RM_EINVALID_PARAM);
    EXPECT_EQ(IntegrityCheckSendResponse(nullptr), RM_EINVALID_PARAM);
    r = rma_records(path);
    ASSERT_GE(r.size(), 4u);
    std::vector<uint32_t> last = ids(r);
    last.erase(last.begin(), last.end() - 4);
    EXPECT_EQ(last, (std::vector<uint32_t>{74, 76, 122, 124}));
    (void)tr_set_trace_levels_1("_RMA:*=0");
}

}  // namespace
