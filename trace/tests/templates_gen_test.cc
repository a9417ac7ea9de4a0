// The trace templates that the build makes from the sources that write the
// records (cmake/trace_templates.pl): a record written the way the source
// says prints as the text made for it, a hand-kept entry wins, and every
// component's file of this build parses without a message.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include "report_test.h"

namespace trtest {
namespace {

namespace fs = std::filesystem;
using pv::testing::RunResult;

// A writer of records of component "GENT" in each of the ways the
// generator follows.
constexpr char kSource[] = R"(
constexpr unsigned int kTraceOpened = 40;
enum steps { kFirst = 50, kSecondStep };
#define ROUTINE(name, id) void name() { trace_step(id, 0); }

void open_file(int fd) {
    tr_record_values_32_1("GENT", 7, 1, static_cast<pv_uint32_t>(fd));
    pTrace->recordId(kInfo, 1, kTraceOpened);  // tr_record_id_1("GENT", 99) in a comment
}
// A wrapper: the records of its callers' ids and the next one.
void trace_step(unsigned int n, int rc) {
    tr_record_id_1("GENT", n);
    tr_record_values_32_1("GENT", n + 1, 1, rc);
}
ROUTINE(refresh_all, 70)
void run(const char *name, const char *path) {
    trace_step(60, 0);
    tr_record_id_1("GENT", kSecondStep);
    tr_record_strings_1("GENT", 8, 2, name, path);
    tr_record_strings_1("GENT", -1, 1, "as it is");
    tr_record_id_1("OTHR", 9);
}
// Ids in a field of a structure, and in a member that a constructor sets.
struct form {
    unsigned int trace_id;
    int kind;
};
void run_form(const form &f) { tr_record_id_1("GENT", f.trace_id); }
void traced() { run_form({80, 1}); }
class Scope {
  public:
    explicit Scope(unsigned int id) : itsId(id) {}
    ~Scope() { tr_record_id_1("GENT", itsId + 1); }
  private:
    unsigned int itsId;
};
void scoped() { Scope s(90); }
)";

// Joins the two halves of a check: generate turns kSource into a template file, and report writes
// the matching records and prints them through that file.
class TraceTemplates : public ReportTest {
  protected:
    // The generator over kSource (and the hand-kept file, when given) into
    // the test's template folder; its standard error.
    std::string generate(const std::string &hand = "") {
        std::string src = dir_ + "/writer.cc";
        // The temporary stream closes the file at the end of the statement, so the generator finds
        // it complete.
        std::ofstream(src) << kSource;
        std::vector<std::string> argv{PV_PERL, PV_TRACE_TEMPLATES_SCRIPT, "-c", "GENT",
                                      "-o",    tpl_dir_ + "/GENT.tpl"};
        // The -x option is given just when there is hand-kept text. The source file has to be
        // added after this, as it is the last argument.
        if (!hand.empty()) {
            std::ofstream(dir_ + "/hand.tpl") << hand;
            argv.insert(argv.end(), {"-x", dir_ + "/hand.tpl"});
        }
        argv.push_back(src);
        RunResult r = pv::testing::run(argv);
        // A check that does not end the function, so the messages are still returned and the
        // caller can compare them.
        EXPECT_EQ(r.status, 0) << r.err;
        return r.err;
    }
    // The records of kSource, each as its text reads in the report.
    std::vector<std::string> report() {
        tr_detail_level_t levels[1] = {};
        tr_category_description_t cats[1] = {{0, const_cast<char *>("All"), 1, 1}};
        EXPECT_EQ(tr_register_component_1("GENT", levels, cats, 1), 0);
        EXPECT_EQ(tr_set_filename_1(path_.c_str()), 0);
        // The order of the records fixes the indexes that the tests use: id 7 gives text 0 and id
        // 9 gives text 7. A record added in between shifts them.
        tr_record_values_32_1("GENT", 7, 1, 5u);
        tr_record_id_1("GENT", 40);
        tr_record_id_1("GENT", 60);
        tr_record_id_1("GENT", 70);
        // kSecondStep follows kFirst = 50 in the enumeration, so its value is 51.
        tr_record_id_1("GENT", 51);
        tr_record_strings_1("GENT", 8, 2, "alpha", "beta");
        tr_record_strings_1("GENT", static_cast<pv_uint32_t>(-1), 1, "as it is");
        // kSource writes id 9 for component "OTHR" and names id 99 in a comment only. Both are
        // written here as "GENT", to show that no template was made for them.
        tr_record_id_1("GENT", 9);
        tr_record_id_1("GENT", 99);
        tr_record_id_1("GENT", 80);
        // The source builds a Scope with id 90, and its destructor records itsId + 1.
        tr_record_id_1("GENT", 91);
        EXPECT_EQ(tr_set_filename_1(""), 0);
        EXPECT_EQ(tr_unregister_component_1("GENT"), 0);
        RunResult r = tracefmt({"-t", tpl_dir_, path_});
        EXPECT_EQ(r.err, "");
        std::vector<std::string> texts;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // Lines without the component, such as those of the properties block, are skipped. The
            // marker with its two spaces is 6 characters long, so the text starts 6 behind it.
            size_t at = line.find(" GENT ");
            if (at != std::string::npos) texts.push_back(line.substr(at + 6));
        }
        return texts;
    }
};

