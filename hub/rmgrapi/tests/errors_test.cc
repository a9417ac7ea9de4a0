/*
 * Checks the path from a numeric error id to its message number and text, and on to where the
 * context sends it: the thread's error, an error object in the context, or the async sink. Tables
 * of cases pin ids, fallbacks and foreign statuses to fixed results. One-time initialisation and
 * the map from packet codes to work types come last. The thread's error and the sink pointer
 * outlive a single test, so the packaging case clears the first before it starts and the async
 * case resets the second when done.
 */
#include <gtest/gtest.h>

#include <pv/pmsg.h>
#include <pv/rm.h>

#include <cstring>
#include <string>

#include "api.h"
#include "errors.h"
#include "rm_fixture.h"

namespace {

using rmtest::thread_message;

struct CommonCase {
    int id;
    int expect_id;
    int msg_num;
    const char *text_start;
};

// Ids outside the table share one fallback record, 0x100000B with message 32, and the lookup does
// not return null. That holds for 0 and for library ids such as 0x1000007 too. Within the table
// 0x10015 is special: it reuses message 7 instead of having its own.
TEST(CommonErrorTest, TableRecordsByIdAndFallback) {
    const CommonCase cases[] = {
        {0x10000, 0x10000, 1, "2610-800 The requested service"},
        {0x10001, 0x10001, 2, "2610-801 "},
        {0x10013, 0x10013, 20,
         "2610-819 The command was not processed because a prior command "
         "in the\ngroup was unsuccessful.\n"},
        {0x10014, 0x10014, 21, "2610-820 "},
        {0x10015, 0x10015, 7, "2610-806 "},
        {0x10016, 0x100000B, 32, "2610-910 "},
        {0x1003E, 0x100000B, 32, "2610-910 "},
        {0x1003F, 0x100000B, 32, "2610-910 "},
        {0, 0x100000B, 32, "2610-910 "},
        {0x1000007, 0x100000B, 32, "2610-910 "},
    };
    for (const CommonCase &c : cases) {
        const rm_common_error *e = rm_get_common_error(c.id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->rm_error_id, c.expect_id) << std::hex << c.id;
        EXPECT_EQ(e->rm_msg_num, c.msg_num) << std::hex << c.id;
        EXPECT_STREQ(e->rm_msg_cat, "pv_rm.cat");
        EXPECT_EQ(e->rm_msg_set, 1);
        // Compares just the start of the text, so a case can give a number alone or, as 0x10013
        // does, more of the message.
        EXPECT_EQ(std::strncmp(e->rm_msg_default, c.text_start, std::strlen(c.text_start)), 0)
            << e->rm_msg_default;
    }
}

TEST(CommonErrorTest, MessageNumbersFollowTheIdFormula) {
    // A common id gives its low part plus 1, so 0x10006 is 7. A library id gives its low part plus
    // 21, so 0x1000012 is 18 + 21 = 39. Valid numbers end at 52, and 0 and 53 show both sides of
    // the range.
    EXPECT_EQ(rmi_msg_num(0x10006), 7);
    EXPECT_EQ(rmi_msg_num(0x1000001), 22);
    EXPECT_EQ(rmi_msg_num(0x1000012), 39);
    EXPECT_EQ(rmi_msg_num(0x100001E), 51);
    EXPECT_STREQ(rmi_default_text(0), "Bad message id for message set pv_rm_set");
    EXPECT_STREQ(rmi_default_text(53), "Bad message id for message set pv_rm_set");
    EXPECT_STREQ(rmi_default_text(51),
                 "2610-929 The specified locale category, %1$d, is not a valid value.\n");
    EXPECT_STREQ(rmi_default_text(52),
                 "2610-999 The Resource Manager Library encountered an unknown internal error.\n");
}

TEST(CommonErrorTest, EveryMessageCarriesTheIdOfItsNumber) {
    // Common errors 2610-800 to 2610-820 are messages 1 to 21; library
    // errors 2610-900 to 2610-929 are messages 22 to 51.
    for (int n = 1; n <= 51; ++n) {
        int id = n <= 21 ? 800 + n - 1 : 900 + n - 22;
        // The trailing space keeps a longer number with the same first digits from matching.
        std::string want = "2610-" + std::to_string(id) + " ";
        EXPECT_EQ(std::string(rmi_default_text(n)).substr(0, want.size()), want) << n;
    }
    // Takes the same texts through the ids: library error 1 is message 22 and 2610-900, and 0x1E
    // is message 51 and 2610-929.
    for (int k = 1; k <= 0x1E; ++k) {
        std::string want = "2610-" + std::to_string(899 + k) + " ";
        EXPECT_EQ(
            std::string(rmi_default_text(rmi_msg_num(RM_LIB_ERROR(k)))).substr(0, want.size()),
            want)
            << k;
    }
}

TEST(SetErrorTest, ModeOneSetsAndClearsTheThreadError) {
    rmi_run_once();
    rmi_error_ctx_t ctx = rmtest::caller();
    // The macro returns the id it reports, so a caller can report and return in one statement.
    // Reporting id 0 further down clears the thread's error.
    EXPECT_EQ(RMI_ERROR(&ctx, 0, RM_ELOCKED, "ZEL.TestRM"), RM_ELOCKED);
    int id;
    EXPECT_EQ(thread_message(&id),
              "2610-903 Another process has initialized the Resource Manager Library for \n"
              "resource manager, ZEL.TestRM.\n");
    EXPECT_EQ(id, RM_ELOCKED);
    EXPECT_EQ(RMI_ERROR(&ctx, 0, 0), 0);
    thread_message(&id);
    EXPECT_EQ(id, 0);
}

TEST(SetErrorTest, InternalErrorNamesLineFileAndVersion) {
    rmi_error_ctx_t ctx = rmtest::caller();
    // The expected line is this one plus 1, so the RMI_INTERNAL call has to stay directly below.
    int line = __LINE__ + 1;
    EXPECT_EQ(RMI_INTERNAL(&ctx), RM_EINTERNAL);
    std::string expect =
        "2610-906 The Resource Manager Library encountered an internal error at line " +
        std::to_string(line) + " \nin file " + __FILE__ + ", version " + RMI_SOURCE_VERSION + ".\n";
    const std::string text = thread_message();
    EXPECT_EQ(text, expect);
    // Source files are named within the tree, never by the path of the
    // machine that built them.
    EXPECT_EQ(text.find(PV_SOURCE_TREE), std::string::npos) << text;
}

TEST(SetErrorTest, ArgumentErrorWithoutCallerBecomesInternal) {
    // The second field is 0 when no outside caller is involved. A bad argument is then the
    // library's own mistake and turns into an internal error; with 1, as in the next contexts, the
    // caller gets the id as given.
    rmi_error_ctx_t lib{RMI_REPORT_THREAD, 0, 0, nullptr};
    EXPECT_EQ(RMI_ERROR(&lib, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM), RM_EINTERNAL);
    rmi_error_ctx_t api = rmtest::caller();
    EXPECT_EQ(RMI_ERROR(&api, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM), RM_EINVALID_PARAM);
    // The mode's ignored bit changes nothing.
    rmi_error_ctx_t bit{RMI_REPORT_THREAD | RMI_REPORT_IGNORED_BIT, 1, 0, nullptr};
    EXPECT_EQ(RMI_ERROR(&bit, 0, RM_ENOT_INIT), RM_ENOT_INIT);
    int id;
    thread_message(&id);
    EXPECT_EQ(id, RM_ENOT_INIT);
}

TEST(SetErrorTest, NullContextReturnsTheIdUntouched) {
    EXPECT_EQ(RMI_ERROR(nullptr, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM), RM_EINVALID_PARAM);
}

struct XlateCase {
    int translation, status, id, msg;
};

TEST(SetErrorTest, ForeignStatusesTranslate) {
    const XlateCase cases[] = {
        {RMI_XLATE_POOL, 1, 0x10001, 2},    {RMI_XLATE_POOL, 4, 0x1000007, 28},
        {RMI_XLATE_PMSG, 0, 0, 0},          {RMI_XLATE_PMSG, 1, 0x10014, 21},
        {RMI_XLATE_PMSG, 2, 0x100001B, 48}, {RMI_XLATE_PMSG, 4, 0x100001C, 49},
        {RMI_XLATE_PMSG, 6, 0x10001, 2},    {RMI_XLATE_PMSG, 10, 0x100001E, 51},
        {RMI_XLATE_PMSG, 5, 0x1000007, 28},
    };
    for (const XlateCase &c : cases) {
        // The variable goes in as the foreign status and comes back as the library's id. The
        // number starts at -1, so status 0 must actually write its 0.
        int id = c.status, num = -1;
        rmi_get_api_error_info(c.translation, &id, &num);
        EXPECT_EQ(id, c.id) << c.translation << "/" << c.status;
        EXPECT_EQ(num, c.msg) << c.translation << "/" << c.status;
    }
}

TEST(SetErrorTest, ModeTwoPackagesExceptMemory) {
    rmi_error_ctx_t ctx{RMI_REPORT_PACKAGE, 1, 0, nullptr};
    // Starting from an empty thread error is what lets the id of 0 below prove that packaging did
    // not touch it.
    cu_set_no_error_1();
    EXPECT_EQ(RMI_ERROR(&ctx, 0, RM_ERM_NAME, "ZEL.Nope"), RM_ERM_NAME);
    ASSERT_NE(ctx.error, nullptr);
    EXPECT_EQ(ctx.error->cu_error_id, RM_ERM_NAME);
    EXPECT_EQ(ctx.error->cu_msg_num, 34);
    EXPECT_STREQ(ctx.error->cu_msg_cat, "pv_rm.cat");
    int id;
    thread_message(&id);
    EXPECT_EQ(id, 0) << "packaging leaves the thread's error alone";
    // For the memory error the id is still returned, but no object is built and the pointer left
    // from the previous error becomes null.
    EXPECT_EQ(RMI_ERROR(&ctx, 0, RM_COMMON_ERROR(1)), RM_COMMON_ERROR(1));
    EXPECT_EQ(ctx.error, nullptr);
}

// Holds what the sink last received. The text is a copy, because the error it came from is
// released before the sink returns.
struct Delivered {
    int calls = 0;
    rm_async_error_level level{};
    int id = 0;
    std::string text;
};
Delivered delivered;

// The sink owns the error it is given and releases it, along with the message text, once the text
// has been copied.
int sink(rm_async_error_level level, int id, cu_error_t *error) {
    ++delivered.calls;
    delivered.level = level;
    delivered.id = id;
    char *t = error ? cu_get_errmsg_1(error, nullptr) : nullptr;
    delivered.text = t ? t : "";
    cu_rel_errmsg_1(t);
    cu_rel_error_1(error);
    return 0;
}

TEST(SetErrorTest, ModeThreeHandsTheErrorToTheAsyncPath) {
    delivered = {};
    rmi_async_error_sink = sink;
    rmi_error_ctx_t ctx{RMI_REPORT_ASYNC, 0, 0, nullptr};
    EXPECT_EQ(RMI_INTERNAL(&ctx), RM_EINTERNAL);
    EXPECT_EQ(delivered.calls, 1);
    EXPECT_EQ(delivered.level, RM_ASYNC_ERROR_SEVERE);
    EXPECT_EQ(delivered.id, RM_EINTERNAL);
    EXPECT_NE(delivered.text.find("2610-906"), std::string::npos) << delivered.text;
    EXPECT_NE(delivered.text.find(__FILE__), std::string::npos) << delivered.text;
    // The warning flag lowers the level from the severe one seen above, and the extra arguments
    // fill the call name, number and reason in the text.
    EXPECT_EQ(RMI_ERROR(&ctx, RMI_ERR_WARNING, RM_ESYSCALL, "read", 5, "I/O error"), RM_ESYSCALL);
    EXPECT_EQ(delivered.calls, 2);
    EXPECT_EQ(delivered.level, RM_ASYNC_ERROR_WARNING);
    EXPECT_EQ(delivered.text,
              "2610-917 The system call, read, returned the error: (5) I/O error\n");
    // The sink is a global pointer, so it is reset for the tests that follow.
    rmi_async_error_sink = nullptr;
}

TEST(OnceTest, ProtocolValuesCanBeUsedInPlace) {
    // Otherwise every rm_init would fail its one-time initialisation.
    EXPECT_NE(pv_pmsg_client_values_built_conv_without_alloc_1(nullptr), 0);
    // Initialisation also prepares the shared error for commands skipped after an earlier failure
    // in their group, whose id and number are checked below.
    rmi_run_once();
    EXPECT_NE(rmi_API.conversion_flag, 0);
    rmi_error_ctx_t ctx = rmtest::quiet();
    EXPECT_EQ(rmi_init_check(&ctx), 0);
    ASSERT_NE(rmi_ECMDGRP, nullptr);
    EXPECT_EQ(rmi_ECMDGRP->cu_error_id, 0x10013);
    EXPECT_EQ(rmi_ECMDGRP->cu_msg_num, 20);
}

struct WorkTypeCase {
    uint32_t code;
    int work_type;
};

TEST(WorkTypeTest, PacketCodesMapToWorkTypes) {
    rmi_run_once();
    // Work type 0 means the code starts no work. For the mapped 0x4000 codes the type is the low
    // part plus 6, so 0x4013 gives 19 + 6 = 25. 0x4022 would give 40 but is a gap and yields 0.
    const WorkTypeCase cases[] = {
        {0x1000, 0}, {0x1001, 3},  {0x1003, 1},  {0x1006, 2}, {0x1007, 0},  {0x4000, 0},
        {0x4001, 7}, {0x4013, 25}, {0x4021, 39}, {0x4022, 0}, {0x4023, 41}, {0x4024, 42},
        {0x4025, 0}, {0x4FFF, 0},  {0x2001, 0},  {0x0001, 0},
    };
    for (const WorkTypeCase &c : cases)
        EXPECT_EQ(rmi_pkt_to_proc_type(c.code), c.work_type) << std::hex << c.code;
    // Permission rows: bind classes is serial on the manager; get attribute
    // values may target a class or a resource; type 40 has no packet.
    EXPECT_EQ(rmi_proc_maps.permission[1][8], 3);
    // The first index is the kind of target and the second the work type, so type 25 is permitted
    // in two rows.
    EXPECT_EQ(rmi_proc_maps.permission[2][25], 1);
    EXPECT_EQ(rmi_proc_maps.permission[3][25], 1);
    EXPECT_EQ(rmi_proc_maps.permission[0][3], 1);
    EXPECT_EQ(rmi_proc_maps.permission[3][17], 0);
    EXPECT_EQ(rmi_proc_maps.permission[2][40], 1);
}

}  // namespace
