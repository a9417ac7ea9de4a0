// The host-based authentication service in process: the block transform
// with real key pairs, the key look-ups, and the three handlers called on
// real UNIX-domain connections with the clock and host names injected. One
// key pair plays both hosts: credentials are made as "hosta" and checked as
// "hostb", whose list trusts "hosta" with the local public key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pv/has.h>
#include <pv/sorbane.h>
#include <pv/testing/join.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cas_int.h"
#include "daemon.h"
#include "forge.h"
#include "hba.h"
#include "identity.h"
#include "pool.h"
#include "pv/testing/cu_error.h"
#include "pvcasd_unit.h"

namespace fs = std::filesystem;
using pv::testing::current_error;

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Injected host ---

std::time_t g_now = 1'700'000'000;
std::string g_host = "hosta";
std::string g_alias;  // the name of an interface address, if any

std::time_t test_now() { return g_now; }
int test_local_host(std::string *name) {
    *name = g_host;
    return 0;
}
int test_interface_name(const char *name, bool *match) {
    *match = !g_alias.empty() && g_alias == name;
    return 0;
}
const hba_host_hooks test_hooks = {test_now, test_local_host, test_interface_name};

int recorder(fc_eid_t *, const char *, const char *, const char *, const char *, const char *, int,
             void *, int, pv_uint32_t, const void *, size_t, const char *, const char *, ...) {
    return 0;
}

Bytes bytes_of(const sec_buffer_desc &b) {
    auto *p = static_cast<const std::uint8_t *>(b.value);
    return b.length > 0 ? Bytes(p, p + b.length) : Bytes{};
}

// An owned buffer.
struct Buf {
    sec_buffer_desc b{};
    Buf() = default;
    explicit Buf(const Bytes &v) {
        b.value = std::malloc(v.size() ? v.size() : 1);
        if (!v.empty()) std::memcpy(b.value, v.data(), v.size());
        b.length = static_cast<pv_int32_t>(v.size());
    }
    ~Buf() { cas__wipe(&b); }
    Bytes bytes() const { return bytes_of(b); }
};

// The blob of a token: the bytes after its 8-byte head.
Bytes blob_of(sec_buffer_t token) {
    Bytes t = bytes_of(*token);
    return Bytes(t.begin() + 8, t.end());
}

struct KeyPair {
    Bytes priv, pub;
};

KeyPair make_pair(pv_uint32_t method) {
    KeyPair kp;
    sec_buffer_t priv = nullptr, pub = nullptr;
    EXPECT_EQ(sec_generate_rsa_localhost_token(method, &priv, &pub), 0);
    kp.priv = blob_of(priv);
    kp.pub = blob_of(pub);
    sec_release_host_token(&priv);
    sec_release_host_token(&pub);
    return kp;
}

// --- Connections ---

constexpr char kListen[] = "/var/pv/XK/soc/pvcas/server/.test";
constexpr char kClientDir[] = "/var/pv/XK/soc/pvcas/client";

int listener() {
    unlink(kListen);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kListen);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    chmod(kListen, 0666);  // callers of other users connect too
    return fd;
}

// A client socket, bound to path unless it is empty, connected.
int client(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!path.empty()) {
        unlink(path.c_str());
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    }
    sockaddr_un s{};
    s.sun_family = AF_UNIX;
    std::strcpy(s.sun_path, kListen);
    if (connect(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) return -1;
    return fd;
}

int accept_one(int lfd) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;  // bounded: a client connects at once
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// --- Records ---

Bytes request(const char *uname, const char *tname, const Bytes &creds = {},
              pv_uint32_t magic = HBA_REQ_MAGIC, pv_uint32_t version = 1) {
    hba_request_t r{};
    r.req_magic = magic;
    r.req_version = version;
    Buf u(Bytes(uname, uname + std::strlen(uname) + 1)),
        t(Bytes(tname, tname + std::strlen(tname) + 1));
    r.req_uname = u.b;
    r.req_tname = t.b;
    Buf c(creds);
    if (!creds.empty()) r.req_creds = c.b;
    Buf out;
    EXPECT_EQ(hba_marshal_request(&r, &out.b), 0);
    return out.bytes();
}

struct Reply {
    pv_uint32_t rcode = ~0u;
    int msg = 0;
    pv_uint32_t key_type = 0;
    Bytes key, creds;
    std::string identity;
};

Reply read_reply(const sec_buffer_desc &data) {
    Reply out;
    hba_reply_t r{};
    EXPECT_EQ(hba_unmarshal_reply(&data, &r), 0);
    EXPECT_EQ(r.rep_magic, HBA_REP_MAGIC);
    EXPECT_EQ(r.rep_version, 1u);
    out.rcode = r.rep_rcode;
    out.msg = r.rep_error && r.rep_error->cu_error_id ? r.rep_error->cu_msg_num : 0;
    out.key_type = r.rep_skey.key_type;
    out.key = bytes_of(r.rep_skey.key_secret);
    out.creds = bytes_of(r.rep_creds);
    if (r.rep_identity.value) out.identity = static_cast<const char *>(r.rep_identity.value);
    hba_release_reply(&r);
    return out;
}

struct Plain {
    pv_uint32_t magic = 0, version = 0, stamp = 0, keytype = 0;
    std::string hname, uname, tname;
    Bytes random, key;
};

// Opens credentials with the key trusted for their maker.
Plain open_creds(const Bytes &creds) {
    Plain p;
    hba_creds_t c{};
    Buf in(creds);
    EXPECT_EQ(hba_unmarshal_creds(&in.b, &c), 0);
    EXPECT_EQ(c.cred_magic, HBA_CRED_MAGIC);
    EXPECT_EQ(c.cred_algo, 0u);
    Buf key, data(bytes_of(c.cred_encdata));
    EXPECT_EQ(hba__crypt_get_target_id(static_cast<const char *>(c.cred_hname.value), &key.b), 0);
    EXPECT_EQ(hba__crypt_decdata(&key.b, &data.b), 0);
    hba_encdata_t e{};
    EXPECT_EQ(hba_unmarshal_encdata(&data.b, &e), 0);
    p.magic = e.enc_magic;
    p.version = e.enc_version;
    p.stamp = e.enc_timestamp;
    p.keytype = e.enc_keytype;
    auto text = [](const sec_buffer_desc &b) {
        return b.value ? std::string(static_cast<const char *>(b.value)) : std::string();
    };
    p.hname = text(e.enc_hname);
    p.uname = text(e.enc_uname);
    p.tname = text(e.enc_tname);
    p.random = bytes_of(e.enc_random);
    p.key = bytes_of(e.enc_key);
    EXPECT_EQ(text(c.cred_hname), p.hname);
    hba_release_encdata(&e);
    hba_release_creds(&c);
    return p;
}

