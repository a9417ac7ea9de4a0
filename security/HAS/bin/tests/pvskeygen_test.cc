// pvskeygen: the option matrix, generation through temporary files, printing.
#include <dirent.h>
#include <pv/pvhas_msgtbl.h>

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
    std::vector<std::string> names() {
        std::vector<std::string> out;
        DIR *d = opendir(dir.c_str());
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

}  // namespace