TEST_F(TraceTemplates, RecordsPrintTheTextsMadeFromTheirSource) {
    EXPECT_EQ(generate(), "");
    // The texts follow the order of the records in report. A named id gives its words, as
    // kSecondStep gives "second step"; a wrapper's id names the caller first and the wrapper in
    // parentheses; a parameter gives its name and value, as in "fd=5". The literal string recorded
    // with id -1 stands alone, without file or function.
    EXPECT_EQ(report(), (std::vector<std::string>{
                            "writer.cc: open_file fd=5",
                            "writer.cc: opened",
                            "writer.cc: run (trace_step)",
                            "writer.cc: refresh_all (ROUTINE)",
                            "writer.cc: second step",
                            "writer.cc: run alpha beta",
                            "as it is",
                            // Another component's record, and one in a comment.
                            "id=0x00000009",
                            "id=0x00000063",
                            "writer.cc: traced (run_form)",
                            "writer.cc: scoped (Scope) +1",
                        }));
    // report does not write the ids 61 and 71, so their entries are looked up in the template file
    // itself. They are the second records of trace_step for 60 and 70: 60 + 1 = 0x3d and 70 + 1 =
    // 0x47.
    std::ifstream in(tpl_dir_ + "/GENT.tpl");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A wrapper's records: the id its caller gives and the next one.
    EXPECT_NE(text.find("0x0000003d \"writer.cc: run (trace_step) +1\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("0x00000047 \"writer.cc: refresh_all (ROUTINE) +1\""), std::string::npos)
        << text;
}

TEST_F(TraceTemplates, AHandKeptEntryWins) {
    // Id 7 also has a text made from kSource, so it shows which one wins. Id 9 has none for this
    // component, so it shows that an entry can be added by hand alone.
    EXPECT_EQ(generate("# by hand\n7 \"descriptor %d opened\"\n9 \"kept by hand\"\n"), "");
    std::vector<std::string> texts = report();
    // One text for each record that report writes. The test must stop on another number, because
    // the indexes below would then be out of range or point to other records.
    ASSERT_EQ(texts.size(), 11u);
    EXPECT_EQ(texts[0], "descriptor 5 opened");
    EXPECT_EQ(texts[7], "kept by hand");
}

// What the generator refuses: the build stops, and no file is written, for
// an id it cannot find outside a declared range, a declared range without
// its entries, a named id inside a declared range, and one id with two
// names.
struct Refusal {
    // Says what the case is about. The name of the test is made from it, so it must stay unique
    // once all but letters and digits are dropped.
    const char *what;
    const char *source;
    // Text of the hand-kept file; when it is empty, no such file is written and -x is not passed.
    const char *hand;
    const char *message;  // "" when the file is made
};

