// Control blocks and the assembly of command group messages.
#include <malloc.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime answers this; the compiler ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "errors.h"
#include "mc_test.h"

namespace {

using mctest::add_cmd;
using mctest::linked_group;

struct Objects : ::testing::Test {
    imc_session *s = nullptr;
    void SetUp() override { ASSERT_EQ(imc_create_sess(&s), 0); }
    void TearDown() override { mctest::end_session(s); }

    // The message that the last send queued.
    imc_pmsg_cmdgrp_t *queued() {
        imc_link *l = s->ses_send_queue.link_back_p;
        return l == &s->ses_send_queue ? nullptr : IMC_CONTAINER(l, imc_pmsg_cmdgrp_t, pcg_link);
    }
};

TEST_F(Objects, OneCommandGroupHeaderByteForByte) {
    imc_cmdgrp *g = linked_group(s);
    add_cmd(g, 48);
    ASSERT_EQ(imc_send_cmdgrp(s, g, nullptr, nullptr), 0);
    imc_pmsg_cmdgrp_t *m = queued();
    ASSERT_NE(m, nullptr);
    const uint8_t expect[32] = {
        0x50, 0,    0,    0,     // total 32 + 48
        0x10, 2,    1,    0,     // version, little-endian, client protocol, spare
        0x50, 0x42, 0x55, 0x48,  // HUBP as a 32-bit integer in this order
        0x44, 0x43, 0,    0,     // CD, group flags 0
        0,    0,    0,    0,     // sequence 0
        32,   0,    0,    0,     // header length
        1,    0,    0,    0,     // one item
        32,   0,    0,    0,     // at 32
    };
    EXPECT_EQ(memcmp(m->pcg_hdr, expect, 32), 0);
    EXPECT_EQ(g->cgp_msg, nullptr);
    EXPECT_TRUE(g->cgp_flags & IMC_CGP_ACTIVE);
    EXPECT_EQ(g->cgp_pending_cnt, 1u);
    EXPECT_EQ(s->ses_cmdgrp_active_cnt, 1u);
    EXPECT_EQ(s->ses_send_queue_cnt, 1u);
}

TEST_F(Objects, ThreeCommandsGiveA40ByteHeaderAndTheNextSequence) {
    imc_cmdgrp *first = linked_group(s);
    add_cmd(first, 32);
    ASSERT_EQ(imc_send_cmdgrp(s, first, nullptr, nullptr), 0);
    imc_cmdgrp *g = linked_group(s);
    add_cmd(g, 64);
    add_cmd(g, 40);
    add_cmd(g, 56);
    ASSERT_EQ(imc_send_cmdgrp(s, g, nullptr, nullptr), 0);
    hubcp_msg_hdr_t *h = queued()->pcg_hdr;
    EXPECT_EQ(h->hubcp_hdr_length, 40u);
    EXPECT_EQ(h->hubcp_item_count, 3u);
    EXPECT_EQ(h->hubcp_sequence, 1u);
    EXPECT_EQ(h->hubcp_length, 40u + 64 + 40 + 56);
    auto *off = reinterpret_cast<uint32_t *>(h + 1);
    EXPECT_EQ(off[0], 40u);
    EXPECT_EQ(off[1], 104u);
    EXPECT_EQ(off[2], 144u);
}

TEST_F(Objects, GroupFlagsNeedTheOrderedOption) {
    struct Case {
        mc_cmd_grp_opts_t opts;
        uint16_t flags;
    } cases[] = {
        {0, 0},
        {MC_CMD_GRP_OPTS_NO_INTERLEAVE | MC_CMD_GRP_OPTS_STOP_ON_ERROR, 0},
        {MC_CMD_GRP_OPTS_ORDERED, 1},
        {MC_CMD_GRP_OPTS_ORDERED | MC_CMD_GRP_OPTS_NO_INTERLEAVE, 3},
        {MC_CMD_GRP_OPTS_ORDERED | MC_CMD_GRP_OPTS_STOP_ON_ERROR, 5},
        {MC_CMD_GRP_OPTS_ORDERED | MC_CMD_GRP_OPTS_NO_INTERLEAVE | MC_CMD_GRP_OPTS_STOP_ON_ERROR,
         7},
    };
    for (const Case &c : cases) {
        imc_cmdgrp *g = linked_group(s, c.opts);
        add_cmd(g, 32);
        ASSERT_EQ(imc_send_cmdgrp(s, g, nullptr, nullptr), 0);
        EXPECT_EQ(queued()->pcg_hdr->hubcp_group_flags, c.flags) << "options " << c.opts;
    }
}

TEST_F(Objects, EmptyGroupIsRefusedAndStaysUnsent) {
    imc_cmdgrp *g = linked_group(s);
    EXPECT_EQ(imc_send_cmdgrp(s, g, nullptr, nullptr), IMC_E_INTERNAL);
    EXPECT_EQ(s->ses_send_queue_cnt, 0u);
    EXPECT_EQ(s->ses_sequence, 0u);
    EXPECT_NE(g->cgp_msg, nullptr);
}

TEST_F(Objects, CommandIdentifiersAndOrder) {
    imc_cmdgrp *groups[6];
    for (auto &g : groups) g = linked_group(s);
    EXPECT_EQ(groups[5]->cgp_cmdgrp_id, 5u);
    EXPECT_EQ(groups[5]->cgp_rsp_link.prl_id, 0x0005FFFFu);
    imc_cmdgrp *g = groups[5];
    for (int i = 0; i < 3; i++) add_cmd(g, 32);
    imc_link *l = g->cgp_msg->pcg_cmds.link_back_p;
    EXPECT_EQ(IMC_CONTAINER(l, imc_pmsg_cmd_t, pcm_link)->pcm_cmd->hubcp_cmd_id, 0x00050002u);
    EXPECT_EQ(g->cgp_cmd_cnt, 3u);

    // A command whose length is no multiple of 8 cannot be linked.
    imc_cmd *c;
    imc_pmsg_cmd_t *m;
    ASSERT_EQ(imc_create_cmd(nullptr, &c, &m), 0);
    m->pcm_cmd = mctest::make_cmd(44);
    EXPECT_EQ(imc_link_cmd(g, c, m), IMC_E_INTERNAL);
    EXPECT_EQ(c->cmd_cmdmem_id, IMC_NO_ID);
    imc_destroy_cmd(c, m);
    EXPECT_EQ(g->cgp_cmd_cnt, 3u);
}

TEST_F(Objects, FullGroupTableRefusesTheNextGroup) {
    for (uint32_t i = 0; i < IMC_MAX_MEMBERS; i++) {
        imc_cmdgrp *g;
        ASSERT_EQ(imc_create_cmdgrp(&g), 0);
        ASSERT_EQ(imc_link_cmdgrp(s, g), 0);
    }
    imc_cmdgrp *g;
    ASSERT_EQ(imc_create_cmdgrp(&g), 0);
    EXPECT_EQ(imc_link_cmdgrp(s, g), IMC_E_INTERNAL);
    EXPECT_EQ(g->cgp_cmdgrp_id, IMC_NO_ID);
    imc_destroy_cmdgrp(g);
}

TEST(SessionState, FlagsMapToErrorsByPrecedence) {
    cu_error_t *stored = nullptr;
    cu_pkg_error_1(&stored, 77, nullptr, "x.cat", 1, 1, "stored");
    struct Case {
        uint32_t flags;
        int ok, sent;
    } cases[] = {
        {0, 0, 0},
        {IMC_SES_INTERRUPTED, IMC_E_INTERRUPTED, IMC_E_SENT_INTERRUPTED},
        {IMC_SES_ENDED, IMC_E_ENDED, IMC_E_SENT_ENDED},
        {IMC_SES_INTERRUPTED | IMC_SES_ENDED, IMC_E_ENDED, IMC_E_SENT_ENDED},
        {IMC_SES_INTERRUPTED | IMC_SES_FAILED, 77, 77},
        {IMC_SES_FAILED | IMC_SES_ENDED, 77, 77},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(imc_check_sess_ok(c.flags, stored), c.ok) << c.flags;
        EXPECT_EQ(imc_check_sent_cmdgrp(c.flags, stored), c.sent) << c.flags;
    }
    cu_rel_error_1(stored);
}

TEST_F(Objects, RegistrationsCarryTheirIdentifier) {
    imc_reggrp *rg;
    ASSERT_EQ(imc_create_reggrp(&rg), 0);
    ASSERT_EQ(imc_link_reggrp(s, rg), 0);
    imc_reg *r;
    ASSERT_EQ(imc_create_reg(nullptr, &r), 0);
    imc_cmd *c;
    imc_pmsg_cmd_t *m;
    ASSERT_EQ(imc_create_cmd(nullptr, &c, &m), 0);
    m->pcm_cmd = mctest::make_cmd(32);  // not a registration command
    EXPECT_EQ(imc_link_reg(rg, r, m), IMC_E_INTERNAL);
    m->pcm_cmd->hubcp_cmd_word = HUBCP_CMD_REG_EVENT_HANDLE;
    ASSERT_EQ(imc_link_reg(rg, r, m), 0);
    EXPECT_EQ(m->pcm_cmd->hubcp_reg_id, 0x00000000u);
    EXPECT_EQ(r->reg_orphans_rsp_link.prl_id, 0x00000000u);
    imc_destroy_cmd(c, m);
    // The session's end tears the registration group down with it.
}

}  // namespace

