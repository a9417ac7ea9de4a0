// Shared trace components: sharing by name, the table's limits, categories
// and the level test of the record operations.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/tr_file.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev_test.h"

namespace {

using devtest::find;
using devtest::TraceFixture;
using namespace pv::tr;

// Each table describes a single category and the two differ only in its name, so a level set by
// that name shows which table a component was made with. The third value is the level a component
// starts with, 1 here.
char kAlpha[] = "Alpha";
char kBeta[] = "Beta";
const tr_category_description_t kAlphaTable[] = {{0, kAlpha, 1, 0}};
const tr_category_description_t kBetaTable[] = {{0, kBeta, 1, 0}};

class TraceComponent : public TraceFixture {};

// A newComponent call for a name in use adds a reference, so each call here is paired with one
// deleteComponent. The component stays registered until the last reference is given back.
TEST_F(TraceComponent, SameNameGivesTheSameComponent) {
    CTraceComponentV1 *first = CTraceManagerV1::newComponent("SHAR", nullptr, 0);
    CTraceComponentV1 *second = CTraceManagerV1::newComponent("SHAR", nullptr, 0);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first->getName(), "SHAR");
    CTraceManagerV1::deleteComponent(first);
    // Still registered: its levels follow the specification.
    ASSERT_EQ(tr_set_trace_levels_1("SHAR:Info=4"), 0);
    EXPECT_EQ(second->getDetailLevel(1), 4u);
    // Level 4 is above the default of 1, so this record reaches the file only if the specification
    // took effect.
    second->recordId(1, 4, 77);
    CTraceManagerV1::deleteComponent(second);
    EXPECT_EQ(find(records(), "SHAR", 77).size(), 1u);
}

TEST_F(TraceComponent, FirstCreatorsCategoriesWin) {
    CTraceComponentV1 *alpha = CTraceManagerV1::newComponent("FRST", kAlphaTable, 1);
    CTraceComponentV1 *beta = CTraceManagerV1::newComponent("FRST", kBetaTable, 1);
    ASSERT_EQ(alpha, beta);
    // Alpha exists only in the first table. Had the second call replaced the categories, category
    // 0 would be Beta and this specification would not raise it to 8.
    ASSERT_EQ(tr_set_trace_levels_1("FRST:Alpha=8"), 0);
    EXPECT_EQ(beta->getDetailLevel(0), 8u);
    CTraceManagerV1::deleteComponent(beta);
    CTraceManagerV1::deleteComponent(alpha);
}

TEST_F(TraceComponent, NullTableGivesTheDefaultCategories) {
    // The levels are set before the component exists and must be applied when it is created. Only
    // Exceptions is named, so the other two categories keep their default.
    ASSERT_EQ(tr_set_trace_levels_1("DFLT:Exceptions=4"), 0);
    // With a null table the count has no effect: 99 still gives the three default categories.
    CTraceComponentV1 *c = CTraceManagerV1::newComponent("DFLT", nullptr, 99);
    EXPECT_EQ(c->getDetailLevel(0), 1u);  // "Errors" at its default level
    EXPECT_EQ(c->getDetailLevel(1), 1u);  // "Info"
    EXPECT_EQ(c->getDetailLevel(2), 4u);  // "Exceptions"
    EXPECT_EQ(c->getDetailLevel(3), 0u);  // no fourth category
    CTraceManagerV1::deleteComponent(c);
    EXPECT_STREQ(theDefaultCategories[0].category_name, "Errors");
    EXPECT_STREQ(theDefaultCategories[1].category_name, "Info");
    EXPECT_STREQ(theDefaultCategories[2].category_name, "Exceptions");
    for (const auto &d : theDefaultCategories) {
        EXPECT_EQ(d.default_level_of_detail, 1u);
        EXPECT_EQ(d.minimum_level_of_detail, 0u);
    }
}

