// A fresh directory per test for the editors' files, and whole-file reads
// and writes.
#ifndef VOK_COMMON_TESTS_EDIT_FIXTURE_H
#define VOK_COMMON_TESTS_EDIT_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vok_test {

// A file that is missing or cannot be opened reads as "", the same as an empty one; tests that
// must tell them apart check for existence first.
inline std::string read_file(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &p, const std::string &text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file on
    // return.
    std::ofstream(p, std::ios::binary) << text;
}

class EditFixture : public ::testing::Test {
  protected:
    explicit EditFixture(const char *file) : file_(file) {}
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/vok_edit_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/" + file_;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file_, dir_, path_;
};

}  // namespace vok_test

#endif
