// The target rules of ordered groups and the deadlock check, on groups linked
// into a bare session (no daemon: nothing is sent).
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdgrp.h"
#include "dispatch.h"
#include "errors.h"
#include "mc_test.h"

namespace {

// An orderable command: words 8 and 9 are the class name and selection
// string offsets; the strings are packed after the 40-byte fixed part in the
// order given; -1 for an absent one.
hubcp_cmd_hdr_t *orderable(const char *cls, const char *sel, bool sel_first = false) {
    uint32_t len = 40;
    for (const char *s : {cls, sel})
        if (s) len += (uint32_t)strlen(s) + 1;
    uint32_t padded = (len + 7) & ~7u;
    auto *c = mctest::make_cmd(padded, HUBCP_CMD_QUERY_P_SELECT);
    auto *w = reinterpret_cast<uint32_t *>(c);
    w[8] = w[9] = HUBCP_NO_OFFSET;
    char *p = reinterpret_cast<char *>(c);
    uint32_t at = 40;
    auto put = [&](const char *s, int word) {
        if (!s) return;
        w[word] = at;
        memcpy(p + at, s, strlen(s) + 1);
        at += (uint32_t)strlen(s) + 1;
    };
    if (sel_first) {
        put(sel, 9);
        put(cls, 8);
    } else {
        put(cls, 8);
        put(sel, 9);
    }
    return c;
}

class Ordered : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(imc_create_sess(&s_), 0);
        g_ = mctest::linked_group(s_, MC_CMD_GRP_OPTS_ORDERED);
    }
    void TearDown() override {
        for (auto *c : cmds_) free(c);
        imc_unlink_cmdgrp(s_, g_);
        imc_destroy_cmdgrp(g_);
        imc_destroy_sess(s_);
        cu_set_no_error_1();
    }
    int check(hubcp_cmd_hdr_t *c, uint32_t kind = IMC_TARGET_SELECTION) {
        cmds_.push_back(c);
        return imc_ordered_cmdgrp_checks(g_, c, kind, 32, 36);
    }
    imc_session *s_ = nullptr;
    imc_cmdgrp *g_ = nullptr;
    std::vector<hubcp_cmd_hdr_t *> cmds_;
};

TEST_F(Ordered, LaterCommandsMustNameTheFirstTarget) {
    ASSERT_EQ(check(orderable("Klass", "Name==\"a\"")), 0);
    EXPECT_EQ(check(orderable("Other", "Name==\"a\"")), IMC_E_ORDERED_OTHER_TARGET);
    EXPECT_EQ(check(orderable("Klass", "Name==\"b\"")), IMC_E_ORDERED_OTHER_TARGET);
    EXPECT_EQ(check(orderable("Klass", nullptr)), IMC_E_ORDERED_OTHER_TARGET);
    EXPECT_EQ(check(orderable("Klass", "Name==\"a\""), IMC_TARGET_CLASS),
              IMC_E_ORDERED_OTHER_TARGET);
    EXPECT_EQ(check(orderable("Klass", "Name==\"a\""), IMC_TARGET_NONE), IMC_E_ORDERED_NO_TARGET);
    EXPECT_EQ(check(orderable("Klass", "Name==\"a\""), 7), IMC_E_INTERNAL);
    hubcp_cmd_hdr_t *not_orderable = orderable("Klass", "Name==\"a\"");
    not_orderable->hubcp_cmd_word = HUBCP_CMD_ENUMERATE_RESOURCES;
    EXPECT_EQ(check(not_orderable), IMC_E_INTERNAL);
}

TEST_F(Ordered, AMatchingLaterCommandLosesItsCopyOfTheTarget) {
    ASSERT_EQ(check(orderable("Klass", "Name==\"a\"")), 0);
    hubcp_cmd_hdr_t *c = orderable("Klass", "Name==\"a\"");
    EXPECT_EQ(c->hubcp_cmd_length, 56u) << "no padding: the selection ends the command";
    ASSERT_EQ(check(c), 0);
    auto *w = reinterpret_cast<uint32_t *>(c);
    EXPECT_EQ(w[8], HUBCP_NO_OFFSET);
    EXPECT_EQ(w[9], HUBCP_NO_OFFSET);
    EXPECT_EQ(c->hubcp_cmd_length, 48u) << "the selection went; the class name came first";
    // The first command keeps its strings.
    EXPECT_STREQ(reinterpret_cast<char *>(cmds_[0]) + 40, "Klass");
}

