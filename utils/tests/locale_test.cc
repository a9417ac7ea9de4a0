/*
 * Checks the locale query, the comparison of an overall locale name with its category names, and
 * the search for message catalogs. The locale cases set the process's locale first and take a
 * Snapshot after it. The catalog cases go in two steps: build_path_table turns an NLSPATH string
 * into printf-style templates, and format_catalog_path or open_catalog_along fills them in. Cases
 * about lack of memory arm mem_fail_after just before a call and disarm it just after. What needs
 * a fresh process runs in the child of a death test, which reports by its exit status.
 */
#include <gtest/gtest.h>
#include <langinfo.h>
#include <nl_types.h>
#include <pv/cu.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "locale_internal.h"
#include "locale_support.h"
#include "mem.h"

namespace {

using namespace pv::cu;
using namespace pv::cu::test;

// Runs the query when built and gives the results back when it goes out of scope, so a failed
// ASSERT that returns early still releases them.
struct Snapshot {
    int count = 0, item_count = 0;
    int *codes = nullptr, *items = nullptr;
    char **names = nullptr, **values = nullptr;
    char *codeset = nullptr;
    int rc = -1;

    Snapshot() {
        rc = cu_get_locale_info_1(&count, &codes, &names, &item_count, &items, &values, &codeset);
    }
    ~Snapshot() {
        if (rc == 0) cu_rel_locale_info_1(codes, names, items, values, codeset);
    }
};

TEST(LocaleInfo, CLocaleInEveryCategory) {
    LocaleGuard guard;
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    Snapshot s;
    ASSERT_EQ(s.rc, 0);
    ASSERT_EQ(s.count, 6);
    // In glibc these are the LC_ constants themselves. The results are ordered by category name,
    // not by number, and index 1 for ctype in the next case rests on that.
    const int codes[6] = {3, 0, 5, 4, 1, 2};  // collate, ctype, messages, monetary, numeric, time
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s.codes[i], codes[i]);
        EXPECT_STREQ(s.names[i], "C");
    }
    ASSERT_EQ(s.item_count, 1);
    // glibc builds an item number from the category shifted left by 16 plus an index: LC_NUMERIC
    // is 1, so index 0 gives 0x10000, the radix character.
    EXPECT_EQ(s.items[0], 0x10000);
    EXPECT_STREQ(s.values[0], ".");
    EXPECT_STREQ(s.codeset, "ANSI_X3.4-1968");
}

TEST(LocaleInfo, MixedCategoriesAreReportedOneByOne) {
    LocaleGuard guard;
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    Snapshot s;
    ASSERT_EQ(s.rc, 0);
    EXPECT_STREQ(s.names[0], "C");
    EXPECT_STREQ(s.names[1], "C.UTF-8");
    for (int i = 2; i < 6; ++i) EXPECT_STREQ(s.names[i], "C");
    EXPECT_STREQ(s.codeset, "UTF-8");
}

TEST(LocaleInfo, GeneratedLocaleGivesItsRadixAndCodeSet) {
    LocaleGuard guard;
    EnvGuard locpath("LOCPATH");
    std::string name = generated_locale("de_DE", "ISO-8859-1");
    ASSERT_FALSE(name.empty()) << "localedef could not build de_DE.ISO-8859-1";
    ASSERT_NE(std::setlocale(LC_ALL, name.c_str()), nullptr);
    Snapshot s;
    ASSERT_EQ(s.rc, 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s.names[i], name);
    EXPECT_STREQ(s.values[0], ",");
    EXPECT_STREQ(s.codeset, "ISO-8859-1");
}

TEST(LocaleInfo, EveryAllocationFailureGives21AndFreesEverything) {
    int failures = 0;
    for (long n = 1;; ++n) {
        // The nth allocation from here on fails. For n = 1 to 14 the query gives 21; at n = 15
        // none is left to fail and the loop ends, so failures counts the query's allocations.
        mem_fail_after(n);
        Snapshot s;
        mem_fail_after(0);
        if (s.rc == 0) break;
        ASSERT_EQ(s.rc, 21) << "allocation " << n;
        ++failures;
    }
    // Four arrays, the two overall names, six names, the radix and the code
    // set.
    EXPECT_EQ(failures, 14);
}

