// The commands' texts: the catalog built from the message source agrees
// with the built-in defaults, and a command takes a translation from
// /usr/lib/nls/msg/<locale>/ffdc.cat only when it takes the same arguments.
#include <nl_types.h>
#include <sys/stat.h>

#include "command_fixture.h"

namespace pv::ffdc::testing {
namespace {

TEST(CommandCatalog, BuiltCatalogAndDefaultTablesAgree) {
    const struct {
        int set;
        const char *const *table;
        int count;
    } sets[] = {
        {2, fc_mesgtbl_ffdc_initstack, fc_mesgtbl_ffdc_initstack_count},
        {3, fc_mesgtbl_ffdc_teststack, fc_mesgtbl_ffdc_teststack_count},
        {4, fc_mesgtbl_ffdc_logerr, fc_mesgtbl_ffdc_logerr_count},
        {5, fc_mesgtbl_ffdc_dispfid, fc_mesgtbl_ffdc_dispfid_count},
        {6, fc_mesgtbl_ffdc_stackrpt, fc_mesgtbl_ffdc_stackrpt_count},
        {7, fc_mesgtbl_ffdc_decode, fc_mesgtbl_ffdc_decode_count},
        {8, fc_mesgtbl_ffdc_pushstack, fc_mesgtbl_ffdc_pushstack_count},
        {9, fc_mesgtbl_ffdc_report, fc_mesgtbl_ffdc_report_count},
        {10, fc_mesgtbl_ffdc_check, fc_mesgtbl_ffdc_check_count},
        {11, fc_mesgtbl_ffdc_clear, fc_mesgtbl_ffdc_clear_count},
    };
    nl_catd cat = catopen(PV_FFDC_CATALOG, 0);
    // catopen reports failure with -1 cast to its descriptor type, not with a null value.
    ASSERT_NE(cat, reinterpret_cast<nl_catd>(-1)) << PV_FFDC_CATALOG;
    for (const auto &s : sets) {
        // Messages are numbered from 1, so entry 0 is skipped and a count of 48 means messages 1
        // to 47.
        for (int n = 1; n < s.count; ++n) {
            // Names the failing message as set and number, such as 6.47, since every comparison
            // shares one line of code.
            SCOPED_TRACE(std::to_string(s.set) + "." + std::to_string(n));
            EXPECT_STREQ(catgets(cat, s.set, n, "<missing>"), s.table[n]);
        }
    }
    // The count is one past the last message, so catgets has to hand back the default; a message
    // there would be in the catalog but not in the table.
    EXPECT_STREQ(catgets(cat, 11, fc_mesgtbl_ffdc_clear_count, "<none>"), "<none>");
    catclose(cat);
    // The numbered texts the commands' users see.
    EXPECT_EQ(fc_mesgtbl_ffdc_stackrpt_count, 48);
    EXPECT_STREQ(fc_mesgtbl_ffdc_stackrpt[47],
                 "2615-721 ffdc_stackrpt Error: The FFDC Error Stack file %1$s cannot be\n"
                 "\taccessed by this user.\n");
    EXPECT_EQ(std::string(fc_mesgtbl_ffdc_decode[24]).rfind("2615-757 ", 0), 0u);
    EXPECT_EQ(std::string(fc_mesgtbl_ffdc_report[4]), "\n" + std::string(75, '=') + "\n");
    EXPECT_EQ(std::string(fc_mesgtbl_ffdc_report[8]), std::string(75, '-') + "\n");
    EXPECT_EQ(std::string(fc_mesgtbl_ffdc_stackrpt[22]), "\n" + std::string(60, '-') + "\n\n");
}

class Translations : public CommandTest {};

TEST_F(Translations, TakenWhenTheyAgreeWithTheDefaults) {
    mkdir("/var/pv", 0755);
    // The doubled backslash puts \n into the source file as two characters, which the catalog
    // compiler turns into a line end. Set and message numbers pick the text that is replaced.
    write_file("/var/pv/fr.msg",
               "$quote \"\n"
               "$set 2 ffdc_initstack\n"
               "9 \"mauvais shell\\n\"\n"
               "$set 9 ffdc_report\n"
               "11 \"option inconnue %1$c\\n\"\n"
               "$set 10 ffdc_check\n"
               "12 \"option inconnue %1$s\\n\"\n");
    mkdir("/usr/lib/nls/msg/fr", 0755);
    std::string make = std::string(PV_GENCAT) + " -o /usr/lib/nls/msg/fr/ffdc.cat /var/pv/fr.msg";
    ASSERT_EQ(system(make.c_str()), 0);

    std::map<std::string, std::string> fr = {{"LANG", "fr"}};
    EXPECT_EQ(run("ffdc_report", {"-x"}, fr).err, "option inconnue x\n");
    EXPECT_EQ(run("ffdc_ismd", {"3"}, fr).out, "mauvais shell\n");
    // A translation that asks for other arguments is not used.
    EXPECT_EQ(run("ffdc_check", {"-x"}, fr).err, fc_mesgtbl_ffdc_check[12]);
    // LC_MESSAGES comes before LANG; other locales have no catalog here.
    EXPECT_EQ(run("ffdc_report", {"-x"}, {{"LANG", "fr"}, {"LC_MESSAGES", "de"}}).err,
              text(fc_mesgtbl_ffdc_report[11], 'x'));
    EXPECT_EQ(run("ffdc_report", {"-x"}, {{"LANG", "de"}, {"LC_MESSAGES", "fr"}}).err,
              "option inconnue x\n");
}

}  // namespace
}  // namespace pv::ffdc::testing