// Labelled fields by hand, for plaintexts the daemon would never write.
void put16(Bytes &b, unsigned v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
void put_field(Bytes &b, unsigned label, const Bytes &value) {
    put16(b, label);
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(value.size() >> s));
    b.insert(b.end(), value.begin(), value.end());
}
Bytes u32(pv_uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
Bytes str(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

class Hba : public ::testing::Test {
  protected:
    // Fresh keys and sockets per test: an assertion in a suite set-up would
    // only skip the tests.
    void SetUp() override {
        feb_log = recorder;
        fs::remove_all("/var/pv/cfg");
        fs::create_directories("/var/pv/cfg");
        fs::create_directories(kCasSocBase);
        cas_config cfg;
        cfg.keygen_method = SEC_HAS_RSA512;  // short keys keep the tests quick
        ASSERT_EQ(cas__setup_has(cfg), 0);
        ASSERT_EQ(cas__setup_socket_dirs(), 0);
        // Callers of other users must reach the sockets below.
        for (const char *d : {"/var/pv", "/var/pv/XK", "/var/pv/XK/soc"}) chmod(d, 0755);
        hba__set_host_hooks(&test_hooks);
        hba__clear_replay_set();
        hba__set_replay_total(0);
        g_now = 1'700'000'000;
        g_host = "hosta";
        g_alias.clear();
        sec_buffer_t pub = nullptr;
        ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &pub), 0);
        ASSERT_EQ(sec_store_host_token("hosta", pub), 0);
        sec_release_host_token(&pub);
        lfd_ = listener();
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        close(lfd_);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
        hba__set_host_hooks(nullptr);
        feb_log = fc_log_error_1;
    }
    // The daemon's end of a connection from a client bound to path (empty:
    // unbound).
    int served(const std::string &path) {
        int c = client(path);
        EXPECT_GE(c, 0);
        fds_.push_back(c);
        int s = accept_one(lfd_);
        EXPECT_GE(s, 0);
        fds_.push_back(s);
        return s;
    }
    // The same from a child process running as nobody; it waits for the
    // daemon's end to close.
    int served_as_nobody(const std::string &path) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            char ok = 0;
            if (setgid(65534) == 0 && setuid(65534) == 0) {
                int c = client(path);
                ok = c >= 0 ? 1 : 0;
                (void)!write(ready[1], &ok, 1);
                char x;
                if (c >= 0) (void)!read(c, &x, 1);
            } else {
                (void)!write(ready[1], &ok, 1);
            }
            _exit(0);
        }
        children_.push_back(pid);
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        if (!ok) return -1;
        int s = accept_one(lfd_);
        fds_.push_back(s);
        return s;
    }
    Reply call(cas_handler_fn handler, int fd, const Bytes &req) {
        cas_queue_element e{};
        e.socket = fd;
        Buf in(req), out;
        handler(&e, &in.b, &out.b);
        EXPECT_GT(out.b.length, 0) << "every answer has a reply record";
        return read_reply(out.b);
    }
    std::string path(const char *name) { return std::string(kClientDir) + "/" + name; }
    // acqc from root as hosta for root at hostb.
    Bytes root_creds(const char *target_user = "root", const char *target_host = "hostb") {
        g_host = "hosta";
        Reply r = call(hba_acquire_creds, served(path("c1")), request(target_user, target_host));
        EXPECT_EQ(r.rcode, 0u);
        g_host = "hostb";
        return r.creds;
    }
    // Credentials made as hosta around any plaintext bytes.
    static Bytes wrap(const Bytes &plain, const char *hname = "hosta") {
        Buf key, data(plain);
        EXPECT_EQ(hba__crypt_get_local_id(SEC_HAS_PRIVATE_KEY, &key.b), 0);
        EXPECT_EQ(hba__crypt_encdata(&key.b, &data.b), 0);
        hba_creds_t c{};
        c.cred_magic = HBA_CRED_MAGIC;
        c.cred_version = 1;
        Buf h(str(hname));
        c.cred_hname = h.b;
        c.cred_encdata = data.b;
        Buf out;
        EXPECT_EQ(hba_marshal_creds(&c, &out.b), 0);
        return out.bytes();
    }
    int lfd_ = -1;
    std::vector<int> fds_;
    std::vector<pid_t> children_;
};

// --- The transform ---

TEST(HbaCrypt, BlockCountsAndRoundTripWithZeroFill) {
    KeyPair k1024 = make_pair(SEC_HAS_RSA1024), k512 = make_pair(SEC_HAS_RSA512);
    struct {
        KeyPair *key;
        std::size_t in, out;
    } cases[] = {{&k1024, 100, 128}, {&k1024, 126, 128}, {&k1024, 127, 256},
                 {&k512, 124, 128},  {&k512, 125, 192},  {&k512, 1, 64}};
    for (auto c : cases) {
        Bytes payload(c.in);
        for (std::size_t i = 0; i < c.in; ++i) payload[i] = std::uint8_t(i * 7 + 1);
        Buf priv(c.key->priv), pub(c.key->pub), data(payload);
        ASSERT_EQ(hba__crypt_encdata(&priv.b, &data.b), 0);
        ASSERT_EQ(std::size_t(data.b.length), c.out) << c.in;
        EXPECT_NE(data.bytes(), payload);
        ASSERT_EQ(hba__crypt_decdata(&pub.b, &data.b), 0);
        Bytes want = payload;
        want.resize(c.out, 0);
        EXPECT_EQ(data.bytes(), want) << c.in;
    }
}