TEST(LocaleInfo, AssumingUtf8ChangesTheCodeSetName) {
    // The threadsafe style runs the test binary anew for the child, so the assumption starts unset
    // there and does not reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool before = cu_utf8_is_assumed_1() == 0;
            cu_assume_utf8_1();
            Snapshot s;
            std::_Exit(before && cu_utf8_is_assumed_1() == 1 && s.rc == 0 &&
                               std::strcmp(s.codeset, "UTF-8") == 0
                           ? 0
                           : 1);
        },
        testing::ExitedWithCode(0), "");
}

struct ConsistencyCase {
    // Either one plain name for all categories or a list of LC_X=name pairs split by semicolons,
    // the form setlocale(LC_ALL, nullptr) returns.
    const char *overall;
    std::vector<std::string> names;  // collate, ctype, messages, monetary, numeric, time
    bool consistent;
};

TEST(LocaleInfo, ConsistencyOfOverallAndCategoryNames) {
    const std::vector<std::string> all_c(6, "C");
    const std::vector<std::string> de_ctype = {"C", "de_DE", "C", "C", "C", "C"};
    // A plain name has to equal all six names: C against de_ctype fails at index 1. A list may
    // order the categories differently and hold stray semicolons, but its first six pairs have to
    // cover the six categories. A repeated LC_CTYPE, LC_PAPER in place of LC_NUMERIC, a missing
    // LC_MESSAGES or a pair without = makes the result false.
    const ConsistencyCase cases[] = {
        {"C", all_c, true},
        {"C", de_ctype, false},
        {"LC_CTYPE=de_DE;LC_NUMERIC=C;LC_TIME=C;LC_COLLATE=C;LC_MONETARY=C;LC_MESSAGES=C", de_ctype,
         true},
        {"LC_CTYPE=de_DE;LC_NUMERIC=C;LC_TIME=C;LC_COLLATE=C;LC_MONETARY=C;LC_MESSAGES=C", all_c,
         false},
        // The system's own form: six more categories follow, not examined.
        {"LC_CTYPE=de_DE;LC_NUMERIC=C;LC_TIME=C;LC_COLLATE=C;LC_MONETARY=C;LC_MESSAGES=C;"
         "LC_PAPER=x;LC_NAME=C;LC_ADDRESS=C;LC_TELEPHONE=C;LC_MEASUREMENT=C;LC_IDENTIFICATION=C",
         de_ctype, true},
        {";;LC_CTYPE=de_DE;;;LC_NUMERIC=C;LC_TIME=C;LC_COLLATE=C;LC_MONETARY=C;;LC_MESSAGES=C",
         de_ctype, true},
        {"LC_CTYPE=de_DE;LC_CTYPE=C;LC_TIME=C;LC_COLLATE=C;LC_MONETARY=C;LC_MESSAGES=C", de_ctype,
         false},
        {"LC_CTYPE=de_DE;LC_PAPER=C;LC_TIME=C;LC_COLLATE=C;LC_MONETARY=C;LC_MESSAGES=C", de_ctype,
         false},
        {"LC_CTYPE=de_DE;LC_NUMERIC=C;LC_TIME=C;LC_COLLATE=C;LC_MONETARY=C", de_ctype, false},
        {"LC_CTYPE=de_DE;LC_NUMERIC;LC_TIME=C;LC_COLLATE=C;LC_MONETARY=C;LC_MESSAGES=C", de_ctype,
         false},
    };
    for (const ConsistencyCase &c : cases) {
        SCOPED_TRACE(c.overall);
        std::vector<char *> names;
        for (const std::string &n : c.names) names.push_back(const_cast<char *>(n.c_str()));
        EXPECT_EQ(consistent_locale_info(c.overall, cu_categories, names.data()), c.consistent);
    }
}

TEST(LocaleInfo, Utf8LocaleIsAlwaysC) {
    for (const char *locale : {"de_DE", "", "ja_JP.EUC-JP", "C.UTF-8"}) {
        char *name = nullptr;
        ASSERT_EQ(cu_get_utf8_locale_1(locale, &name), 0);
        EXPECT_STREQ(name, "C");
        cu_rel_utf8_locale_1(name);
    }
    char *name = nullptr;
    mem_fail_after(1);
    EXPECT_EQ(cu_get_utf8_locale_1("de_DE", &name), 21);
    mem_fail_after(0);
    EXPECT_EQ(name, nullptr);
    cu_rel_utf8_locale_1(nullptr);
}

// Message path table and catalog search.

struct TableCase {
    const char *nlspath;
    // Kind 3 goes with a template that takes the catalog name only, kind 2 with one that takes the
    // locale first and the name second.
    std::vector<std::pair<int, std::string>> kept;  // before the two C fallbacks
};