TEST_F(TraceComponent, TableHoldsThirtyTwoNames) {
    // "_SDK" may be in use already (the runnables' statics keep it): holding
    // one reference makes the count known.
    CTraceComponentV1 *sdk = CTraceManagerV1::newComponent("_SDK", nullptr, 0);
    std::vector<CTraceComponentV1 *> made;
    // The names C100 to C130 and _SDK make 32 together, which fills the table; a 33rd name is then
    // refused.
    for (int i = 0; i < 31; ++i) {
        std::string name = "C" + std::to_string(100 + i);
        made.push_back(CTraceManagerV1::newComponent(name.c_str(), nullptr, 0));
    }
    EXPECT_THROW(CTraceManagerV1::newComponent("FULL", nullptr, 0), CNoResourcesV1);
    // A name in use is still handed out.
    EXPECT_EQ(CTraceManagerV1::newComponent("C100", nullptr, 0), made[0]);
    // Gives back the reference that the lookup above took. The next delete of made[0] drops the
    // one from the loop and so removes C100.
    CTraceManagerV1::deleteComponent(made[0]);
    // Removing the first entries keeps the later ones findable.
    CTraceManagerV1::deleteComponent(made[0]);
    CTraceManagerV1::deleteComponent(made[1]);
    // Each of these two lookups takes a further reference, which is given back below, so that the
    // closing loop drops the last one.
    EXPECT_EQ(CTraceManagerV1::newComponent("C102", nullptr, 0), made[2]);
    EXPECT_EQ(CTraceManagerV1::newComponent("C130", nullptr, 0), made[30]);
    CTraceManagerV1::deleteComponent(made[2]);
    CTraceManagerV1::deleteComponent(made[30]);
    // Starts at 2 because made[0] and made[1] are gone already and their pointers must not be used
    // again.
    for (std::size_t i = 2; i < made.size(); ++i) CTraceManagerV1::deleteComponent(made[i]);
    CTraceManagerV1::deleteComponent(sdk);
}

TEST_F(TraceComponent, RefusedRegistrationLeavesTheTableUnchanged) {
    // A count of 0 is refused only together with a table; with a null table the other tests pass 0
    // and get the default categories.
    EXPECT_THROW(CTraceManagerV1::newComponent("BAD0", kAlphaTable, 0), CTraceLibErrorV1);
    // EXPECT_THROW looks only at the type, so the call is repeated to read the error code. A
    // second refusal of the same kind also shows that the first left no entry behind.
    try {
        CTraceManagerV1::newComponent("BAD0", kAlphaTable, 0);
    } catch (const CTraceLibErrorV1 &e) {
        EXPECT_EQ(e.getErrorCode(), 1);  // bad category count
    }
    // The name was not taken: a good table registers it now.
    CTraceComponentV1 *c = CTraceManagerV1::newComponent("BAD0", kAlphaTable, 1);
    EXPECT_EQ(c->getDetailLevel(0), 1u);
    CTraceManagerV1::deleteComponent(c);
}