TEST(HbaCrypt, RefusesWhatItsKeyCannotHaveMade) {
    KeyPair k = make_pair(SEC_HAS_RSA512), other = make_pair(SEC_HAS_RSA512);
    Buf priv(k.priv), pub(k.pub), wrong(other.pub);
    Buf good(Bytes(100, 0x41));
    ASSERT_EQ(hba__crypt_encdata(&priv.b, &good.b), 0);
    const Bytes made = good.bytes();
    const std::size_t n = 64;  // the modulus size of rsa512
    // A block run through the private key without its trailing 0xFF.
    Bytes raw(n, 0x00);
    raw[5] = 0x33;
    ASSERT_EQ(Quib_rsa(k.priv.data(), raw.data()), int32_t(n));
    // A block at the modulus itself.
    Bytes modulus(k.pub.begin() + 3, k.pub.begin() + 3 + std::ptrdiff_t(n));
    struct {
        const char *what;
        Bytes data;
        sec_buffer_desc *key;
    } cases[] = {
        {"short by one byte", Bytes(made.begin(), made.end() - 1), &pub.b},
        {"one byte more",
         [&] {
             Bytes b = made;
             b.push_back(0);
             return b;
         }(),
         &pub.b},
        {"another host's key", made, &wrong.b},
        {"no trailing 0xFF", raw, &pub.b},
        {"not below the modulus", modulus, &pub.b},
        {"all ones", Bytes(n, 0xFF), &pub.b},
    };
    for (auto &c : cases) {
        Buf data(c.data);
        EXPECT_EQ(hba__crypt_decdata(c.key, &data.b), CAS_E_NOTARGET) << c.what;
        EXPECT_EQ(current_error().msg, CAS_M_2651_130) << c.what;
        EXPECT_EQ(data.bytes(), c.data) << c.what << ": left as it was";
    }
    Buf empty;
    EXPECT_EQ(hba__crypt_encdata(&priv.b, &empty.b), CAS_E_INTERNAL);
    EXPECT_EQ(current_error().msg, CAS_M_2651_119);
    // A blob cut short is refused before RSA reads past it.
    Buf cut(Bytes(k.pub.begin(), k.pub.end() - 2)), data(made);
    EXPECT_EQ(hba__crypt_decdata(&cut.b, &data.b), 29);
}

TEST_F(Hba, TheSenderMustBeInTheList) {
    Buf key;
    ASSERT_EQ(hba__crypt_get_target_id("hosta", &key.b), 0);
    sec_buffer_t pub = nullptr;
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &pub), 0);
    EXPECT_EQ(key.bytes(), blob_of(pub));
    sec_release_host_token(&pub);
    Buf missing;
    EXPECT_EQ(hba__crypt_get_target_id("nowhere", &missing.b), 16);
    const Bytes creds = root_creds();
    ASSERT_EQ(sec_delete_host_token("hosta"), 0);
    Reply r = call(hba_authenticate, served(path("s1")), request("root", "hostb", creds));
    EXPECT_EQ(r.rcode, 16u) << "a removed sender";
    EXPECT_TRUE(r.identity.empty());
}

// --- The handlers ---

TEST_F(Hba, AcqcGivesAFreshKeyAndCredentialsNamingTheCaller) {
    Reply a = call(hba_acquire_creds, served(path("c1")), request("guest", "hostb"));
    ASSERT_EQ(a.rcode, 0u);
    EXPECT_EQ(a.msg, 0);
    EXPECT_EQ(a.key_type, 1u);
    ASSERT_EQ(a.key.size(), 26u);
    for (int i = 0; i < 19; ++i) EXPECT_TRUE(a.key[i] >= 'A' && a.key[i] <= 'Z') << i;
    for (int i = 19; i < 26; ++i) EXPECT_EQ(a.key[i], 0) << i;
    Plain p = open_creds(a.creds);
    EXPECT_EQ(p.magic, HBA_ENC_MAGIC);
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(p.stamp, pv_uint32_t(g_now));
    EXPECT_EQ(p.hname, "hosta");
    EXPECT_EQ(p.uname, "root");
    EXPECT_EQ(p.tname, "guest@hostb");
    EXPECT_EQ(p.random.size(), 16u);
    EXPECT_EQ(p.keytype, 1u);
    EXPECT_EQ(p.key, a.key);
    Reply b = call(hba_acquire_creds, served(path("c2")), request("guest", "hostb"));
    EXPECT_NE(b.key, a.key) << "a new key per request";
    EXPECT_NE(open_creds(b.creds).random, p.random);
}

TEST_F(Hba, AuthAcceptsTheTargetUserOnceWithinTheWindow) {
    const Bytes creds = root_creds();
    Reply r = call(hba_authenticate, served(path("s1")), request("root", "hostb", creds));
    ASSERT_EQ(r.rcode, 0u) << r.msg;
    EXPECT_EQ(r.identity, "root@hosta");
    EXPECT_EQ(r.key_type, 1u);
    EXPECT_EQ(r.key, open_creds(creds).key);
    EXPECT_TRUE(r.creds.empty());
    // The same credentials again: a replay.
    Reply again = call(hba_authenticate, served(path("s2")), request("root", "hostb", creds));
    EXPECT_EQ(again.rcode, unsigned(CAS_E_NOTARGET));
    EXPECT_EQ(again.msg, CAS_M_2651_130);
    EXPECT_TRUE(again.key.empty());
}

TEST_F(Hba, TheWindowIsThreeHundredSecondsEitherSide) {
    struct {
        std::time_t shift;
        pv_uint32_t rcode;
        int msg;
    } cases[] = {{300, 0, 0},
                 {-300, 0, 0},
                 {301, CAS_E_NOTARGET, CAS_M_2651_129},
                 {-301, CAS_E_NOTARGET, CAS_M_2651_129}};
    for (auto c : cases) {
        const std::time_t made = g_now;
        const Bytes creds = root_creds();
        g_now = made + c.shift;
        Reply r = call(hba_authenticate, served(path("s1")), request("root", "hostb", creds));
        EXPECT_EQ(r.rcode, c.rcode) << c.shift;
        EXPECT_EQ(r.msg, c.msg) << c.shift;
        g_now = made;
    }
}

TEST_F(Hba, TheTargetMustBeThisServer) {
    g_alias = "hostb-if";
    struct {
        const char *tuser, *thost;
        pv_uint32_t rcode;
    } cases[] = {{"root", "hostb", 0},
                 {"root", "hostb-if", 0},
                 {"root", "hostc", CAS_E_MISMATCH},
                 {"roo", "hostb", CAS_E_MISMATCH},
                 {"rootx", "hostb", CAS_E_MISMATCH},
                 {"guest", "hostb", CAS_E_MISMATCH}};
    for (auto c : cases) {
        const Bytes creds = root_creds(c.tuser, c.thost);
        Reply r = call(hba_authenticate, served(path("s1")), request("root", "hostb", creds));
        EXPECT_EQ(r.rcode, c.rcode) << c.tuser << "@" << c.thost;
        EXPECT_EQ(r.msg, c.rcode ? CAS_M_2651_127 : 0);
        EXPECT_EQ(r.identity, c.rcode ? "" : "root@hosta");
    }
}

