// The trace formatters: which records they write and what the items hold.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "mc_test.h"
#include "trace.h"

namespace {

struct Record {
    pv_uint32_t id;
    std::vector<std::string> items;  // each item's bytes
};
std::vector<Record> records;

int capture(const char *, pv_uint32_t id, int count, ...) {
    Record r{id, {}};
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; i++) {
        const char *p = va_arg(ap, const char *);
        int len = va_arg(ap, int);
        r.items.emplace_back(p, (size_t)len);
    }
    va_end(ap);
    records.push_back(r);
    return 0;
}

class TraceFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        records.clear();
        imc_tr_data = capture;
    }
    void TearDown() override { imc_tr_data = tr_record_data_1; }
};

std::string text(const char *t) { return std::string(t, strlen(t) + 1); }
std::string word(uint32_t v) { return std::string(reinterpret_cast<char *>(&v), 4); }

TEST_F(TraceFormat, BitOptionsNameEverySetBitAndLeaveTheOthersEmpty) {
    imc_trace_cmd_grp_options(0);
    EXPECT_TRUE(records.empty()) << "options 0 write nothing";
    imc_trace_cmd_grp_options(5);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, 723u);
    std::vector<std::string> want = {word(5), text("MC_CMD_GRP_OPTS_STOP_ON_ERROR "),
                                     std::string(1, '\0'), text("MC_CMD_GRP_OPTS_ORDERED ")};
    EXPECT_EQ(records[0].items, want);
}

TEST_F(TraceFormat, EnumerationsFallBackForUnknownValues) {
    struct Case {
        void (*fn)(pv_uint32_t);
        pv_uint32_t value;
        pv_uint32_t id;
        const char *name;
    } cases[] = {
        {imc_trace_action_type, 7, 732, "<unknown action type value>"},
        {imc_trace_action_type, 1, 732, "MC_ACTION_TYPE_CLASS"},
        {imc_trace_dispatch_option, 1, 722, "MC_DISPATCH_OPTS_ASSIGN"},
        {imc_trace_sd_usage, 13, 730, "MC_SD_USAGE_RESET_ARG"},
        {imc_trace_vv_usage, 12, 731, "<unknown valid value usage value>"},
        {imc_trace_integrity_check_type, 2, 727, "<unknown check type>"},
    };
    for (const Case &c : cases) {
        records.clear();
        c.fn(c.value);
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].id, c.id);
        EXPECT_EQ(records[0].items, (std::vector<std::string>{word(c.value), text(c.name)}));
    }
}

TEST_F(TraceFormat, AbsentTextsAndElements) {
    imc_trace_class(nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, 735u);
    const pv_char_t *none = nullptr;
    EXPECT_EQ(records[0].items[0], std::string(reinterpret_cast<char *>(&none), sizeof none));
    EXPECT_EQ(records[0].items[1], std::string(1, '\0'));
    records.clear();
    const pv_char_t *names[2] = {"a", nullptr};
    imc_trace_return_attrs(names, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].id, 737u);
    EXPECT_EQ(records[1].items[0], word(1));
    EXPECT_EQ(records[1].items[1], std::string(reinterpret_cast<char *>(&none), sizeof none));
    EXPECT_EQ(records[1].items[2], std::string(1, '\0'));
    records.clear();
    imc_trace_misc_string(nullptr, "x");
    imc_trace_misc_string("pv_char_t *mc_class_name", nullptr);
    imc_trace_return_attrs(nullptr, 3);
    EXPECT_TRUE(records.empty());
}

TEST_F(TraceFormat, StructuredDataAndErrorParts) {
    pv_structured_data_t sd{};
    imc_trace_pv_structured_data_t(&sd);
    ASSERT_EQ(records.size(), 1u) << "no elements: record 780 alone";
    EXPECT_EQ(records[0].id, 780u);
    records.clear();
    mc_rsrc_hndl_rsp_t r{};
    r.mc_error.mc_errnum = 12;
    r.mc_error.mc_error_msg = const_cast<pv_char_t *>("m");
    imc_trace_mc_rsrc_hndl_rsp_t(&r);
    ASSERT_EQ(records.size(), 2u) << "the record, then the message only (no failure id)";
    EXPECT_EQ(records[0].id, 760u);
    EXPECT_EQ(records[1].id, 743u);
    EXPECT_EQ(records[1].items[0], text("pv_char_t *mc_error_msg"));
    EXPECT_EQ(records[1].items[2], text("m"));
}

TEST_F(TraceFormat, ContactsByType) {
    pv_contact_t c[3] = {{PV_CONTACT_IP, {{0, nullptr}}},
                         {PV_CONTACT_LOCAL, {{0, nullptr}}},
                         {PV_CONTACT_IP, {{5, const_cast<pv_char_t *>("h")}}}};
    imc_trace_contact_array(c, 3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, 720u);
    EXPECT_EQ(records[0].items[1].size(), sizeof(pv_contact_t));
    EXPECT_EQ(records[1].id, 719u);
    EXPECT_EQ(records[2].id, 717u);
    EXPECT_EQ(records[2].items[1], text("h"));
}

}  // namespace
