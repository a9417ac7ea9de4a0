// listpartitions: its arguments, the answers it takes, its output forms,
// and the command itself without a daemon.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "listpartitions.h"
#include "se_support.h"

namespace setest {
namespace {

using namespace listpartitions;

// Checks the listpartitions command from two sides: command() runs the installed program through a
// shell and captures its output and exit status, while the other tests call its parsing, answer
// recording and formatting functions directly. Response turns readable SValue records into the C
// response that recordResponse() reads, and the Answers it fills show where reading stopped. The
// usage text is spelled out a second time here and compared with kUsage, so changing just one of
// the two fails the first test.
const char kUsageText[] =
    "Usage: The listpartitions command accepts following options:\n"
    "    -h             Help messages.\n"
    "    -c <MTM_MS>    Machine Type, Model, and Serial.\n"
    "    -i             Invoked by Korvalis.\n"
    "\n"
    "Return format: <LParID:IP address:active;>\n";

struct Ran {
    std::string out;
    // Stays -1 when the pipe can't be opened or the command doesn't exit normally, so it can't be
    // mistaken for a real exit status.
    int status = -1;
};

// Runs the installed command (standard output only) and waits for it.
Ran command(const std::string &arguments) {
    Ran r;
    // The arguments go to the shell unquoted, so "-c 9117570" arrives as two arguments and "" as
    // none.
    std::string line = std::string(LISTPARTITIONS) + " " + arguments + " 2>/dev/null";
    FILE *p = popen(line.c_str(), "r");
    if (p == nullptr) return r;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    // Called only after the output was read to its end; it waits for the child and returns a wait
    // status, which still has to be decoded.
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(ListPartitionsTest, ArgumentsAskingForTheUsage) {
    EXPECT_STREQ(kUsage, kUsageText);
    // Neither 9117-570 nor 9117570 has the underscore that separates type-model from serial, and
    // "-i extra" leaves an operand over, so these end in the usage text too.
    for (const char *args : {"", "-h", "-x", "-c", "-c9117-570", "-c 9117570", "-i extra"}) {
        SCOPED_TRACE(args);
        Ran r = command(args);
        EXPECT_EQ(r.out, kUsageText);
        EXPECT_EQ(r.status, 1);
    }
}

TEST(ListPartitionsTest, ParsesTheMachineJoinedOrSeparate) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string typeModel, serial;
        bool inventory, debug, all;
    };
    // The split is at the first underscore: "a_b_c" gives type-model "a" and serial "b_c". An
    // empty part before it is accepted, as "_S" shows.
    const Case cases[] = {
        {{"-c9117-570_10ABCDE"}, true, "9117-570", "10ABCDE", false, false, false},
        {{"-c", "9117-570_10ABCDE"}, true, "9117-570", "10ABCDE", false, false, false},
        {{"-c", "a_b_c", "-i"}, true, "a", "b_c", true, false, false},
        {{"-i", "-debug", "-all"}, true, "", "", true, true, true},
        {{"-c", "_S"}, true, "", "S", false, false, false},
        {{"-c", "noseparator"}, false, "", "", false, false, false},
        {{"-c"}, false, "", "", false, false, false},
        {{"-h"}, false, "", "", false, false, false},
        {{}, false, "", "", false, false, false},
    };
    for (const Case &c : cases) {
        // As in main(), the first element is the program name. The others point into c.args, which
        // outlives the call.
        std::vector<char *> argv{const_cast<char *>("listpartitions")};
        for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        Options o;
        ASSERT_EQ(parseArguments(static_cast<int>(argv.size()), argv.data(), &o), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(o.typeModel, c.typeModel);
        EXPECT_EQ(o.serial, c.serial);
        EXPECT_EQ(o.inventory, c.inventory);
        EXPECT_EQ(o.debug, c.debug);
        EXPECT_EQ(o.all, c.all);
    }
}

TEST(ListPartitionsTest, WithoutADaemon) {
    Ran r = command("-i");
    int rc = 0;
    // sscanf returns 1 as soon as the number is read, whatever follows it, so the whole text is
    // rebuilt from rc and compared below.
    ASSERT_EQ(std::sscanf(r.out.c_str(), "Can't start local session rc=%d!\n", &rc), 1) << r.out;
    EXPECT_NE(rc, 0);
    std::string first = "Can't start local session rc=" + std::to_string(rc) + "!\n";
    EXPECT_EQ(r.out, first + kUsageText);
    EXPECT_EQ(r.status, 1);
}

// A response of hand-made answer records.
struct Response {
    std::vector<pv_value_t> cells;
    std::vector<pv_structured_data_t *> data;
    mc_class_action_rsp_t rsp{};
    explicit Response(const std::vector<SValue> &records) {
        for (const SValue &r : records) {
            cells.push_back(toPv(r));
            // Copies the record's pointer, not the address of the cell, so it stays good when
            // cells grows and moves.
            data.push_back(cells.back().ptr_sd);
        }
        // Taken after the loop, because push_back may move the array while it grows.
        rsp.mc_data = data.data();
        rsp.mc_count = static_cast<pv_uint32_t>(data.size());
    }
    // The records belong to this object and are freed once here, so it is used in place and not
    // copied.
    ~Response() {
        for (pv_value_t &c : cells) freePv(PV_SD_PTR, &c);
    }
};

// The leading 0 marks a record that describes a partition; 1 ends the answers, and another value
// such as 22 is an error.
SValue entry(const char *host, const char *lpar, pv_int32_t active) {
    return SValue::sd({SValue::int32(0), SValue::text(host), SValue::text(lpar),
                       SValue::text("AIX"), SValue::text("5.3"), SValue::int32(active)});
}

TEST(ListPartitionsTest, TakesAnswersUpToTheEndRecord) {
    const SValue end = SValue::sd({SValue::int32(1)});
    struct Case {
        const char *name;
        std::vector<SValue> records;
        bool failed;
        size_t partitions;
    };
    // Records behind the end are ignored. An error keeps the partitions read before it, hence
    // failed with a count of 1.
    const Case cases[] = {
        {"two and the end", {entry("a", "1", 1), entry("b", "2", 0), end}, false, 2},
        {"the end first", {end, entry("a", "1", 1)}, false, 0},
        {"an error status", {entry("a", "1", 1), SValue::sd({SValue::int32(22)}), end}, true, 1},
        {"a short record", {SValue::sd({SValue::int32(0), SValue::text("a")})}, true, 0},
        {"a field of another type",
         {SValue::sd({SValue::int32(0), SValue::int32(5), SValue::text("1"), SValue::text("AIX"),
                      SValue::text("5.3"), SValue::int32(1)})},
         true,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Response r(c.records);
        Answers a;
        recordResponse(&r.rsp, &a);
        EXPECT_TRUE(a.called);
        EXPECT_EQ(a.failed, c.failed);
        EXPECT_EQ(a.partitions.size(), c.partitions);
    }
}

// Leaves every host but "a" unresolved, so both forms are also checked with an empty address.
std::string fixedAddress(const std::string &host) { return host == "a" ? "10.0.0.1" : ""; }

TEST(ListPartitionsTest, OutputForms) {
    std::vector<Partition> parts = {{"a", "1", "AIX", "5.3", 1}, {"b", "2", "Linux", "2.6", 0}};
    EXPECT_EQ(formatPartitions(parts, true, fixedAddress), "1:10.0.0.1:1;2::0;");
    EXPECT_EQ(formatPartitions(parts, false, fixedAddress),
              "-------- <0>\nHostname:<a>\n IPAddr:<10.0.0.1>, LParID:<1>, Active:<1>, "
              "OSType:<AIX>, OSVers:<5.3>\n"
              "-------- <1>\nHostname:<b>\n IPAddr:<>, LParID:<2>, Active:<0>, "
              "OSType:<Linux>, OSVers:<2.6>\n");
    EXPECT_EQ(formatPartitions({}, true, fixedAddress), "");
    EXPECT_EQ(ConvertHostNameToIP("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(ConvertHostNameToIP(""), "");
    // Needs a machine whose resolver maps localhost to the IPv4 loopback address.
    EXPECT_EQ(ConvertHostNameToIP("localhost"), "127.0.0.1");
}

}  // namespace
}  // namespace setest