TEST_F(Hba, AnotherUsersServerIsRefused) {
    const Bytes creds = root_creds();
    int fd = served_as_nobody(path("n1"));
    if (fd < 0) GTEST_SKIP() << "cannot become nobody here";
    Reply r = call(hba_authenticate, fd, request("root", "hostb", creds));
    EXPECT_EQ(r.rcode, unsigned(CAS_E_MISMATCH));
    EXPECT_EQ(r.msg, CAS_M_2651_127);
    // The nobody caller gets credentials in its own name.
    g_host = "hosta";
    int fd2 = served_as_nobody(path("n2"));
    Reply a = call(hba_acquire_creds, fd2, request("root", "hostb"));
    ASSERT_EQ(a.rcode, 0u);
    EXPECT_EQ(open_creds(a.creds).uname, "nobody");
}

TEST_F(Hba, TheCallerIsWhoTheKernelSays) {
    // Unbound.
    Reply r = call(hba_acquire_creds, served(""), request("root", "hostb"));
    EXPECT_EQ(r.rcode, unsigned(CAS_E_SOCKET));
    EXPECT_EQ(r.msg, CAS_M_2651_006);
    EXPECT_TRUE(r.creds.empty());
    // The bound name swapped for a link to another socket.
    int fd = served(path("swap"));
    ASSERT_EQ(unlink(path("swap").c_str()), 0);
    ASSERT_EQ(symlink(kListen, path("swap").c_str()), 0);
    r = call(hba_acquire_creds, fd, request("root", "hostb"));
    EXPECT_EQ(r.rcode, unsigned(CAS_E_NOUSER));
    EXPECT_EQ(r.msg, CAS_M_2651_022);
    // The bound name gone.
    fd = served(path("gone"));
    ASSERT_EQ(unlink(path("gone").c_str()), 0);
    r = call(hba_acquire_creds, fd, request("root", "hostb"));
    EXPECT_EQ(r.rcode, unsigned(CAS_E_SOCKET));
    // A socket whose file belongs to someone other than the caller.
    fd = served_as_nobody(path("owner"));
    if (fd < 0) GTEST_SKIP() << "cannot become nobody here";
    ASSERT_EQ(chown(path("owner").c_str(), 0, 0), 0);
    r = call(hba_acquire_creds, fd, request("root", "hostb"));
    EXPECT_EQ(r.rcode, unsigned(CAS_E_NOUSER));
    EXPECT_EQ(r.msg, CAS_M_2651_022);
}

TEST_F(Hba, BadRequestsAreRefusedInTheReply) {
    struct {
        const char *what;
        Bytes req;
        pv_uint32_t rcode;
        int msg;
    } cases[] = {
        {"magic 0", request("root", "hostb", {}, 0), CAS_E_INTERNAL, CAS_M_2651_119},
        {"version 2", request("root", "hostb", {}, HBA_REQ_MAGIC, 2), CAS_E_INTERNAL,
         CAS_M_2651_119},
        {"no user", request("", "hostb"), CAS_E_INTERNAL, CAS_M_2651_119},
        {"no host", request("root", ""), CAS_E_INTERNAL, CAS_M_2651_119},
        {"not a record", Bytes{0x00, 0x01, 0x02}, CAS_E_BADARG, CAS_M_2651_103},
    };
    for (auto handler : {hba_acquire_creds, hba_authenticate, hba_acquire_authenticate})
        for (auto &c : cases) {
            Reply r = call(handler, served(path("c1")), c.req);
            EXPECT_EQ(r.rcode, c.rcode) << c.what;
            EXPECT_EQ(r.msg, c.msg) << c.what;
        }
    cas_queue_element e{};
    e.socket = served(path("c2"));
    Buf none, out;
    hba_authenticate(&e, &none.b, &out.b);
    EXPECT_EQ(read_reply(out.b).rcode, unsigned(CAS_E_INTERNAL)) << "no request data";
}

