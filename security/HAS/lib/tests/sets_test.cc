// Trusted host list sets: reading in order, union, intersection, difference.
#include <string.h>
#include <time.h>

#include <utility>

#include "has_fixture.h"

namespace {

using Pairs = std::vector<std::pair<std::string, Bytes>>;

// Builds a list through the library's own functions, so pairs may be given in any order. The token
// is released at once because the node holds its own copy.
sec_thlist_t make(const Pairs &pairs) {
    sec_thlist_t list = nullptr;
    for (const auto &p : pairs) {
        sec_buffer_t t = token_of(p.second);
        sec_thlist_t n = nullptr;
        EXPECT_EQ(sec__create_thlist_entry(p.first.c_str(), t, &n), 0);
        EXPECT_EQ(sec__insert_thlist_entry(n, &list), 0);
        sec_release_host_token(&t);
    }
    return list;
}

// Turns a list into plain pairs for comparison and checks on the way that each back link names the
// node before it. The 8 bytes in front of the key are left out.
Pairs flat(sec_thlist_t list) {
    Pairs out;
    sec_thlist_t prev = nullptr;
    for (sec_thlist_t n = list; n != nullptr; prev = n, n = n->stl_next) {
        EXPECT_EQ(n->stl_prev, prev);
        auto *v = static_cast<unsigned char *>(n->stl_id->value);
        out.emplace_back(n->stl_hostname, Bytes(v + 8, v + n->stl_id->length));
    }
    return out;
}

// One byte is enough here, since the set functions compare tokens without looking at the key's
// structure.
const Bytes K0 = {0}, K1 = {1}, K2 = {2}, K3 = {3}, K4 = {4}, K5 = {5};

TEST(Sets, Combinations) {
    // The op values are 0 for union, 1 for intersection and 2 for difference. An rc of 16 marks a
    // conflict, where a host has different keys in the two lists.
    const struct {
        const char *what;
        Pairs a, b;
        int op, rc;
        Pairs want;
    } cases[] = {
        {"union drops localhost",
         {{"alpha", K1}, {"localhost", K0}},
         {{"alpha", K1}, {"beta", K2}},
         0,
         0,
         {{"alpha", K1}, {"beta", K2}}},
        {"union conflict", {{"alpha", K1}}, {{"alpha", K3}}, 0, 16, {}},
        {"union of empties", {}, {}, 0, 0, {}},
        {"intersection",
         {{"alpha", K1}, {"beta", K2}},
         {{"beta", K2}, {"gamma", K4}},
         1,
         0,
         {{"beta", K2}}},
        {"intersection with empty", {{"alpha", K1}}, {}, 1, 0, {}},
        {"intersection conflict", {{"beta", K1}}, {{"beta", K2}}, 1, 16, {}},
        {"difference",
         {{"alpha", K1}, {"beta", K2}},
         {{"beta", K2}, {"localhost", K0}},
         2,
         0,
         {{"alpha", K1}}},
        {"difference from empty", {}, {{"localhost", K0}, {"delta", K5}}, 2, 0, {{"delta", K5}}},
        {"difference both ways",
         {{"alpha", K1}},
         {{"gamma", K4}},
         2,
         0,
         {{"alpha", K1}, {"gamma", K4}}},
        {"difference conflict", {{"alpha", K1}}, {{"alpha", K2}, {"beta", K2}}, 2, 16, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sec_thlist_t a = make(c.a), b = make(c.b);
        // Starts as a pointer that is neither null nor usable, so the check after a failure shows
        // that the call itself cleared it.
        sec_thlist_t out = reinterpret_cast<sec_thlist_t>(1);
        ASSERT_EQ(sec_merge_thl_lists(a, b, c.op, &out), c.rc);
        if (c.rc) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(last_msg_num(), 52);  // 2650-993
        }
        // Serves the failing cases too: they want an empty list, and a null list flattens to that.
        EXPECT_EQ(flat(out), c.want);
        // Built again from the same pairs, to show that merging changed neither the entries nor
        // the links of the input.
        sec_thlist_t fresh = make(c.a);
        EXPECT_EQ(flat(a), flat(fresh));  // inputs untouched
        sec_release_thl_list(fresh);
        sec_release_thl_list(out);
        sec_release_thl_list(a);
        sec_release_thl_list(b);
    }
    sec_thlist_t out = nullptr;
    // Null lists are valid empty lists, so what is refused here is operation 3, and in the next
    // call the null result pointer.
    EXPECT_EQ(sec_merge_thl_lists(nullptr, nullptr, 3, &out), 4);
    EXPECT_EQ(sec_merge_thl_lists(nullptr, nullptr, 0, nullptr), 4);
}

TEST(Sets, EqualNamesKeepInsertionOrder) {
    sec_thlist_t l = make({{"b", K1}, {"a", K2}, {"b", K3}, {"c", K4}});
    // The names are sorted, and the second b, with K3, stays behind the first one with K1.
    EXPECT_EQ(flat(l), (Pairs{{"a", K2}, {"b", K1}, {"b", K3}, {"c", K4}}));
    sec_release_thl_list(l);
}

using SetFiles = HostFiles;

TEST_F(SetFiles, ReadsLiveRecordsSorted) {
    // An empty file is a valid list without entries: the call succeeds and replaces the junk
    // pointer with null.
    write(thl, {});
    sec_thlist_t l = reinterpret_cast<sec_thlist_t>(1);
    ASSERT_EQ(sec_get_thl_list(&l), 0);
    EXPECT_EQ(l, nullptr);
    write(thl, [] {
        Bytes b;
        // The records are out of order on purpose. The one for zeta has active 1, a removed
        // record, so it must not appear in the result.
        for (auto r : {record("beta", K2), record("zeta", K5, 0, 0, 1), record("alpha", K1),
                       record("gamma", K4)})
            b.insert(b.end(), r.begin(), r.end());
        return b;
    }());
    ASSERT_EQ(sec_get_thl_list(&l), 0);
    EXPECT_EQ(flat(l), (Pairs{{"alpha", K1}, {"beta", K2}, {"gamma", K4}}));
    sec_release_thl_list(l);
    Bytes cut = record("alpha", K1);
    // The record still claims its full 35 bytes while the file holds 34, which must fail.
    cut.pop_back();
    write(thl, cut);
    EXPECT_EQ(sec_get_thl_list(&l), 21);
    // The pointer still held the released list before the call, so null here shows that it was
    // reset.
    EXPECT_EQ(l, nullptr);
}

TEST_F(SetFiles, ModificationTest) {
    pv_int64_t since = 0;
    int flag = -1;
    // No list file exists yet, which is an error and not an unmodified list.
    EXPECT_EQ(sec_is_thl_modified(&since, &flag), 21);
    write(thl, {});
    ASSERT_EQ(sec_is_thl_modified(&since, &flag), 0);
    // Any file time after 0 counts as a change for a caller who starts with since at 0.
    EXPECT_EQ(flag, 1);
    EXPECT_GT(since, 0);
    // The first call moved since up to the file's time, so the same file no longer counts as
    // changed.
    ASSERT_EQ(sec_is_thl_modified(&since, &flag), 0);
    EXPECT_EQ(flag, 0);
    // Worked out before since is lowered by 5, so the file's time ends up 6 seconds ahead of
    // since.
    struct timespec times[2] = {{since + 1, 0}, {since + 1, 0}};
    // Move the file's time forward instead of waiting for the clock.
    since -= 5;
    ASSERT_EQ(utimensat(AT_FDCWD, thl.c_str(), times, 0), 0);
    ASSERT_EQ(sec_is_thl_modified(&since, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(since, times[0].tv_sec);
    // A time ahead of the clock is a bad parameter, even though the file exists.
    pv_int64_t future = time(nullptr) + 1000;
    EXPECT_EQ(sec_is_thl_modified(&future, &flag), 4);
}

}  // namespace
