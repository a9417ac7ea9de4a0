/*
 * Checks failure identifiers from their base-64 digits up to whole texts that are generated and
 * decoded again. An identifier has 42 characters: one for version and kind, six for the selector,
 * six for seconds, four for microseconds, 24 for the node address and one for its type. Clock and
 * adapter list are fixed by the fixture, so expected texts can be written out. Generators take the
 * node from FFDCADDR, while the decoder compares it with the adapter list to tell whether an
 * identifier is local.
 */
#include <errno.h>
#include <pv/ffdc_eid.h>
#include <pv/ffdc_util.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"

namespace pv::ffdc::testing {
namespace {

// Base-64 digits, least significant first, six at most.
TEST(Base64, EncodesAndDecodesEdgeValues) {
    // The digits run ".", "/", 0 to 9, A to Z, a to z for 0 to 63. So 64 is "./", a zero and then
    // a one, and the value 0 has no digits at all.
    struct Case {
        pv_int64_t value;
        const char *text;
    } cases[] = {
        {0, ""},
        {1, "/"},
        {63, "z"},
        {64, "./"},
        {4095, "zz"},
        {(pv_int64_t{1} << 36) - 1, "zzzzzz"},
        {1000000000, ".cgav"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[8] = "junk";
        ASSERT_EQ(fc_l64a_r(c.value, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(fc_a64l(c.text), c.value);
    }
    // Only 36 bits are written: the bits above are dropped.
    char buf[8];
    // Bit 36 is lost and 5 remains, whose digit is "3".
    ASSERT_EQ(fc_l64a_r((pv_int64_t{1} << 36) + 5, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "3");
    EXPECT_EQ(fc_a64l("......"), 0);
    EXPECT_EQ(fc_a64l("./zzzzzz"), fc_a64l("./zzzz"));  // six digits at most
    EXPECT_EQ(fc_a64l("/-z"), 1);                       // reading stops at a foreign character
}

TEST(Base64, TooLittleRoomIsRefused) {
    // Room for two digits and the NUL: 64 just fits, 4096 does not.
    char buf[3] = "xy";
    errno = 0;
    EXPECT_EQ(fc_l64a_r(64 * 64, buf, sizeof buf), -1);  // three digits need four bytes
    EXPECT_EQ(errno, EINVAL);
    // A refused call leaves an empty string, not the old content.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(fc_l64a_r(64, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "./");
}

// The time 1000000000 s 123456 us, and the node 9.114.1.10 as FFDCADDR holds
// it (24 characters and the type).
const std::string T = ".cgav..7S.";
// Six digits hold four octets, the first one lowest: 9 + 8 * 64 + 23 * 4096 + 10 * 16777216 is
// 0x0A017209, read from the low end as 9, 114, 1, 10.
const std::string ADDR = std::string("76L.8") + std::string(19, '.');
// The last character is the address type: "." for IPv4, "/" for IPv6.
const std::string N = ADDR + ".";

class Identifiers : public FfdcTest {
  protected:
    void SetUp() override {
        FfdcTest::SetUp();
        // Without this variable the generators fail, as RefusesBadCombinations shows.
        setenv("FFDCADDR", N.c_str(), 1);  // 9.114.1.10 and "."
    }
};

// Known identifiers at 1000000000 s 123456 us on the node 9.114.1.10.
TEST_F(Identifiers, GeneratesFixedTexts) {
    fc_eid_t id;
    pv_uint32_t stamp = 0;
    ASSERT_EQ(fc_generate_eid(0, nullptr, nullptr, 0x1234, &stamp, id), 0);
    // 0x1234 is 4660 = 52 + 8 * 64 + 1 * 4096, hence the digits "o6/". The "." before them marks
    // version 1 with a template.
    EXPECT_STREQ(id, (".o6/..." + T + N).c_str());
    EXPECT_EQ(stamp, 1000000000u);
    // Version 1 accepts template 0, though the decoder later reports a failure for it.
    ASSERT_EQ(fc_generate_eid(0, nullptr, nullptr, 0, &stamp, id), 0);
    EXPECT_STREQ(id, ("......." + T + N).c_str());
    ASSERT_EQ(fc_generate_eid_2(0, nullptr, nullptr, 0xdeadbeef, -1, 0, &stamp, id), 0);
    EXPECT_STREQ(id, ("6jvPfS1" + T + N).c_str());
    // Daemon facility (24) at priority 3: digits of 4 and 4.
    ASSERT_EQ(fc_generate_eid_2(0, nullptr, nullptr, 0, 24, 3, &stamp, id), 0);
    // Both digits are one above their code, 24 / 8 + 1 and 3 + 1, so that "." can stand for no
    // digit.
    EXPECT_STREQ(id, ("822...." + T + N).c_str());
    EXPECT_EQ(strlen(id), 42u);
}

TEST_F(Identifiers, StackKindNamesTheFileByItsInode) {
    write_file("/var/adm/ffdc/stacks/s1", "x");
    struct stat st;
    ASSERT_EQ(stat("/var/adm/ffdc/stacks/s1", &st), 0);
    fc_eid_t v1, v2;
    ASSERT_EQ(fc_generate_eid(0, nullptr, "/var/adm/ffdc/stacks/s1", 0, nullptr, v1), 0);
    ASSERT_EQ(fc_generate_eid_2(0, nullptr, "/var/adm/ffdc/stacks/s1", 0, -1, 0, nullptr, v2), 0);
    EXPECT_EQ(v1[0], '/');
    EXPECT_EQ(v2[0], '7');
    char selector[7];
    fc_selector_substr(v2, selector);
    // Six digits carry 36 bits, so a larger inode number is compared by its low 36 bits.
    EXPECT_EQ(static_cast<pv_uint64_t>(fc_a64l(selector)), st.st_ino & ((1ull << 36) - 1));
    // With the clock fixed, the two versions differ in the first character alone.
    EXPECT_EQ(std::string(v1 + 1), std::string(v2 + 1));
}

TEST_F(Identifiers, RefusesBadCombinations) {
    fc_eid_t id;
    write_file("/var/adm/ffdc/stacks/s1", "x");
    const char *stack = "/var/adm/ffdc/stacks/s1";
    EXPECT_EQ(fc_generate_eid(0, nullptr, stack, 7, nullptr, id), FFDC_INV_PARAMCOMBO);
    EXPECT_EQ(fc_generate_eid_2(0, nullptr, stack, 7, -1, 0, nullptr, id), FFDC_INV_PARAMCOMBO);
    // Facility 0 is a real facility and clashes with the stack file; -1 stands for none.
    EXPECT_EQ(fc_generate_eid_2(0, nullptr, stack, 0, 0, 0, nullptr, id), FFDC_INV_PARAMCOMBO);
    EXPECT_EQ(fc_generate_eid_2(0, nullptr, nullptr, 0, -1, 0, nullptr, id), FFDC_INV_PARAMCOMBO);
    EXPECT_EQ(fc_generate_eid_2(0, nullptr, nullptr, 0, 24, 8, nullptr, id), FFDC_INV_PARAM4);
    EXPECT_EQ(fc_generate_eid_2(0, nullptr, "", 0, -1, 0, nullptr, id), FFDC_INV_PARAM3);
    // A stack file that does not exist has no inode to put into the identifier.
    EXPECT_EQ(fc_generate_eid_2(0, nullptr, "/var/adm/ffdc/stacks/none", 0, -1, 0, nullptr, id),
              FFDC_FAILURE);
    // FFDCADDR must be 24 digits and the type, as the decoder reads them.
    for (const std::string &addr : {std::string("76L.8"), ADDR + "x", ADDR + "-",
                                    std::string(ADDR).replace(3, 1, "-") + ".", ADDR + ".."}) {
        // In turn: too few digits, an unknown type, a type that is no digit, a foreign character
        // among the digits, and one character too many.
        SCOPED_TRACE(addr);
        setenv("FFDCADDR", addr.c_str(), 1);
        EXPECT_EQ(fc_generate_eid(0, nullptr, nullptr, 1, nullptr, id), FFDC_FAILURE);
    }
    unsetenv("FFDCADDR");
    EXPECT_EQ(fc_generate_eid(0, nullptr, nullptr, 1, nullptr, id), FFDC_FAILURE);
}

// The outputs start at values the decoder would not give, so a field left unset shows up. A second
// run on the same object keeps whatever that run does not write.
struct DecodeOut {
    int local = -1, version = -1, location = -1, ipv6 = -1, facility = -9, priority = -9;
    char names[4][FC_STACK_NAME_SLOT] = {};
    pv_uint32_t templ = 99, time[2] = {9, 9};
    unsigned char addr[16] = {};
    int run(const char *fid) {
        return fc_decode_eid_2(0, nullptr, fid, &local, &version, &location, names[0], 4, &templ,
                               time, addr, &ipv6, &facility, &priority);
    }
};

TEST_F(Identifiers, DecodesWhatItGenerates) {
    fc_eid_t id;
    ASSERT_EQ(fc_generate_eid_2(0, nullptr, nullptr, 0, 24, 3, nullptr, id), 0);
    DecodeOut o;
    ASSERT_EQ(o.run(id), 0);
    EXPECT_EQ(o.version, 2);
    EXPECT_EQ(o.location, FC_LOC_SYSLOG);
    EXPECT_EQ(o.facility, 24);
    EXPECT_EQ(o.priority, 3);
    EXPECT_EQ(o.time[0], 1000000000u);
    EXPECT_EQ(o.time[1], 123456u);
    const unsigned char node[4] = {9, 114, 1, 10};
    EXPECT_EQ(memcmp(o.addr, node, 4), 0);
    EXPECT_EQ(o.ipv6, 0);
    EXPECT_EQ(o.local, 1);  // 9.114.1.10 is eth0 of the fixed adapters

    // The node of the identifier is no longer among the adapters, so the same address now counts
    // as foreign.
    fixed_adapters = {{"eth0", "10.0.0.1"}};
    ASSERT_EQ(o.run(("6jvPfS1" + T + N).c_str()), 0);
    EXPECT_EQ(o.local, 0);
    EXPECT_EQ(o.location, FC_LOC_TEMPLATE);
    EXPECT_EQ(o.templ, 0xdeadbeefu);
    // An identifier of another kind reports -1 for the facility, not 0.
    EXPECT_EQ(o.facility, -1);
}

// What a generator call should give: the result, and for a made identifier
// its version, kind, facility and priority as the decoder reports them.
struct Made {
    int version;  // 1: fc_generate_eid, 2: fc_generate_eid_2
    bool stack;   // the stack file s1 is given
    pv_uint32_t templ;
    int facility, priority;  // version 2 only
};

// The -1 defaults are what the decoder reports for facility and priority when the identifier has
// none.
struct Want {
    int rc;  // of the generator
    int location = -1, facility = -1, priority = -1;
};

// The kind chosen last wins: a facility code 0..184 over a template, a
// template over nothing; a stack file excludes the other two.
Want expected(const Made &m) {
    // A facility outside 0..184 counts as not given: 185 with a template makes a template
    // identifier, 185 alone is refused.
    bool syslog = m.version == 2 && m.facility >= 0 && m.facility <= 184;
    // Tested before the priority, so a stack file with facility 24 and priority 8 gives the
    // combination error.
    if (m.stack && (m.templ != 0 || syslog)) return {FFDC_INV_PARAMCOMBO};
    if (syslog) {
        if (m.priority < 0 || m.priority > 7) return {FFDC_INV_PARAM4};
        // The mask drops the low three bits, since facilities go in steps of 8: 25 comes back as
        // 24 and 7 as 0.
        return {0, FC_LOC_SYSLOG, (m.facility & 0x3F8), m.priority};
    }
    if (m.stack) return {0, FC_LOC_STACK};
    if (m.templ != 0 || m.version == 1) return {0, FC_LOC_TEMPLATE};
    return {FFDC_INV_PARAMCOMBO};
}

// Generates one identifier, compares the result with expected, and decodes it again if one was
// made. The stack file s1 must exist beforehand.
void check_round_trip(const Made &m) {
    SCOPED_TRACE(::testing::Message()
                 << "version " << m.version << " stack " << m.stack << " template " << m.templ
                 << " facility " << m.facility << " priority " << m.priority);
    const char *stack = m.stack ? "/var/adm/ffdc/stacks/s1" : nullptr;
    fc_eid_t id;
    int rc = m.version == 1 ? fc_generate_eid(0, nullptr, stack, m.templ, nullptr, id)
                            : fc_generate_eid_2(0, nullptr, stack, m.templ, m.facility, m.priority,
                                                nullptr, id);
    Want w = expected(m);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(rc, w.rc);
    if (rc != 0) return;
    ASSERT_EQ(strlen(id), 42u) << id;
    DecodeOut o;
    int drc = o.run(id);
    // Template 0 is made by the version-1 generator but names no template.
    EXPECT_EQ(drc, w.location == FC_LOC_TEMPLATE && m.templ == 0 ? FFDC_FAILURE : 0) << id;
    EXPECT_EQ(o.version, m.version) << id;
    EXPECT_EQ(o.location, w.location) << id;
    EXPECT_EQ(o.facility, w.facility) << id;
    EXPECT_EQ(o.priority, w.priority) << id;
    EXPECT_EQ(o.time[0], static_cast<pv_uint32_t>(fixed_time.tv_sec)) << id;
    EXPECT_EQ(o.time[1], static_cast<pv_uint32_t>(fixed_time.tv_usec)) << id;
    EXPECT_EQ(o.local, 1) << id;
    if (w.location == FC_LOC_TEMPLATE) {
        EXPECT_EQ(o.templ, m.templ) << id;
    }
    if (w.location == FC_LOC_STACK) {
        EXPECT_STREQ(o.names[0], "s1") << id;
    }
}

// Every combination the generators accept decodes again to its kind.
TEST_F(Identifiers, EveryGeneratedIdentifierDecodesToItsKind) {
    write_file("/var/adm/ffdc/stacks/s1", "x");
    const pv_uint32_t templates[] = {0, 1, 0x1234, 0xffffffffu};
    // Values at and around the limits: none, 0, the last valid 184, two beyond it, and 7 and 25,
    // which are no multiples of 8.
    const int facilities[] = {-1, 0, 7, 24, 25, 184, 185, 1000};
    for (bool stack : {false, true}) {
        for (pv_uint32_t templ : templates) {
            // One version-1 call and 32 version-2 calls for each pairing of stack and template,
            // 264 in all.
            check_round_trip({1, stack, templ, -1, 0});
            for (int facility : facilities)
                for (int priority : {0, 3, 7, 8})
                    check_round_trip({2, stack, templ, facility, priority});
        }
    }
}

TEST_F(Identifiers, RandomIdentifiersDecodeToWhatWasGiven) {
    write_file("/var/adm/ffdc/stacks/s1", "x");
    // A fixed seed makes the sequence the same in each run, so a failure can be repeated.
    std::mt19937 rng(20);
    for (int i = 0; i < 2000; ++i) {
        // Seconds run from 1 to 0xfffffffe; 0 is left out because the decoder rejects it.
        fixed_time.tv_sec = static_cast<time_t>(1 + rng() % 0xfffffffeu);
        fixed_time.tv_usec = static_cast<suseconds_t>(rng() % 1000000);
        Made m;
        m.version = 1 + static_cast<int>(rng() % 2);
        m.stack = rng() % 4 == 0;
        m.templ = rng() % 3 == 0 ? 0 : static_cast<pv_uint32_t>(rng());
        // Gives -40..219, which covers absent, valid and too large facilities; the priority below
        // reaches 8, one beyond its range.
        m.facility = static_cast<int>(rng() % 260) - 40;
        m.priority = static_cast<int>(rng() % 9);
        check_round_trip(m);
        // Stops at the first bad case, since the helper's failure does not end the loop.
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
}

TEST_F(Identifiers, FindsTheStackFilesOfALocalIdentifier) {
    write_file("/var/adm/ffdc/stacks/s1", "x");
    fc_eid_t id;
    ASSERT_EQ(fc_generate_eid_2(0, nullptr, "/var/adm/ffdc/stacks/s1", 0, -1, 0, nullptr, id), 0);
    // A second name of the same file is a second candidate.
    ASSERT_EQ(link("/var/adm/ffdc/stacks/s1", "/var/adm/ffdc/stacks/s2"), 0);
    DecodeOut o;
    ASSERT_EQ(o.run(id), 0);
    EXPECT_EQ(o.location, FC_LOC_STACK);
    std::vector<std::string> names = {o.names[0], o.names[1]};
    // The order in which a directory yields its names is not fixed, so they are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_STREQ(o.names[2], "");

    // This decoder has room for one name, and both links share the inode the identifier holds, so
    // either name is right.
    char one[FC_STACK_NAME_SLOT];
    int local, version, location, ipv6;
    pv_uint32_t templ, time[2];
    unsigned char addr[16];
    char v1[sizeof(fc_eid_t)];
    ASSERT_EQ(fc_generate_eid(0, nullptr, "/var/adm/ffdc/stacks/s1", 0, nullptr, v1), 0);
    ASSERT_EQ(
        fc_decode_eid(0, nullptr, v1, &local, &version, &location, one, &templ, time, addr, &ipv6),
        0);
    EXPECT_EQ(version, 1);
    EXPECT_TRUE(strcmp(one, "s1") == 0 || strcmp(one, "s2") == 0) << one;

    // The file gone: the fields are decoded all the same.
    unlink("/var/adm/ffdc/stacks/s1");
    unlink("/var/adm/ffdc/stacks/s2");
    // A fresh object, or the names found above would still be there.
    o = DecodeOut();
    EXPECT_EQ(o.run(id), FFDC_FILE_MISSING);
    EXPECT_EQ(o.location, FC_LOC_STACK);
    EXPECT_EQ(o.time[0], 1000000000u);
    EXPECT_EQ(o.local, 1);
    // Made on another node: no names, no failure.
    fixed_adapters = {};
    EXPECT_EQ(o.run(id), 0);
    EXPECT_EQ(o.local, 0);
    EXPECT_STREQ(o.names[0], "");
}

TEST_F(Identifiers, RejectsMalformedIdentifiers) {
    // Starting from valid texts, each case spoils one part; the result tells which check caught
    // it.
    struct Case {
        std::string fid;
        int rc;
    } cases[] = {
        {("822...." + T + N.substr(1)), FFDC_INV_PARAM2},                       // 41 characters
        {("822...." + T + N + "."), FFDC_INV_PARAM2},                           // 43
        {("822...." + T + std::string(N).replace(20, 1, "-")), FFDC_INV_FID},   // '-'
        {("822...." + T + ADDR + "x"), FFDC_INV_FID},                           // address type
        {(std::string("822....") + "......" + T.substr(6) + N), FFDC_INV_FID},  // 0 seconds
        {("822...." + T.substr(0, 6) + ".7o1" + N), FFDC_INV_FID},              // 1000000 us
        {("E22...." + T + N), FFDC_UNSUPPORTED},                                // version bits 16
        {("322...." + T + N), FFDC_UNSUPPORTED},                                // location 5
        {("6......" + T + N), FFDC_FAILURE},                                    // template 0
        {("82....." + T + N), FFDC_INV_PARAM3},                                 // one digit
        {("8U2...." + T + N), FFDC_INV_PARAM3},                                 // facility 31
        {("82A...." + T + N), FFDC_INV_PARAM3},                                 // priority 11
        {("8223..." + T + N), FFDC_INV_PARAM3},                                 // not four "."
    };
    // Confirms that the digits used in the table are one more than the largest valid count, 999999
    // microseconds.
    ASSERT_EQ(fc_a64l(".7o1"), 1000000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fid);
        DecodeOut o;
        EXPECT_EQ(o.run(c.fid.c_str()), c.rc);
    }
    DecodeOut o;
    EXPECT_EQ(o.run(nullptr), FFDC_INV_PARAM2);
    int i;
    pv_uint32_t t[2];
    unsigned char a[16];
    // The facility is asked for here without the priority.
    EXPECT_EQ(fc_decode_eid_2(0, nullptr, ("822...." + T + N).c_str(), &i, &i, &i, nullptr, 0,
                              &t[0], t, a, &i, &i, nullptr),
              FFDC_INV_PARAMCOMBO);
    // With both asked for, the null pointer for the local flag is what gets refused.
    EXPECT_EQ(fc_decode_eid_2(0, nullptr, ("822...." + T + N).c_str(), nullptr, &i, &i, nullptr, 0,
                              &t[0], t, a, &i, &i, &i),
              FFDC_INV_PARAM3);
    // Version 2 is not for the version-1 decoder.
    char one[FC_STACK_NAME_SLOT];
    EXPECT_EQ(
        fc_decode_eid(0, nullptr, ("822...." + T + N).c_str(), &i, &i, &i, one, &t[0], t, a, &i),
        FFDC_UNSUPPORTED);
}

TEST_F(Identifiers, DecodesIpv6Addresses) {
    DecodeOut o;
    ASSERT_EQ(o.run(("822...." + T + "x1....................0./").c_str()), 0);
    // The address is fd00::2. The digits "x1" give 61 + 3 * 64 = 253, the first octet; the "0"
    // near the end is 2 * 16777216 in the last group of six, hence a 2 in the last octet.
    const unsigned char want[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(memcmp(o.addr, want, 16), 0);
    EXPECT_EQ(o.ipv6, 1);
    EXPECT_EQ(o.local, 0);
}

// The node address: "eth" adapters first, then "en", then "tr".
TEST_F(Identifiers, NodeAddressFollowsTheAdapterKinds) {
    // The kind decides before the list order: eth1 wins though it comes last, and enp3s0 counts as
    // "en" by its prefix. Loopback and wlan0 belong to no kind, so without others there is no
    // address.
    struct Case {
        std::vector<Adapter> adapters;
        const char *addr;  // null: none
    } cases[] = {
        {{{"lo", "127.0.0.1"}, {"enp3s0", "9.114.1.10"}, {"eth1", "10.0.0.1"}},
         "8.../..................."},
        {{{"tr0", "10.0.0.1"}, {"enp3s0", "9.114.1.10"}}, kAddr},
        {{{"lo", "127.0.0.1"}, {"tr0", "10.0.0.1"}}, "8.../..................."},
        {{{"lo", "127.0.0.1"}, {"wlan0", "10.0.0.1"}}, nullptr},
        {{}, nullptr},
    };
    for (const auto &c : cases) {
        fixed_adapters = c.adapters;
        char addr[FC_ADDR_LEN + 1] = "";
        char type = 0;
        if (c.addr == nullptr) {
            EXPECT_EQ(fc_get_ipaddr(0, nullptr, addr, &type), FFDC_FAILURE);
            continue;
        }
        ASSERT_EQ(fc_get_ipaddr(0, nullptr, addr, &type), 0);
        EXPECT_STREQ(addr, c.addr);
        EXPECT_EQ(type, '.');
    }
    fixed_adapters = {{"eth0", "fd00::2"}};
    char addr[FC_ADDR_LEN + 1];
    char type = 0;
    ASSERT_EQ(fc_get_ipaddr(0, nullptr, addr, &type), 0);
    EXPECT_STREQ(addr, "x1....................0.");
    EXPECT_EQ(type, '/');
    unsigned char octets[16];
    ASSERT_EQ(fc_conv_ipaddr(0, nullptr, addr, type, octets), 0);
    EXPECT_EQ(octets[0], 0xfd);
    EXPECT_EQ(octets[15], 2);
    // An unknown type is refused, as it decides how the digits are to be read.
    EXPECT_EQ(fc_conv_ipaddr(0, nullptr, addr, 'x', octets), FFDC_INV_PARAM4);
}

TEST_F(Identifiers, ListsAdaptersInOrderWithinTheRoomGiven) {
    fixed_adapters = {
        {"en1", "10.0.0.3"}, {"eth0", "10.0.0.1"}, {"eth0:1", "10.0.0.2"}, {"tr0", "10.0.0.4"}};
    char slots[FC_LOCAL_ADAPTERS][FC_ADAPTER_SLOT] = {};
    int count = 0;
    // Asking for "en" lists the "eth" adapters first, although en1 comes first in the system's
    // list, and leaves tr0 out.
    ASSERT_EQ(fc_find_adapt_base_addr(0, nullptr, "en", 0, slots, FC_LOCAL_ADAPTERS, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(slots[0], "10.0.0.1");
    EXPECT_STREQ(slots[1], "10.0.0.2");
    EXPECT_STREQ(slots[2], "10.0.0.3");
    EXPECT_STREQ(slots[3], "");
    memset(slots, 0, sizeof slots);
    // Too little room is no error: the list is cut at 2 and the third slot stays untouched.
    ASSERT_EQ(fc_find_adapt_base_addr(0, nullptr, "en", 0, slots, 2, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(slots[2], "");
    ASSERT_EQ(fc_find_adapt_base_addr(0, nullptr, "en", 1, slots, FC_LOCAL_ADAPTERS, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(fc_find_adapt_base_addr(0, nullptr, "at", 0, slots, FC_LOCAL_ADAPTERS, &count),
              FFDC_FAILURE);
    // A failure resets the count instead of leaving the 1 of the call before.
    EXPECT_EQ(count, 0);

    memset(slots, 0, sizeof slots);
    snprintf(slots[0], FC_ADAPTER_SLOT, "10.0.0.1");
    snprintf(slots[2], FC_ADAPTER_SLOT, "10.0.0.9");  // after the empty slot: not looked at
    EXPECT_EQ(fc_test_ipaddr("10.0.0.1", slots, FC_LOCAL_ADAPTERS), 1);
    EXPECT_EQ(fc_test_ipaddr("10.0.0.9", slots, FC_LOCAL_ADAPTERS), 0);
    // The first eight characters match a listed address; the whole text has to.
    EXPECT_EQ(fc_test_ipaddr("10.0.0.10", slots, FC_LOCAL_ADAPTERS), 0);
}

TEST_F(Identifiers, ProductAdapterListReadsThisNode) {
    // Null brings back the getifaddrs source, so this test depends on the machine it runs on: the
    // loopback interface must be up with its usual IPv4 address.
    set_adapter_source(nullptr);
    std::vector<Adapter> list;
    ASSERT_EQ(list_adapters(&list), 0);
    bool loopback = false;
    for (const auto &a : list) loopback |= a.addr == "127.0.0.1";
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace pv::ffdc::testing