namespace {

TEST_F(Objects, ASentGroupLeavesItsRegistrationGroupToTheSession) {
    for (bool send : {true, false}) {
        imc_cmdgrp *g = linked_group(s);
        imc_reggrp *rg;
        ASSERT_EQ(imc_create_reggrp(&rg), 0);
        ASSERT_EQ(imc_link_reggrp(s, rg), 0);
        rg->rgp_refcnt++;  // the command group's reference
        g->cgp_reggrp = rg;
        uint32_t groups = s->ses_reggrp_cnt;
        if (send) {
            imc_disassociate_cmdgrp_reggrp(g);
            EXPECT_EQ(g->cgp_reggrp, nullptr);
            EXPECT_EQ(rg->rgp_refcnt, 1u);  // the session's table
            EXPECT_EQ(s->ses_reggrp_cnt, groups);
        } else {
            // Cancelled: nothing else holds it, so it goes.
            imc_unlink_destroy_cmdgrp_reggrp(s, g);
            EXPECT_EQ(g->cgp_reggrp, nullptr);
            EXPECT_EQ(s->ses_reggrp_cnt, groups - 1);
        }
    }
}

TEST(ResponseEntries, FreedOnlyOffEveryListAndMarkersNever) {
    imc_link session_queue, group_queue;
    imc_list_init(&session_queue);
    imc_list_init(&group_queue);
    auto *e = static_cast<imc_pmsg_rsp_t *>(calloc(1, sizeof(imc_pmsg_rsp_t)));
    e->prl_flags = IMC_PRL_ALLOCATED;
    e->prl_rsp = static_cast<hubcp_rsp_hdr_t *>(calloc(1, 56));
    imc_list_append(&session_queue, &e->prl_prime_link);
    imc_list_append(&group_queue, &e->prl_secnd_link);
    imc_list_remove(&e->prl_prime_link);
    imc_free_pmsg_rsp(e);  // still on the group queue: kept
    EXPECT_EQ(IMC_CONTAINER(imc_list_first(&group_queue), imc_pmsg_rsp_t, prl_secnd_link), e);
    imc_list_remove(&e->prl_secnd_link);
    imc_free_pmsg_rsp(e);  // freed now (the leak checker sees it)

    imc_cmdgrp *g;
    ASSERT_EQ(imc_create_cmdgrp(&g), 0);
    imc_free_pmsg_rsp(&g->cgp_rsp_link);  // embedded: never freed on its own
    EXPECT_EQ(g->cgp_rsp_link.prl_id, HUBCP_NO_ID);
    imc_destroy_cmdgrp(g);
}

// Entries freed on another thread come back, a chain at a time, to the
// thread that makes the next ones (the reader), in the class their size
// needs; a response too large for any class is a block of its own.
TEST(ResponseEntries, BlocksFreedElsewhereAreMadeAgainByTheReader) {
    constexpr int kBlocks = 64;  // two chains
    std::set<imc_pmsg_rsp_t *> made;
    for (int i = 0; i < kBlocks; i++) {
        imc_pmsg_rsp_t *e = imc_new_inline_pmsg_rsp(88);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->prl_flags & (IMC_PRL_ALLOCATED | IMC_PRL_INLINE),
                  IMC_PRL_ALLOCATED | IMC_PRL_INLINE);
        EXPECT_NE(e->prl_flags & IMC_PRL_POOL_MASK, 0u) << "a pooled size";
        EXPECT_EQ(reinterpret_cast<char *>(e->prl_rsp) - reinterpret_cast<char *>(e),
                  (ptrdiff_t)((sizeof(imc_pmsg_rsp_t) + 15) & ~size_t{15}));
        made.insert(e);
    }
    std::thread other([&] {
        for (imc_pmsg_rsp_t *e : made) imc_free_pmsg_rsp(e);
    });
    other.join();
    std::set<imc_pmsg_rsp_t *> again;
    for (int i = 0; i < kBlocks; i++) again.insert(imc_new_inline_pmsg_rsp(100));
    EXPECT_EQ(again, made) << "the same blocks, none from malloc";
    for (imc_pmsg_rsp_t *e : again) imc_free_pmsg_rsp(e);