TEST_F(Hba, OnlyWellFormedPlaintextsAreRead) {
    g_host = "hostb";
    auto plain = [](std::vector<std::pair<unsigned, Bytes>> fields, Bytes tail = {}) {
        Bytes b;
        for (auto &f : fields) put_field(b, f.first, f.second);
        put16(b, HBA_ENC_END);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const pv_uint32_t now = pv_uint32_t(g_now);
    auto good = [&](unsigned skip = 0) {
        std::vector<std::pair<unsigned, Bytes>> f = {{0xB0E1, u32(HBA_ENC_MAGIC)},
                                                     {0xB0E2, u32(1)},
                                                     {0xB0E3, u32(now)},
                                                     {0xB0E4, str("hosta")},
                                                     {0xB0E5, str("guest")},
                                                     {0xB0EA, str("root@hostb")},
                                                     {0xB0E6, Bytes(16, 7)},
                                                     {0xB0E7, u32(0)},
                                                     {0xB0E8, {}},
                                                     {0xB0E9, {}}};
        if (skip) std::erase_if(f, [&](auto &x) { return x.first == skip; });
        return f;
    };
    auto with = [&](unsigned label, Bytes v) {
        auto f = good();
        for (auto &x : f)
            if (x.first == label) x.second = v;
        return f;
    };
    auto swapped = good();
    std::swap(swapped[3], swapped[4]);
    auto repeated = good();
    repeated.insert(repeated.begin() + 5, {0xB0E5, str("root")});
    auto unknown = good();
    unknown.insert(unknown.begin() + 9, {0xB0EB, u32(0)});
    Bytes unended = plain(good());
    unended.resize(unended.size() - 2);
    const Bytes nul_inside = {'h', 'o', 's', 't', 'a', 0, 'x', 0};
    auto keyed = [&](pv_uint32_t type, std::size_t n) {
        auto f = with(0xB0E7, u32(type));
        for (auto &x : f)
            if (x.first == 0xB0E8) x.second = Bytes(n, 'K');
        return f;
    };
    // Every way a plaintext can fail the layout, and the check that says so.
    constexpr pv_uint32_t kBad = CAS_E_NOTARGET;
    constexpr int kBadMsg = CAS_M_2651_130;
    struct {
        const char *what;
        Bytes plain;
        const char *hname;
        pv_uint32_t rcode;
        int msg;
        const char *why;
    } cases[] = {
        {"as written", plain(good()), "hosta", 0, 0, nullptr},
        {"zero fill after the end", plain(good(), Bytes(9, 0)), "hosta", 0, 0, nullptr},
        {"no random bytes", plain(with(0xB0E6, {})), "hosta", 0, 0, nullptr},
        {"a session key", plain(keyed(1, 26)), "hosta", 0, 0, nullptr},
        {"a byte after the end", plain(good(), Bytes{0, 1}), "hosta", kBad, kBadMsg,
         "bytes other than zero after the end label"},
        {"no end label", unended, "hosta", kBad, kBadMsg, "no end label after the last field"},
        {"out of order", plain(swapped), "hosta", kBad, kBadMsg, "a field missing or out of place"},
        {"a field twice", plain(repeated), "hosta", kBad, kBadMsg,
         "a field missing or out of place"},
        {"an unknown label", plain(unknown), "hosta", kBad, kBadMsg,
         "a field missing or out of place"},
        {"no target", plain(good(0xB0EA)), "hosta", kBad, kBadMsg,
         "a field missing or out of place"},
        {"no reserved field", plain(good(0xB0E9)), "hosta", kBad, kBadMsg,
         "a field missing or out of place"},
        {"bytes after a NUL", plain(with(0xB0E4, nul_inside)), "hosta", kBad, kBadMsg,
         "a string empty or with bytes after its NUL"},
        {"a string without NUL", plain(with(0xB0E5, Bytes{'g', 'u'})), "hosta", kBad, kBadMsg,
         "a string empty or with bytes after its NUL"},
        {"an empty user name", plain(with(0xB0E5, str(""))), "hosta", kBad, kBadMsg,
         "a string empty or with bytes after its NUL"},
        {"15 random bytes", plain(with(0xB0E6, Bytes(15, 7))), "hosta", kBad, kBadMsg,
         "random bytes neither empty nor 16"},
        {"17 random bytes", plain(with(0xB0E6, Bytes(17, 7))), "hosta", kBad, kBadMsg,
         "random bytes neither empty nor 16"},
        {"reserved bytes", plain(with(0xB0E9, Bytes(1, 0))), "hosta", kBad, kBadMsg,
         "reserved bytes not empty"},
        {"a 25-byte key", plain(keyed(1, 25)), "hosta", kBad, kBadMsg,
         "a session key other than none or 26 bytes of type 1"},
        {"a key of type 2", plain(keyed(2, 26)), "hosta", kBad, kBadMsg,
         "a session key other than none or 26 bytes of type 1"},
        {"a key type without key", plain(keyed(1, 0)), "hosta", kBad, kBadMsg,
         "a session key other than none or 26 bytes of type 1"},
        {"magic 0", plain(with(0xB0E1, u32(0))), "hosta", kBad, kBadMsg,
         "not magic gufy version 1"},
        {"version 2", plain(with(0xB0E2, u32(2))), "hosta", kBad, kBadMsg,
         "not magic gufy version 1"},
        {"target without at sign", plain(with(0xB0EA, str("roothostb"))), "hosta", CAS_E_INTERNAL,
         CAS_M_2651_119, nullptr},
        {"maker differs", plain(with(0xB0E4, str("hostc"))), "hosta", CAS_E_HOSTDIFF,
         CAS_M_2651_021, nullptr},
        {"maker longer", plain(with(0xB0E4, str("hostaa"))), "hosta", CAS_E_HOSTDIFF,
         CAS_M_2651_021, nullptr},
    };
    for (auto &c : cases) {
        hba__clear_replay_set();
        Reply r = call(hba_authenticate, served(path("s1")),
                       request("root", "hostb", wrap(c.plain, c.hname)));
        EXPECT_EQ(r.rcode, c.rcode) << c.what;
        EXPECT_EQ(r.msg, c.msg) << c.what;
        if (!c.rcode) {
            EXPECT_EQ(r.identity, "guest@hosta") << c.what;
        }
        Buf in(c.plain);
        hba_encdata_t e{};
        const char *why = "unset";
        hba__read_plaintext(&in.b, &e, &why);
        hba_release_encdata(&e);
        EXPECT_STREQ(why, c.why) << c.what;
    }
    // A field whose length runs past the plaintext.
    Bytes cut = plain(good());
    cut.resize(40);
    Buf in(cut);
    hba_encdata_t e{};
    const char *why = nullptr;
    EXPECT_EQ(hba__read_plaintext(&in.b, &e, &why), CAS_E_NOTARGET);
    hba_release_encdata(&e);
    EXPECT_STREQ(why, "a field longer than the plaintext");
}

// Credentials forged with no private key (integer cube roots, see forge.h)
// at the default key size, for a trusted host whose private key nobody has.
TEST_F(Hba, CubeRootForgeriesAreRefused) {
    KeyPair n1 = make_pair(SEC_HAS_RSA1024);
    sec_buffer_t token = nullptr;
    ASSERT_EQ(sec_create_host_token("n1", pv_uint32_t(n1.pub.size()), n1.pub.data(),
                                    SEC_HAS_RSA1024, &token),
              0);
    ASSERT_EQ(sec_store_host_token("n1", token), 0);
    sec_release_host_token(&token);
    g_host = "vm";
    const Bytes forged = forge::creds("n1", "root", "root@vm", pv_uint32_t(g_now));
    ASSERT_FALSE(forged.empty()) << "the cube roots fit their blocks";

    // The forgery is sound: under n1's key the blocks decrypt, and a reader
    // that skips bytes after a string's NUL reads them as root of n1 with a
    // 108-byte session key.
    hba_creds_t c{};
    Buf in(forged);
    ASSERT_EQ(hba_unmarshal_creds(&in.b, &c), 0);
    Buf pub(n1.pub), plain(bytes_of(c.cred_encdata));
    hba_release_creds(&c);
    ASSERT_EQ(hba__crypt_decdata(&pub.b, &plain.b), 0);
    hba_encdata_t e{};
    ASSERT_EQ(hba_unmarshal_encdata(&plain.b, &e), 0);
    EXPECT_STREQ(static_cast<const char *>(e.enc_hname.value), "n1");
    EXPECT_STREQ(static_cast<const char *>(e.enc_uname.value), "root");
    EXPECT_STREQ(static_cast<const char *>(e.enc_tname.value), "root@vm");
    EXPECT_EQ(e.enc_keytype, 1u);
    EXPECT_EQ(e.enc_key.length, 108);
    hba_release_encdata(&e);

    hba_checked out;
    EXPECT_EQ(hba__check_creds("root", "vm", &in.b, &out), CAS_E_NOTARGET);
    EXPECT_EQ(current_error().msg, CAS_M_2651_130);
    EXPECT_TRUE(out.user.empty() && out.key.empty());
    for (auto handler : {hba_authenticate, hba_acquire_authenticate}) {
        hba__clear_replay_set();
        Reply r = call(handler, served(path("s1")), request("root", "vm", forged));
        EXPECT_EQ(r.rcode, unsigned(CAS_E_NOTARGET));
        EXPECT_EQ(r.msg, CAS_M_2651_130);
        EXPECT_TRUE(r.identity.empty()) << r.identity;
        EXPECT_TRUE(r.key.empty() && r.creds.empty());
    }
}

int g_failure_entries = 0;
int count_failures(fc_eid_t *, const char *, const char *, const char *, const char *, const char *,
                   int, void *, int, pv_uint32_t template_id, const void *, size_t, const char *,
                   const char *, ...) {
    if (template_id == 0x82c05000u) ++g_failure_entries;
    return 0;
}

// Encrypted data i (its four bytes) that host made (empty: none named),
// noted for caller.
int use(unsigned caller, pv_uint32_t i, std::int64_t stamp, std::int64_t now,
        const std::string &host = "") {
    Bytes b = u32(i);
    sec_buffer_desc d{4, b.data()};
    return hba__first_use(caller, host, &d, stamp, now);
}

TEST_F(Hba, AcceptedCredentialsStayForTheirWindow) {
    const std::int64_t t = g_now;
    ASSERT_EQ(use(1000, 0, t, t), 0);
    // 65,536 other acceptances in the same second, by callers within their
    // bounds, flush nothing.
    for (pv_uint32_t i = 1; i <= 65536; ++i) ASSERT_EQ(use(2000 + i % 8, i, t, t), 0) << i;
    // As many again presented by one caller for the users of eight hosts.
    for (pv_uint32_t i = 1; i <= 65536; ++i)
        ASSERT_EQ(use(0, 100000 + i, t, t, "host" + std::to_string(i % 8)), 0) << i;
    EXPECT_EQ(use(1000, 0, t, t), CAS_E_NOTARGET) << "a repeat";
    EXPECT_EQ(current_error().msg, CAS_M_2651_130);
    EXPECT_EQ(use(3000, 0, t, t + 300), CAS_E_NOTARGET) << "by anyone, within its window";
    EXPECT_EQ(use(1000, 0, t, t + 301), 0) << "its window is over";
}

TEST_F(Hba, OneCallerAtItsBoundIsRefusedAlone) {
    g_failure_entries = 0;
    feb_log = count_failures;
    const std::int64_t t = g_now;
    for (pv_uint32_t i = 0; i < kHbaReplayPerCaller; ++i) ASSERT_EQ(use(3000, i, t, t), 0) << i;
    EXPECT_EQ(use(3000, 100000, t, t), CAS_E_BUSY);
    EXPECT_EQ(current_error().msg, CAS_M_2651_024);
    EXPECT_EQ(use(3000, 100001, t + 10, t + 10), CAS_E_BUSY);
    EXPECT_EQ(g_failure_entries, 1) << "logged once per window";
    EXPECT_EQ(use(3001, 100000, t, t), 0) << "another caller goes on";
    EXPECT_EQ(use(3000, 100001, t + 301, t + 301), 0) << "its entries expired";

    // The handlers count the caller that the kernel names: nobody with its
    // share of hosta full is refused, root is not.
    for (pv_uint32_t i = 0; i < kHbaReplayPerHost; ++i)
        ASSERT_EQ(use(65534, 200000 + i, g_now, g_now, "hosta"), 0);
    const Bytes for_nobody = root_creds("nobody"), for_root = root_creds();
    int fd = served_as_nobody(path("n1"));
    if (fd < 0) GTEST_SKIP() << "cannot become nobody here";
    Reply r = call(hba_authenticate, fd, request("nobody", "hostb", for_nobody));
    EXPECT_EQ(r.rcode, unsigned(CAS_E_BUSY));
    EXPECT_EQ(r.msg, CAS_M_2651_024);
    EXPECT_TRUE(r.identity.empty());
    r = call(hba_authenticate, served(path("s1")), request("root", "hostb", for_root));
    EXPECT_EQ(r.rcode, 0u);
}

// root presents the credentials of every host's users (hubd does, for its
// TCP clients): the users of one host filling their share refuse only that
// host's new credentials, never another host's, nor what names no host.
TEST_F(Hba, OneFloodingHostIsRefusedAlone) {
    g_failure_entries = 0;
    feb_log = count_failures;
    const std::int64_t t = g_now;
    for (pv_uint32_t i = 0; i < kHbaReplayPerHost; ++i) ASSERT_EQ(use(0, i, t, t, "hosta"), 0) << i;
    EXPECT_EQ(use(0, 100000, t, t, "hosta"), CAS_E_BUSY);
    EXPECT_EQ(current_error().msg, CAS_M_2651_024);
    EXPECT_EQ(use(0, 100001, t + 10, t + 10, "hosta"), CAS_E_BUSY);
    EXPECT_EQ(g_failure_entries, 1) << "logged once per window";
    EXPECT_EQ(use(0, 100002, t, t, "hostc"), 0) << "another host goes on";
    EXPECT_EQ(use(0, 100003, t, t), 0) << "what names no host goes on";
    EXPECT_EQ(use(1000, 100004, t, t, "hosta"), 0) << "another caller's share of the host";
    for (pv_uint32_t i = 1; i < kHbaReplayPerCaller; ++i)
        ASSERT_EQ(use(0, 200000 + i, t, t), 0) << i;
    EXPECT_EQ(use(0, 100005, t, t), CAS_E_BUSY) << "the caller's own share is bounded too";
    EXPECT_EQ(use(0, 100006, t, t, "hostc"), 0) << "and refuses no host";
    EXPECT_EQ(use(0, 100007, t + 301, t + 301, "hosta"), 0) << "its entries expired";

    // Through the handler, on root's connection: hosta's users refused,
    // a user of hostc authenticated at once.
    hba__clear_replay_set();
    sec_buffer_t pub = nullptr;
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &pub), 0);
    ASSERT_EQ(sec_store_host_token("hostc", pub), 0);
    sec_release_host_token(&pub);
    const Bytes of_a = root_creds();
    g_host = "hostc";
    Reply made = call(hba_acquire_creds, served(path("c2")), request("root", "hostb"));
    ASSERT_EQ(made.rcode, 0u);
    g_host = "hostb";
    for (pv_uint32_t i = 0; i < kHbaReplayPerHost; ++i)
        ASSERT_EQ(use(0, i, g_now, g_now, "hosta"), 0) << i;
    Reply r = call(hba_authenticate, served(path("s1")), request("root", "hostb", of_a));
    EXPECT_EQ(r.rcode, unsigned(CAS_E_BUSY));
    EXPECT_EQ(r.msg, CAS_M_2651_024);
    r = call(hba_authenticate, served(path("s2")), request("root", "hostb", made.creds));
    EXPECT_EQ(r.rcode, 0u) << r.msg;
    EXPECT_EQ(r.identity, "root@hostc");
}

