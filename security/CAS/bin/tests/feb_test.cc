// Error-log entries: templates, detail data widths and the generic entry.
#include <gtest/gtest.h>
#include <stdarg.h>

#include <cstring>
#include <string>
#include <vector>

#include "cas_int.h"
#include "pvcasd_unit.h"

namespace {

struct Logged {
    int event = -1;
    pv_uint32_t id = 0;
    std::vector<std::uint8_t> detail;
    std::string description;
    std::string resource, product;
};
Logged last;

int recorder(fc_eid_t *fid, const char *, const char *resource, const char *lpp, const char *,
             const char *, int, void *, int event, pv_uint32_t id, const void *detail, size_t len,
             const char *, const char *fmt, ...) {
    last = Logged{};
    last.event = event;
    last.id = id;
    last.resource = resource;
    last.product = lpp;
    auto *p = static_cast<const std::uint8_t *>(detail);
    if (p) last.detail.assign(p, p + len);
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    last.description = buf;
    std::strcpy(*fid, "fid-of-the-new-entry-0123456789abcdefghijk");
    return 0;
}

class Feb : public ::testing::Test {
  protected:
    void SetUp() override { feb_log = recorder; }
    void TearDown() override { feb_log = fc_log_error_1; }
    fc_eid_t fid_{};
};

std::string field(const std::vector<std::uint8_t> &d, std::size_t at, std::size_t width) {
    return std::string(reinterpret_cast<const char *>(d.data()) + at, width);
}

TEST_F(Feb, DetailBufferKeepsWhatFits) {
    feb_detail d;
    feb_detail_init(&d);
    std::vector<std::uint8_t> big(150, 'x');
    feb_detail_append(&d, big.data(), 60);
    feb_detail_append(&d, big.data(), 60);
    EXPECT_EQ(feb_detail_length(&d), 100u);
    feb_detail_append(&d, big.data(), 1);
    EXPECT_EQ(feb_detail_length(&d), 100u);
}

TEST_F(Feb, StartAndStopCarryNoDetail) {
    feb_ERRID_CASD_UP_IN(&fid_, "f.cc", "1", 1);
    EXPECT_EQ(last.id, 0x532f32bfu);
    EXPECT_EQ(last.event, 2);
    EXPECT_TRUE(last.detail.empty());
    EXPECT_EQ(last.description, "pvcasd Daemon Started");
    EXPECT_EQ(last.resource, "pvcasd");
    EXPECT_EQ(last.product, "pavo.core.sec");
    feb_ERRID_CASD_DN_IN(&fid_, "f.cc", "1", 1);
    EXPECT_EQ(last.id, 0xcffb2385u);
    EXPECT_TRUE(last.detail.empty());
}

TEST_F(Feb, TextFieldsAreCutOrPadded) {
    std::string longname(40, 'r');
    feb_ERRID_CASD_INT_ER_full(&fid_, "f.cc", "1", 1, longname.c_str(), 7, "caller");
    ASSERT_EQ(last.detail.size(), 64u);
    EXPECT_EQ(field(last.detail, 0, 30), std::string(30, 'r'));
    int code;
    std::memcpy(&code, &last.detail[30], 4);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(field(last.detail, 34, 30), std::string("caller") + std::string(24, '\0'));
    EXPECT_EQ(last.event, 1);

    // Byte count first, then the routine, in the description.
    feb_ERRID_PVS_MEM_ER(&fid_, "f.cc", "1", 1, "cas__x", 0x40);
    EXPECT_EQ(last.id, 0x12600e3fu);
    EXPECT_EQ(last.detail.size(), 34u);
    EXPECT_NE(last.description.find("allocate 0x40 bytes of memory in routine cas__x"),
              std::string::npos);

    feb_ERRID_PVS_THRD_ER(&fid_, "f.cc", "1", 1, "pthread_create", 11, "cas__pool");
    EXPECT_NE(last.description.find("thread in cas__pool - pthread_create return code 11"),
              std::string::npos);
}

TEST_F(Feb, ThreadInitRecordsTheObjectsFirstBytes) {
    std::uint8_t mutex24[24], big[60];
    std::memset(mutex24, 0xab, sizeof mutex24);
    std::memset(big, 0xcd, sizeof big);
    feb_ERRID_PVS_THRDI_ER(&fid_, "f.cc", "1", 1, "pthread_mutex_init", "pthread_mutex_t", mutex24,
                           24);
    ASSERT_EQ(last.detail.size(), 74u);
    EXPECT_EQ(last.detail[50], 0xab);
    feb_ERRID_PVS_THRDI_ER(&fid_, "f.cc", "1", 1, "pthread_mutex_init", "pthread_mutex_t", big, 60);
    EXPECT_EQ(last.detail.size(), 94u);
}

TEST_F(Feb, InternalFailureTakesTheRoutineFromTheCurrentError) {
    cas__bad_param(CAS_E_INTERNAL, "hba__request_create", 1, 0x2a);
    feb_ERRID_ARG_INT_ER(&fid_, "f.cc", "1", 1, "main");
    EXPECT_EQ(last.id, 0x9989b3c6u);
    EXPECT_EQ(field(last.detail, 0, 19), "hba__request_create");
    EXPECT_NE(last.description.find(
                  "Positional paramter in error 1, Value 0x2a, Caller of failing routine main"),
              std::string::npos);
    // Another message: empty and zero.
    cas__set_error(CAS_E_SOCKET, CAS_M_2651_006, "bind()", 98);
    feb_ERRID_CASD_INT_ER(&fid_, "f.cc", "1", 1, "main");
    EXPECT_EQ(field(last.detail, 0, 30), std::string(30, '\0'));
    EXPECT_NE(last.description.find("Failing routine , Failure code from routine 0"),
              std::string::npos);
}

TEST_F(Feb, GenericEntryIsCutAtItsFirstNewline) {
    char out[43] = {};
    std::string text(150, 'y');
    cas__log_failure(out, nullptr, "f.cc", 9, "1", "%s", text.c_str());
    EXPECT_EQ(last.id, 0x82c05000u);
    EXPECT_EQ(last.detail.size(), 99u);
    EXPECT_EQ(std::string(out),
              std::string("fid-of-the-new-entry-0123456789abcdefghijk").substr(0, 42));
    cas__log_failure(out, nullptr, "f.cc", 9, "1", "first %d\nsecond", 1);
    EXPECT_EQ(last.description, "PAVO PvSec Daemon Failure - first 1");
    EXPECT_EQ(last.detail.size(), 7u);
}

TEST(Catalog, NumbersAndIdsDoNotMatchOneToOne) {
    EXPECT_STREQ(cu_mesgtbl_pvcas_msg[0], "Reserved: DO NOT USE!");
    EXPECT_EQ(std::strncmp(cu_mesgtbl_pvcas_msg[15], "2651-014 ", 9), 0);
    EXPECT_EQ(std::strncmp(cu_mesgtbl_pvcas_msg[14], "2651-013 ", 9), 0);
    EXPECT_EQ(std::strncmp(cu_mesgtbl_pvcas_msg[26], "2651-101 ", 9), 0);
    EXPECT_EQ(std::strncmp(cu_mesgtbl_pvcas_msg[55], "2651-130 ", 9), 0);
    EXPECT_STREQ(cu_badid_pvcas_msg, "Bad message id for message set pvcas_msg");
    // A record made with number 15 renders as 2651-014.
    cas__set_error(CAS_E_THREAD, 15, "pthread_mutex_lock", 22);
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    char *text = nullptr;
    cu_get_errmsg_1(e, &text);
    EXPECT_STREQ(text, "2651-014 Error on thread operation (pthread_mutex_lock: rc = 22).");
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
}

}  // namespace
