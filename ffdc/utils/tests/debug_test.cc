/*
 * Drives the debug file through its routines and compares the bytes on disk at exact offsets. The
 * tests go from naming and creating the file to appending entries, starting over near the end,
 * refusing damaged files and writing from several processes. The helpers header and control build
 * the expected start of an entry and the expected first line, relying on the fixture's fixed time.
 */
#include <fcntl.h>
#include <pv/ffdc_util.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "util_internal.h"

namespace pv::ffdc::testing {
namespace {

using DebugFile = FfdcTest;

const std::string kFile = "/var/adm/ffdc/debug";

// Takes the PID and thread of its caller, so it must run in the thread that wrote the entry.
std::string header(const char *routine) {
    return std::string("\x01") + "Sun Sep  9 01:46:40 2001\n\tFFDC Routine: " + routine +
           "\n\tCalled by PID " + std::to_string(getpid()) + " Thread " +
           std::to_string(thread_id()) + "\n";
}

// Three fields of 6 + 5 + 1 bytes give 36, which is why entries start at offset 36. A number of
// more than five digits would shift everything.
std::string control(int offset, int wraps, int size) {
    char line[64];
    snprintf(line, sizeof line, "FCTFO=%-5d FCTFW=%-5d FCTFS=%-5d\n", offset, wraps, size);
    return line;
}

TEST_F(DebugFile, IsNamedByTheEnvironment) {
    char name[FC_PATH_MAX] = "";
    // The results tell three states apart: 3 for no variable, 2 for a named file that does not
    // exist yet, and 1 once debug_start has made it.
    EXPECT_EQ(fc_is_debug_file_set(name), 3);
    setenv("FFDCDEBUG", kFile.c_str(), 1);
    EXPECT_EQ(fc_is_debug_file_set(name), 2);
    EXPECT_EQ(name, kFile);
    Debug d = debug_start();
    EXPECT_EQ(d.active, 1);
    std::string data = read_file(kFile);
    ASSERT_EQ(data.size(), 16384u);
    EXPECT_EQ(data.substr(0, 36), "FCTFO=36    FCTFW=0     FCTFS=16384\n");
    EXPECT_EQ(fc_is_debug_file_set(name), 1);

    setenv("FFDCDEBUG", "/var/adm/ffdc", 1);
    EXPECT_EQ(fc_is_debug_file_set(name), FFDC_IS_DIR);
    // The path leads to the same file, yet is refused for its "..".
    setenv("FFDCDEBUG", "/var/adm/ffdc/stacks/../debug", 1);
    EXPECT_EQ(fc_is_debug_file_set(name), FFDC_FAILURE);
    EXPECT_EQ(debug_start().active, 0);
    // The parent named here is a regular file, so the directory counts as missing.
    setenv("FFDCDEBUG", (kFile + "/x").c_str(), 1);
    EXPECT_EQ(fc_is_debug_file_set(name), FFDC_DIR_MISSING);
}

TEST_F(DebugFile, EntriesHaveTheirHeaderAndLines) {
    ASSERT_EQ(fc_create_debug_file(kFile.c_str()), 0);
    ASSERT_EQ(fc_debug(kFile.c_str(), "fc_test", "hello %d", 5), 0);
    std::string entry = header("fc_test") + "\thello 5\n";
    std::string data = read_file(kFile);
    EXPECT_EQ(data.substr(36, entry.size()), entry);
    EXPECT_EQ(data.substr(36 + entry.size(), 21), "[END OF FINAL ENTRY]\n");
    // The recorded offset is where the end marker starts, not where it stops, so the next entry
    // overwrites the marker.
    EXPECT_EQ(data.substr(0, 36), control(36 + static_cast<int>(entry.size()), 0, 16384));

    // Lines of at most 72 characters, cut early at a newline; the message
    // itself at most 255 characters.
    std::string message = std::string(10, 'b') + "\n" + std::string(300, 'c');
    ASSERT_EQ(fc_debug(kFile.c_str(), "fc_lines", "%s", message.c_str()), 0);
    std::string second = header("fc_lines") + "\t" + std::string(10, 'b') + "\n";
    // The ten b and the newline use 11 of the 255 characters; the remaining 244 c make lines of
    // 72, 72, 72 and 28.
    for (int left = 255 - 11; left > 0; left -= 72)
        second += "\t" + std::string(std::min(left, 72), 'c') + "\n";
    data = read_file(kFile);
    EXPECT_EQ(data.substr(36 + entry.size(), second.size()), second);
    EXPECT_EQ(data.substr(36 + entry.size() + second.size(), 21), "[END OF FINAL ENTRY]\n");

    EXPECT_EQ(fc_debug(nullptr, "r", "x"), FFDC_INV_PARAM1);
    EXPECT_EQ(fc_debug(kFile.c_str(), nullptr, "x"), -3);
    EXPECT_EQ(fc_debug(kFile.c_str(), "r", nullptr), -4);
}

TEST_F(DebugFile, RecyclesNearItsEnd) {
    // An old round: entries at 36 and 336, the next entry due at 16300.
    std::string data(16384, '\0');
    std::string two = "\x01old entry two";
    // From 16300 just 84 bytes remain, too few for the new entry and its end marker, so it has to
    // go to offset 36.
    data.replace(0, 36, control(16300, 1, 16384));
    data.replace(36, 300, std::string(1, '\x01') + std::string(299, 'o'));
    data.replace(336, two.size(), two);
    write_file(kFile, data);
    ASSERT_EQ(fc_debug(kFile.c_str(), "fc_test", "again"), 0);

    std::string entry = header("fc_test") + "\tagain\n";
    data = read_file(kFile);
    ASSERT_EQ(data.size(), 16384u);
    // The explicit length 22 keeps the final NUL in the expected string.
    EXPECT_EQ(data.substr(16300, 22), std::string("[FILE RECYCLES HERE]\n\0", 22));
    EXPECT_EQ(data.find_first_not_of('\0', 16322), std::string::npos);
    EXPECT_EQ(data.substr(36, entry.size()), entry);
    size_t end = 36 + entry.size();
    EXPECT_EQ(data.substr(end, 21), "[END OF FINAL ENTRY]\n");
    // The rest of the overwritten entry is gone up to the next one.
    EXPECT_EQ(data.find_first_not_of('\0', end + 21), 336u);
    EXPECT_EQ(data.substr(336, two.size()), two);
    // The count of rounds goes from 1 to 2.
    EXPECT_EQ(data.substr(0, 36), control(static_cast<int>(end), 2, 16384));
}

TEST_F(DebugFile, RefusesBrokenFiles) {
    EXPECT_EQ(fc_debug(kFile.c_str(), "r", "x"), FFDC_FILE_MISSING);
    write_file(kFile, std::string(100, 'x'));
    EXPECT_EQ(fc_debug(kFile.c_str(), "r", "x"), FFDC_FILE_CORRUPT);
    // Offsets outside the file are no place to write.
    write_file(kFile, control(20000, 0, 16384) + std::string(16384 - 36, '\0'));
    EXPECT_EQ(fc_debug(kFile.c_str(), "r", "x"), FFDC_FILE_CORRUPT);
    // A write at the stated offset 20000 would have made the file grow.
    EXPECT_EQ(read_file(kFile).size(), 16384u);
    // A symbolic link is not followed.
    write_file("/var/adm/ffdc/target", control(36, 0, 16384) + std::string(16384 - 36, '\0'));
    ASSERT_EQ(symlink("/var/adm/ffdc/target", "/var/adm/ffdc/link"), 0);
    EXPECT_EQ(fc_debug("/var/adm/ffdc/link", "r", "x"), FFDC_LINK_LOOP);
    // Entries begin with the byte 1, so its absence shows that nothing was written through the
    // link.
    EXPECT_EQ(read_file("/var/adm/ffdc/target").find('\x01'), std::string::npos);
}

// Processes and threads share one debug file without losing entries.
TEST_F(DebugFile, WritersDoNotInterleave) {
    ASSERT_EQ(fc_create_debug_file(kFile.c_str()), 0);
    auto write_some = [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 20; ++i) fc_debug(kFile.c_str(), "w", "entry %d", i);
            });
        for (auto &t : threads) t.join();
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        write_some();
        // Leaves the child at once, so that it does not run the rest of the test program.
        _exit(0);
    }
    write_some();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string data = read_file(kFile);
    // Two processes with two threads of 20 entries each make 80; they fit into the file without a
    // new round.
    EXPECT_EQ(std::count(data.begin(), data.end(), '\x01'), 80);
    int offset = atoi(data.substr(6, 5).c_str());
    EXPECT_EQ(data.substr(offset, 21), "[END OF FINAL ENTRY]\n");
    // The first marker found is the one at the recorded offset, so no writer left an earlier one
    // behind.
    EXPECT_EQ(data.find("[END OF FINAL ENTRY]"), static_cast<size_t>(offset));
}

}  // namespace
}  // namespace pv::ffdc::testing