TEST_F(Ordered, OnlyAStringThatEndsTheCommandShortensIt) {
    ASSERT_EQ(check(orderable("Klass", "S")), 0);
    // 40 + 6 + 2: the selection ends the command, the class name does not
    // once the selection is gone (it was tested first). The length rounds
    // up again with the cut bytes zeroed.
    hubcp_cmd_hdr_t *c = orderable("Klass", "S");
    ASSERT_EQ(check(c), 0);
    EXPECT_EQ(c->hubcp_cmd_length, 48u);
    EXPECT_EQ(reinterpret_cast<char *>(c)[46], 0);
    // Selection first, then the class name: each ends the command in turn.
    hubcp_cmd_hdr_t *d = orderable("Klass", "S", true);
    ASSERT_EQ(check(d), 0);
    EXPECT_EQ(d->hubcp_cmd_length, 40u);
    // Padding behind the strings: nothing ends at the length, nothing is cut.
    hubcp_cmd_hdr_t *e = orderable("Klass", "Sx");
    ASSERT_EQ(e->hubcp_cmd_length, 56u);
    EXPECT_EQ(check(e), IMC_E_ORDERED_OTHER_TARGET);
}

TEST_F(Ordered, AbsentAndEmptySelectionsDiffer) {
    ASSERT_EQ(check(orderable("Klass", nullptr)), 0);
    EXPECT_EQ(check(orderable("Klass", nullptr)), 0);
    EXPECT_EQ(check(orderable("Klass", "")), IMC_E_ORDERED_OTHER_TARGET);
}

TEST_F(Ordered, TargetOffsetsMustLieInsideTheCommand) {
    hubcp_cmd_hdr_t *c = orderable("Klass", "S");
    reinterpret_cast<uint32_t *>(c)[9] = 4000;
    EXPECT_EQ(check(c), IMC_E_INTERNAL);
    cmds_.push_back(orderable("K", nullptr));
    EXPECT_EQ(imc_ordered_cmdgrp_checks(g_, cmds_.back(), IMC_TARGET_CLASS, 20, 0), IMC_E_INTERNAL);
    EXPECT_EQ(imc_ordered_cmdgrp_checks(g_, cmds_.back(), IMC_TARGET_HANDLE, 40, 0), IMC_E_INTERNAL)
        << "no room for 20 bytes of handle";
    EXPECT_EQ(g_->cgp_target, nullptr) << "a refused first command fixes no target";
}

TEST_F(Ordered, AnUnorderedGroupChecksNothing) {
    g_->cgp_options = 0;
    EXPECT_EQ(check(orderable("A", nullptr), IMC_TARGET_NONE), 0);
    EXPECT_EQ(check(orderable("B", nullptr), 9), 0);
}

TEST(Deadlock, AWaitWithUnregistrationsInsideAnEventCallbackIsRefused) {
    ASSERT_EQ(imc_dispatch_thread_data_enable(nullptr), 0);  // as a session start does
    imc_cmdgrp g{};
    EXPECT_EQ(imc_check_cmdgrp_for_deadlock(&g), 0);
    g.cgp_unreg_cnt = 1;
    EXPECT_EQ(imc_check_cmdgrp_for_deadlock(&g), 0) << "no thread data: not in an event callback";
    imc_dispatch_thread_data_t *td = nullptr;
    ASSERT_EQ(imc_dispatch_thread_data_access(IMC_THDA_CREATE, &td, nullptr), 0);
    EXPECT_EQ(imc_check_cmdgrp_for_deadlock(&g), 0) << "dispatching, not in an event callback";
    td->thda_event_cb_depth = 1;
    EXPECT_EQ(imc_check_cmdgrp_for_deadlock(&g), IMC_E_DEADLOCK);
    g.cgp_unreg_cnt = 0;
    EXPECT_EQ(imc_check_cmdgrp_for_deadlock(&g), 0);
    td->thda_event_cb_depth = 0;
    imc_dispatch_thread_data_destroy();
    cu_set_no_error_1();
}

}  // namespace
