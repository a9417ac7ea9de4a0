// Proxy work: when hubd's session ends, the library asks the manager to
// undo what the session left, one kind of request per phase.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "live_library.h"
#include "rm_fixture.h"
#include "session.h"

namespace {

using rmtest::LiveLibrary;

// Holds copies of the work item's fields, so the checks can run after the library has stopped
// without going back to the items.
struct Proxy {
    uint32_t type;
    rmi_object_t *object;
    std::vector<uint32_t> list;  // attribute ids, tokens or class ids
    int32_t slot;
};

std::mutex mu;
std::vector<Proxy> seen;

void capture(rmi_work_item_t *w) {
    Proxy p{w->work_type, w->object, {}, w->match_slot};
    // word1 is the element count and the type decides the width: class ids are 16 bits wide, other
    // lists 32. Null data leaves the list empty.
    for (uintptr_t i = 0; w->args.data && i < w->args.word1; ++i)
        p.list.push_back(w->args.type == RMI_ARG_CLASS_IDS
                             ? static_cast<uint16_t *>(w->args.data)[i]
                             : static_cast<uint32_t *>(w->args.data)[i]);
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(p);
}

TEST(Proxy, AnEndedSessionIsUndoneInPhases) {
    seen.clear();
    LiveLibrary lib;
    // Type 2 is captured although none is expected; one such call would break the count of five
    // below.
    for (uint32_t t : {2u, 42u, 37u, 39u, 18u, 9u}) lib.on(t, capture);
    rmi_rccp_t *a = lib.cls(2), *b = lib.cls(5);
    uint32_t t1 = lib.add_resource(2), t2 = lib.add_resource(2);
    rmi_rcp_t *r1 = rmi_find_rcp_by_token(false, a, t1);
    ASSERT_NE(r1, nullptr);
    ASSERT_GE(r1->head.pers_count, 3);
    ASSERT_GE(r1->head.dyn_count, 1);
    // The expected list {0, 2} turns on the bit of value 1: notify values 1 and 3 have it, while
    // value 2 lacks it.
    r1->head.pers[0].notify = 1;
    r1->head.pers[2].notify = 1 | 2;
    r1->head.pers[1].notify = 2;  // another session's
    r1->head.dyn[0].monitoring = 1;
    // One active match set of this session, one of another.
    int other_session;
    // Only the middle entry may lead to a work item, which must carry its last field, 2, as the
    // slot. The address of other_session merely has to differ from that of rmi_session.
    rmi_match_set_t sets[3] = {{3, reinterpret_cast<rmi_session_t *>(&other_session), 1},
                               {1, &rmi_session, 2},
                               {3, &rmi_session, 3}};
    b->match_sets = sets;
    b->match_set_count = 3;
    b->match_set_active = 2;
    lib.start_dispatchers(2);
    lib.stop();  // the session ends, then the library quiesces
    // sets is destroyed before lib, which was declared earlier, so the class must let go of the
    // array here.
    b->match_sets = nullptr;
    b->match_set_count = 0;
    std::lock_guard<std::mutex> l(mu);
    // Two dispatchers run, yet the order is checked exactly: the calls of one phase have to come
    // before those of the next.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].type, 42u);
    EXPECT_EQ(seen[0].object, &b->head);
    EXPECT_EQ(seen[0].slot, 2) << "only this session's active match set";
    EXPECT_EQ(seen[1].type, 37u);
    EXPECT_EQ(seen[1].object, &r1->head) << "one item, for the resource with notifications";
    EXPECT_EQ(seen[1].list, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(seen[2].type, 39u);
    EXPECT_EQ(seen[2].list, (std::vector<uint32_t>{0}));
    EXPECT_EQ(seen[3].type, 18u);
    EXPECT_EQ(seen[3].object, &a->head);
    EXPECT_EQ(seen[3].list, (std::vector<uint32_t>{t1, t2}));
    EXPECT_EQ(seen[4].type, 9u);
    EXPECT_EQ(seen[4].list, (std::vector<uint32_t>{2, 5}));
}

TEST(Proxy, ASessionThatBoundNothingSchedulesNothing) {
    seen.clear();
    LiveLibrary lib;
    for (uint32_t t : {2u, 42u, 37u, 39u, 18u, 9u}) lib.on(t, capture);
    lib.cls(2)->head.bound_mask = 0;
    lib.cls(5)->head.bound_mask = 0;
    lib.stop();
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(seen.empty());
    // An empty list would also result if the session had not been ended at all, so the phase
    // reached is checked too.
    EXPECT_EQ(rmi_session.phase, 9u);
}

}  // namespace