TEST(CatalogPath, TemplatesKeptAndDropped) {
    // %N turns into %1$s when it stands alone and into %2$s behind a %L, which then is %1$s.
    // Dropped whole are elements with %N before %L, with either one twice, with %%, an unknown
    // letter such as %Q or a lone % at the end, without %N, or empty. The elements after a dropped
    // one are still read.
    const TableCase cases[] = {
        {"/x/%N:/y/%L/%N:/z/%N/%L:/w/%Q/%N", {{3, "/x/%1$s"}, {2, "/y/%1$s/%2$s"}}},
        {"/a/%L/%L/%N:/b/%N%N:/c/%%/%N:/d/:/e/%:", {}},
        {"/a/%L-%N.cat::/b/%N", {{2, "/a/%1$s-%2$s.cat"}, {3, "/b/%1$s"}}},
        {"%N", {{3, "%1$s"}}},
    };
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.nlspath);
        PathTable t;
        ASSERT_TRUE(build_path_table(c.nlspath, &t));
        EXPECT_EQ(t.marker, 0x4E4C5030u);
        // The count takes in the two C fallbacks, so a string whose elements are all dropped still
        // gives 2.
        ASSERT_EQ(t.nls_path_count, static_cast<int>(c.kept.size()) + 2);
        EXPECT_EQ(t.nls_c_path_count, 2);
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_EQ(t.entries[i].kind, c.kept[i].first);
            EXPECT_EQ(t.entries[i].templ, c.kept[i].second);
        }
        EXPECT_STREQ(t.entries[c.kept.size()].templ, "/usr/share/locale/C/LC_MESSAGES/%1$s");
        EXPECT_STREQ(t.entries[c.kept.size() + 1].templ,
                     "/usr/share/locale/C/LC_MESSAGES/%1$s.cat");
        free_path_table(&t);
    }
}

TEST(CatalogPath, DefaultSearchPath) {
    for (const char *nlspath : {static_cast<const char *>(nullptr), ""}) {
        PathTable t;
        ASSERT_TRUE(build_path_table(nlspath, &t));
        ASSERT_EQ(t.nls_path_count, 4);
        const char *expected[4] = {"/usr/share/locale/de_DE/LC_MESSAGES/pv_cu.cat",
                                   "/usr/share/locale/de_DE/LC_MESSAGES/pv_cu.cat.cat",
                                   "/usr/share/locale/C/LC_MESSAGES/pv_cu.cat",
                                   "/usr/share/locale/C/LC_MESSAGES/pv_cu.cat.cat"};
        for (int i = 0; i < 4; ++i) {
            char path[4096];
            ASSERT_TRUE(format_catalog_path(t.entries[i], "de_DE", "pv_cu.cat", path, sizeof path));
            EXPECT_STREQ(path, expected[i]);
        }
        free_path_table(&t);
    }
}

TEST(CatalogPath, NoMemoryWhileBuilding) {
    for (long n = 1;; ++n) {
        PathTable t;
        mem_fail_after(n);
        // Two kept templates and two fallbacks make 4 once no allocation fails. The table is freed
        // only after a successful build.
        bool ok = build_path_table("/x/%N:/y/%L/%N", &t);
        mem_fail_after(0);
        if (ok) {
            EXPECT_EQ(t.nls_path_count, 4);
            free_path_table(&t);
            break;
        }
    }
}

// A catalog whose message 1 of set 1 says which one it is.
void make_marked_catalog(const std::string &dir, const std::string &name, const char *mark) {
    ASSERT_TRUE(make_catalog(dir, name, std::string("$set 1\n1 ") + mark + "\n"));
}

std::string mark_of(nl_catd cat) {
    if (cat == reinterpret_cast<nl_catd>(-1)) return "(none)";
    // Copied before catclose, because catgets may return a pointer into the catalog itself.
    std::string m = catgets(cat, 1, 1, "(no message)");
    catclose(cat);
    return m;
}

// A table of the given templates whose last two stand for the C fallbacks.
struct OwnTable {
    std::vector<std::string> templates;
    std::vector<PathEntry> entries;
    PathTable table;
    OwnTable(std::vector<std::pair<int, std::string>> list) {
        // All strings go in before any pointer to them is taken: a growing vector moves its
        // strings, and short ones keep their text inside the object.
        for (auto &e : list) templates.push_back(e.second);
        for (std::size_t i = 0; i < list.size(); ++i)
            entries.push_back(PathEntry{list[i].first, templates[i].data()});
        // The table only borrows this object's vectors, so it is not for free_path_table and must
        // not outlive the object.
        table.entries = entries.data();
        table.nls_path_count = static_cast<int>(entries.size());
    }
};

