// Components, their levels, and the trace specification.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <filesystem>
#include <string>

#include <pv/pv_tr_msgtbl.h>

#include "trace_test.h"

namespace trtest {
namespace {

using Levels = std::array<int, 3>;

// Copies the three levels into an array of int, so that one comparison covers them all and a
// failure prints them as numbers.
Levels levels_of(const tr_detail_level_t *l) { return {l[0], l[1], l[2]}; }

class Components : public TraceTest {};

TEST_F(Components, RegistrationArgumentsAreCheckedInOrder) {
    char name[] = "Cat";
    char empty[] = "";
    tr_category_description_t one[] = {{0, name, 1, 0}, {1, name, 1, 0}};
    tr_category_description_t many[256];
    // All 256 entries share id 0. The last check registers 255 of them, so repeated ids are
    // accepted and the refusal of 256 is due to the count alone.
    for (auto &c : many) c = {0, name, 0, 0};
    tr_detail_level_t *lv = levels(256);

    struct Case {
        const char *what;
        const char *id;
        tr_detail_level_t *levels;
        tr_category_description_t *table;
        unsigned count;
        bool replace;  // entry replaces the valid one[1]
        tr_category_description_t entry;
        int id_expected;
        std::string arg;
    };
    // Each case breaks one thing and leaves the rest valid, so the code can only come from that
    // fault. Category ids must lie below the count, so id 2 fails with two categories, and 256 is
    // refused as a default or minimum. Faults in an entry report its index if the name is missing,
    // and otherwise its name.
    const Case cases[] = {
        {"no categories", "TEST", lv, one, 0, false, {}, 1, ""},
        {"256 categories", "TEST", lv, many, 256, false, {}, 1, ""},
        {"null id", nullptr, lv, one, 1, false, {}, 2, ""},
        {"empty id", "", lv, one, 1, false, {}, 2, ""},
        {"null table", "TEST", lv, nullptr, 1, false, {}, 3, ""},
        {"null levels", "TEST", nullptr, one, 1, false, {}, 4, ""},
        {"null name", "TEST", lv, one, 2, true, {1, nullptr, 0, 0}, 5, "1"},
        {"empty name", "TEST", lv, one, 2, true, {1, empty, 0, 0}, 5, "1"},
        {"id equals count", "TEST", lv, one, 2, true, {2, name, 0, 0}, 6, "Cat"},
        {"default 256", "TEST", lv, one, 2, true, {1, name, 256, 0}, 7, "Cat"},
        {"minimum 256", "TEST", lv, one, 2, true, {1, name, 0, 256}, 8, "Cat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the valid second entry, so that a fault put there by one case does not reach
        // the next.
        one[1] = {1, name, 1, 0};
        if (c.replace) one[1] = c.entry;
        EXPECT_EQ(tr_register_component_1(c.id, c.levels, c.table, c.count), c.id_expected);
        Err e = current_error();
        EXPECT_EQ(e.id, c.id_expected);
        EXPECT_EQ(e.msg_num, c.id_expected);
        EXPECT_EQ(e.cat, "pv_tr.cat");
        EXPECT_EQ(e.set, 1);
        if (c.arg.empty())
            EXPECT_TRUE(e.args.empty());
        else
            EXPECT_EQ(e.args, std::vector<std::string>{c.arg});
    }
    EXPECT_EQ(tr_unregister_component_1("TEST"), 26) << "nothing was registered";

    // 255 is the largest count accepted, and the success also clears the error left by the call
    // before.
    EXPECT_EQ(tr_register_component_1("TEST", lv, many, 255), 0);
    EXPECT_EQ(current_error().id, 0);
}

TEST_F(Components, MessagesCarryTheCatalogTexts) {
    char name[] = "Info";
    tr_category_description_t one[] = {{0, name, 300, 0}};
    tr_detail_level_t *lv = levels(1);
    EXPECT_EQ(tr_register_component_1("TEST", lv, one, 1), 7);
    EXPECT_EQ(current_error().text,
              "2625-006 The default level for category \"%s\" is greater than the maximum "
              "possible (256).\n");
    EXPECT_EQ(tr_set_trace_levels_1("comp"), 11);
    EXPECT_EQ(current_error().text,
              "2625-010 Syntax error in trace specification at offset %d, separator ':' "
              "expected.\n");
    EXPECT_STREQ(cu_mesgtbl_trapi_set[0], "Reserved: DO NOT USE!");
    // Slot 0 is reserved, so a message's index is one more than the number in its text: index 38
    // holds 2625-037, just as error 7 above gives 2625-006.
    EXPECT_STREQ(cu_mesgtbl_trapi_set[38], "2625-037 The specified query handle is not valid.\n");
    EXPECT_STREQ(cu_badid_trapi_set, "Bad message id for message set trapi_set");
}

TEST_F(Components, RegistrationSetsMinimumsAndZeroesOnUnregistration) {
    tr_detail_level_t *lv = levels(3);
    // The 9s are neither minimums nor defaults, so the next check proves that registration
    // overwrites whatever the caller's array held.
    lv[0] = lv[1] = lv[2] = 9;
    ASSERT_EQ(tr_register_component_1("TEST", lv, kCategories, 3), 0);
    EXPECT_EQ(levels_of(lv), (Levels{1, 0, 2}));
    ASSERT_EQ(tr_set_trace_levels_1("TEST:*"), 0);
    // An item without a level gives each category its own default: 1, 4 and 8. Unregistration then
    // goes to 0, even below the minimums of 1 and 2.
    EXPECT_EQ(levels_of(lv), (Levels{1, 4, 8}));
    ASSERT_EQ(tr_unregister_component_1("TEST"), 0);
    EXPECT_EQ(levels_of(lv), (Levels{0, 0, 0}));
}

TEST_F(Components, UnregistrationMatchesTheFirstFourCharacters) {
    tr_detail_level_t *old_lv = levels(3), *new_lv = levels(3), *short_lv = levels(3);
    ASSERT_EQ(tr_register_component_1("_MCD", old_lv, kCategories, 3), 0);
    ASSERT_EQ(tr_register_component_1("_MCD", new_lv, kCategories, 3), 0);
    ASSERT_EQ(tr_register_component_1("_M", short_lv, kCategories, 3), 0);
    // The fifth character is ignored, so this finds _MCD. Two components have that name, and one
    // call removes just one of them.
    ASSERT_EQ(tr_unregister_component_1("_MCDX"), 0);
    EXPECT_EQ(levels_of(new_lv), (Levels{0, 0, 0})) << "the newest goes first";
    EXPECT_EQ(levels_of(old_lv), (Levels{1, 0, 2}));
    ASSERT_EQ(tr_unregister_component_1("_M"), 0);
    EXPECT_EQ(levels_of(short_lv), (Levels{0, 0, 0}));
    // A short name has to match as a whole: _MC is neither _M nor the _MCD that is still
    // registered, and does not count as a prefix.
    EXPECT_EQ(tr_unregister_component_1("_MC"), 26);
    Err e = current_error();
    EXPECT_EQ(e.args, std::vector<std::string>{"_MC"});
    EXPECT_EQ(tr_unregister_component_1(""), 2);
    EXPECT_EQ(tr_unregister_component_1("_MCD"), 0);
    EXPECT_EQ(tr_unregister_component_1("_MCD"), 26);
}

TEST_F(Components, SpecificationsSetLevels) {
    struct Case {
        const char *spec;
        Levels want;  // Errors (min 1, default 1), Info (0, 4), Detail Info (2, 8)
    };
    // Names are matched as patterns anywhere in the text, so Info also sets Detail Info unless it
    // is anchored as ^Info$. Numbers follow the C prefixes: 0x10 is 16 and 010 is 8. A result
    // above 255 becomes 255, and one below the category's minimum becomes the minimum.
    const Case cases[] = {
        {"*:*=0", {1, 0, 2}},
        {"*:*", {1, 4, 8}},
        {"_MCD:Info=300", {1, 255, 255}},  // clamped, not cut to 44
        {"MC:info=3", {1, 3, 3}},          // unanchored and case-insensitive
        {"mcd:ERRORS=0x10", {16, 0, 2}},
        {"_MCD:Errors=010", {8, 0, 2}},
        {"_MCD:^Info$=5", {1, 5, 2}},
        {"*:*=5,_MCD:Info=1", {5, 1, 2}},  // later items win, above the minimum
        {"_MCD: Info=7", {1, 0, 7}},       // the leading blank stays in the pattern
        {"  _MCD:Info =6", {1, 6, 6}},     // leading blanks of the item, trailing of the category
        {"XYZ:*=9", {1, 0, 2}},            // matches nothing
        {"_MCD:Errors=0", {1, 0, 2}},      // never below the minimum
        {"_M[CX]D:Errors=3", {3, 0, 2}},
        {"_MCD{1}:Errors=4", {4, 0, 2}},  // the ':' inside no bracket
        {"_MCD:Info=99999999999", {1, 255, 255}},
        {"", {1, 0, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        // Items are kept for later registrations, so without this each case would also get the
        // specifications of the cases before it.
        tr_term();
        tr_detail_level_t *lv = levels(3);
        ASSERT_EQ(tr_register_component_1("_MCD", lv, kCategories, 3), 0);
        EXPECT_EQ(tr_set_trace_levels_1(c.spec), 0);
        EXPECT_EQ(current_error().id, 0);
        EXPECT_EQ(levels_of(lv), c.want);
    }
}

TEST_F(Components, SyntaxErrorsGiveTheirOffsetAndChangeNothing) {
    struct Case {
        const char *spec;
        int id;
        int offset;
    };
    // Offsets count from 0 within the text shown. In a:b=08 the leading 0 selects octal, so the 8
    // at offset 5 is the fault. In [a:b] the colon belongs to the bracket, so the separator is
    // missed at the end, offset 5. A bad component pattern gives 15 and a bad category pattern 16.
    const Case cases[] = {
        {"comp", 11, 4},       {":x=1", 10, 0},   {"  :x", 10, 2},   {"a:=1", 12, 2},
        {"a:  =1", 12, 4},     {"a:", 12, 2},     {"a:b=", 13, 4},   {"a:b=x", 13, 4},
        {"a:b=1 2", 13, 6},    {"a:b=0x", 13, 5}, {"a:b=08", 13, 5}, {"a:b=-1", 13, 4},
        {"a:b=1,(:c", 15, 6},  {"a:(", 16, 2},    {"[a:b]", 11, 5},  {"a:b,", 11, 4},
        {"*:*=7,,a:b", 11, 6},
    };
    tr_detail_level_t *lv = levels(3);
    ASSERT_EQ(tr_register_component_1("_MCD", lv, kCategories, 3), 0);
    // Gives the levels 1, 3, 3, which differ from both the minimums and the 9s of the failing
    // texts, so a reset would be noticed as well as a partial change.
    ASSERT_EQ(tr_set_trace_levels_1("_MCD:Info=3"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        // Each text starts with an item that would change every level.
        std::string spec = std::string("*:*=9,") + c.spec;
        EXPECT_EQ(tr_set_trace_levels_1(spec.c_str()), c.id);
        Err e = current_error();
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.msg_num, c.id);
        // The added item is 6 characters long, so an offset of 4 in the table is reported as 10.
        EXPECT_EQ(e.args, std::vector<std::string>{std::to_string(c.offset + 6)});
        EXPECT_EQ(levels_of(lv), (Levels{1, 3, 3}));
    }
    // Nothing of the failed calls was kept for later components.
    tr_detail_level_t *later = levels(3);
    // The only kept item names _MCD and does not match _MCA, so the new component must have its
    // bare minimums.
    ASSERT_EQ(tr_register_component_1("_MCA", later, kCategories, 3), 0);
    EXPECT_EQ(levels_of(later), (Levels{1, 0, 2}));
}

TEST_F(Components, KeptItemsApplyToLaterRegistrations) {
    ASSERT_EQ(tr_set_trace_levels_1("_MC:Info=5"), 0);
    // This call adds to the first one and does not replace it: _MCD still gets Info=5. _MCA
    // matches both items, and the later one wins with the defaults 1, 4, 8.
    ASSERT_EQ(tr_set_trace_levels_1("_MCA:*"), 0);
    tr_detail_level_t *mcd = levels(3), *mca = levels(3), *other = levels(3);
    ASSERT_EQ(tr_register_component_1("_MCD", mcd, kCategories, 3), 0);
    ASSERT_EQ(tr_register_component_1("_MCA", mca, kCategories, 3), 0);
    ASSERT_EQ(tr_register_component_1("_SEA", other, kCategories, 3), 0);
    EXPECT_EQ(levels_of(mcd), (Levels{1, 5, 5}));
    EXPECT_EQ(levels_of(mca), (Levels{1, 4, 8}));
    EXPECT_EQ(levels_of(other), (Levels{1, 0, 2}));
}

TEST_F(Components, EnvironmentLevelsApplyAtInitialisation) {
    // The variable is read when the library initialises, so it is set before the first call here
    // and again after tr_term below.
    setenv("PV_TR_TRACE_LEVELS", "TEST:Info=6", 1);
    tr_detail_level_t *lv = levels(3);
    ASSERT_EQ(tr_register_component_1("TEST", lv, kCategories, 3), 0);
    EXPECT_EQ(levels_of(lv), (Levels{1, 6, 6}));

    // A faulty text is dropped whole and leaves no error behind.
    tr_term();
    setenv("PV_TR_TRACE_LEVELS", "TEST:*=7,bad", 1);
    ASSERT_EQ(tr_register_component_1("TEST", lv, kCategories, 3), 0);
    EXPECT_EQ(current_error().id, 0);
    // The first item of the faulty text was valid and would have set every level to 7; the
    // minimums show that it was not applied.
    EXPECT_EQ(levels_of(lv), (Levels{1, 0, 2}));
}

TEST_F(Components, SecondNamesAreTheSameFunctions) {
    tr_detail_level_t *lv = levels(3);
    ASSERT_EQ(__tr_register_component_1("TEST", lv, kCategories, 3), 0);
    ASSERT_EQ(__tr_set_trace_levels_1("TEST:Info=2"), 0);
    EXPECT_EQ(levels_of(lv), (Levels{1, 2, 2}));
    ASSERT_EQ(__tr_set_size_1(8192), 0);
    int size = 0;
    // Error 25 still fills in size: with no file open it is the requested size, here the one just
    // set through the second name.
    EXPECT_EQ(tr_get_size_1(&size), 25);
    EXPECT_EQ(size, 8192);
    ASSERT_EQ(__tr_set_filename_1(path_.c_str()), 0);
    // The component already has levels above 0, so setting the name was the last condition for
    // opening, and the size is now that of the open file.
    EXPECT_EQ(tr_get_size_1(&size), 0);
    EXPECT_EQ(size, 8192);
    ASSERT_EQ(__tr_unregister_component_1("TEST"), 0);
    EXPECT_EQ(tr_get_size_1(&size), 25) << "the last traced component took the file with it";
}

class LazyStart : public TraceTest {};

TEST_F(LazyStart, TheFileOpensOnlyWhenANameAndALevelAreSet) {
    EXPECT_EQ(tr_record_id_1("TEST", 1), 0) << "nothing before the first configuration call";
    ASSERT_EQ(tr_set_filename_1(path_.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(path_));
    char name[] = "Info";
    // A minimum of 0 lets registration leave the level at 0; the entries of kCategories would
    // switch tracing on at once.
    tr_category_description_t off[] = {{0, name, 0, 0}};
    tr_detail_level_t *lv = levels(1);
    ASSERT_EQ(tr_register_component_1("TEST", lv, off, 1), 0);
    EXPECT_FALSE(std::filesystem::exists(path_)) << "every level is 0";
    ASSERT_EQ(tr_set_trace_levels_1("TEST:Info=1"), 0);
    EXPECT_TRUE(std::filesystem::exists(path_));
    int size = 0;
    EXPECT_EQ(tr_get_size_1(&size), 0);
    EXPECT_EQ(size, 65536);
    // Lowering every level keeps the file open.
    ASSERT_EQ(tr_set_trace_levels_1("TEST:Info=0"), 0);
    // Levels decide when the file is opened, not when it is closed, so the size is still reported
    // without error.
    EXPECT_EQ(tr_get_size_1(&size), 0);
    // Clearing the name closes it.
    ASSERT_EQ(tr_set_filename_1(nullptr), 0);
    EXPECT_EQ(tr_get_size_1(&size), 25);
    Err e = current_error();
    EXPECT_EQ(e.id, 25);
    EXPECT_EQ(e.text, "Trace is not active so the size returned is the requested size.\n");
}

TEST_F(LazyStart, TheEnvironmentGivesNameAndSize) {
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    setenv("PV_TR_FILENAME", "rel", 1);
    setenv("PV_TR_SIZE", "0x2000", 1);
    char buf[4096];
    ASSERT_EQ(tr_get_filename_1(buf), 0);
    // Compared with current_path and not with dir_, since the system may report the directory
    // differently, for instance when dir_ runs through a symbolic link.
    EXPECT_EQ(std::string(buf), std::filesystem::current_path().string() + "/rel");
    int size = 0;
    EXPECT_EQ(tr_get_size_1(&size), 25);
    EXPECT_EQ(size, 0x2000);
    tr_detail_level_t *lv = levels(3);
    ASSERT_EQ(tr_register_component_1("TEST", lv, kCategories, 3), 0);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/rel"));
    // 0x2000 is 8192, two whole pages, so the size of the open file equals the requested size and
    // just the return code changes.
    EXPECT_EQ(tr_get_size_1(&size), 0);
    EXPECT_EQ(size, 0x2000);

    // A relative name given later stays relative.
    ASSERT_EQ(tr_set_filename_1("other"), 0);
    ASSERT_EQ(tr_get_filename_1(buf), 0);
    EXPECT_STREQ(buf, "other");
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/other"));
    // The working directory belongs to the whole process, so it is moved out of the test's
    // directory before that is cleaned up.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(LazyStart, AbsoluteAndOverlongNames) {
    setenv("PV_TR_FILENAME", path_.c_str(), 1);
    setenv("PV_TR_SIZE", "0", 1);  // 0 leaves the default
    char buf[4096];
    ASSERT_EQ(tr_get_filename_1(buf), 0);
    EXPECT_EQ(std::string(buf), path_);
    int size = 0;
    EXPECT_EQ(tr_get_size_1(&size), 25);
    EXPECT_EQ(size, 65536);

    // The limit is 4096 bytes with the terminating zero: 4096 characters are refused, and 4095
    // just fill buf.
    std::string huge(4096, 'x');
    EXPECT_EQ(tr_set_filename_1(huge.c_str()), 17);
    EXPECT_EQ(current_error().msg_num, 17);
    ASSERT_EQ(tr_get_filename_1(buf), 0);
    EXPECT_EQ(std::string(buf), path_) << "the name did not change";
    std::string fits(4095, 'y');
    // No component is registered, so the name is stored without an attempt to open it; a single
    // path part of this length could not be created on ordinary file systems.
    EXPECT_EQ(tr_set_filename_1(fits.c_str()), 0);
    ASSERT_EQ(tr_get_filename_1(buf), 0);
    EXPECT_EQ(std::string(buf), fits);
}

}  // namespace
}  // namespace trtest
