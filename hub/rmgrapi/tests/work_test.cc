// Work items: queues of fresh items and the message they share.
#include <gtest/gtest.h>

#include "api.h"
#include "rm_fixture.h"
#include "work.h"

namespace {

TEST(WorkItems, AQueueOfItemsIsAppendedWhole) {
    rmi_run_once();
    rmi_error_ctx_t ctx = rmtest::quiet();
    rmi_work_queue_t q{};
    ASSERT_EQ(rmi_alloc_queue_of_work_items(&q, 1, &ctx), 0);
    rmi_work_item_t *first = q.oldest;
    q.cursor = first;
    uint32_t before = rmi_work_items_in_use();
    ASSERT_EQ(rmi_alloc_queue_of_work_items(&q, 3, &ctx), 0);
    EXPECT_EQ(q.count, 4u);
    EXPECT_EQ(rmi_work_items_in_use(), before + 3);
    EXPECT_EQ(q.oldest, first) << "appended behind what was there";
    EXPECT_EQ(q.cursor, nullptr);
    uint32_t n = 0;
    for (rmi_work_item_t *w = q.oldest; w; w = w->newer, ++n) {
        EXPECT_EQ(w->tag, RMI_TAG_WORK);
        EXPECT_EQ(w->kind, 0u);
    }
    EXPECT_EQ(n, 4u);
    rmi_free_work_queue(&q);
    EXPECT_EQ(rmi_work_items_in_use(), before - 1);
}

TEST(WorkItems, TheMessageIsFreedWithTheLastItemThatRefersToIt) {
    rmi_run_once();
    rmi_error_ctx_t ctx = rmtest::quiet();
    rmi_msg_buf_t *m = rmi_alloc_msg_buf(64);
    ASSERT_NE(m, nullptr);
    m->refs.store(1);
    rmi_notify_word_t n{};
    n.hdr.word0 = RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, sizeof n);
    std::memcpy(m->msg + 20, &n, sizeof n);
    rmi_target_t cls{RMI_TARGET_RCCP, 0, 2, 0, 0};
    rmi_work_item_t *a, *b;
    ASSERT_EQ(rmi_alloc_work_item(&a, &ctx), 0);
    ASSERT_EQ(rmi_alloc_work_item(&b, &ctx), 0);
    // Work type 5 (a message for a class) is valid for a class, not for the
    // manager.
    rmi_target_t mgr{RMI_TARGET_RMCP, 0, 0, 0, 0};
    EXPECT_EQ(rmi_init_notification_work_item(a, m, nullptr, 5, mgr, m->msg + 20, 24, &ctx),
              RM_EINTERNAL);
    EXPECT_EQ(m->refs.load(), 1u) << "nothing set up";
    ASSERT_EQ(rmi_init_notification_work_item(a, m, nullptr, 5, cls, m->msg + 20, 24, &ctx), 0);
    ASSERT_EQ(rmi_init_notification_work_item(b, m, nullptr, 5, cls, m->msg + 20, 24, &ctx), 0);
    EXPECT_EQ(m->refs.load(), 3u);
    rmi_release_msg_buf(m);  // the reader's own reference
    rmi_free_work_item(a);
    EXPECT_EQ(m->refs.load(), 1u) << "b still holds the message";
    EXPECT_EQ(m->tag, RMI_TAG_SREF);
    rmi_free_work_item(b);  // frees it: the sanitizer sees any leak or double free
}

}  // namespace