// One caller with the credentials of many hosts (nobody's server process,
// say, with accounts on 64 trusted hosts) fills the set to its bound and no
// further, in whatever order it presents them; root and every other caller
// go on meanwhile, within their shares. Callers taking turns stop at twice
// the bound, root excepted.
TEST_F(Hba, OneCallerOfManyHostsFillsTheSetNoFurther) {
    constexpr std::size_t kTotal = 40000;
    constexpr unsigned kNobody = 65534;
    const struct {
        const char *order;
        bool host_by_host;  // else one of each host in turn
    } orders[] = {{"host by host", true}, {"hosts in turn", false}};
    for (const auto &o : orders) {
        SCOPED_TRACE(o.order);
        hba__clear_replay_set();
        hba__set_replay_total(kTotal);
        g_failure_entries = 0;
        feb_log = count_failures;
        const std::int64_t t = g_now;
        std::size_t refused = 0;
        for (pv_uint32_t i = 0; i < 64 * kHbaReplayPerHost && refused < 64; ++i) {
            const pv_uint32_t host = o.host_by_host ? i / kHbaReplayPerHost : i % 64;
            const int rc = use(kNobody, i, t, t, "host" + std::to_string(host));
            if (rc != 0) {
                ASSERT_EQ(rc, CAS_E_BUSY) << i;
                ASSERT_EQ(current_error().msg, CAS_M_2651_024);
                ++refused;
                // Host by host, the next host's credentials are refused too.
                if (o.host_by_host) i = (host + 1) * kHbaReplayPerHost - 1;
            }
        }
        EXPECT_EQ(hba__replay_entries(), kTotal);
        EXPECT_EQ(use(kNobody, 9000000, t, t), CAS_E_BUSY) << "nor what names no host";
        EXPECT_EQ(g_failure_entries, 1) << "logged once per window";
        // root fills a whole share of the users of hosta, another user one
        // of its own; both still within nobody's hold.
        for (pv_uint32_t i = 0; i < kHbaReplayPerHost; ++i)
            ASSERT_EQ(use(0, 10000000 + i, t, t, "hosta"), 0) << i;
        EXPECT_EQ(use(0, 10100000, t, t, "hostb"), 0) << "root's other hosts";
        EXPECT_EQ(use(1000, 10200000, t, t), 0) << "another user";
        EXPECT_EQ(use(kNobody, 9000001, t, t, "host0"), CAS_E_BUSY) << "nobody still not";
        EXPECT_EQ(use(kNobody, 9000002, t + 301, t + 301, "host0"), 0) << "its entries expired";
    }

    // Callers in turns: each is admitted while another holds more, till the
    // set holds twice its bound; then everyone's new credentials wait.
    hba__clear_replay_set();
    const std::int64_t t = g_now;
    pv_uint32_t next = 0;
    for (unsigned caller = 3000; hba__replay_entries() < 2 * kTotal; ++caller)
        for (std::size_t n = 0; n < kTotal / 4; ++n)
            ASSERT_EQ(use(caller, next++, t, t, "host" + std::to_string(n % 4)), 0) << caller;
    EXPECT_EQ(use(1000, next++, t, t, "hosta"), CAS_E_BUSY) << "at twice the bound";
    EXPECT_EQ(use(0, next++, t, t, "hosta"), 0) << "root is never locked out";
    EXPECT_EQ(use(1000, next++, t + 301, t + 301, "hosta"), 0) << "until they expire";
}

