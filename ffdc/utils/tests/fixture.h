// Test support for failure data capture: a fixed clock, a fixed adapter
// list, a clean capture environment and small file helpers. Every test runs
// inside the sandbox, so the directories under /var/adm/ffdc are its own.
#ifndef PV_FFDC_TESTS_FIXTURE_H
#define PV_FFDC_TESTS_FIXTURE_H

#include <gtest/gtest.h>
#include <pv/cu_error.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "seams.h"

namespace pv::ffdc::testing {

// 2001-09-09 01:46:40.123456 UTC unless a test sets another time.
inline struct timeval fixed_time = {1000000000, 123456};
inline int fixed_clock(struct timeval *tv) {
    *tv = fixed_time;
    return 0;
}

inline std::vector<Adapter> fixed_adapters;
inline int fixed_adapter_list(std::vector<Adapter> *list) {
    *list = fixed_adapters;
    return 0;
}

// 9.114.1.10 as an identifier encodes it.
inline const char *const kAddr = "76L.8...................";

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644);
bool exists(const std::string &path);
// Empties /var/adm/ffdc (and takes away what tests mounted there), so that
// tests run in one process do not see each other's files.
void clear_ffdc_dir();
// Mounts a tmpfs of size bytes at dir (created) for tests of space limits.
void mount_small_fs(const std::string &dir, long size);
// Fills dir's file system with a file until free_blocks blocks are left.
void fill_fs(const std::string &dir, long long free_blocks);

// Fixed clock and adapters, TZ=UTC, no capture variables, and the two
// capture directories.
class FfdcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getenv("PV_SANDBOXED"), nullptr) << "runs inside testing/sandbox only";
        fixed_time = {1000000000, 123456};
        fixed_adapters = {{"lo", "127.0.0.1"}, {"eth0", "9.114.1.10"}};
        set_clock(fixed_clock);
        set_adapter_source(fixed_adapter_list);
        setenv("TZ", "UTC", 1);
        tzset();
        for (const char *v : {"FFDCSTACK", "FFDCORIG", "FFDCPID", "FFDCADDR", "FFDCPNAME",
                              "FFDCSDISABLE", "FFDCDEBUG", "COLUMNS", "LC_MESSAGES", "LANG"})
            unsetenv(v);
        umask(022);
        clear_ffdc_dir();
        mkdir("/var/adm/ffdc/stacks", 0755);
        mkdir("/var/adm/ffdc/dumps", 0755);
    }
    void TearDown() override {
        // Argument strings of a current error are not seen by the leak
        // checker (the vector packs pointers at 4-byte offsets).
        cu_set_no_error_1();
        set_clock(nullptr);
        set_adapter_source(nullptr);
    }
};

}  // namespace pv::ffdc::testing

#endif
