// Envelopes, frames and the client's request on the daemon's socket paths.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "cas_test.h"

using namespace cas_test;

namespace {

// Two connected stream sockets. The destructor closes both even when a failed assertion leaves the
// test early.
struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

// Takes what is already queued and stops at the first empty read instead of waiting for the peer
// to close. This works because the sender, in the same thread, has finished by then.
Bytes read_all(int fd) {
    Bytes out;
    std::uint8_t b[256];
    ssize_t n;
    while ((n = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0) out.insert(out.end(), b, b + n);
    return out;
}

TEST(Envelope, BusyReplyIsFortyBytes) {
    cas_xdata_t busy{{CAS_HDR_MAGIC, 1, 0, 0, CAS_RC_BUSY, 0, 0, 0}, {}};
    sec_buffer_desc packed{};
    ASSERT_EQ(cas__marshal_xdata(&busy, &packed), 0);
    // The envelope is eight 32-bit header words and the data length: 9 * 4 = 36 bytes. The frame
    // puts its own 4-byte length, 0x24, in front, which makes 40.
    EXPECT_EQ(packed.length, 36);
    Pair p;
    ASSERT_EQ(cas__send_frame(p.fd[0], &packed), 0);
    cas__wipe(&packed);
    EXPECT_EQ(read_all(p.fd[1]),
              hex("00 00 00 24  64 61 63 77  00 00 00 01  00 00 00 00 00 00 00 00  00 00 00 6d"
                  "  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
}

TEST(Envelope, RoundTripAndEmptyData) {
    Bytes data = hex("01 02 03");
    cas_xdata_t x{{CAS_HDR_MAGIC, 1, CAS_SVC_HBAS, CAS_REQ_ACQC, 0, 0, 0, 0}, view(data)};
    sec_buffer_desc packed{};
    ASSERT_EQ(cas__marshal_xdata(&x, &packed), 0);
    cas_xdata_t back{};
    ASSERT_EQ(cas__unmarshal_xdata(&packed, &back), 0);
    // The data is compared after packed is gone, so the reader must have made its own copy.
    cas__wipe(&packed);
    EXPECT_EQ(back.hdr.hdr_service, CAS_SVC_HBAS);
    EXPECT_EQ(back.hdr.hdr_msgtype, CAS_REQ_ACQC);
    EXPECT_EQ(bytes_of(back.data), data);
    cas_release_xdata(&back);
    EXPECT_EQ(back.data.value, nullptr);

    // These 36 bytes are an envelope whose last word, the data length, is 0. It is valid and
    // yields a null data value.
    Bytes head =
        hex("64 61 63 77 00 00 00 01 68 62 61 73 61 63 71 63 00 00 00 00"
            " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    sec_buffer_desc in = view(head);
    ASSERT_EQ(cas__unmarshal_xdata(&in, &back), 0);
    EXPECT_EQ(back.data.length, 0);
    EXPECT_EQ(back.data.value, nullptr);
}

TEST(Envelope, Refusals) {
    // The data length says 5 but only aa bb follows. Cutting the same bytes to 35 leaves the fixed
    // part one byte short, which is refused before any data matters.
    Bytes head =
        hex("64 61 63 77 00 00 00 01 68 62 61 73 61 63 71 63 00 00 00 00"
            " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 aa bb");
    struct Case {
        const char *name;
        Bytes bytes;
        int id;
        int msg;
    } cases[] = {
        {"35 bytes", Bytes(head.begin(), head.begin() + 35), CAS_E_BADBUF, CAS_M_2651_011},
        {"data length past the end", head, CAS_E_BADBUF, CAS_M_2651_011},
        {"empty", {}, CAS_E_BADARG, CAS_M_2651_005},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sec_buffer_desc in = view(c.bytes);
        cas_xdata_t back{};
        EXPECT_EQ(cas__unmarshal_xdata(&in, &back), c.id);
        EXPECT_EQ(back.data.value, nullptr);
        Err e = current_error();
        EXPECT_EQ(e.msg, c.msg);
        if (c.id == CAS_E_BADBUF) {
            EXPECT_EQ(e.args.at(0), "cas__unmarshal_xdata()");
        }
    }
}

// Short deadlines let the stalling cases time out quickly. TearDown sets them to 0 so that they do
// not stay in force for later tests.
class Frames : public ::testing::Test {
  protected:
    void SetUp() override { cas__set_deadlines(200, 200); }
    void TearDown() override { cas__set_deadlines(0, 0); }
};

TEST_F(Frames, Refusals) {
    // The announced length is checked first: 2^31 does not fit the signed length of a buffer, and
    // 0x00010001 is 65537, one more than the accepted 65536. Where the peer stalls, its socket
    // stays open, so the reader meets silence and not an end of stream.
    struct Case {
        const char *name;
        Bytes sent;
        bool close_after;
        int id;
        int msg;
    } cases[] = {
        // Refused before anything is allocated for it.
        {"2^31 announced", hex("80 00 00 00 00"), false, CAS_E_BADBUF, CAS_M_2651_011},
        {"one byte over the bound", hex("00 01 00 01"), false, CAS_E_BADBUF, CAS_M_2651_011},
        {"peer stalls after two bytes", hex("00 00"), false, CAS_E_TIMEOUT, CAS_M_2651_008},
        {"peer stalls inside the data", hex("00 00 00 04 01 02"), false, CAS_E_TIMEOUT,
         CAS_M_2651_008},
        {"peer closes inside the data", hex("00 00 00 04 01 02"), true, CAS_E_SOCKET,
         CAS_M_2651_010},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_EQ(send(p.fd[1], c.sent.data(), c.sent.size(), 0),
                  static_cast<ssize_t>(c.sent.size()));
        // Shutting down the writing side delivers the two queued data bytes and then an end of
        // stream. That is reported as a socket error, whereas the same bytes with the socket left
        // open end in a timeout.
        if (c.close_after) shutdown(p.fd[1], SHUT_WR);
        sec_buffer_desc got{};
        EXPECT_EQ(cas__recv_frame(p.fd[0], &got), c.id);
        EXPECT_EQ(got.value, nullptr);
        EXPECT_EQ(current_error().msg, c.msg);
    }
}

TEST_F(Frames, EmptyFrameAndWholeFrame) {
    Pair p;
    // Both frames are queued before the first read, so reading the empty one must take exactly its
    // 4 length bytes. One byte more and the second frame would start in the wrong place.
    write_frame(p.fd[1], {});
    write_frame(p.fd[1], hex("0a 0b"));
    sec_buffer_desc got{};
    ASSERT_EQ(cas__recv_frame(p.fd[0], &got), 0);
    EXPECT_EQ(got.length, 0);
    ASSERT_EQ(cas__recv_frame(p.fd[0], &got), 0);
    EXPECT_EQ(bytes_of(got), hex("0a 0b"));
    cas__wipe(&got);
}

// The client directory's entries.
std::vector<std::string> client_files() {
    std::vector<std::string> out;
    DIR *d = opendir(kCasClientDir);
    // A directory that cannot be opened counts as having no entries.
    if (d == nullptr) return out;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    return out;
}

// Answers an envelope with the same head, return code rcode and data
// "pong" followed by the request's data.
FakeDaemon::Answer echo(pv_uint32_t rcode, std::atomic<int> *bound_seen = nullptr) {
    return [rcode, bound_seen](int fd, const Bytes &frame) {
        // Counts the connection only if the client is bound to a socket file that exists while its
        // request is being served. The path must be the 31-character prefix plus 8 more
        // characters, 39 in all. An unbound client has an empty path and fails the test on
        // sun_path[0].
        if (bound_seen) {
            sockaddr_un a{};
            socklen_t len = sizeof a;
            struct stat st;
            if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 && a.sun_path[0] &&
                stat(a.sun_path, &st) == 0 && S_ISSOCK(st.st_mode) &&
                std::strncmp(a.sun_path, "/var/pv/XK/soc/pvcas/client/cas", 31) == 0 &&
                std::strlen(a.sun_path) == 39)
                ++*bound_seen;
        }
        sec_buffer_desc in = view(frame);
        cas_xdata_t req{};
        // The daemon also calls this for a connection that brought no frame, which gets no reply.
        if (frame.empty() || cas__unmarshal_xdata(&in, &req) != 0) return false;
        Bytes data = {'p', 'o', 'n', 'g'};
        Bytes got = bytes_of(req.data);
        data.insert(data.end(), got.begin(), got.end());
        // The data was copied into got first. The head is used again below, so the release must
        // leave it as it was.
        cas_release_xdata(&req);
        cas_xdata_t rep{req.hdr, view(data)};
        rep.hdr.hdr_rcode = rcode;
        sec_buffer_desc out{};
        cas__marshal_xdata(&rep, &out);
        write_frame(fd, bytes_of(out));
        cas__wipe(&out);
        return true;
    };
}

class Client : public ::testing::Test {
  protected:
    void SetUp() override {
        make_socket_dirs();
        cas__set_deadlines(2000, 2000);
    }
    void TearDown() override {
        cas__set_deadlines(0, 0);
        cas__set_daemon_uid(0);
        // This runs after the test body, on success and failure alike, so a request that fails
        // must remove its socket file too.
        EXPECT_TRUE(client_files().empty()) << "a client socket file was left";
    }
    // data_ has to be declared before request_, which borrows its bytes while the members are
    // being set up.
    Bytes data_ = hex("c0 ff ee");
    cas_xdata_t request_{{CAS_HDR_MAGIC, 1, CAS_SVC_HBAS, CAS_REQ_AUTH, 0, 0, 0, 0}, view(data_)};
};

TEST_F(Client, RoundTripFromABoundSocket) {
    // Declared before the daemon so that it outlives the thread that counts in it.
    std::atomic<int> bound{0};
    FakeDaemon d(echo(0, &bound));
    cas_xdata_t reply{};
    ASSERT_EQ(cas_send_request_uds_bind(&request_, &reply), 0) << current_error().text;
    EXPECT_EQ(reply.hdr.hdr_msgtype, CAS_REQ_AUTH);
    EXPECT_EQ(bytes_of(reply.data), hex("70 6f 6e 67 c0 ff ee"));
    cas_release_xdata(&reply);
    EXPECT_EQ(bound.load(), 1);
    // The unbound form reaches the daemon without a file of its own.
    ASSERT_EQ(cas_send_request_uds(&request_, &reply), 0);
    cas_release_xdata(&reply);
    EXPECT_EQ(bound.load(), 1);
}

TEST_F(Client, Failures) {
    cas_xdata_t reply{};
    EXPECT_EQ(cas_send_request_uds_bind(nullptr, &reply), CAS_E_BADARG);
    EXPECT_EQ(current_error().args.at(0), "cas_send_request_uds_bind");

    // With the socket file gone, the request has to fail at connect.
    unlink(kCasServerSocket);
    EXPECT_EQ(cas_send_request_uds_bind(&request_, &reply), CAS_E_SOCKET);
    Err e = current_error();
    EXPECT_EQ(e.msg, CAS_M_2651_006);
    EXPECT_EQ(e.args.at(0), "connect()");

    struct Case {
        pv_uint32_t rcode;
        int id;
        int msg;
    } cases[] = {{CAS_RC_NOSERVICE, CAS_E_NOSERVICE, CAS_M_2651_013},
                 {CAS_RC_NOREQUEST, CAS_E_NOREQUEST, CAS_M_2651_012},
                 {CAS_RC_BUSY, CAS_E_BUSY, CAS_M_2651_024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rcode);
        // Each case gets a fresh daemon. Its destructor removes the socket file, so the next one
        // can bind the same path.
        FakeDaemon d(echo(c.rcode));
        EXPECT_EQ(cas_send_request_uds_bind(&request_, &reply), c.id);
        EXPECT_EQ(current_error().msg, c.msg);
        // The daemon did send data, "pong" and the three request bytes, but a refusing return code
        // must leave the caller with none of it.
        EXPECT_EQ(reply.data.value, nullptr);
    }
    {
        // A daemon that takes the request and closes without a reply.
        FakeDaemon d([](int, const Bytes &) { return true; });
        EXPECT_EQ(cas_send_request_uds_bind(&request_, &reply), CAS_E_SOCKET);
        EXPECT_EQ(current_error().msg, CAS_M_2651_010);
    }
}

TEST_F(Client, TrustsOnlyTheDaemonsUser) {
    // Our stand-in runs as root in the sandbox; expecting another user makes
    // it a listener of a foreign user.
    FakeDaemon d(echo(0));
    // The daemon runs in this very process, so the user id plus one can never be its own.
    cas__set_daemon_uid(getuid() + 1);
    cas_xdata_t reply{};
    EXPECT_EQ(cas_send_request_uds_bind(&request_, &reply), CAS_E_SOCKET);
    Err e = current_error();
    EXPECT_EQ(e.args.at(0), "SO_PEERCRED");
    EXPECT_EQ(e.args.at(1), std::to_string(EPERM));
    // The client checks the peer's user before it sends, so no request frame may have reached the
    // daemon.
    EXPECT_EQ(d.requests(), 0);
}

TEST_F(Client, SixteenThreadsAtOnce) {
    FakeDaemon d(echo(0));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // 16 * 200 = 3200 exchanges go through a daemon that serves one at a time, so most of the
    // threads are waiting in its queue, well within the backlog of 128.
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 200; ++i) {
                // Thread and round number make each payload unique, so a reply that reached the
                // wrong caller would show up as a mismatch. Both numbers fit in a byte.
                Bytes mine = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
                cas_xdata_t req{{CAS_HDR_MAGIC, 1, CAS_SVC_HBAS, CAS_REQ_ACQC, 0, 0, 0, 0},
                                view(mine)};
                // A new, zeroed reply in each round keeps the release below valid even when the
                // request failed.
                cas_xdata_t rep{};
                Bytes want = {'p', 'o', 'n', 'g', mine[0], mine[1]};
                if (cas_send_request_uds_bind(&req, &rep) != 0 || bytes_of(rep.data) != want)
                    ++failures;
                cas_release_xdata(&rep);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