TEST(CatalogPath, SearchOrderAndFallbacks) {
    ScratchDir d;
    const std::string &p = d.path();
    OwnTable own({{2, p + "/one/%1$s/%2$s"},
                  {3, p + "/two/%1$s"},
                  {2, p + "/one/C/%2$s"},
                  {3, p + "/c/%1$s"}});
    const PathTable &t = own.table;
    // The last argument decides whether the last two entries are searched. The catalogs are then
    // made from the back of the table to the front, so a new one has to win over those behind it.
    EXPECT_EQ(mark_of(open_catalog_along(t, "xx_YY", "t.cat", 1)), "(none)");
    make_marked_catalog(p + "/c", "t.cat", "c-fallback");
    EXPECT_EQ(mark_of(open_catalog_along(t, "xx_YY", "t.cat", 0)), "(none)");
    EXPECT_EQ(mark_of(open_catalog_along(t, "xx_YY", "t.cat", 1)), "c-fallback");
    make_marked_catalog(p + "/two", "t.cat", "two");
    EXPECT_EQ(mark_of(open_catalog_along(t, "xx_YY", "t.cat", 0)), "two");
    make_marked_catalog(p + "/one/xx_YY", "t.cat", "one");
    EXPECT_EQ(mark_of(open_catalog_along(t, "xx_YY", "t.cat", 0)), "one");
    // Another locale does not find the first.
    EXPECT_EQ(mark_of(open_catalog_along(t, "zz_ZZ", "t.cat", 1)), "two");
    // Without a locale the first template is of no use, and the search goes on to the one that
    // needs only the name.
    EXPECT_EQ(mark_of(open_catalog_along(t, nullptr, "t.cat", 1)), "two");
    EXPECT_EQ(mark_of(open_catalog_along(t, "xx_YY", nullptr, 1)), "(none)");
}

TEST(CatalogPath, OverlongPathIsSkipped) {
    ScratchDir d;
    make_marked_catalog(d.path(), "t.cat", "short");
    // The first path has 1 + 4090 + 6 = 4097 characters after the directory and has to be passed
    // over, not end the search. The two /c entries fill the places of the fallbacks; without them
    // flag 0 would leave the short template out.
    OwnTable own({{3, d.path() + "/" + std::string(4090, 'x') + "/%1$s"},
                  {3, d.path() + "/%1$s"},
                  {3, "/c/%1$s"},
                  {3, "/c/%1$s.cat"}});
    EXPECT_EQ(mark_of(open_catalog_along(own.table, "C", "t.cat", 0)), "short");
    EXPECT_EQ(mark_of(open_catalog_along(own.table, "C", std::string(5000, 'n').c_str(), 0)),
              "(none)");
}

TEST(CatalogPath, RelativeTemplateNamesAFile) {
    ScratchDir d;
    make_marked_catalog(d.path(), "t.cat", "here");
    PathTable t;
    ASSERT_TRUE(build_path_table("%N", &t));
    std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(d.path().c_str()), 0);
    std::string got = mark_of(open_catalog_along(t, "C", "t.cat", 0));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    free_path_table(&t);
    EXPECT_EQ(got, "here");
}

// The process's table comes from NLSPATH at the first call: each case runs
// in a fresh process.
TEST(CatalogPath, CatopenFollowsNlspath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // de_DE finds its own directory; fr_FR has none and falls to the plain template. The scratch
    // directory is removed by hand because _Exit runs no destructors.
    EXPECT_EXIT(
        {
            ScratchDir d;
            const std::string &p = d.path();
            bool made = make_catalog(p + "/de_DE", "t.cat", "$set 1\n1 de\n") &&
                        make_catalog(p + "/plain", "t.cat", "$set 1\n1 plain\n");
            setenv("NLSPATH", (p + "/%L/%N:" + p + "/plain/%N").c_str(), 1);
            bool ok = made && mark_of(cu_catopen_1("de_DE", "t.cat", 0)) == "de" &&
                      mark_of(cu_catopen_1("fr_FR", "t.cat", 0)) == "plain" &&
                      mark_of(cu_catopen_1("fr_FR", "none.cat", 1)) == "(none)";
            // Read once: a later change of NLSPATH is not seen.
            setenv("NLSPATH", "/nowhere/%N", 1);
            ok = ok && mark_of(cu_catopen_1("fr_FR", "t.cat", 0)) == "plain";
            d.remove();
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