// The real bound: one caller with the credentials of four trusted hosts
// fills each host's share, 65,536 in all; with those of 64 hosts it holds
// the set's bound, and root is still admitted.
TEST_F(Hba, TheSetTakesFourFullSharesOfOneCaller) {
    const std::int64_t t = g_now;
    for (pv_uint32_t i = 0; i < 4 * kHbaReplayPerHost; ++i)
        ASSERT_EQ(use(65534, i, t, t, "host" + std::to_string(i % 4)), 0) << i;
    EXPECT_EQ(hba__replay_entries(), 4 * kHbaReplayPerHost);
    for (pv_uint32_t h = 0; h < 4; ++h)
        EXPECT_EQ(use(65534, 1000000 + h, t, t, "host" + std::to_string(h)), CAS_E_BUSY)
            << "each share full, host" << h;
    for (pv_uint32_t i = 0; hba__replay_entries() < kHbaReplayTotal; ++i)
        ASSERT_EQ(use(65534, 2000000 + i, t, t, "host" + std::to_string(4 + i % 60)), 0) << i;
    EXPECT_EQ(use(65534, 3000000, t, t, "host63"), CAS_E_BUSY) << "the set full";
    EXPECT_EQ(use(0, 3000001, t, t, "hosta"), 0) << "root goes on";
    EXPECT_EQ(hba__replay_entries(), kHbaReplayTotal + 1);
}

