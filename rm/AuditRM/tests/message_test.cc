// The message cache of a subsystem over catalogs made for the test.
#include "audit_index.h"
#include "audit_template.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The catalog search path is read once per process: set it before any
// catalog is opened.
const std::string &nlsDir() {
    // The process id keeps the catalogs of test runs going on at the same time apart.
    static const std::string dir = "/tmp/auditrm_nls." + std::to_string(getpid());
    return dir;
}
// This initializer runs before main and so before the first test. In the path, %L stands for the
// locale and %N for the catalog name, which leads to directory/de/sub.cat.
const bool nlsPathSet = [] { return setenv("NLSPATH", (nlsDir() + "/%L/%N").c_str(), 1) == 0; }();

class MessageTest : public ::testing::Test {
  protected:
    // A failed setenv ends the test here; otherwise lookups would miss the catalogs and give
    // defaults.
    void SetUp() override { ASSERT_TRUE(nlsPathSet); }
    void TearDown() override { std::filesystem::remove_all(nlsDir()); }
    // Builds catalog "sub.cat" for a language from message lines of set 1.
    static void catalog(const std::string &lang, const std::string &lines) {
        std::filesystem::create_directories(nlsDir() + "/" + lang);
        std::string src = nlsDir() + "/" + lang + "/sub.msg";
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the catalog is generated from it.
        std::ofstream(src) << "$quote \"\n$set 1\n" << lines;
        std::string cmd =
            std::string(PV_GENCAT) + " -o " + nlsDir() + "/" + lang + "/sub.cat " + src;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
};

TEST_F(MessageTest, TextsByLanguageAndNumber) {
    catalog("de", "1 \"Plattenname\"\n2 \"Datei %1$s auf %2$d voll\"\n3 \"Fehler %d\"\n");
    AuditMessageCache cache;
    // A translation is used when its arguments have the same types as those of the default. In the
    // second row argument 1 is a string and 2 a number in both texts, so the order may differ; in
    // the third, %d against %s would misread the argument, and the default is returned.
    struct {
        const char *what;
        uint32_t lang;
        const char *locale;
        const char *catalog;
        uint32_t number;
        const char *deflt;
        const char *want;
    } cases[] = {
        {"a present message", 0, "de", "sub.cat", 1, "Disk name", "Plattenname"},
        {"reordered arguments", 0, "de", "sub.cat", 2, "Disk %2$d of %1$s full",
         "Datei %1$s auf %2$d voll"},
        {"other conversions", 0, "de", "sub.cat", 3, "Error %s", "Error %s"},
        {"a missing message", 0, "de", "sub.cat", 9, "Nine", "Nine"},
        {"no catalog for the language", 1, "fr", "sub.cat", 1, "Disk name", "Disk name"},
        {"a number above NL_MSGMAX", 0, "de", "sub.cat", NL_MSGMAX + 1u, "Big", "Big"},
        {"a catalog path", 0, "de", "../de/sub.cat", 1, "Path", "Path"},
        {"a language beyond the cache", 20, "de", "sub.cat", 1, "Disk name", "Plattenname"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(cache.getMessage(c.lang, c.locale, c.catalog, 1, c.number, c.deflt), c.want)
            << c.what;

    // A found text is kept; a default is looked up again.
    catalog("de", "1 \"Neu\"\n9 \"Neun\"\n");
    // The rebuilt catalog now says "Neu", so the old text can come from the cache alone.
    EXPECT_STREQ(cache.getMessage(0, "de", "sub.cat", 1, 1, "Disk name"), "Plattenname");
    EXPECT_STREQ(cache.getMessage(0, "de", "sub.cat", 1, 9, "Nine"), "Neun");
}

TEST(AuditTemplate, SameConversions) {
    // Conversions are compared by argument number, not by place in the text: "%2$d: %1$s" takes a
    // string and then an int, just like "%s on %d". Length modifiers count, so "%ld" and "%d"
    // differ.
    struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"Disk %s full", "Platte %s voll", true},
        {"%s on %d", "%2$d: %1$s", true},
        {"%s on %d", "%d on %s", false},
        {"%ld", "%d", false},
        {"%s", "%s %s", false},
        {"none", "keine", true},
        {"%s", "100%", false},
        {"%*d", "%*d", true},
    };
    for (const auto &c : cases) EXPECT_EQ(sameConversions(c.a, c.b), c.same) << c.a << " | " << c.b;
}

}  // namespace
