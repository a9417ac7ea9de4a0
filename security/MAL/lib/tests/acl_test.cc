// Access control lists: edits checked against the exact bytes of the list,
// damaged lists refused and left alone, entries, and the permission checks
// that grant nothing.
#include <pv/sec_acl.h>
#include <pv/tr.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "sec_test.h"

namespace sectest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The layout, written out from its description.
void be32(Bytes &b, std::uint32_t v) {
    // The shift counts down in a signed int because the loop ends once s reaches -8; an unsigned
    // counter would wrap round and go on. For 0xb0bc0de1 the bytes pushed are b0, bc, 0d, e1,
    // whatever the byte order of the host.
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
// The list header is four words, 16 bytes. startoff is the offset of the first sub-list, 16 when
// there is one and 0 when there is none. count is the sum of the entries of all sub-lists, so two
// sub-lists with two entries each give 4.
Bytes head(std::uint32_t startoff, std::uint32_t count) {
    Bytes b;
    be32(b, 0xb0bc0de1);
    be32(b, startoff);
    be32(b, 1);
    be32(b, count);
    return b;
}
// A sub-list header is 20 bytes: magic, 16-bit type, two zero bytes, mechanism, link and entry
// count. nextoff is measured from the start of this sub-list to the start of the next, and 0 marks
// the last. With one 18-byte entry behind the header the link is 20 + 18 = 38, wherever the
// sub-list stands in the list.
Bytes sub(std::uint16_t type, std::uint32_t mech, std::uint32_t nextoff, std::uint32_t count) {
    Bytes b;
    be32(b, 0xb0bc0de2);
    b.push_back(std::uint8_t(type >> 8));
    b.push_back(std::uint8_t(type));
    b.push_back(0);
    b.push_back(0);
    be32(b, mech);
    be32(b, nextoff);
    be32(b, count);
    return b;
}
// An entry is 14 bytes of fields, the identity and three zero bytes, so its length word is
// id.size() + 17 and counts itself: "a" gives 18, "yy" gives 19. The first of the zero bytes ends
// the identity as a C string.
Bytes ent(std::uint32_t mech, std::uint32_t perm, std::uint16_t type, const std::string &id) {
    Bytes b;
    be32(b, std::uint32_t(id.size() + 17));
    be32(b, mech);
    be32(b, perm);
    b.push_back(std::uint8_t(type >> 8));
    b.push_back(std::uint8_t(type));
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), 3, 0);
    return b;
}
// Joins the parts without padding, so offsets can be worked out by adding sizes: a header, one
// sub-list and the entry "a" make 16 + 20 + 18 = 54 bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string error_text() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    char *t = cu_get_errmsg_1(e, nullptr);
    // The text is copied before the release below gives its buffer back; a missing text becomes an
    // empty string, since std::string must not be built from null.
    std::string s = t ? t : "";
    cu_rel_errmsg_1(t);
    cu_rel_error_1(e);
    return s;
}

// A list owned by the test.
struct Acl {
    sec_acl_desc b{};
    Acl() = default;
    explicit Acl(const Bytes &data) {
        // EXPECT and not ASSERT, because the fatal macros return from the function and cannot be
        // used in a constructor. The bytes are taken without a check of their layout, which lets
        // the tests hold a damaged list and see a later edit refuse it.
        EXPECT_EQ(sec_create_acl_from_data(pv_int32_t(data.size()), data.data(), &b), 0);
    }
    ~Acl() {
        // The library's release refuses data that is not a list and leaves the pointer set, so a
        // damaged list is freed by hand here. An empty list has a null value and needs neither.
        if (b.value && sec_release_acl(&b) != 0) std::free(b.value);
    }
    // The qualified name is needed, since inside the class plain bytes would find this member and
    // not the helper.
    Bytes bytes() const { return sectest::bytes(b); }
};

// One edit: adds (or deletes) the entry it makes.
struct Edit {
    bool add;
    std::uint32_t mech, perm;
    std::uint16_t type;
    std::string id;
    // What apply() is expected to return: 0 for a change that is made, otherwise the status of the
    // refusal, such as 18 when there is no entry to delete.
    int status = 0;
};
Edit add(std::uint32_t mech, std::uint32_t perm, std::uint16_t type, std::string id,
         int status = 0) {
    return {true, mech, perm, type, std::move(id), status};
}
Edit del(std::uint32_t mech, std::uint16_t type, std::string id, int status = 0) {
    // The permission is 0 because a deletion goes by mechanism, type and identity: an entry stored
    // with permission 1 is still found and removed.
    return {false, mech, 0, type, std::move(id), status};
}