    imc_pmsg_rsp_t *big = imc_new_inline_pmsg_rsp(70000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->prl_flags & IMC_PRL_POOL_MASK, 0u);
    memset(big->prl_rsp, 0xAB, 70000);  // the whole response fits its block
    imc_free_pmsg_rsp(big);
}

// Bytes the process holds from malloc (the sanitizers keep their own heap).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

void free_on_another_thread(const std::vector<imc_pmsg_rsp_t *> &entries) {
    std::thread t([&] {
        for (imc_pmsg_rsp_t *e : entries) imc_free_pmsg_rsp(e);
    });
    t.join();
}

// The pool keeps at most 64 chains of 32 free blocks of a class, besides the
// chain a thread is making blocks from and the one it is gathering: chains a
// reader took over but has not started still count, or the freeing threads
// could fill the pool again behind them and a burst would stay twice over.
TEST(ResponseEntries, PoolHoldsNoMoreThanItsBoundOfFreeBlocks) {
    constexpr size_t kBound = 64 * 32, kChain = 32;
    std::vector<imc_pmsg_rsp_t *> first, second;
    first.reserve(kBound);
    second.reserve(kBound);
    size_t before = heap_in_use();
    for (size_t i = 0; i < kBound; i++) first.push_back(imc_new_inline_pmsg_rsp(8));
    for (size_t i = 0; i < kBound; i++) second.push_back(imc_new_inline_pmsg_rsp(8));
    size_t per_block = (heap_in_use() - before) / (2 * kBound);
    ASSERT_GT(per_block, 0u);
    free_on_another_thread(first);  // the pool is full
    // This thread, making a block, takes over every chain handed over...
    imc_pmsg_rsp_t *e = imc_new_inline_pmsg_rsp(8);
    free_on_another_thread(second);  // ...and the other hands over as many again
    size_t held = heap_in_use() - before;
    EXPECT_LE(held, (kBound + 2 * kChain) * per_block) << held / per_block << " blocks held";
    imc_free_pmsg_rsp(e);
}

}  // namespace
