// Key files: the record writer and the bounded reader.
#include <string.h>

#include "has_fixture.h"

namespace {

// The head is copied as host-order words, unlike the big-endian words of a list record. The length
// is a separate argument so that it can disagree with the key.
Bytes keyfile(uint32_t method, uint32_t length, const Bytes &key) {
    Bytes b(12);
    uint32_t head[3] = {0xc5ec0001, method, length};
    memcpy(b.data(), head, 12);
    b.insert(b.end(), key.begin(), key.end());
    return b;
}

using KeyFiles = HostFiles;

// Writes a public key file with the library's writer, checks its bytes against keyfile(), then
// reads it back through the public calls.
TEST_F(KeyFiles, WriterAndReaderAgree) {
    Bytes key = pub_key(512, 0x42);
    sec_buffer_t t = token_of(key);
    int fd = open(pub.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sec__record_hostid_token(t, pub.c_str(), fd), 0);
    close(fd);
    EXPECT_EQ(read(pub), keyfile(0x2001, uint32_t(key.size()), key));
    sec_buffer_t back = nullptr;
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &back), 0);
    // ASSERT stops the test on a length mismatch, so the comparison below cannot run past the
    // shorter token.
    ASSERT_EQ(back->length, t->length);
    EXPECT_EQ(memcmp(back->value, t->value, size_t(t->length)), 0);
    char *hex = nullptr, *m = nullptr;
    ASSERT_EQ(sec_print_localhost_token(&hex, &m), 0);
    // Two digits for each key byte, 138 for this 69-byte blob; the 8 bytes in front of the key are
    // not printed.
    EXPECT_EQ(strlen(hex), 2 * key.size());
    EXPECT_STREQ(m, "rsa512");
    free(hex);
    free(m);
    sec_release_host_token(&back);
    sec_release_host_token(&t);
}

TEST_F(KeyFiles, ReaderBounds) {
    Bytes key = {1, 2, 3, 4};
    // The head claims 2 bytes where 4 follow, and just the first 2 may come back.
    Bytes trailing = keyfile(0x2002, 2, key);  // a shorter key rewritten in place
    const struct {
        const char *what;
        Bytes file;
        int rc;
        Bytes want;
    } cases[] = {
        {"exact", keyfile(0x2001, 4, key), 0, key},
        {"trailing bytes ignored", trailing, 0, {1, 2}},
        {"empty key", keyfile(0x2001, 0, {}), 0, {}},
        {"length past the end", keyfile(0x2001, 5, key), 21, {}},
        {"huge length", keyfile(0x2001, 0xffffffff, key), 21, {}},
        {"short head", Bytes(11, 0), 21, {}},
        {"empty file", {}, 21, {}},
    };
    // With a 4-byte key the file is 16 bytes long, so length 4 just fits and length 5 is one too
    // many. Both readers are run on the files that are valid.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write(priv, c.file, 0400);
        sec_buffer_t t = nullptr;
        ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PRIVATE_KEY, &t), c.rc);
        if (c.rc) {
            EXPECT_EQ(t, nullptr);
            // Checked before the next library call can change the record. A failed read gave no
            // token, so there is nothing to release.
            EXPECT_EQ(last_msg_num(), 17);  // 2650-958
            continue;
        }
        // The token puts two 4-byte words in front of the key.
        ASSERT_EQ(size_t(t->length), 8 + c.want.size());
        // An empty vector may return a null data pointer, which must not be passed to memcmp.
        if (!c.want.empty()) {
            EXPECT_EQ(memcmp(static_cast<char *>(t->value) + 8, c.want.data(), c.want.size()), 0);
        }
        sec_release_host_token(&t);
        sec_buffer_t p = nullptr;
        // The in-memory parser has to accept the same bytes as the file reader.
        ASSERT_EQ(sec__parse_keyfile(c.file.data(), c.file.size(), &p), 0);
        sec_release_host_token(&p);
    }
}

TEST_F(KeyFiles, MissingFileAndSelector) {
    sec_buffer_t t = nullptr;
    // No file has been written, so the public call fails with SEC_HAS_FILE.
    EXPECT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &t), 21);
    // The public call rejects a bad selector itself with code 4; the internal name lookup below
    // treats one as an internal error, 23.
    EXPECT_EQ(sec_get_localhost_token(3, &t), 4);
    char *name = nullptr;
    EXPECT_EQ(sec__get_keyfile_name(0, &name), 23);
}

TEST_F(KeyFiles, NamesResolveAndLongNamesAreRefused) {
    // Names set by the fixture would win over the environment, so they are dropped before the
    // other two sources are tried.
    sec_set_host_file_names(nullptr, nullptr, nullptr);
    char *name = nullptr;
    // With neither a set name nor the variable, the default path must come out.
    unsetenv("PVSEC_TESTING_THL_FILE");
    ASSERT_EQ(sec__get_thl_filename(&name), 0);
    EXPECT_STREQ(name, "/var/pv/cfg/pv_has.thl");
    free(name);
    name = nullptr;
    setenv("PVSEC_TESTING_THL_FILE", "/tmp/x.thl", 1);
    ASSERT_EQ(sec__get_thl_filename(&name), 0);
    EXPECT_STREQ(name, "/tmp/x.thl");
    free(name);
    name = nullptr;
    // One byte more than the 4094 that are allowed.
    std::string longname(4095, 'a');
    setenv("PVSEC_TESTING_THL_FILE", longname.c_str(), 1);
    // The same name gives 23 when it comes from the environment and 4 when it is passed to the
    // setter below.
    EXPECT_EQ(sec__get_thl_filename(&name), 23);
    EXPECT_EQ(name, nullptr);
    unsetenv("PVSEC_TESTING_THL_FILE");
    EXPECT_EQ(sec_set_host_file_names(longname.c_str(), nullptr, nullptr), 4);
}

}  // namespace