int apply(const Edit &e, Acl &acl) {
    sec_acle_t entry = nullptr;
    // An empty id reaches the library as an empty string and not as a null pointer. Type 0 takes
    // that, while types 3 and 4 need a real identity.
    EXPECT_EQ(sec_create_acle(e.mech, e.perm, e.type, e.id.c_str(), &entry), 0);
    int rc =
        e.add ? sec_add_acle_to_acl(entry, 1, &acl.b) : sec_del_acle_from_acl(entry, 1, &acl.b);
    // Released by a change that succeeded; kept by one that failed.
    if (rc != 0) {
        EXPECT_EQ(sec_release_acle(&entry), 0);
    }
    // The error recorded by a failed change outlives the release of its entry, so callers can
    // still read current_error() or error_text() after this returns.
    return rc;
}

class Acls : public ::testing::Test {
  protected:
    // Forgets the last error, so that one left behind by a refused call is not seen by the next
    // test.
    void TearDown() override { cu_set_no_error_1(); }
};

// Each case starts from an empty list, applies its edits in order and compares the whole result.
// Take the growing first sub-list: adding "a" beside "b" takes it from 38 to 56 bytes, so its own
// link becomes 56, while the second sub-list keeps 38 because links are relative. Deleting "x"
// beside "yy" in a middle sub-list takes that one's link from 20 + 18 + 19 = 57 to 39 and leaves
// the first link alone.
TEST_F(Acls, EditsGiveTheExactBytes) {
    struct Case {
        const char *name;
        std::vector<Edit> edits;
        Bytes want;  // empty: the list stays empty
    } cases[] = {
        {"entries are kept in identity order",
         {add(1, 1, 3, "b"), add(1, 2, 3, "a"), add(1, 3, 3, "c")},
         cat({head(16, 3), sub(3, 1, 0, 3), ent(1, 2, 3, "a"), ent(1, 1, 3, "b"),
              ent(1, 3, 3, "c")})},
        {"strcmp order, not length order",
         {add(1, 1, 4, "ab"), add(1, 1, 4, "a"), add(1, 1, 4, "B")},
         cat({head(16, 3), sub(4, 1, 0, 3), ent(1, 1, 4, "B"), ent(1, 1, 4, "a"),
              ent(1, 1, 4, "ab")})},
        {"the same identity replaces the entry",
         {add(1, 1, 3, "ann"), add(1, 2, 3, "bob"), add(1, 7, 3, "ann")},
         cat({head(16, 2), sub(3, 1, 0, 2), ent(1, 7, 3, "ann"), ent(1, 2, 3, "bob")})},
        {"another mechanism appends a sub-list, linked from the first",
         {add(1, 1, 3, "ann"), add(2, 5, 3, "xy")},
         cat({head(16, 2), sub(3, 1, 20 + 20, 1), ent(1, 1, 3, "ann"), sub(3, 2, 0, 1),
              ent(2, 5, 3, "xy")})},
        {"another type with the same mechanism is another sub-list",
         {add(1, 1, 3, "ann"), add(1, 1, 4, "ann")},
         cat({head(16, 2), sub(3, 1, 40, 1), ent(1, 1, 3, "ann"), sub(4, 1, 0, 1),
              ent(1, 1, 4, "ann")})},
        {"growing the first sub-list moves the link",
         {add(1, 1, 3, "b"), add(2, 1, 3, "x"), add(3, 1, 3, "z"), add(1, 1, 3, "a")},
         cat({head(16, 4), sub(3, 1, 20 + 18 + 18, 2), ent(1, 1, 3, "a"), ent(1, 1, 3, "b"),
              sub(3, 2, 38, 1), ent(2, 1, 3, "x"), sub(3, 3, 0, 1), ent(3, 1, 3, "z")})},
        {"deleting from the middle sub-list",
         {add(1, 1, 3, "a"), add(2, 1, 3, "x"), add(2, 1, 3, "yy"), add(3, 1, 3, "z"),
          del(2, 3, "x")},
         cat({head(16, 3), sub(3, 1, 38, 1), ent(1, 1, 3, "a"), sub(3, 2, 39, 1),
              ent(2, 1, 3, "yy"), sub(3, 3, 0, 1), ent(3, 1, 3, "z")})},
        {"deleting the only entry keeps the sub-list",
         {add(1, 1, 3, "ann"), del(1, 3, "ann")},
         cat({head(16, 0), sub(3, 1, 0, 0)})},
        {"deleting from an empty list", {del(1, 3, "ann", 18)}, {}},
        {"deleting an identity that is not there",
         {add(1, 1, 3, "ann"), del(1, 3, "bob", 18)},
         cat({head(16, 1), sub(3, 1, 0, 1), ent(1, 1, 3, "ann")})},
        {"deleting from a sub-list that is not there",
         {add(1, 1, 3, "ann"), del(2, 3, "ann", 18), del(1, 4, "ann", 18)},
         cat({head(16, 1), sub(3, 1, 0, 1), ent(1, 1, 3, "ann")})},
        {"entries without identity: one per sub-list",
         {add(1, 1, 0, ""), add(1, 6, 0, "")},
         cat({head(16, 1), sub(0, 1, 0, 1), ent(1, 6, 0, "")})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Acl acl;
        // Every edit has its own expected status, so a refused deletion can sit between changes
        // that work; the final bytes then show that it altered nothing.
        for (const Edit &e : c.edits) EXPECT_EQ(apply(e, acl), e.status) << e.id;
        EXPECT_EQ(acl.bytes(), c.want);
    }
}

TEST_F(Acls, ANoEntryFailureNamesTheMechanismAndIdentity) {
    Acl acl;
    // Even with an empty list, where there is nothing to search, the message has to carry both
    // parts of the request: the mechanism in hex, 0x2a, and the identity.
    EXPECT_EQ(apply(del(0x2a, 3, "carol", 18), acl), 18);
    EXPECT_EQ(error_text(),
              "2650-035 libpv_sec Advisory message: No access control entries were\ndetected "
              "within the specified access control list for the mechanism request.\n\tMechanism "
              "code used in request: 0x2a.\n\tIdentity used in request: carol\n");
}

TEST_F(Acls, AStoredListWithAnIdentityTwiceIsNotChanged) {
    // The first sub-list holds "a" twice, with permissions 1 and 2, and is 20 + 36 = 56 bytes
    // long, which is its link. The layout itself is sound, so the refusal comes from the duplicate
    // and not from the check for damage.
    Bytes twice = cat({head(16, 3), sub(3, 1, 20 + 36, 2), ent(1, 1, 3, "a"), ent(1, 2, 3, "a"),
                       sub(3, 2, 0, 1), ent(2, 1, 3, "x")});
    Acl acl(twice);
    // The new identity "b" does not clash with anything, yet the edit fails: a change goes through
    // all entries of the sub-list it touches and stops at the repeated one.
    EXPECT_EQ(apply(add(1, 1, 3, "b", 23), acl), 23);
    EXPECT_EQ(current_error().msg, 37);
    // rfind with position 0 can match at the start alone, so this is a test for a prefix.
    EXPECT_EQ(error_text().rfind("2650-033 libpv_sec Internal failure: duplicate identity", 0), 0u);
    // Deleting the repeated identity is refused as well; the library does not pick one of the two.
    EXPECT_EQ(apply(del(1, 3, "a", 23), acl), 23);
    EXPECT_EQ(acl.bytes(), twice);
    // The other sub-list can still be changed.
    EXPECT_EQ(apply(add(2, 1, 3, "y"), acl), 0);
    // The header count rises from 3 to 4, while the first link stays 56 because only the last
    // sub-list grew. The duplicate entries are carried over as they were.
    EXPECT_EQ(acl.bytes(), cat({head(16, 4), sub(3, 1, 56, 2), ent(1, 1, 3, "a"), ent(1, 2, 3, "a"),
                                sub(3, 2, 0, 2), ent(2, 1, 3, "x"), ent(2, 1, 3, "y")}));
}

TEST_F(Acls, AStoredListOutOfOrderComesBackInOrder) {
    Acl acl(cat({head(16, 2), sub(3, 1, 0, 2), ent(1, 1, 3, "b"), ent(1, 2, 3, "a")}));
    // A change writes the touched sub-list anew in identity order. The stored order "b", "a" is
    // accepted and comes back as "a", "b", "c", each entry with the permission it had.
    EXPECT_EQ(apply(add(1, 3, 3, "c"), acl), 0);
    EXPECT_EQ(acl.bytes(), cat({head(16, 3), sub(3, 1, 0, 3), ent(1, 2, 3, "a"), ent(1, 1, 3, "b"),
                                ent(1, 3, 3, "c")}));
}

// Every case must fail for all three edits with status 6 and message 42. The offsets are those of
// a sound list with one entry "a": sub-list at 16, entry at 36, end at 54.
TEST_F(Acls, DamagedListsAreRefusedAndLeftAlone) {
    const Bytes a = ent(1, 1, 3, "a");
    Bytes long_entry = a;
    // Byte 3 is the low byte of the length word. It now claims 19 bytes where 18 are left.
    long_entry[3] = 19;
    Bytes short_entry = a;
    // One less than the 17 bytes that an entry takes with no identity at all.
    short_entry[3] = 16;
    Bytes no_nul = ent(1, 1, 3, "abc");
    // The identity "abc" fills bytes 14 to 16 and the zero bytes follow at 17 to 19. With those
    // overwritten, no zero is left inside the 20 bytes, and a reader that trusted strlen would run
    // off the end.
    no_nul[17] = no_nul[18] = no_nul[19] = 'x';
    // An identity that runs on past the end of the list.
    Bytes runaway = no_nul;
    // Sets the length to 0x03e8, which is 1000, in an entry of 20 bytes.
    runaway[2] = 0x03;
    runaway[3] = 0xe8;
    struct Case {
        const char *name;
        Bytes list;
    } cases[] = {
        {"list magic",
         [] {
             Bytes b = cat({head(0, 0)});
             b[0] = 0;
             return b;
         }()},
        {"shorter than its header", Bytes{0xb0, 0xbc, 0x0d, 0xe1}},
        {"no sub-list but more bytes", cat({head(0, 0), Bytes{0}})},
        {"a first sub-list that is not there", cat({head(16, 0)})},
        {"a first sub-list elsewhere", cat({head(20, 1), Bytes(4, 0), sub(3, 1, 0, 1), a})},
        {"sub-list magic",
         [&] {
             Bytes b = cat({head(16, 1), sub(3, 1, 0, 1), a});
             // Offset 16 is the first byte behind the list header, where the magic of the sub-list
             // begins.
             b[16] = 0;
             return b;
         }()},
        {"a link past the end", cat({head(16, 1), sub(3, 1, 100, 1), a})},
        {"a link backwards into the header", cat({head(16, 1), sub(3, 1, 4, 1), runaway})},
        {"a link to the very end", cat({head(16, 1), sub(3, 1, 38, 1), a})},
        {"more entries counted than there are", cat({head(16, 2), sub(3, 1, 0, 2), a})},
        {"fewer entries counted than there are", cat({head(16, 2), sub(3, 1, 0, 1), a, a})},
        {"an entry longer than its sub-list", cat({head(16, 1), sub(3, 1, 0, 1), long_entry})},
        {"an entry shorter than its fields",
         cat({head(16, 1), sub(3, 1, 0, 1), short_entry, Bytes{0, 0}})},
        {"an identity without its end", cat({head(16, 1), sub(3, 1, 0, 1), no_nul})},
        {"a linked sub-list missing", cat({head(16, 1), sub(3, 1, 38, 1), a, Bytes(6, 0)})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One list takes all three refused edits in turn, so damage done by the first would also
        // show in the final comparison.
        Acl acl(c.list);
        // The three edits would take different paths through a sound list: into an existing
        // sub-list, into a new one for mechanism 9, and a removal. Mechanism 9 has nothing to do
        // with the damaged part, so its refusal shows that the whole list is checked first.
        for (const Edit &e : {add(1, 1, 3, "b", 6), add(9, 1, 3, "b", 6), del(1, 3, "a", 6)}) {
            EXPECT_EQ(apply(e, acl), 6);
            EXPECT_EQ(current_error().msg, 42);
        }
        EXPECT_EQ(acl.bytes(), c.list);
    }
    EXPECT_EQ(error_text().rfind("2650-038 libpv_sec Failure: The access control list provided", 0),
              0u);
}

TEST_F(Acls, AChangeWithoutMemoryLeavesTheListAlone) {
    Acl acl;
    ASSERT_EQ(apply(add(1, 1, 3, "a"), acl), 0);
    const Bytes before = acl.bytes();
    // The working array of the sub-list's entries, then the new list.
    struct Case {
        long n;
        // The expected arguments of the error: the routine that asked for memory and the number of
        // bytes. The first is two pointers, one for the stored entry and one for the new; the
        // second is the complete new list, 16 + 20 + 18 + 18 = 72 bytes.
        std::vector<std::string> args;
    } cases[] = {{1, {"sec__aclelist_to_tree", std::to_string(2 * sizeof(void *))}},
                 {2, {"sec__replace_subacl_in_acl", std::to_string(16 + 20 + 18 + 18)}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        sec_acle_t entry = nullptr;
        // Made before the failure is armed, so that its own allocation is not the one that fails.
        // This is why the test does not go through apply().
        ASSERT_EQ(sec_create_acle(1, 1, 3, "b", &entry), 0);
        pv::sec::mem_fail_after(c.n);
        EXPECT_EQ(sec_add_acle_to_acl(entry, 1, &acl.b), 6);
        // Switched off at once, because the checks below allocate memory too.
        pv::sec::mem_fail_after(0);
        Err err = current_error();
        EXPECT_EQ(err.msg, 36);
        EXPECT_EQ(err.args, c.args);
        EXPECT_EQ(acl.bytes(), before);
        EXPECT_EQ(sec_release_acle(&entry), 0);  // a failed change kept it
    }
}

TEST_F(Acls, EntriesAreMadeAsLaidOut) {
    sec_acle_t e = nullptr;
    ASSERT_EQ(sec_create_acle(0x01020304, 0x0a0b0c0d, 3, "x", &e), 0);
    // Reads the entry as raw bytes and not through its fields, so the test pins the stored
    // big-endian order on any host.
    Bytes got(reinterpret_cast<std::uint8_t *>(e), reinterpret_cast<std::uint8_t *>(e) + 18);
    EXPECT_EQ(got, (Bytes{0, 0, 0, 18, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d, 0, 3, 'x', 0, 0, 0}));
    sec_buffer_desc id{};
    ASSERT_EQ(sec_display_acle_id(e, &id), 0);
    // The length counts the terminating zero, so "x" gives 2.
    EXPECT_EQ(id.length, 2);
    EXPECT_STREQ(static_cast<char *>(id.value), "x");
    sec_release_buffer(&id);
    EXPECT_EQ(sec_release_acle(&e), 0);
    // The release clears the caller's pointer, and e can be used again below.
    EXPECT_EQ(e, nullptr);

    // Other types carry no identity: the room for one stays zero.
    for (const char *name : {static_cast<const char *>(nullptr), "abc"}) {
        ASSERT_EQ(sec_create_acle(1, 2, 0, name, &e), 0);
        // The length still allows for the name, 17 + 3 = 20 for "abc", although the name itself is
        // not stored.
        std::uint32_t len = name ? 20 : 17;
        Bytes want = {0, 0, 0, std::uint8_t(len), 0, 0, 0, 1, 0, 0, 0, 2, 0, 0};
        // Pads the 14 field bytes with zeros to the full length; a copied "abc" would show as a
        // difference at bytes 14 to 16.
        want.resize(len, 0);
        EXPECT_EQ(
            Bytes(reinterpret_cast<std::uint8_t *>(e), reinterpret_cast<std::uint8_t *>(e) + len),
            want);
        // An entry of type 0 has no identity to show, so it is refused as a bad first argument and
        // not answered with an empty string.
        EXPECT_EQ(sec_display_acle_id(e, &id), 4);
        Err err = current_error();
        EXPECT_EQ(err.msg, 35);
        // Fatal, because the lines below index the vector.
        ASSERT_EQ(err.args.size(), 3u);
        EXPECT_EQ(err.args[0], "sec_display_acle_id");
        EXPECT_EQ(err.args[1], "1");
        EXPECT_EQ(sec_release_acle(&e), 0);
    }
}

TEST_F(Acls, ArgumentsAreChecked) {
    sec_acle_t e = nullptr;
    sec_acl_desc acl{};
    // Each row makes one bad call and names the routine and the position that the error must
    // report. The type 0x10003 would turn into a valid 3 if it were cut to 16 bits, so it has to
    // be refused before it is stored.
    struct Case {
        const char *name;
        std::function<int()> call;
        const char *routine;
        int position;
    } cases[] = {
        {"no entry pointer", [&] { return sec_create_acle(1, 1, 3, "a", nullptr); },
         "sec_create_acle", 5},
        {"type 3 without identity", [&] { return sec_create_acle(1, 1, 3, nullptr, &e); },
         "sec_create_acle", 4},
        {"type 4 with an empty identity", [&] { return sec_create_acle(1, 1, 4, "", &e); },
         "sec_create_acle", 4},
        {"a type wider than the entry's field",
         [&] { return sec_create_acle(1, 1, 0x10003, "a", &e); }, "sec_create_acle", 3},
        {"display without entry", [&] { return sec_display_acle_id(nullptr, &acl); },
         "sec_display_acle_id", 1},
        {"release without entry", [&] { return sec_release_acle(nullptr); }, "sec_release_acle", 1},
        {"release of a null entry", [&] { return sec_release_acle(&e); }, "sec_release_acle", 1},
        {"a negative length", [&] { return sec_create_acl_from_data(-1, "", &acl); },
         "sec_create_acl_from_data", 1},
        {"no data", [&] { return sec_create_acl_from_data(4, nullptr, &acl); },
         "sec_create_acl_from_data", 2},
        {"no list to make", [&] { return sec_create_acl_from_data(4, "abcd", nullptr); },
         "sec_create_acl_from_data", 3},
        {"add without entry", [&] { return sec_add_acle_to_acl(nullptr, 0, &acl); },
         "sec_add_acle_to_acl", 1},
        {"delete without list",
         [&] {
             // A real entry is needed here, or the call would stop at position 1 and not reach the
             // missing list. The failed call does not take the entry, so it is released by hand.
             sec_acle_t x = nullptr;
             sec_create_acle(1, 1, 3, "a", &x);
             int rc = sec_del_acle_from_acl(x, 1, nullptr);
             sec_release_acle(&x);
             return rc;
         },
         "sec_del_acle_from_acl", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 4);
        Err err = current_error();
        EXPECT_EQ(err.msg, 35);
        ASSERT_GE(err.args.size(), 2u);
        EXPECT_EQ(err.args[0], c.routine);
        EXPECT_EQ(err.args[1], std::to_string(c.position));
        // Whatever was refused, no entry may have been made; e is shared by the rows and has to
        // stay null for those that pass it on.
        EXPECT_EQ(e, nullptr);
    }
    // The value is shown as 32 bits in hex, so -7 appears as 0xfffffff9.
    EXPECT_EQ(sec_create_acl_from_data(-7, "", &acl), 4);
    EXPECT_EQ(error_text(),
              "2650-031 libpv_sec Failure: incorrect parameters provided.\n\tFunction name: "
              "sec_create_acl_from_data\n\tPositional parameter number: 1\n\tParameter value: "
              "0xfffffff9\nIf this failure is encountered during the execution of the Cluster "
              "software\ntrusted services, contact ZEL Customer Support and report this "
              "incident.\nIf this failure is encountered during the execution of other "
              "software,\nverify that the software is using this function correctly.\n");
}

TEST_F(Acls, ListsAreCopiedAndReleased) {
    Bytes stored = cat({head(16, 1), sub(3, 1, 0, 1), ent(1, 1, 3, "a")});
    sec_acl_desc acl{};
    ASSERT_EQ(sec_create_acl_from_data(pv_int32_t(stored.size()), stored.data(), &acl), 0);
    // The list gets memory of its own, so the caller's buffer may change or go away afterwards.
    EXPECT_NE(acl.value, stored.data());
    EXPECT_EQ(bytes(acl), stored);
    EXPECT_EQ(sec_release_acl(&acl), 0);
    EXPECT_EQ(acl.value, nullptr);
    EXPECT_EQ(acl.length, 0);
    // Releasing a list that is already empty succeeds, and so does passing no list.
    EXPECT_EQ(sec_release_acl(&acl), 0);
    EXPECT_EQ(sec_release_acl(nullptr), 0);
    // Length 0 is not an error; it makes the empty list, with a null value.
    ASSERT_EQ(sec_create_acl_from_data(0, "", &acl), 0);
    EXPECT_EQ(acl.value, nullptr);

    // What is not a list is not freed.
    Bytes junk = {1, 2, 3, 4, 5};
    // The view points into the vector's memory, which the library must not free. The refusal with
    // the pointer left in place is also what ~Acl relies on.
    sec_acl_desc not_a_list = view(junk);
    EXPECT_EQ(sec_release_acl(&not_a_list), 6);
    EXPECT_EQ(current_error().msg, 42);
    EXPECT_EQ(not_a_list.value, junk.data());

    auto *list = static_cast<sec_acle_list_t>(std::malloc(sizeof(sec_acle_list_desc)));
    list->count = 1;
    // 17 bytes is the smallest entry, one without an identity.
    list->length = 17;
    list->elements = static_cast<sec_acle_t>(std::calloc(1, 17));
    EXPECT_EQ(sec_release_acle_list(&list), 0);
    EXPECT_EQ(list, nullptr);
    // A null list is accepted here, unlike sec_release_acle, which refuses a null entry with
    // status 4.
    EXPECT_EQ(sec_release_acle_list(&list), 0);
}

TEST_F(Acls, AnEntryInsideTheListIsNotFreed) {
    Acl acl;
    ASSERT_EQ(apply(add(1, 1, 3, "a"), acl), 0);
    ASSERT_EQ(apply(add(1, 1, 3, "b"), acl), 0);
    // Offset 36 is 16 + 20, just behind both headers, so this is the entry "a" in the list's own
    // memory. A successful deletion normally releases the entry it is given, but this address was
    // not allocated by itself and freeing it would corrupt the heap. The pointer is of no use
    // after the edit.
    auto *stored = reinterpret_cast<sec_acle_t>(static_cast<std::uint8_t *>(acl.b.value) + 36);
    EXPECT_EQ(sec_del_acle_from_acl(stored, 1, &acl.b), 0);
    EXPECT_EQ(acl.bytes(), cat({head(16, 1), sub(3, 1, 0, 1), ent(1, 1, 3, "b")}));
}

TEST_F(Acls, PermissionChecksGrantNothing) {
    sec_ctx_token_s ctx{};
    ctx.magic = kCtxMagic;
    ctx.state = kCtxClient | kCtxDone;
    // The stored entry carries every permission bit, and the first check asks for all of them, so
    // a result of 0 is not due to a missing bit.
    Bytes stored = cat({head(16, 1), sub(3, 1, 0, 1), ent(1, 0xffffffff, 3, "a")});
    sec_acl_desc acl = view(stored), empty{};
    sec_status_desc st{1, 2, 3, "x"};
    // The outputs start with values other than 0, which shows that the call really writes them.
    sec_boolean_t result = 1;
    pv_uint32_t mod = 9;
    EXPECT_EQ(sec_sec_verify_perm_from_ctx(&st, &ctx, 0xffffffff, &acl, &result, &mod), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(mod, 0u);
    EXPECT_EQ(st.maj_stat, 0u);
    EXPECT_EQ(st.desc[0], 0);
    sec_buffer_desc cab{};
    // Set again because the call above cleared both.
    result = 1;
    mod = 9;
    EXPECT_EQ(sec_sec_verify_perm_from_cab(&st, &ctx, &cab, 1, &empty, &result, &mod), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(mod, 0u);

    // A context that is not established, or not a context.
    sec_ctx_token_s waiting = ctx;
    waiting.state = kCtxClient | kCtxWaiting;
    std::uint32_t junk[32] = {0x73657276};
    // Both tokens must be refused before the list is looked at: one has the right magic but is
    // still waiting, the other has a different magic.
    for (sec_token_t t : {static_cast<sec_token_t>(&waiting), static_cast<sec_token_t>(junk)}) {
        EXPECT_EQ(sec_sec_verify_perm_from_ctx(&st, t, 1, &acl, &result, &mod), 4);
        EXPECT_EQ(current_error().msg, 4);
        EXPECT_EQ(sec_sec_verify_perm_from_cab(&st, t, &cab, 1, &acl, &result, &mod), 4);
        EXPECT_EQ(current_error().msg, 4);
    }
    // A list that is not one.
    Bytes bad = stored;
    // Flips one bit, b0 to b1, so the magic no longer matches.
    bad[0] ^= 1;
    sec_acl_desc damaged = view(bad);
    // The message is the same 42 that a damaged list gives to an edit, but the status here is 23
    // and not 6.
    EXPECT_EQ(sec_sec_verify_perm_from_ctx(&st, &ctx, 1, &damaged, &result, &mod), 23);
    EXPECT_EQ(current_error().msg, 42);
    EXPECT_EQ(sec_sec_verify_perm_from_cab(&st, &ctx, &cab, 1, &damaged, &result, &mod), 23);

    // The first missing argument, by its position.
    auto position = [] { return current_error().args.at(1); };
    EXPECT_EQ(sec_sec_verify_perm_from_ctx(nullptr, &ctx, 1, &acl, &result, &mod), 4);
    EXPECT_EQ(position(), "1");
    // Context and list are both missing, and the lower position is the one reported.
    EXPECT_EQ(sec_sec_verify_perm_from_ctx(&st, nullptr, 1, nullptr, &result, &mod), 4);
    EXPECT_EQ(position(), "2");
    EXPECT_EQ(sec_sec_verify_perm_from_ctx(&st, &ctx, 1, nullptr, &result, &mod), 4);
    EXPECT_EQ(position(), "4");
    EXPECT_EQ(sec_sec_verify_perm_from_ctx(&st, &ctx, 1, &acl, nullptr, &mod), 4);
    EXPECT_EQ(position(), "5");
    EXPECT_EQ(sec_sec_verify_perm_from_ctx(&st, &ctx, 1, &acl, &result, nullptr), 4);
    EXPECT_EQ(position(), "6");
    // The extra cab parameter is third, so list, result and mod move from 4, 5, 6 to 5, 6, 7.
    EXPECT_EQ(sec_sec_verify_perm_from_cab(&st, &ctx, nullptr, 1, &acl, &result, &mod), 4);
    EXPECT_EQ(position(), "3");
    EXPECT_EQ(sec_sec_verify_perm_from_cab(&st, &ctx, &cab, 1, nullptr, &result, &mod), 4);
    EXPECT_EQ(position(), "5");
    EXPECT_EQ(sec_sec_verify_perm_from_cab(&st, &ctx, &cab, 1, &acl, nullptr, &mod), 4);
    EXPECT_EQ(position(), "6");
    EXPECT_EQ(sec_sec_verify_perm_from_cab(&st, &ctx, &cab, 1, &acl, &result, nullptr), 4);
    EXPECT_EQ(position(), "7");
}

// The list operations record their end in the trace; the signatures do not.
TEST_F(Acls, ListOperationsAreTraced) {
    // The trace level and file set in the body are not undone, so it runs in a child to keep them
    // from the other tests. Both are set before the edits and the trace is flushed before the file
    // is read. The deletion has to fail, since apply() calls sec_release_acle only then. Names are
    // searched with their closing zero byte, so a longer name such as sec_release_acle_list would
    // not count as a match.
    IN_CHILD({
        sec_release_buffer(nullptr);  // the first recorder registers the component
        std::string file = "/var/pv/trace/acl." + std::to_string(getpid());
        std::filesystem::create_directories("/var/pv/trace");
        ASSERT_EQ(tr_set_trace_levels_1("_SEA:API=1"), 0);
        ASSERT_EQ(tr_set_filename_1(file.c_str()), 0);
        Acl acl;
        EXPECT_EQ(apply(add(1, 1, 3, "a"), acl), 0);
        EXPECT_EQ(apply(del(1, 3, "b", 18), acl), 18);
        std::uint8_t k[8] = {1, 2, 4, 7, 8, 11, 13, 14};
        sec_buffer_desc key{8, k}, msg{1, k}, sig{};
        EXPECT_EQ(sec_prepare_message(&key, 0x100000, &msg, &sig), 0);
        EXPECT_EQ(sec_process_message(&key, 0x100000, &msg, &sig), 0);
        sec_release_buffer(&sig);
        ASSERT_EQ(tr_flush_1(), 0);
        std::ifstream in(file, std::ios::binary);
        std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const char *name : {"sec_create_acle", "sec_add_acle_to_acl", "sec_del_acle_from_acl",
                                 "sec_release_acle"})
            EXPECT_NE(f.find(std::string(name) + '\0'), std::string::npos) << name;
        EXPECT_EQ(f.find("sec_prepare_message"), std::string::npos);
        EXPECT_EQ(f.find("sec_process_message"), std::string::npos);
    });
}

}  // namespace
}  // namespace sectest
