// pvskeygen: the option matrix, generation through temporary files, printing.
#include <dirent.h>
#include <linux/fs.h>
#include <pv/pvhas_msgtbl.h>
#include <sys/stat.h>

#include "as_nobody.h"
#include "has_fixture.h"
#include "run.h"

namespace {

std::string text(int index) { return cu_mesgtbl_pvhas_msg[index]; }

class Pvskeygen : public HostFiles {
  protected:
    Outcome keygen(std::vector<std::string> args) {
        args.insert(args.begin(), PVSKEYGEN);
        return run(dir, args);
    }
    // Names in the directory other than the captured output.
    std::vector<std::string> names() { return names_in(dir); }
    std::vector<std::string> names_in(const std::string &folder) {
        std::vector<std::string> out;
        DIR *d = opendir(folder.c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Pvskeygen, OptionMatrix) {
    const std::string many(4096, 'x');
    const struct {
        std::vector<std::string> args;
        std::string err_head;
    } cases[] = {
        {{}, text(20)},
        {{"-f"}, text(20)},
        {{"-i", "-n"},
         "2650-963 pvskeygen Failure: The command was issued with conflicting\noptions.\n\t -i and "
         "-n\n"},
        {{"-d", "-i"},
         "2650-963 pvskeygen Failure: The command was issued with conflicting\noptions.\n\t -d and "
         "-i\n"},
        {{"-d", "-n"},
         "2650-963 pvskeygen Failure: The command was issued with conflicting\noptions.\n\t -d and "
         "-n\n"},
        {{"-d", "-d"},
         "2650-962 pvskeygen Failure: The following option was specified more\nthan once:\n\t "
         "-d\n"},
        {{"-d", "-p", many}, text(23)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.args.size()));
        Outcome r = keygen(c.args);
        EXPECT_EQ(r.rc, 4);
        EXPECT_EQ(r.err, c.err_head + text(1));
        EXPECT_EQ(r.out, "");
    }
    Outcome h = keygen({"-h"});
    EXPECT_EQ(h.rc, 0);
    EXPECT_EQ(h.out, text(1));
    // The usage names the method that -n uses when -m is not given.
    EXPECT_NE(h.out.find("(default rsa1024)"), std::string::npos) << h.out;
    Outcome i = keygen({"-i"});
    EXPECT_EQ(i.rc, 0);
    EXPECT_EQ(i.out, text(2) + text(3) + "The default method used by this command is 'rsa1024'\n");
    Outcome bad = keygen({"-n", "-z"});
    EXPECT_EQ(bad.rc, 4);
    EXPECT_NE(bad.err.find(text(23)), std::string::npos);
    Outcome m = keygen({"-n", "-m", "rsa-512", "-p", pub, "-q", priv});
    EXPECT_EQ(m.rc, 4);
    EXPECT_EQ(
        m.err,
        "2650-965 pvskeygen Failure: The following key generation method is\nnot supported by this "
        "version of the 'pvskeygen' command:\n\t rsa-512\n");
    EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(Pvskeygen, GeneratesReplacesAndPrints) {
    Outcome r = keygen({"-n", "-m", "RSA512", "-f", "-p", pub, "-q", priv});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(mode(priv), 0400u);
    EXPECT_EQ(mode(pub), 0444u);
    EXPECT_EQ(names(), (std::vector<std::string>{"pv_has.pkf", "pv_has.qkf"}));
    sec_buffer_t q = nullptr, p = nullptr;
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PRIVATE_KEY, &q), 0);
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &p), 0);
    EXPECT_EQ(q->length, 8 + 131);
    ASSERT_EQ(p->length, 8 + 69);
    EXPECT_EQ(sec__check_key_blob(static_cast<unsigned char *>(p->value) + 8, 69), 0);
    // The pair belongs together: the private key undoes the public one.
    unsigned char msg[64] = {0, 7, 7, 7}, orig[64];
    memcpy(orig, msg, 64);
    Quib_rsa(static_cast<unsigned char *>(p->value) + 8, msg);
    Quib_rsa(static_cast<unsigned char *>(q->value) + 8, msg);
    EXPECT_EQ(memcmp(msg, orig, 64), 0);

    Bytes before = read(pub);
    r = keygen({"-n", "-p", pub, "-q", priv});
    EXPECT_EQ(r.rc, 4);
    EXPECT_EQ(r.err, text(25));
    EXPECT_EQ(read(pub), before);
    EXPECT_EQ(mode(priv), 0400u);

    char *hex = nullptr, *method = nullptr;
    ASSERT_EQ(sec_print_host_token(p, &hex, &method), 0);
    r = keygen({"-d", "-p", pub});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(hex) + "\n(generation method: rsa512)\n");
    free(hex);
    free(method);
    sec_release_host_token(&q);
    sec_release_host_token(&p);

    r = keygen({"-n", "-f", "-p", pub, "-q", priv});  // default rsa1024 replaces both
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(read(pub), before);
    EXPECT_EQ(mode(priv), 0400u);
    EXPECT_EQ(mode(pub), 0444u);
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &p), 0);
    EXPECT_EQ(p->length, 8 + 128 + 5);
    sec_release_host_token(&p);
    EXPECT_EQ(names(), (std::vector<std::string>{"pv_has.pkf", "pv_has.qkf"}));
}

