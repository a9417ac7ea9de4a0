// Handle tables. Each test runs in its own process under CTest, so the
// process-wide tables start fresh.
#include "handles.h"
#include "errors.h"
#include "mc_test.h"

namespace {

// Checks the session and command group handle tables directly, with no daemon. A handle carries a
// counter in its low byte and the table index above it, so an index can be reused while old
// handles to it are refused. Successful lookups, disables and group handle removals return the
// object with its mutex held, and the tests unlock it before going on. A session handle is
// disabled first and its block destroyed afterwards, and the result of a lookup differs between
// those two moments.
TEST(SessionHandles, FirstHandlesAndReuse) {
    imc_session *a, *b, *c;
    ASSERT_EQ(imc_create_sess(&a), 0);
    ASSERT_EQ(imc_create_sess(&b), 0);
    mc_sess_hndl_t ha, hb, hc;
    ASSERT_EQ(imc_create_sess_hndl(&ha, a), 0);
    ASSERT_EQ(imc_create_sess_hndl(&hb, b), 0);
    // Index 0 with counter 1, then index 1 with counter 2: the counter runs on across indexes.
    EXPECT_EQ(ha, 0x00000001u);
    EXPECT_EQ(hb, 0x00000102u);
    // The handle itself counts as one reference, which disabling it gives back.
    EXPECT_EQ(a->ses_refcnt, 1u);

    imc_session *found = nullptr;
    ASSERT_EQ(imc_access_sess_by_hndl(hb, &found), 0);
    EXPECT_EQ(found, b);
    pthread_mutex_unlock(&b->ses_mutex);
    // The counter 2 matches that of hb, but indexes 2 and 5 hold no session.
    EXPECT_EQ(imc_access_sess_by_hndl(0x00000202u, &found), IMC_E_BAD_SESS_HNDL);
    EXPECT_EQ(imc_access_sess_by_hndl(0x00000502u, &found), IMC_E_BAD_SESS_HNDL);

    mc_sess_hndl_t walk;
    ASSERT_EQ(imc_first_sess_hndl(&walk), 1);
    EXPECT_EQ(walk, ha);
    ASSERT_EQ(imc_next_sess_hndl(&walk), 1);
    EXPECT_EQ(walk, hb);
    EXPECT_EQ(imc_next_sess_hndl(&walk), 0);

    // Disabled: 604 while the block lives; walks skip it; 605 once destroyed.
    ASSERT_EQ(imc_disable_sess_hndl(ha, &found), 0);
    pthread_mutex_unlock(&a->ses_mutex);
    EXPECT_EQ(a->ses_refcnt, 0u);
    EXPECT_EQ(imc_access_sess_by_hndl(ha, &found), IMC_E_ENDED);
    ASSERT_EQ(imc_first_sess_hndl(&walk), 1);
    EXPECT_EQ(walk, hb);
    imc_destroy_sess(a);
    EXPECT_EQ(imc_access_sess_by_hndl(ha, &found), IMC_E_BAD_SESS_HNDL);

    // Index 0 again, with the next counter: the old handle stays invalid.
    ASSERT_EQ(imc_create_sess(&c), 0);
    ASSERT_EQ(imc_create_sess_hndl(&hc, c), 0);
    EXPECT_EQ(hc, 0x00000003u);
    for (imc_session *s : {b, c}) {
        // The handle is read from the block before it is destroyed, and disabled first so that no
        // live handle points at freed memory.
        mc_sess_hndl_t h = s->ses_hndl;
        ASSERT_EQ(imc_disable_sess_hndl(h, &found), 0);
        pthread_mutex_unlock(&s->ses_mutex);
        imc_destroy_sess(s);
    }
}

TEST(CommandGroupHandles, CounterWrapsToZeroAndNeverGivesNoHandle) {
    imc_cmdgrp *g;
    ASSERT_EQ(imc_create_cmdgrp(&g), 0);
    std::vector<mc_cmdgrp_hndl_t> seen;
    // 300 rounds are more than the 256 values of the counter byte. The handle is removed in each
    // round, so index 0 is used throughout.
    for (int i = 0; i < 300; i++) {
        mc_cmdgrp_hndl_t h;
        ASSERT_EQ(imc_create_cmdgrp_hndl(&h, g), 0);
        seen.push_back(h);
        imc_cmdgrp *found;
        ASSERT_EQ(imc_destroy_cmdgrp_hndl(h, &found), 0);
        EXPECT_EQ(found, g);
        EXPECT_EQ(g->cgp_cmdgrp_hndl, MC_NO_HANDLE);
        pthread_mutex_unlock(&g->cgp_mutex);
        EXPECT_EQ(imc_access_cmdgrp_by_hndl(h, &found), IMC_E_BAD_CMDGRP_HNDL);
    }
    EXPECT_EQ(seen[0], 0x00000001u);
    EXPECT_EQ(seen[254], 0x000000FFu);
    EXPECT_EQ(seen[255], 0x00000000u);  // after 255 comes 0, a valid handle
    EXPECT_EQ(seen[256], 0x00000001u);
    for (mc_cmdgrp_hndl_t h : seen) EXPECT_NE(h, MC_NO_HANDLE);
    EXPECT_EQ(g->cgp_refcnt, 0u);

    // A handle whose counter differs is refused while the index is in use.
    mc_cmdgrp_hndl_t h;
    ASSERT_EQ(imc_create_cmdgrp_hndl(&h, g), 0);
    imc_cmdgrp *found;
    // Flipping the lowest bit changes only the counter. This is the 301st handle, so its counter
    // is 301 - 256 = 45 and the altered one is 44.
    EXPECT_EQ(imc_access_cmdgrp_by_hndl(h ^ 0x01u, &found), IMC_E_BAD_CMDGRP_HNDL);
    ASSERT_EQ(imc_access_cmdgrp_by_hndl(h, &found), 0);
    pthread_mutex_unlock(&g->cgp_mutex);
    EXPECT_EQ(imc_access_cmdgrp_by_hndl(MC_NO_HANDLE, &found), IMC_E_BAD_CMDGRP_HNDL);
    ASSERT_EQ(imc_destroy_cmdgrp_hndl(h, &found), 0);
    pthread_mutex_unlock(&g->cgp_mutex);
    imc_destroy_cmdgrp(g);
}

}  // namespace
