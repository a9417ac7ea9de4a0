// The trusted host list, byte for byte.
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "has_fixture.h"

namespace {

// Adds calls that store and fetch a key and check the return code on the way, so the tests can
// work with plain key bytes.
class List : public HostFiles {
  protected:
    void store(const char *host, const Bytes &key, int rc = 0, uint32_t method = 0x2001) {
        sec_buffer_t t = token_of(key, method);
        EXPECT_EQ(sec_store_host_token(host, t), rc) << host;
        sec_release_host_token(&t);
    }
    // Returns the key without the 8 bytes in front of it, or an empty Bytes when no token came
    // back, which is what the failing cases compare with.
    Bytes get(const char *host, int rc = 0) {
        sec_buffer_t t = nullptr;
        EXPECT_EQ(sec_get_host_token(host, &t), rc) << host;
        if (t == nullptr) return {};
        auto *v = static_cast<unsigned char *>(t->value);
        Bytes key(v + 8, v + t->length);
        sec_release_host_token(&t);
        return key;
    }
    // k1 and k2 have the same size and replace each other in place; big is 64 bytes longer and
    // cannot fit their slots.
    Bytes k1 = pub_key(512, 0x11), k2 = pub_key(512, 0x22), big = pub_key(1024, 0x33);
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An old slot given up: length 0 and removed, the rest as it was.
Bytes given_up(Bytes r) {
    // Bytes 4 to 7 are the length word and bytes 12 to 15 the active word, which becomes 1. The
    // record size at offset 0 stays, so a reader can still step over the slot.
    memset(&r[4], 0, 4);
    r[12] = r[13] = r[14] = 0;
    r[15] = 1;
    return r;
}

// Follows one host through the possible changes and compares the whole file after the main steps,
// so a stray write elsewhere in the list would show.
TEST_F(List, StoreReplaceAppendDeleteRestore) {
    write(thl, {});
    EXPECT_EQ(get("alpha", 16), Bytes{});
    store("alpha", k1);
    EXPECT_EQ(read(thl), record("alpha", k1));
    EXPECT_EQ(mode(thl), 0444u);
    store("beta", k1);
    store("alpha", k2);  // same size: in place
    EXPECT_EQ(read(thl), cat({record("alpha", k2), record("beta", k1)}));
    EXPECT_EQ(get("alpha"), k2);
    // A record for alpha takes 28 + 5 + 1 + 69 = 103 bytes with k2 and 167 with big, so the old
    // slot is too small.
    store("alpha", big);  // larger: appended, old slot given up
    Bytes after_big =
        cat({given_up(record("alpha", k2)), record("beta", k1), record("alpha", big)});
    EXPECT_EQ(read(thl), after_big);
    EXPECT_EQ(get("alpha"), big);
    // A delete changes just the active word to 1. Length, name and key stay, unlike in a slot
    // given up.
    ASSERT_EQ(sec_delete_host_token("alpha"), 0);
    Bytes removed =
        cat({given_up(record("alpha", k2)), record("beta", k1), record("alpha", big, 0, 0, 1)});
    EXPECT_EQ(read(thl), removed);
    EXPECT_EQ(get("alpha", 16), Bytes{});
    EXPECT_EQ(sec_delete_host_token("gamma"), 16);
    EXPECT_EQ(sec_delete_host_token("alpha"), 16);  // already removed
    EXPECT_EQ(read(thl), removed);
    // Storing again reuses the removed record's slot; a smaller key keeps
    // the slot's size and leaves its tail as it was.
    store("alpha", k1);
    Bytes slot = record("alpha", big);
    Bytes fresh = record("alpha", k1);
    // Skips the first word, so the slot keeps its size of 167. The new record covers bytes 4 to
    // 102, and the last 64 bytes still belong to the old key.
    memcpy(&slot[4], &fresh[4], fresh.size() - 4);
    EXPECT_EQ(read(thl), cat({given_up(record("alpha", k2)), record("beta", k1), slot}));
    EXPECT_EQ(get("alpha"), k1);
    EXPECT_EQ(get("beta"), k1);
    EXPECT_EQ(mode(thl), 0444u);
}

TEST_F(List, RefusesMalformedStores) {
    write(thl, {});
    // Too short for a key blob, so the store is refused as a bad parameter.
    store("alpha", Bytes{1, 2}, 4);
    Bytes priv = {0x11, 2, 0};
    // 131 bytes is the size of a private blob for 512 bits, 2 * 64 + 3.
    priv.resize(131, 1);
    store("alpha", priv, 4);  // private keys never go into the list
    store("", k1, 4);
    // None of the refused stores may have written anything.
    EXPECT_EQ(read(thl), Bytes{});
    EXPECT_EQ(sec_delete_host_token(""), 4);
}

// A store does not create the list. With the file missing it fails with SEC_HAS_FILE, as a lookup
// does.
TEST_F(List, MissingListFailsAndStaysAway) {
    store("alpha", k1, 21);
    EXPECT_EQ(access(thl.c_str(), F_OK), -1);
    EXPECT_EQ(get("alpha", 21), Bytes{});
}

TEST_F(List, BadLengthsAreCorrupted) {
    // This record is 28 + 5 + 1 + 3 = 37 bytes. Raising the name length to 6 or the key length to
    // 4 makes it need 38, one more than its length word allows.
    Bytes good = record("alpha", {1, 2, 3});
    Bytes cut = cat({record("beta", {9}), good});
    cut.pop_back();
    Bytes nozero = good;
    // Offset 33 is the zero byte that ends the name alpha.
    nozero[28 + 5] = 'x';
    // Overwrites one big-endian word of a copy: offset 0 is the record size, 4 the length, 20 the
    // key length and 24 the name length.
    auto with = [](Bytes r, size_t at, uint32_t v) {
        r[at] = v >> 24;
        r[at + 1] = v >> 16;
        r[at + 2] = v >> 8;
        r[at + 3] = v;
        return r;
    };
    const struct {
        const char *what;
        Bytes file;
    } cases[] = {
        {"last record cut", cut},
        {"three bytes", {0, 0, 0}},
        {"recsize below 28", with(good, 0, 27)},
        {"recsize past the end", with(good, 0, uint32_t(good.size() + 1))},
        {"recsize over 1 MiB", with(good, 0, (1u << 20) + 1)},
        {"length over recsize", with(good, 4, uint32_t(good.size() + 1))},
        {"name past length", with(good, 24, 6)},
        {"key past length", with(good, 20, 4)},
        {"huge name length", with(good, 24, 0xffffffff)},
        {"name without its 0 byte", nozero},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write(thl, c.file);
        EXPECT_EQ(get("alpha", 21), Bytes{});
        EXPECT_EQ(last_msg_num(), 18);  // 2650-959
        // A store must refuse a damaged list as well, and leave both its bytes and its mode as
        // they were.
        store("alpha", k1, 21);
        EXPECT_EQ(read(thl), c.file);
        EXPECT_EQ(mode(thl), 0444u);
        sec_thl_entry_t *e = nullptr;
        pv_uint32_t slot = 0;
        int fd = open(thl.c_str(), O_RDONLY);
        // The entry reader is also run on its own. It may return good records first, as with the
        // cut list where beta comes before the damage, and must then end in an error and not in a
        // normal end of list.
        int rc = 0;
        while ((rc = sec__read_entry_from_thl(fd, &e, &slot)) == 0 && e != nullptr) free(e);
        EXPECT_EQ(rc, 21);
        close(fd);
    }
}

TEST_F(List, GivenUpSlotIsSkipped) {
    // A slot given up may hold anything after its length word.
    Bytes junk(40, 0xee);
    // The slot claims 40 bytes and length 0, and the rest is 0xee. If those bytes were read as
    // name and key lengths, the list would be refused.
    junk[0] = junk[1] = junk[2] = 0;
    junk[3] = 40;
    memset(&junk[4], 0, 4);
    write(thl, cat({junk, record("alpha", k1)}));
    EXPECT_EQ(get("alpha"), k1);
}

// A clock that moves one tick at each call, so the lock timeout is reached without real waiting,
// and ticks also counts how often the clock was read.
long ticks = 0;
long fake_clock() { return ticks++; }

TEST_F(List, LockHeldElsewhereTimesOut) {
    write(thl, record("alpha", k1));
    // The first pipe tells the parent that the child has its lock; the second keeps the child
    // alive, and the lock with it, until the parent is done.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // A second process is needed because fcntl locks belong to the process and do not conflict
    // within one.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(thl.c_str(), O_RDONLY);
        struct flock fl = {};
        // A read lock keeps a writer out but admits other readers, which is what the store and the
        // lookup below rely on.
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        // Leaves without the fixture's TearDown, which would delete the directory the parent still
        // uses.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ticks = 0;
    sec__set_lock_clock(fake_clock);
    store("alpha", k2, 30);
    EXPECT_EQ(last_msg_num(), 37);  // 2650-978
    EXPECT_GE(ticks, 3);            // gave up only once more than a second had passed
    sec__set_lock_clock(nullptr);
    EXPECT_EQ(get("alpha"), k1);  // readers share the lock
    (void)!::write(done[1], "x", 1);
    int st;
    // After the child has exited its lock is gone for certain, so the last store cannot time out.
    waitpid(child, &st, 0);
    // The store that timed out must have left the list and its mode unchanged.
    EXPECT_EQ(read(thl), record("alpha", k1));
    EXPECT_EQ(mode(thl), 0444u);
    store("alpha", k2);
    EXPECT_EQ(get("alpha"), k2);
}

TEST_F(List, FirstUseOfConvertersFromThreads) {
    write(thl, {});
    store("alpha", k1);
    // The store above has already used the converters, so they are closed here to let the eight
    // threads meet them unopened.
    sec__close_utf8_hdls();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            sec_buffer_t t = nullptr;
            // The k1 blob is 69 bytes, so the token has 77. Results are counted in an atomic and
            // checked once all threads have joined.
            if (sec_get_host_token("alpha", &t) == 0 && t->length == int(k1.size() + 8)) ok++;
            sec_release_host_token(&t);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
}

// Four processes each add ten hosts to one list. Separate processes are used because the file
// locks do not keep threads of one process apart.
TEST_F(List, ConcurrentWritersLoseNothing) {
    write(thl, {});
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; i++) {
        pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            for (int j = 0; j < 10; j++) {
                std::string host = "h" + std::to_string(i) + "_" + std::to_string(j);
                // The key is filled with the writer's number, so an entry that got another
                // writer's key would be noticed too.
                sec_buffer_t t = token_of(pub_key(512, uint8_t(i)));
                // The child reports failure through its exit status, which the parent checks
                // below.
                if (sec_store_host_token(host.c_str(), t) != 0) _exit(1);
                sec_release_host_token(&t);
            }
            _exit(0);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids) {
        int st;
        // All writers must have ended before the list is read for the final check.
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 10; j++) {
            std::string host = "h" + std::to_string(i) + "_" + std::to_string(j);
            // If one writer had overwritten another's record, one of the 40 lookups would fail or
            // return the wrong key.
            EXPECT_EQ(get(host.c_str()), pub_key(512, uint8_t(i)));
        }
}

}  // namespace