// Files that are no key files stay as they were unless -n -f names them to
// be replaced: generating without -f and printing both refuse them.
TEST_F(Pvskeygen, FilesThatAreNoKeysAreLeftUnlessReplaced) {
    Bytes text;
    for (int i = 0; i < 10; ++i)
        for (char c : "line " + std::to_string(i) + " ..\n") text.push_back(c);
    Bytes random(4096);
    unsigned seed = 5;
    for (auto &b : random) b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
    write(pub, text, 0644);
    write(priv, random, 0600);
    Outcome r = keygen({"-n", "-m", "rsa512", "-p", pub, "-q", priv});
    EXPECT_EQ(r.rc, 4);
    r = keygen({"-d", "-p", pub});
    EXPECT_NE(r.rc, 0);
    r = keygen({"-d", "-p", priv});
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(read(pub), text);
    EXPECT_EQ(read(priv), random);
    EXPECT_EQ(mode(pub), 0644u);
    EXPECT_EQ(mode(priv), 0600u);
    r = keygen({"-n", "-f", "-m", "rsa512", "-p", pub, "-q", priv});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(read(pub), text);
}

TEST_F(Pvskeygen, FileProblemsNameTheDirectory) {
    Outcome r = keygen({"-d", "-p", dir + "/x.pkf"});
    EXPECT_EQ(r.rc, 21);
    EXPECT_EQ(r.err,
              "2650-979 pvskeygen Failure: The command cannot access the public key\nfile in the "
              "directory:\n\t " +
                  dir + "\n");
    r = keygen({"-n", "-m", "rsa512", "-p", dir + "/none/x.pkf", "-q", priv});
    EXPECT_EQ(r.rc, 21);
    EXPECT_EQ(r.err,
              "2650-973 pvskeygen Failure: A configuration problem prevents creating\nthe public "
              "key file in the "
              "directory:\n\t " +
                  dir + "/none\n");
    EXPECT_EQ(names(), std::vector<std::string>{});  // nothing half made
}

// The pair at pub and priv belongs together and the daemon reads it.
void expect_pair(const std::string &pub, const std::string &priv, uint32_t key_len) {
    ASSERT_EQ(sec_set_host_file_names(priv.c_str(), pub.c_str(), nullptr), 0);
    sec_buffer_t q = nullptr, p = nullptr;
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PRIVATE_KEY, &q), 0);
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &p), 0);
    EXPECT_EQ(p->length, 8 + key_len);
    // One block of the modulus' size (the blob holds a 3-byte head and a
    // 2-byte exponent beside it), below the modulus.
    Bytes msg(key_len - 5, 7);
    msg[0] = 0;
    Bytes orig = msg;
    Quib_rsa(static_cast<unsigned char *>(p->value) + 8, msg.data());
    Quib_rsa(static_cast<unsigned char *>(q->value) + 8, msg.data());
    EXPECT_EQ(msg, orig);
    sec_release_host_token(&q);
    sec_release_host_token(&p);
}

