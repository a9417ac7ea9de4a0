// A private directory holding the three host files for one test.
#ifndef PV_HAS_FIXTURE_H
#define PV_HAS_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "has_int.h"

using Bytes = std::vector<unsigned char>;

// Appends the word high byte first, whatever the host's order: 0xc5ec0001 becomes c5 ec 00 01.
inline void be(Bytes &b, uint32_t v) {
    b.push_back(v >> 24);
    b.push_back(v >> 16);
    b.push_back(v >> 8);
    b.push_back(v);
}

// A list record as the format lays it down.
inline Bytes record(const std::string &name, const Bytes &key, uint32_t recsize = 0,
                    uint32_t length = 0, uint32_t active = 2, uint32_t method = 0x2001) {
    // The 28 bytes are the seven words below. Name alpha with a one-byte key gives 28 + 5 + 1 + 1
    // = 35. For recsize and length an argument of 0 means this computed size; active is 2 for a
    // live record and 1 for a removed one.
    uint32_t size = 28 + uint32_t(name.size()) + 1 + uint32_t(key.size());
    Bytes b;
    be(b, recsize ? recsize : size);
    be(b, length ? length : size);
    be(b, 0xc5ec0001);
    be(b, active);
    be(b, method);
    be(b, uint32_t(key.size()));
    be(b, uint32_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), key.begin(), key.end());
    // A recsize above the computed size makes a slot with room to spare, filled with zeros. A
    // smaller one changes the word only and cuts nothing off.
    if (recsize > size) b.resize(b.size() + recsize - size, 0);
    return b;
}

// A well-formed public blob whose modulus bytes are all fill.
inline Bytes pub_key(int bits, unsigned char fill) {
    size_t k = size_t(bits + 7) / 8;
    // The bit count is stored high byte first, so 512 gives 2, 0. With k = 64 the whole blob is 3
    // + 64 + 2 = 69 bytes.
    Bytes b = {0x12, uint8_t(bits >> 8), uint8_t(bits)};
    b.resize(3 + k, fill);
    b.push_back(1);
    b.push_back(3);
    return b;
}

// The caller releases the token. EXPECT is used because ASSERT cannot appear in a function that
// returns a value.
inline sec_buffer_t token_of(const Bytes &key, uint32_t method = 0x2001) {
    sec_buffer_t t = nullptr;
    EXPECT_EQ(sec__make_token(method, key.data(), key.size(), &t, "test"), 0);
    return t;
}

// Points the library's three file names into a fresh directory for the duration of one test. The
// files themselves do not exist until a test writes them.
class HostFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, as mkdtemp writes the chosen name into it.
        char tmpl[] = "/tmp/has_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        priv = dir + "/pv_has.qkf";
        pub = dir + "/pv_has.pkf";
        thl = dir + "/pv_has.thl";
        ASSERT_EQ(sec_set_host_file_names(priv.c_str(), pub.c_str(), thl.c_str()), 0);
    }
    void TearDown() override {
        // The names outlive the fixture object, so they are reset before the directory they point
        // into is removed.
        sec_set_host_file_names(nullptr, nullptr, nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void write(const std::string &path, const Bytes &b, mode_t mode = 0444) {
        // An existing file with mode 0444 could not be opened for writing by an ordinary user, so
        // it is removed and made anew.
        unlink(path.c_str());
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before chmod takes write permission away.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(b.data()), long(b.size()));
        chmod(path.c_str(), mode);
    }
    Bytes read(const std::string &path) {
        // A file that cannot be opened reads as empty, so comparing with an empty Bytes does not
        // prove that it exists.
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    mode_t mode(const std::string &path) {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    std::string dir, priv, pub, thl;
};

// Must be called right after the failing call and on the same thread, before another library call
// replaces the error record.
inline int last_msg_num() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    int n = e->cu_msg_num;
    cu_rel_error_1(e);
    return n;
}

#endif