// Refused cases stand next to close variants that pass, so each rule is tested from both sides.
// The id "590 + t * 0" would always be 590 at run time, but the generator does not work it out; it
// is accepted once an "#: ids 590-591" line declares the range and both ids have entries. With the
// entry for 590 alone, the run stops and names 591.
const Refusal kRefusals[] = {
    {"a computed id", "void f(int t) { tr_record_id_1(\"GENT\", 590 + t * 0); }\n", "",
     "writer.cc:1: the id \"590 + t * 0\" of this record cannot be found"},
    {"a computed id in a declared range",
     "void f(int t) { tr_record_id_1(\"GENT\", 590 + t * 0); }\n",
     "#: ids 590-591 f\n590 \"first\"\n591 \"second\"\n", ""},
    {"a declared range without its entries",
     "void f(int t) { tr_record_id_1(\"GENT\", 590 + t * 0); }\n", "#: ids 590-591 f\n590 \"a\"\n",
     "have no entry for 591"},
    {"a name without a value", "void f() { tr_record_id_1(\"GENT\", kNowhere); }\n", "",
     "writer.cc:1: the id \"kNowhere\" of this record cannot be found"},
    {"a name of a header it includes",
     "#include \"ids.h\"\nvoid f() { tr_record_id_1(\"GENT\", kInHeader); }\n", "", ""},
    {"a named id in a declared range",
     "constexpr unsigned kEval = 591;\nvoid e() { tr_record_id_1(\"GENT\", kEval); }\n"
     "void f(int t) { tr_record_id_1(\"GENT\", 590 + t * 0); }\n",
     "#: ids 590-591 f\n590 \"first\"\n591 \"second\"\n",
     "writer.cc:2: id 591 (kEval) is also one of the ids 590-591 of f"},
    {"one id with two names",
     "constexpr unsigned kOpen = 7;\nconstexpr unsigned kShut = 7;\n"
     "void f() { tr_record_id_1(\"GENT\", kOpen); tr_record_id_1(\"GENT\", kShut); }\n",
     "", "id 7 is given by kOpen (writer.cc:3) and kShut (writer.cc:3)"},
    {"one id with one name twice",
     "constexpr unsigned kOpen = 7;\n"
     "void f() { tr_record_id_1(\"GENT\", kOpen); }\nvoid g() { tr_record_id_1(\"GENT\", kOpen); "
     "}\n",
     "", ""},
    {"a wrapper's own computed id",
     "void step(unsigned n) { tr_record_id_1(\"GENT\", n * 2); }\n"
     "void f() { step(4); }\n",
     "", ""},
    {"a computed id in a local structure",
     "struct form { unsigned int trace_id; };\n"
     "void run_form(const form &f) { tr_record_id_1(\"GENT\", f.trace_id); }\n"
     "void g(int k) { form f{90 + k}; run_form(f); }\n",
     "", "writer.cc:3: the id \"90 + k\" of this record cannot be found"},
    {"a named id in a local structure",
     "struct form { unsigned int trace_id; };\nconstexpr unsigned kRun = 90;\n"
     "void run_form(const form &f) { tr_record_id_1(\"GENT\", f.trace_id); }\n"
     "void g() { form f{kRun}; run_form(f); }\n",
     "", ""},
    {"a declaration that is no call", "void trace_it(unsigned int id, const char *);\n", "", ""},
};

// GoogleTest finds this function through the namespace of Refusal and prints the label in failure
// messages, instead of the bytes of the structure.
void PrintTo(const Refusal &c, std::ostream *out) { *out << c.what; }

