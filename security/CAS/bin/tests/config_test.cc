// pvcasd.cfg: the parser on buffers, and which file is read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "pv/testing/cu_error.h"

#include "cas_int.h"
#include "config.h"

namespace {

struct Case {
    const char *name;
    std::string text;
    bool ok;
    void (*check)(const cas_config &);
};

void defaults(const cas_config &c) {
    cas_config d;
    EXPECT_EQ(c.trace_on, d.trace_on);
    EXPECT_EQ(c.trace_file, d.trace_file);
    EXPECT_EQ(c.trace_size, 4096);
    EXPECT_EQ(c.queue_size, 64u);
    EXPECT_EQ(c.max_threads, 10u);
    EXPECT_EQ(c.min_threads, 4u);
    EXPECT_FALSE(c.using_ssh_keys);
    EXPECT_EQ(c.private_key_file, "/var/pv/cfg/pv_has.qkf");
    EXPECT_EQ(c.public_key_file, "/var/pv/cfg/pv_has.pkf");
    EXPECT_EQ(c.thl_file, "/var/pv/cfg/pv_has.thl");
    EXPECT_EQ(c.keygen_method, 0x2002u);
    ASSERT_EQ(c.service_count, 2u);
    EXPECT_EQ(c.services[0], CAS_SVC_HBAS);
    EXPECT_EQ(c.services[1], CAS_SVC_CAIS);
}

void trace_on(const cas_config &c) { EXPECT_TRUE(c.trace_on); }

TEST(Config, ParsesAsTheDaemonReadsIt) {
    const std::string long_path(kCasPathMax, 'p');
    std::string words;
    for (int i = 0; i < 32; ++i) words += "hba ";
    const Case cases[] = {
        {"only comments and blank lines", "# x\n\n   \t\n\t# TRACE = bad\n", true, defaults},
        {"empty values keep the defaults", "TRACEFILE =   \nRQUEUESIZE=\nSERVICES=\n", true,
         defaults},
        {"trace in any case, blanks around =", "  trace   =   True  \n", true, trace_on},
        {"letters between the key and =", "TRACEX = TRUEly\n", true, trace_on},
        {"later lines win", "TRACE=true\nTrace=FALSE\n", true,
         [](const cas_config &c) { EXPECT_FALSE(c.trace_on); }},
        {"trace yes", "TRACE = yes\n", false, nullptr},
        {"no =", "TRACE TRUE\n", false, nullptr},
        {"no key", "TRAC = TRUE\n", false, nullptr},
        {"an unknown key", "LOGFILE = /x\n", false, nullptr},
        {"longer keys before TRACE",
         "TRACEFILE = /tmp/t f.tr \nTRACELEVELS = _SEA:*=8\nTRACESIZE = 100\n", true,
         [](const cas_config &c) {
             EXPECT_FALSE(c.trace_on);
             EXPECT_EQ(c.trace_file, "/tmp/t f.tr");
             EXPECT_EQ(c.trace_levels, "_SEA:*=8");
             EXPECT_EQ(c.trace_size, 100);
         }},
        {"numbers by atoi", "RQUEUESIZE = abc\nMAXTHREADS = 12x\nMINTHREADS = -3\n", true,
         [](const cas_config &c) {
             EXPECT_EQ(c.queue_size, 0u);
             EXPECT_EQ(c.max_threads, 12u);
             EXPECT_EQ(c.min_threads, static_cast<pv_uint32_t>(-3));
         }},
        {"services cas hba hbax", "SERVICES = cas hba HBAX\n", true,
         [](const cas_config &c) {
             ASSERT_EQ(c.service_count, 3u);
             EXPECT_EQ(c.services[0], CAS_SVC_CAIS);
             EXPECT_EQ(c.services[1], CAS_SVC_HBAS);
             EXPECT_EQ(c.services[2], CAS_SVC_HBAS);
         }},
        {"services xyz", "SERVICES = hba xyz\n", false, nullptr},
        {"32 services", "SERVICES = " + words + "\n", true,
         [](const cas_config &c) { EXPECT_EQ(c.service_count, 32u); }},
        {"33 services", "SERVICES = " + words + "cas\n", false, nullptr},
        {"key methods", "HBA_KEYGEN_METHOD = rsa512\n", true,
         [](const cas_config &c) { EXPECT_EQ(c.keygen_method, 0x2001u); }},
        {"key method rsa1024x", "HBA_KEYGEN_METHOD = RSA1024x\n", true,
         [](const cas_config &c) { EXPECT_EQ(c.keygen_method, 0x2002u); }},
        {"key method dsa", "HBA_KEYGEN_METHOD = dsa\n", false, nullptr},
        {"paths and ssh keys",
         "HBA_USING_SSH_KEYS=true\nHBA_PRVKEYFILE=/k/q\nHBA_PUBKEYFILE=/k/p\nHBA_THLFILE=/k/t\n",
         true,
         [](const cas_config &c) {
             EXPECT_TRUE(c.using_ssh_keys);
             EXPECT_EQ(c.private_key_file, "/k/q");
             EXPECT_EQ(c.public_key_file, "/k/p");
             EXPECT_EQ(c.thl_file, "/k/t");
         }},
        {"a path of 4094 characters", "HBA_THLFILE=" + long_path + "\n", true,
         [](const cas_config &c) { EXPECT_EQ(c.thl_file.size(), kCasPathMax); }},
        {"a path of 4095 characters", "HBA_THLFILE=" + long_path + "p\n", false, nullptr},
        {"no newline at the end", "MAXTHREADS = 7", true,
         [](const cas_config &c) { EXPECT_EQ(c.max_threads, 7u); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cas_config cfg;
        int rc = cas__parse_config(c.text.data(), c.text.size(), &cfg);
        if (!c.ok) {
            EXPECT_EQ(rc, CAS_E_CONFIG);
            EXPECT_EQ(pv::testing::current_error().msg, CAS_M_2651_004);
            continue;
        }
        ASSERT_EQ(rc, 0);
        c.check(cfg);
    }
}

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("PV_CAS_CONFIG");
        std::filesystem::create_directories("/var/pv/cfg");
        std::filesystem::create_directories("/usr/sbin/pavo/cfg");
    }
    void TearDown() override {
        unsetenv("PV_CAS_CONFIG");
        std::filesystem::remove("/var/pv/cfg/pvcasd.cfg");
        std::filesystem::remove("/usr/sbin/pavo/cfg/pvcasd.cfg");
        std::filesystem::remove("/var/pv/env.cfg");
    }
    static int read(cas_config *cfg) { return cas__read_config(cfg); }
};

TEST_F(ConfigFile, EnvironmentThenLocalThenInstalled) {
    std::ofstream("/usr/sbin/pavo/cfg/pvcasd.cfg") << "MAXTHREADS = 3";
    cas_config cfg;
    ASSERT_EQ(read(&cfg), 0);
    EXPECT_EQ(cfg.max_threads, 3u) << "the installed file, its last line without a newline";
    std::ofstream("/var/pv/cfg/pvcasd.cfg") << "MAXTHREADS = 5\n";
    ASSERT_EQ(read(&cfg), 0);
    EXPECT_EQ(cfg.max_threads, 5u);
    std::ofstream("/var/pv/env.cfg") << "MAXTHREADS = 7\n";
    setenv("PV_CAS_CONFIG", "/var/pv/env.cfg", 1);
    ASSERT_EQ(read(&cfg), 0);
    EXPECT_EQ(cfg.max_threads, 7u);
    // The variable's file is the one read, even when it is missing.
    setenv("PV_CAS_CONFIG", "/var/pv/none.cfg", 1);
    EXPECT_EQ(read(&cfg), CAS_E_CONFIG);
}

TEST_F(ConfigFile, MissingOrEmptyFails) {
    cas_config cfg;
    EXPECT_EQ(read(&cfg), CAS_E_CONFIG);
    std::ofstream("/usr/sbin/pavo/cfg/pvcasd.cfg");
    EXPECT_EQ(read(&cfg), CAS_E_CONFIG);
}

TEST_F(ConfigFile, InstalledFileNamesEveryKeyAtItsDefault) {
    // The shipped file: every line a comment, so the defaults stay; with
    // the comment marks taken away every key still parses to its default.
    std::ifstream in(PVCASD_CFG);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    cas_config cfg;
    ASSERT_EQ(cas__parse_config(text.data(), text.size(), &cfg), 0);
    defaults(cfg);
    std::string uncommented, line;
    std::istringstream lines(text);
    int keys = 0;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, std::regex("# [A-Z_]+ =( .*)?"))) {
            uncommented += line.substr(2) + "\n";
            ++keys;
        }
    }
    EXPECT_EQ(keys, 13);
    ASSERT_EQ(cas__parse_config(uncommented.data(), uncommented.size(), &cfg), 0) << uncommented;
    defaults(cfg);
}

}  // namespace