// Each record carries an id of its own, by which it is looked up in the file afterwards. A record
// is written when its level is not above that of its category: with all categories at 1, records
// of level 1 appear and those of level 2 do not.
TEST_F(TraceComponent, LevelDecidesWhetherARecordIsWritten) {
    ASSERT_EQ(tr_set_trace_levels_1("LEVL:*=1"), 0);
    CTraceComponentV1 *c = CTraceManagerV1::newComponent("LEVL", nullptr, 0);
    c->recordId(1, 1, 1);
    c->recordId(1, 2, 2);
    c->recordString(1, 1, 3, "one");
    // The 2 is the number of strings that follow. The recordMult calls below take their count in
    // the same place.
    c->recordString(1, 1, 4, 2, "two", "three");
    c->recordString(1, 2, 5, "never");
    std::uint32_t word = 0xdeadbeef;
    c->recordData(1, 1, 6, &word, static_cast<int>(sizeof word));
    c->recordMultUint32(1, 1, 7, 3, 1, 2, 3);
    c->recordInt32(1, 1, 8, -5);
    c->recordUint64(1, 1, 9, 0x123456789abcull);
    c->recordMultInt64(1, 1, 10, 2, -1, 7);
    c->recordFmtString(1, 1, 11, "%d-%s", 4, "x");
    // recordError is not handed an error; it picks up the one set here, which is why 19 is
    // expected in record 12. The error is cleared afterwards so that it does not linger into later
    // tests.
    cu_set_error_1(19, nullptr, "pv_dev_test.cat", 1, 2, "Bad.");
    c->recordError(0, 1, 12, "routine", 5, "file.cc");
    c->recordError(0, 2, 13, "routine", 5, "file.cc");
    cu_set_no_error_1();
    CTraceManagerV1::deleteComponent(c);

    auto recs = records();
    EXPECT_EQ(find(recs, "LEVL", 1).size(), 1u);
    EXPECT_TRUE(find(recs, "LEVL", 2).empty());
    ASSERT_EQ(find(recs, "LEVL", 3).size(), 1u);
    EXPECT_EQ(find(recs, "LEVL", 3)[0].strings, std::vector<std::string>{"one"});
    ASSERT_EQ(find(recs, "LEVL", 4).size(), 1u);
    EXPECT_EQ(find(recs, "LEVL", 4)[0].strings, (std::vector<std::string>{"two", "three"}));
    EXPECT_TRUE(find(recs, "LEVL", 5).empty());
    ASSERT_EQ(find(recs, "LEVL", 6).size(), 1u);
    EXPECT_EQ(find(recs, "LEVL", 6)[0].type, kData);
    ASSERT_EQ(find(recs, "LEVL", 7).size(), 1u);
    EXPECT_EQ(find(recs, "LEVL", 7)[0].values, (std::vector<std::uint64_t>{1, 2, 3}));
    ASSERT_EQ(find(recs, "LEVL", 8).size(), 1u);
    // As a 32-bit pattern -5 is 0xfffffffb, and it is widened to 64 bits without extending the
    // sign. The 64-bit -1 in record 10 has all 64 bits set instead.
    EXPECT_EQ(find(recs, "LEVL", 8)[0].values, std::vector<std::uint64_t>{0xfffffffbu});
    ASSERT_EQ(find(recs, "LEVL", 9).size(), 1u);
    EXPECT_EQ(find(recs, "LEVL", 9)[0].values, std::vector<std::uint64_t>{0x123456789abcull});
    ASSERT_EQ(find(recs, "LEVL", 10).size(), 1u);
    EXPECT_EQ(find(recs, "LEVL", 10)[0].values,
              (std::vector<std::uint64_t>{0xffffffffffffffffull, 7}));
    ASSERT_EQ(find(recs, "LEVL", 11).size(), 1u);
    EXPECT_EQ(find(recs, "LEVL", 11)[0].strings, std::vector<std::string>{"4-x"});
    ASSERT_EQ(find(recs, "LEVL", 12).size(), 1u);
    EXPECT_EQ(find(recs, "LEVL", 12)[0].error_id, 19);
    EXPECT_TRUE(find(recs, "LEVL", 13).empty());
}

// A trace file that finds no room (result 35) still leaves a usable
// component: the file system here is a tiny tmpfs filled to the brim.
TEST_F(TraceComponent, NoRoomForTheTraceFileStillRegisters) {
    std::string full = dir_.path() + "/full";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    // Mounting needs privileges that an ordinary user lacks, so the test is skipped there instead
    // of failing.
    if (mount("pv-dev-test", full.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::string filler = full + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    char block[4096] = {};
    // Writes until the file system takes no more, which at 16 KiB is after four blocks at most.
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    std::string path = full + "/trace";
    tr_set_filename_1(path.c_str());
    CTraceComponentV1 *c = nullptr;
    EXPECT_NO_THROW(c = CTraceManagerV1::newComponent("ROOM", nullptr, 0));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getDetailLevel(1), 1u);
    c->recordId(1, 1, 1);
    CTraceManagerV1::deleteComponent(c);
    tr_set_filename_1(nullptr);
    // MNT_DETACH takes the mount away even if a file in it is still open. The scratch directory
    // could not be removed with a file system mounted inside it.
    umount2(full.c_str(), MNT_DETACH);
}

TEST_F(TraceComponent, DeleteOfAComponentOutsideTheTableDestroysIt) {
    // Built directly, so the manager's table does not hold it. deleteComponent takes over its
    // ownership, and the test must not delete it as well.
    auto *own = new CTraceComponentV1("OWN1", kAlphaTable, 1);
    CTraceManagerV1::deleteComponent(own);
    // The name is free again: a shared one registers under it.
    CTraceComponentV1 *shared = CTraceManagerV1::newComponent("OWN1", kAlphaTable, 1);
    ASSERT_EQ(tr_set_trace_levels_1("OWN1:Alpha=4"), 0);
    EXPECT_EQ(shared->getDetailLevel(0), 4u);
    CTraceManagerV1::deleteComponent(shared);
}

}  // namespace