// ReportTest already brings in the GoogleTest base class, so the parameter comes through
// WithParamInterface. TestWithParam would add that base a second time.
class GeneratorRefusals : public ReportTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(GeneratorRefusals, StopTheBuildWithTheirReason) {
    const Refusal &c = GetParam();
    std::ofstream(dir_ + "/writer.cc") << c.source;
    // Written for each case, though only the one that includes "ids.h" needs it. There kInHeader
    // resolves to 12 through the include.
    std::ofstream(dir_ + "/ids.h") << "enum { kInHeader = 12 };\n";
    std::vector<std::string> argv{PV_PERL, PV_TRACE_TEMPLATES_SCRIPT, "-c", "GENT", "-r", dir_,
                                  "-o",    tpl_dir_ + "/GENT.tpl"};
    if (*c.hand != '\0') {
        std::ofstream(dir_ + "/hand.tpl") << c.hand;
        argv.insert(argv.end(), {"-x", dir_ + "/hand.tpl"});
    }
    argv.push_back(dir_ + "/writer.cc");
    RunResult r = pv::testing::run(argv);
    // Looked up after the run, as the exit status alone does not show whether a refused run left a
    // file behind. The folder is new to each case only if the fixture provides it so, and nothing
    // in this test writes GENT.tpl beforehand.
    bool made = fs::exists(tpl_dir_ + "/GENT.tpl");
    if (*c.message == '\0') {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(made);
    } else {
        EXPECT_NE(r.status, 0);
        // The message is searched for as a part of the error output, so other text around it does
        // not matter.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(made);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneratorRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) {
                             std::string name;
                             // GoogleTest does not accept spaces or punctuation in the name of a
                             // parameterised test, so they are left out: "a wrapper's own computed
                             // id" becomes "awrappersowncomputedid". The cast is needed because
                             // isalnum is undefined for negative char values.
                             for (const char *p = info.param.what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// The file names the hand-kept file by its place in the tree, not by the
// build machine's path.
TEST_F(TraceTemplates, NamesTheHandKeptFileRelativeToTheTree) {
    std::ofstream(dir_ + "/writer.cc") << kSource;
    std::ofstream(dir_ + "/hand.tpl") << "9 \"kept by hand\"\n";
    // The hand-kept file is passed with its full path and the tree with -r, so the short name
    // expected below can only come from the generator having removed the folder.
    RunResult r =
        pv::testing::run({PV_PERL, PV_TRACE_TEMPLATES_SCRIPT, "-c", "GENT", "-r", dir_, "-o",
                          tpl_dir_ + "/GENT.tpl", "-x", dir_ + "/hand.tpl", dir_ + "/writer.cc"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(tpl_dir_ + "/GENT.tpl");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("# Kept by hand (hand.tpl):\n"), std::string::npos) << text;
    // The folder must not appear anywhere in the output, which also covers the entries made from
    // writer.cc.
    EXPECT_EQ(text.find(dir_), std::string::npos) << text;
}

// Each component that writes records has its file in the build, and no
// installed file names a path of the build machine.
TEST_F(TraceTemplates, EveryTracingComponentHasItsFile) {
    // A written list and not a walk through the folder, because a walk could not notice that the
    // file of a component is gone.
    for (const char *c : {"_MCD", "_MCA", "_RMA", "_SDK", "_RMF", "_SEA", "_CAS", "_ERD", "_HOD",
                          "_FSD", "_SSD", "_ARD", "_SED", "_DMD"}) {
        std::string path = std::string(PV_TRACE_TEMPLATE_DIR) + "/" + c + ".tpl";
        std::ifstream in(path);
        // A file that cannot be opened reads as an empty string. It then fails the search for an
        // entry below, so a missing file needs no check of its own.
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("\n0x"), std::string::npos) << c << " has no file with entries";
        EXPECT_EQ(text.find(PV_SOURCE_DIR), std::string::npos) << c;
    }
}

// Every component's file of this build: one record of each loads it, and
// tracefmt says nothing about any of them.
TEST_F(TraceTemplates, EveryFileOfTheBuildParses) {
    std::vector<std::string> components;
    // The component is the file name without its extension: "_MCD.tpl" gives "_MCD". Files of
    // other kinds are passed over.
    for (const auto &e : fs::directory_iterator(PV_TRACE_TEMPLATE_DIR))
        if (e.path().extension() == ".tpl") components.push_back(e.path().stem().string());
    // Guards the loops below, which would pass without checking anything if the folder were empty.
    ASSERT_GE(components.size(), 10u);
    // Sized once, before the registrations take the address of each element. Growing the vector
    // later could move the elements and leave those addresses dangling.
    std::vector<tr_detail_level_t> levels(components.size());
    tr_category_description_t cats[1] = {{0, const_cast<char *>("All"), 1, 1}};
    for (size_t i = 0; i < components.size(); ++i)
        ASSERT_EQ(tr_register_component_1(components[i].c_str(), &levels[i], cats, 1), 0);
    ASSERT_EQ(tr_set_filename_1(path_.c_str()), 0);
    // Id 0 need not have an entry, since what counts is that a record of the component is in the
    // file. The texts printed are not looked at.
    for (const std::string &c : components) tr_record_id_1(c.c_str(), 0);
    ASSERT_EQ(tr_set_filename_1(""), 0);
    for (const std::string &c : components) EXPECT_EQ(tr_unregister_component_1(c.c_str()), 0);
    RunResult r = tracefmt({"-t", PV_TRACE_TEMPLATE_DIR, path_});
    EXPECT_EQ(r.err, "");
    // A file with no entries at all could be read without any message, so the empty error output
    // is not enough and each file is searched for a line that starts an entry.
    for (const std::string &c : components) {
        std::ifstream in(std::string(PV_TRACE_TEMPLATE_DIR) + "/" + c + ".tpl");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("\n0x"), std::string::npos) << c << " has no entry";
    }
}

}  // namespace
}  // namespace trtest
