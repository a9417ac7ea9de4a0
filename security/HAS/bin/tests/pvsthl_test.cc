// pvsthl: the option matrix and the three operations on a private list.
#include <pv/pvhas_msgtbl.h>
#include <stdio.h>

#include "has_fixture.h"
#include "run.h"

namespace {

std::string hex(const Bytes &b) {
    std::string s;
    char buf[3];
    for (unsigned char c : b) {
        snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

std::string text(int index) { return cu_mesgtbl_pvhas_msg[index]; }
const std::string kUsage = text(7);

class Pvsthl : public HostFiles {
  protected:
    Outcome thl_cmd(std::vector<std::string> args) {
        args.insert(args.begin(), PVSTHL);
        return run(dir, args);
    }
};

TEST_F(Pvsthl, OptionMatrix) {
    const std::string many(4096, 'x');
    const struct {
        std::vector<std::string> args;
        int rc;
        std::string err_head;  // the message before the usage text
    } cases[] = {
        {{}, 4, "2650-987 pvsthl Failure: required options not provided.\n"},
        {{"-n", "h"}, 4, "2650-987 pvsthl Failure: required options not provided.\n"},
        {{"-a", "-d", "-n", "h"},
         4,
         "2650-990 pvsthl Failure: The command was issued with conflicting\noptions.\n\t -a and "
         "-d\n"},
        {{"-d"},
         4,
         "2650-991 pvsthl Failure: The '-n' option must be specified when\nusing the '-d' "
         "option.\n"},
        {{"-a", "-m", "rsa512", "-p", "00"},
         4,
         "2650-991 pvsthl Failure: The '-n' option must be specified when\nusing the '-a' "
         "option.\n"},
        {{"-a", "-n", "h", "-p", "00"},
         4,
         "2650-991 pvsthl Failure: The '-m' option must be specified when\nusing the '-a' "
         "option.\n"},
        {{"-a", "-n", "h", "-m", "rsa1024"},
         4,
         "2650-991 pvsthl Failure: The '-p' option must be specified when\nusing the '-a' "
         "option.\n"},
        {{"-a", "-n", "h", "-m", "dsa", "-p", "00"},
         4,
         "2650-992 pvsthl Failure: The following key generation method is\nnot supported by this "
         "version of the "
         "'pvsthl' command:\n\t dsa\n"},
        {{"-l", "-m", "a", "-m", "b"},
         4,
         "2650-988 pvsthl Failure: The following option was specified more\nthan once:\n\t -m\n"},
        {{"-l", "-n", many},
         4,
         "2650-994 pvsthl Failure: The command detected an invalid option\nor a missing option "
         "argument.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.args.size()));
        Outcome r = thl_cmd(c.args);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err_head + kUsage);
        EXPECT_EQ(r.out, "");
    }
    Outcome h = thl_cmd({"-h", "-x"});
    EXPECT_EQ(h.rc, 0);
    EXPECT_EQ(h.out, kUsage);
    Outcome bad = thl_cmd({"-l", "-x"});
    EXPECT_EQ(bad.rc, 4);
    EXPECT_NE(bad.err.find("2650-994"), std::string::npos);
}

TEST_F(Pvsthl, AddDeleteList) {
    write(thl, {});
    Outcome r = thl_cmd({"-l", "-f", thl});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, text(8));
    Bytes k1 = pub_key(512, 0x11), k2 = pub_key(512, 0x22);
    r = thl_cmd({"-a", "-n", "beta", "-m", "RSA512", "-p", hex(k1), "-f", thl});
    EXPECT_EQ(r.rc, 0) << r.err;
    r = thl_cmd({"-a", "-n", "alpha", "-m", "rsa512", "-p", hex(k1), "-f", thl});
    EXPECT_EQ(r.rc, 0) << r.err;
    size_t size = read(thl).size();
    r = thl_cmd({"-a", "-n", "alpha", "-m", "rsa512", "-p", hex(k2), "-f", thl, "-l"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(read(thl).size(), size);  // replaced in place
    EXPECT_EQ(r.out,
              text(8) +
                  "Host name: alpha\nIdentifier Generation Method: rsa512\nIdentifier Value:\n" +
                  hex(k2) + "\n--------------------\n" +
                  "Host name: beta\nIdentifier Generation Method: rsa512\n" +
                  "Identifier Value:\n" + hex(k1) + "\n--------------------\n");
    r = thl_cmd({"-d", "-n", "alpha", "-f", thl, "-l"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind(
                  "pvsthl: The following host was removed from the trusted host list:\n\talpha\n" +
                      text(8),
                  0),
              0u);
    EXPECT_EQ(r.out.find("alpha\nIdentifier"), std::string::npos);
    r = thl_cmd({"-d", "-n", "alpha", "-f", thl});
    EXPECT_EQ(r.rc, 16);
    EXPECT_EQ(r.err,
              "2650-989 pvsthl Failure: The following host was not found in the\ntrusted host list "
              "file:\n\talpha\n");
    EXPECT_EQ(mode(thl), 0444u);
}

// A file named with -f that is no trusted host list is refused before its
// bytes or its mode are touched, whatever the operation.
TEST_F(Pvsthl, AFileThatIsNoListIsLeftAsItWas) {
    Bytes text;
    for (int i = 0; i < 10; ++i)
        for (char c : "line " + std::to_string(i) + " ..\n") text.push_back(c);
    ASSERT_EQ(text.size(), 100u);
    Bytes random(4096);
    unsigned seed = 7;
    for (auto &b : random) b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
    const std::string file = dir + "/not.thl";
    Bytes k1 = pub_key(512, 0x11);
    for (const Bytes &before : {text, random}) {
        for (const std::vector<std::string> &op :
             {std::vector<std::string>{"-a", "-n", "h", "-m", "rsa512", "-p", hex(k1)},
              std::vector<std::string>{"-d", "-n", "h"}}) {
            SCOPED_TRACE(op[0] + " on " + std::to_string(before.size()) + " bytes");
            write(file, before, 0640);
            std::vector<std::string> args = op;
            args.insert(args.end(), {"-f", file});
            Outcome r = thl_cmd(args);
            EXPECT_EQ(r.rc, 21) << r.err;
            EXPECT_EQ(read(file), before);
            EXPECT_EQ(mode(file), 0640u);
        }
    }
}

TEST_F(Pvsthl, LibraryFailures) {
    write(thl, {});
    Outcome r = thl_cmd({"-a", "-n", "h", "-m", "rsa512", "-p", "a1b", "-f", thl});
    EXPECT_EQ(r.rc, 23);
    EXPECT_EQ(r.err.rfind("2650-983 pvsthl Failure: An unexpected failure occurred in "
                          "a\nsubroutine called by this "
                          "command.\n\tRoutine: sec_set_host_token\n",
                          0),
              0u);
    r = thl_cmd({"-a", "-n", "h", "-m", "rsa512", "-p", "a1b2", "-f", thl});  // not a public key
    EXPECT_EQ(r.rc, 23);
    EXPECT_NE(r.err.find("sec_store_host_token"), std::string::npos);
    r = thl_cmd({"-l", "-f", dir + "/missing.thl"});
    EXPECT_EQ(r.rc, 21);
    EXPECT_EQ(
        r.err,
        "2650-986 pvsthl Failure: The command cannot access the trusted host\nlist file in the "
        "directory:\n\t " +
            dir + "\n");
    Bytes cut = record("alpha", {1, 2});
    cut.pop_back();
    write(thl, cut);
    r = thl_cmd({"-l", "-f", thl});
    EXPECT_EQ(r.rc, 21);
}

}  // namespace
