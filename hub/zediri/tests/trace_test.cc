// The trace frame: categories, level tests and what protocol records hold.
#include <cstdlib>

#include "mc_test.h"
#include "rdwr.h"
#include "trace.h"

namespace {

TEST(Trace, TwelveCategoriesInOrderAllOffByDefault) {
    const char *names[] = {"Errors",     "Info",     "API",      "Callbacks",
                           "Responses",  "RspPtrs",  "Protocol", "APItoProto",
                           "PrototoRsp", "CommPath", "Thread",   "ThreadCtrl"};
    for (int i = 0; i < IMC_TR_CATEGORY_COUNT; i++) {
        EXPECT_EQ(imc_trace_categories[i].category_id, (pv_uint32_t)i);
        EXPECT_STREQ(imc_trace_categories[i].category_name, names[i]);
        EXPECT_EQ(imc_trace_categories[i].default_level_of_detail, 0u);
        EXPECT_EQ(imc_trace_categories[i].minimum_level_of_detail, 0u);
    }
    imc_trace_register_once();
    imc_trace_register_once();
    for (int i = 0; i < IMC_TR_CATEGORY_COUNT; i++) EXPECT_EQ(imc_tr_level(i), 0u);
}

TEST(Trace, ApiRecordsOnlyAtLevelsOneFourAndEight) {
    for (unsigned level = 0; level <= 9; level++) {
        imc_trace_detail_levels[IMC_TR_API] = (tr_detail_level_t)level;
        EXPECT_EQ(imc_tr_exact_148(IMC_TR_API), level == 1 || level == 4 || level == 8) << level;
        EXPECT_EQ(imc_tr_any(IMC_TR_API), level != 0);
    }
    imc_trace_detail_levels[IMC_TR_API] = 0;
}

TEST(Trace, SessionCommandsAreTracedWithoutTheirSecurityBuffers) {
    hubcp_cmd_hdr_t *start = mctest::make_cmd(200, HUBCP_CMD_START_SESSION);
    hubcp_cmd_hdr_t *auth = mctest::make_cmd(88, HUBCP_CMD_AUTHENTICATE);
    hubcp_cmd_hdr_t *other = mctest::make_cmd(88, HUBCP_CMD_QUERY_D_HANDLE);
    EXPECT_EQ(imc_traced_cmd_bytes(start), 96u);
    EXPECT_EQ(imc_traced_cmd_bytes(auth), 40u);
    EXPECT_EQ(imc_traced_cmd_bytes(other), 88u);
    free(start);
    free(auth);
    free(other);
    hubcp_session_rsp_t rsp{};
    rsp.hubcp_hdr.hubcp_rsp_length = 512;
    rsp.hubcp_hdr.hubcp_rsp_word = HUBCP_CMD_AUTHENTICATE;
    EXPECT_EQ(imc_traced_rsp_bytes(&rsp.hubcp_hdr), 64u);
    rsp.hubcp_hdr.hubcp_rsp_word = HUBCP_CMD_UNREG_EVENT;
    EXPECT_EQ(imc_traced_rsp_bytes(&rsp.hubcp_hdr), 512u);
}

}  // namespace