// Two hundred connections of nobody that send nothing hold no worker: a
// real auth request through the daemon's listener, ring and pool is
// answered while all of them are open. The frame deadline is pushed past
// the test, so none of them can end in the meantime.
// One auth request to the daemon's socket from a bound client; the reply,
// or none (rcode ~0) when none came within ms.
Reply auth_within(int ms, const Bytes &data) {
    Reply none;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un me{}, a{};
    me.sun_family = a.sun_family = AF_UNIX;
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s/auth-test", kClientDir);
    std::strcpy(a.sun_path, kCasServerSocket);
    unlink(me.sun_path);
    Buf req(data), out, in;
    cas_xdata_t x{};
    x.hdr = {CAS_HDR_MAGIC, CAS_HDR_VERSION, CAS_SVC_HBAS, CAS_REQ_AUTH, 0, 0, 0, 0};
    x.data = req.b;
    // A full backlog (the listener not yet through the idle ones on a busy
    // machine) refuses a non-blocking connect at once: try again until the
    // deadline rather than send on a socket that never connected.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool connected = bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) == 0;
    while (connected && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        connected = (errno == EAGAIN || errno == EINTR) && std::chrono::steady_clock::now() < until;
        if (connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pollfd p{fd, POLLOUT, 0};
    bool ok = connected && poll(&p, 1, ms) == 1 && fcntl(fd, F_SETFL, 0) == 0 &&
              cas__marshal_xdata(&x, &out.b) == 0 && cas__send_frame(fd, &out.b) == 0;
    p = {fd, POLLIN, 0};
    ok = ok && poll(&p, 1, ms) == 1 && cas__recv_frame(fd, &in.b) == 0;
    close(fd);
    unlink(me.sun_path);
    cas_xdata_t back{};
    if (!ok || cas__unmarshal_xdata(&in.b, &back) != 0) return none;
    Reply r = read_reply(back.data);
    cas_release_xdata(&back);
    return r;
}

TEST_F(Hba, IdleConnectionsHoldNoWorker) {
    constexpr int kIdle = 200, kLong = 3600 * 1000;
    const Bytes creds = root_creds();
    cas_registry registry;
    ASSERT_EQ(cas__registry_init(&registry, 1), 0);
    ASSERT_EQ(cas__registry_add(&registry, &cas__hbas_service), 0);
    cas_timing t;  // the daemon's ring, pool and periods
    t.listen.first_bytes_ms = t.listen.frame_ms = kLong;
    cas__set_deadlines(kLong, 0);
    cas_server server;
    cas__server_init(&server, &registry, t);
    ASSERT_EQ(cas__queue_init(&server, 64), 0);
    ASSERT_EQ(cas__pool_init(&server, 10, 4), 0);
    ASSERT_EQ(cas__start_dispatcher(&server), 0);
    ASSERT_EQ(cas__start_workers(&server), 0);
    ASSERT_EQ(cas__start_uds_server(&server.listen_fd), 0);
    pv::testing::ScopedThread listener([&] { cas__run_listener(&server); },
                                       [&] { cas__shutdown(&server); });

    // nobody's connections, held open until the test is done.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(done[1]);
        int opened = 0;
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            for (; opened < kIdle; ++opened) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                std::strcpy(a.sun_path, kCasServerSocket);
                if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) break;
            }
        }
        (void)!write(ready[1], &opened, sizeof opened);
        char x;
        (void)!read(done[0], &x, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    int opened = 0;
    EXPECT_EQ(read(ready[0], &opened, sizeof opened), ssize_t(sizeof opened));
    close(ready[0]);
    EXPECT_EQ(opened, kIdle) << "nobody's idle connections";

    // root's auth, on a connection that may wait in the backlog: bounded.
    Reply r = auth_within(20000, request("root", "hostb", creds));
    EXPECT_EQ(r.rcode, 0u) << "awaited the auth reply with " << kIdle << " idle open";
    EXPECT_EQ(r.identity, "root@hosta");

    (void)!write(done[1], "x", 1);
    close(done[1]);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(cas__shutdown(&server));
    listener.join();
    cas__server_destroy(&server);
    cas__registry_destroy(&registry);
    cas__set_deadlines(0, 0);
    unlink(kCasServerSocket);
}

TEST_F(Hba, ConcurrentCheckersAcceptACredentialOnce) {
    // Workers check at the same time; the same credentials presented to all
    // of them pass exactly once, distinct ones each pass.
    std::vector<Bytes> creds;
    for (int i = 0; i < 4; ++i) creds.push_back(root_creds());
    std::atomic<int> accepted_same{0}, accepted_own{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Buf same(creds[0]);
            hba_checked a;
            int rc = hba__check_creds("root", "hostb", &same.b, &a);
            (rc == 0 ? accepted_same : refused)++;
            if (t < 3) {
                Buf own(creds[std::size_t(t) + 1]);
                hba_checked b;
                if (hba__check_creds("root", "hostb", &own.b, &b) == 0) accepted_own++;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(accepted_same.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_EQ(accepted_own.load(), 3);
}

TEST_F(Hba, AcqaAuthenticatesAndVouchesTheServerToTheClient) {
    const Bytes creds = root_creds();
    Reply r = call(hba_acquire_authenticate, served(path("s1")), request("root", "hostb", creds));
    ASSERT_EQ(r.rcode, 0u) << r.msg;
    EXPECT_EQ(r.identity, "root@hosta");
    EXPECT_EQ(r.key, open_creds(creds).key) << "the client's session key";
    // The server's credentials check on the client's host (hostb trusted there).
    sec_buffer_t pub = nullptr;
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &pub), 0);
    ASSERT_EQ(sec_store_host_token("hostb", pub), 0);
    sec_release_host_token(&pub);
    Plain p = open_creds(r.creds);
    EXPECT_EQ(p.hname, "hostb");
    EXPECT_EQ(p.uname, "root");
    EXPECT_EQ(p.tname, "root@hosta");
    EXPECT_TRUE(p.key.empty());
    EXPECT_EQ(p.keytype, 0u);
    hba_checked back;
    Buf server_creds(r.creds);
    EXPECT_EQ(hba__check_creds("root", "hosta", &server_creds.b, &back), 0);
    EXPECT_EQ(back.user + "@" + back.host, "root@hostb");
    // A failed acqa keeps no credentials.
    Reply again =
        call(hba_acquire_authenticate, served(path("s2")), request("root", "hostb", creds));
    EXPECT_EQ(again.rcode, unsigned(CAS_E_NOTARGET));
    EXPECT_TRUE(again.creds.empty());
}

}  // namespace
