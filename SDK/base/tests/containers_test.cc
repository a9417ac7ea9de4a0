// Equality sequences and key-sorted sets: order, identity and removal.
#include <gtest/gtest.h>
#include <pv/dev.h>

#include <vector>

namespace {

// Walks from the first element until the cursor turns invalid, so an empty sequence gives an empty
// vector. Every element must point to an int. The tests also pass a CKeySortedSetV1 here to read
// back its order.
std::vector<int> values(const CEqualitySequenceV1 &s) {
    std::vector<int> v;
    CEqualitySequenceV1::Cursor c;
    for (s.setToFirst(c); c.isValid(); s.setToNext(c))
        v.push_back(*static_cast<int *>(s.dataAt(c)));
    return v;
}

// An element serves as its own key, so a lookup key is likewise a pointer to an int.
const void *int_key(const void *data) { return data; }
int int_compare(const void *a, const void *b) {
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Comparing rather than subtracting keeps the sign right for ints far apart, where x - y could
    // overflow.
    return x < y ? -1 : x > y ? 1 : 0;
}

TEST(EqualitySequence, EmptyLocatesNothing) {
    CEqualitySequenceV1 s;
    CKeySortedSetV1 set(int_key, int_compare);
    int k = 1;
    CEqualitySequenceV1::Cursor c;
    // Starting from a non-null position means the isValid check shows that the failed lookup
    // itself reset the cursor.
    c.pItsElement = reinterpret_cast<CEqualitySequenceV1::Link *>(&k);  // stale position
    EXPECT_FALSE(s.locate(&k, c));
    EXPECT_FALSE(c.isValid());
    // The lookup above cleared the cursor, so it is made stale again for the set.
    c.pItsElement = reinterpret_cast<CEqualitySequenceV1::Link *>(&k);
    EXPECT_FALSE(set.locateElementWithKey(&k, c));
    EXPECT_FALSE(c.isValid());
    EXPECT_FALSE(s.setToFirst(c));
}

TEST(EqualitySequence, AddAsPreviousAppendsAtSentinelAndPrependsAtFirst) {
    CEqualitySequenceV1 s;
    int a = 1, b = 2, c = 3;
    CEqualitySequenceV1::Cursor cur;
    s.setToEnd(cur);
    s.addAsPrevious(&a, cur);
    EXPECT_EQ(s.dataAt(cur), &a);
    // After an add the cursor stands on the new element. Without moving it back to the end, b
    // would land before a.
    s.setToEnd(cur);
    s.addAsPrevious(&b, cur);
    EXPECT_EQ(s.dataAt(cur), &b);
    EXPECT_EQ(s.count(), 2);
    s.setToFirst(cur);
    s.addAsPrevious(&c, cur);
    EXPECT_EQ(s.dataAt(cur), &c);
    EXPECT_EQ(s.count(), 3);
    EXPECT_EQ(values(s), (std::vector<int>{3, 1, 2}));
    // Backward links agree with the forward ones.
    CEqualitySequenceV1::Link *l = cur.pItsElement;
    // The cursor is still on the first element, so this follows the previous link at the front of
    // the sequence.
    EXPECT_EQ(l->pItsPrev->pItsNext, l);
    EXPECT_EQ(l->pItsNext->pItsPrev, l);
}

TEST(EqualitySequence, LocateByPointerIdentityOnly) {
    CEqualitySequenceV1 s;
    int a = 7, twin = 7;
    CEqualitySequenceV1::Cursor cur;
    s.setToEnd(cur);
    s.addAsPrevious(&a, cur);
    EXPECT_FALSE(s.locate(&twin, cur));
    EXPECT_FALSE(cur.isValid());
    ASSERT_TRUE(s.locate(&a, cur));
    EXPECT_EQ(s.dataAt(cur), &a);
    s.removeAt(cur);
    EXPECT_FALSE(cur.isValid());
    EXPECT_EQ(s.count(), 0);
    EXPECT_FALSE(s.locate(&a, cur));
}

// Returns 1, meaning remove, for values up to 2, and logs each call through arg so that the
// visiting order can be checked.
int first_two(void *data, void *arg) {
    auto *seen = static_cast<std::vector<int> *>(arg);
    seen->push_back(*static_cast<int *>(data));
    return *static_cast<int *>(data) <= 2;
}

TEST(EqualitySequence, RemoveAllSeesEveryElementOnceInOrder) {
    struct Case {
        std::vector<int> in;
        std::vector<int> left;
        int removed;
    } cases[] = {
        {{1, 2, 3}, {3}, 2}, {{3, 1, 2}, {3}, 2}, {{1, 3, 2}, {3}, 2},
        {{3, 4}, {3, 4}, 0}, {{1, 2}, {}, 2},     {{}, {}, 0},
    };
    for (const Case &t : cases) {
        std::vector<int> data = t.in;
        CEqualitySequenceV1 s;
        CEqualitySequenceV1::Cursor cur;
        // The sequence stores these addresses, so d must be a reference into data, which is
        // declared before s and outlives it.
        for (int &d : data) {
            s.setToEnd(cur);
            s.addAsPrevious(&d, cur);
        }
        std::vector<int> seen;
        EXPECT_EQ(s.removeAll(first_two, &seen), t.removed);
        // Removing an element must not skip its successor: {1, 3, 2} is seen whole, loses 1 and 2,
        // and keeps {3}.
        EXPECT_EQ(seen, t.in);
        EXPECT_EQ(values(s), t.left);
        EXPECT_EQ(s.count(), static_cast<int>(t.left.size()));
    }
}

TEST(KeySortedSet, KeepsAscendingOrderAndRefusesEqualKeys) {
    struct Case {
        std::vector<int> adds;
        std::vector<int> order;
    } cases[] = {
        {{5, 1, 3}, {1, 3, 5}}, {{5, 1, 3, 3}, {1, 3, 5}}, {{1, 2, 3}, {1, 2, 3}},
        {{3, 2, 1}, {1, 2, 3}}, {{4, 4, 4}, {4}},
    };
    for (const Case &t : cases) {
        std::vector<int> data = t.adds;
        CKeySortedSetV1 set(int_key, int_compare);
        int inserted = 0;
        // add returns 1 or 0, so the sum counts distinct keys: {5, 1, 3, 3} gives 3.
        for (int &d : data) inserted += set.add(&d);
        EXPECT_EQ(inserted, static_cast<int>(t.order.size()));
        EXPECT_EQ(values(set), t.order);
        EXPECT_EQ(set.count(), static_cast<int>(t.order.size()));
    }
}

TEST(KeySortedSet, SecondEqualKeyChangesNothing) {
    int a = 5, b = 1, c = 3, again = 3;
    CKeySortedSetV1 set(int_key, int_compare);
    set.add(&a);
    set.add(&b);
    set.add(&c);
    EXPECT_EQ(set.add(&again), 0);
    EXPECT_EQ(set.count(), 3);
    CEqualitySequenceV1::Cursor cur;
    int key = 3;
    ASSERT_TRUE(set.locateElementWithKey(&key, cur));
    EXPECT_EQ(set.dataAt(cur), &c);  // the first one stays
    EXPECT_FALSE(set.locate(&again, cur));
    // 4 falls between the stored 3 and 5, so the lookup must not settle for a neighbour.
    key = 4;
    EXPECT_FALSE(set.locateElementWithKey(&key, cur));
    EXPECT_FALSE(cur.isValid());
}

}  // namespace