// Key files in a folder of nobody's that the caller may write too, beside
// nobody's links to a file only the caller may read: nobody swaps each key
// file's name with a link while the caller replaces the pair.
class SwappedKeys : public Pvskeygen {
  protected:
    static constexpr uid_t kUser = 4242;  // a user of the node other than nobody
    void SetUp() override {
        Pvskeygen::SetUp();
        attic = dir + "/attic";
        secret = dir + "/secret";
        kpub = attic + "/pub";
        kpriv = attic + "/priv";
        // nobody reaches its folder, not the secret beside it.
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
        ASSERT_EQ(mkdir(attic.c_str(), 0700), 0);
        ASSERT_EQ(chmod(attic.c_str(), 0777), 0);
        ASSERT_EQ(chown(attic.c_str(), AsNobody::kNobody, AsNobody::kNobody), 0);
    }
    // A pair of owner's in the folder, nobody's links to a file of the
    // secret's owner that only it may read.
    void lay(uid_t owner, uid_t secret_owner) {
        for (const char *n : {"pub", "priv", "plink", "qlink"}) unlink((attic + "/" + n).c_str());
        write(secret, {'k', 'e', 'p', 't', '\n'}, 0600);
        ASSERT_EQ(chown(secret.c_str(), secret_owner, secret_owner), 0);
        ASSERT_EQ(keygen({"-n", "-m", "rsa512", "-p", kpub, "-q", kpriv}).rc, 0);
        ASSERT_EQ(chown(kpub.c_str(), owner, owner), 0);
        ASSERT_EQ(chown(kpriv.c_str(), owner, owner), 0);
        for (const char *n : {"/plink", "/qlink"}) {
            ASSERT_EQ(symlink(secret.c_str(), (attic + n).c_str()), 0);
            ASSERT_EQ(lchown((attic + n).c_str(), AsNobody::kNobody, AsNobody::kNobody), 0);
        }
    }
    // Each key file back at its name once the swapping stopped.
    void put_back() {
        const std::pair<const char *, const char *> pairs[] = {{"pub", "plink"}, {"priv", "qlink"}};
        for (auto [name, link] : pairs) {
            struct stat st;
            std::string a = attic + "/" + name, b = attic + "/" + link;
            ASSERT_EQ(lstat(a.c_str(), &st), 0);
            if (S_ISLNK(st.st_mode)) {
                ASSERT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
            }
        }
    }
    // pvskeygen as uid; its outcome.
    Outcome keygen_as(uid_t uid, const std::vector<std::string> &args) {
        if (uid == 0) return keygen(args);
        const std::string out = dir + "/out." + std::to_string(uid);
        mkdir(out.c_str(), 0700);
        Outcome r;
        if (chown(out.c_str(), uid, uid) != 0) return r;
        pid_t p = fork();
        if (p == 0) {
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(99);
            std::vector<std::string> all = {PVSKEYGEN};
            all.insert(all.end(), args.begin(), args.end());
            _exit(run(out, all).rc);
        }
        int st = 0;
        waitpid(p, &st, 0);
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(out + "/.out");
        r.err = slurp(out + "/.err");
        return r;
    }
    std::string attic, secret, kpub, kpriv;
};

// Root, and a user with key files of its own, replace the pair while nobody
// swaps each key file's name with a link to a file only the caller may read.
TEST_F(SwappedKeys, NoOtherFileChangesThroughTheKeyNames) {
    const struct {
        uid_t caller;
        const char *who;
    } callers[] = {{0, "root"}, {kUser, "another user"}};
    for (const auto &c : callers) {
        SCOPED_TRACE(c.who);
        lay(c.caller, c.caller);
        AsNobody swapper;
        const std::string a = attic, s = secret;
        bool up = swapper.start([a, s](int stop) {
            int d = open(a.c_str(), O_RDONLY | O_DIRECTORY);
            const std::pair<const char *, const char *> pairs[] = {{"pub", "plink"},
                                                                   {"priv", "qlink"}};
            for (long i = 0; d >= 0 && i < 100000000L; i++) {
                for (auto [name, link] : pairs) renameat2(d, name, d, link, RENAME_EXCHANGE);
                if (i % 64 != 0) continue;
                if (stop_asked(stop)) break;
                // A run that replaced the link itself lost it: lay it again.
                for (auto [name, link] : pairs) {
                    struct stat x, y;
                    if (fstatat(d, name, &x, AT_SYMLINK_NOFOLLOW) == 0 &&
                        fstatat(d, link, &y, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(x.st_mode) &&
                        !S_ISLNK(y.st_mode) && unlinkat(d, link, 0) == 0)
                        (void)!symlinkat(s.c_str(), d, link);
                }
            }
        });
        if (!up) GTEST_SKIP() << "cannot run as another user here";
        // Each run is a new chance of the swap landing between two steps of
        // the caller's; the flawed order lost within a few runs.
        const int kRuns = 150;
        int replaced = 0, locked = 0, refused = 0;
        for (int i = 0; i < kRuns && mode(secret) == 0600u; i++) {
            Outcome r = keygen_as(c.caller, {"-n", "-f", "-m", "rsa512", "-p", kpub, "-q", kpriv});
            if (r.rc == 0)
                replaced++;
            else if (r.rc == 23 && r.err.find("Routine: rename\n") != std::string::npos)
                locked++;  // both files locked, the names swapped before the renames
            else
                refused++;
        }
        swapper.finish();
        EXPECT_EQ(mode(secret), 0600u) << "after " << replaced + locked + refused << " runs";
        EXPECT_EQ(read(secret), Bytes({'k', 'e', 'p', 't', '\n'}));
        // Some runs got as far as the mode changes and the locks of both
        // key files at all.
        EXPECT_GT(replaced + locked, 0) << refused << " runs refused";
        put_back();
        EXPECT_EQ(mode(kpub), 0444u);
        EXPECT_EQ(mode(kpriv), 0400u);
        // Each run took away the temporary files it made.
        EXPECT_EQ(names_in(attic), (std::vector<std::string>{"plink", "priv", "pub", "qlink"}));
    }
}

// Beside the swap, unswapped: root regenerates its pair in the other
// user's folder, and that user its own pair; both end resting, the daemon
// reads them, and -d prints them.
TEST_F(SwappedKeys, TheHonestPairsAreReplacedAsBefore) {
    const struct {
        uid_t caller;
        const char *who;
    } callers[] = {{0, "root"}, {kUser, "another user"}};
    for (const auto &c : callers) {
        SCOPED_TRACE(c.who);
        lay(c.caller, 0);
        Bytes first = read(kpub);
        for (const char *method : {"rsa512", "rsa1024"}) {
            Outcome r = keygen_as(c.caller, {"-n", "-f", "-m", method, "-p", kpub, "-q", kpriv});
            ASSERT_EQ(r.rc, 0) << method << ": " << r.err;
            EXPECT_EQ(r.out + r.err, "");
        }
        EXPECT_NE(read(kpub), first);
        EXPECT_EQ(mode(kpub), 0444u);
        EXPECT_EQ(mode(kpriv), 0400u);
        struct stat st;
        ASSERT_EQ(stat(kpriv.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.caller);
        EXPECT_EQ(names_in(attic), (std::vector<std::string>{"plink", "priv", "pub", "qlink"}));
        expect_pair(kpub, kpriv, 128 + 5);
        Outcome d = keygen_as(c.caller, {"-d", "-p", kpub});
        EXPECT_EQ(d.rc, 0) << d.err;
        EXPECT_NE(d.out.find("(generation method: rsa1024)"), std::string::npos) << d.out;
        // Without -f the pair stays.
        Bytes now = read(kpub);
        Outcome n = keygen_as(c.caller, {"-n", "-p", kpub, "-q", kpriv});
        EXPECT_EQ(n.rc, 4);
        EXPECT_EQ(n.err, text(25));
        EXPECT_EQ(read(kpub), now);
    }
}

// A link, a FIFO or a folder in place of a key file is no key file to
// replace: -n -f refuses it as a problem of the folder, changes nothing
// the link leads to, and leaves no temporary file behind.
TEST_F(Pvskeygen, ALinkAFifoOrAFolderInPlaceOfAKeyFile) {
    const std::string real = dir + "/real", link = dir + "/link", fifo = dir + "/fifo",
                      folder = dir + "/folder";
    write(real, {'k', 'e', 'p', 't'}, 0600);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(keygen({"-n", "-m", "rsa512", "-p", pub, "-q", priv}).rc, 0);
    const std::string pub_dir =
        "2650-973 pvskeygen Failure: A configuration problem prevents creating\nthe public key "
        "file in the directory:\n\t " +
        dir + "\n";
    const std::string priv_dir =
        "2650-972 pvskeygen Failure: A configuration problem prevents creating\nthe private key "
        "file in the directory:\n\t " +
        dir + "\n";
    const struct {
        std::string pub, priv, err;
    } cases[] = {
        {link, priv, pub_dir}, {pub, link, priv_dir},   {fifo, priv, pub_dir},
        {pub, fifo, priv_dir}, {folder, priv, pub_dir}, {pub, folder, priv_dir},
    };
    Bytes keys = read(pub);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pub + " " + c.priv);
        // A run stuck on the FIFO is ended by timeout (137), well before
        // ctest's own limit.
        Outcome r = run(dir, {"/usr/bin/timeout", "-s", "KILL", "30", PVSKEYGEN, "-n", "-f", "-m",
                              "rsa512", "-p", c.pub, "-q", c.priv});
        EXPECT_EQ(r.rc, 21);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(mode(real), 0600u);
        EXPECT_EQ(read(real), Bytes({'k', 'e', 'p', 't'}));
        EXPECT_EQ(read(pub), keys);
        EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "folder", "link", "pv_has.pkf",
                                                     "pv_has.qkf", "real"}));
    }
}

// A key file with another name is some other file too: the run replaces
// the key file's name and leaves the other name's mode and bytes alone.
TEST_F(Pvskeygen, AKeyFileWithAnotherNameKeepsItThere) {
    ASSERT_EQ(keygen({"-n", "-m", "rsa512", "-p", pub, "-q", priv}).rc, 0);
    const std::string other = dir + "/other";
    ASSERT_EQ(chmod(pub.c_str(), 0644), 0);
    ASSERT_EQ(::link(pub.c_str(), other.c_str()), 0);
    Bytes old = read(other);
    Outcome r = keygen({"-n", "-f", "-m", "rsa512", "-p", pub, "-q", priv});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(mode(other), 0644u);
    EXPECT_EQ(read(other), old);
    EXPECT_EQ(mode(pub), 0444u);
    EXPECT_NE(read(pub), old);
}

}  // namespace
