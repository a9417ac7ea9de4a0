// The reader and writer threads against a socket pair whose other end plays
// the daemon.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include "errors.h"
#include "mc_test.h"
#include "rdwr.h"

namespace {

using mctest::Item;
using mctest::response_message;
using mctest::write_all;

// Responses to unregistrations have no body of their own to convert.
constexpr uint32_t RSP = HUBCP_CMD_UNREG_EVENT;

// Pieces handed to each vectored call, recorded by the replaced system calls.
std::vector<int> writev_pieces, readv_pieces;
size_t write_limit;  // 0: no limit

// Records the number of pieces the library asked for, not the number left after cutting, and does
// so before the bytes go out: whoever has read the bytes at the other end can count on the record
// being there.
ssize_t recording_writev(int fd, const struct iovec *iov, int n) {
    writev_pieces.push_back(n);
    if (write_limit == 0) return ::writev(fd, iov, n);
    // Write at most write_limit bytes, to make every write a partial one.
    std::vector<struct iovec> cut;
    size_t left = write_limit;
    for (int i = 0; i < n && left > 0; i++) {
        size_t len = iov[i].iov_len < left ? iov[i].iov_len : left;
        cut.push_back({iov[i].iov_base, len});
        left -= len;
    }
    return ::writev(fd, cut.data(), (int)cut.size());
}

// Only records the count; the read itself is passed on unchanged.
ssize_t recording_readv(int fd, const struct iovec *iov, int n) {
    readv_pieces.push_back(n);
    return ::readv(fd, iov, n);
}

// A session on one end of a socket pair, with the test holding the other end as peer. SetUp starts
// no threads, so a test can queue groups and replace the system calls before start() lets the
// reader and writer run.
struct Rdwr : ::testing::Test {
    imc_session *s = nullptr;
    int peer = -1;
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(imc_create_sess(&s), 0);
        s->ses_refcnt++;  // what the session handle holds in the library
        s->ses_socket = sv[0];
        peer = sv[1];
        ASSERT_EQ(pipe(s->ses_pipe_fds), 0);
        // Tells end_session that there are two pipe ends to close.
        s->ses_pipe_exists = 1;
        writev_pieces.clear();
        readv_pieces.clear();
        write_limit = 0;
    }
    void TearDown() override {
        // Takes over the reference added in SetUp and joins the threads. The real system calls are
        // put back only afterwards, because the threads call through these shared pointers.
        mctest::end_session(s, true);
        if (peer >= 0) close(peer);
        imc_sys_writev = ::writev;
        imc_sys_readv = ::readv;
    }
    void start() {
        pthread_mutex_lock(&s->ses_mutex);
        ASSERT_EQ(imc_session_create_rdwr_threads(s), 0);
        pthread_mutex_unlock(&s->ses_mutex);
    }
    // Queues a group of 32-byte commands. Groups are numbered in the order of the calls, so in a
    // new session the first group's first command is 0x00000000 and the second group's is
    // 0x00010000. The flags are set before the send and under the mutex, so the threads see the
    // group with its final flags.
    imc_cmdgrp *sent_group(uint32_t commands, uint8_t flags = 0) {
        pthread_mutex_lock(&s->ses_mutex);
        imc_cmdgrp *g = mctest::linked_group(s);
        for (uint32_t i = 0; i < commands; i++) mctest::add_cmd(g, 32);
        g->cgp_flags |= flags;
        EXPECT_EQ(imc_send_cmdgrp(s, g, nullptr, nullptr), 0);
        pthread_mutex_unlock(&s->ses_mutex);
        return g;
    }
    // Returns 0 when the session has stored no error.
    int stored_error() {
        pthread_mutex_lock(&s->ses_mutex);
        int id = s->ses_error ? s->ses_error->cu_error_id : 0;
        pthread_mutex_unlock(&s->ses_mutex);
        return id;
    }
    // Waits up to 5 s and only polls: what was written stays in the pipe.
    bool pipe_readable() {
        struct pollfd p = {s->ses_pipe_fds[0], POLLIN, 0};
        return poll(&p, 1, 5000) == 1;
    }
};

// A malformed message fails the session with 2610-601, and every later
// check of the session returns that stored error.
struct BadMessage {
    const char *what;
    std::vector<uint8_t> bytes;
};

// Each case takes a message from response_message and departs from the accepted form in one point,
// so a failure has one cause. The patched offsets are 5 for the byte order, 8 for the magic, 20
// for the header length, 24 for the item count and 32 for the first item's own length, as a
// one-item header is 32 bytes long.
std::vector<BadMessage> bad_messages() {
    std::vector<BadMessage> v;
    auto two = response_message({{56, RSP, 0}, {56, RSP, 1}});
    // Header length 32 with two items.
    auto hdr32 = two;
    // Two offsets starting at byte 28 need 36 bytes, so they cannot fit in a header of 32.
    uint32_t len32 = 32;
    memcpy(&hdr32[20], &len32, 4);
    v.push_back({"header of 32 with n = 2", hdr32});
    v.push_back({"48-byte response", response_message({{48, RSP, 0}})});
    auto order3 = response_message({{56, RSP, 0}});
    order3[5] = 3;
    v.push_back({"byte order 3", order3});
    auto order0 = order3;
    order0[5] = 0;
    v.push_back({"byte order 0", order0});
    auto count0 = response_message({{56, RSP, 0}});
    memset(&count0[24], 0, 4);
    v.push_back({"item count 0", count0});
    auto ownlen = response_message({{64, RSP, 0}});
    // The message has 32 + 64 = 96 bytes, which leaves 64 for the item, while the item itself
    // claims 56.
    uint32_t wrong = 56;
    memcpy(&ownlen[32], &wrong, 4);
    v.push_back({"own length differs", ownlen});
    // The upper half of an identifier is the group number: this one names group 7, while the test
    // has sent group 0 alone. The event below likewise names a registration that was never linked.
    v.push_back({"unknown group", response_message({{56, RSP, 0x00070000}})});
    v.push_back(
        {"event for no registration", response_message({{56, HUBCP_CMD_EVENT, 0x00010002}})});
    auto magic = response_message({{56, RSP, 0}});
    magic[8] ^= 1;
    v.push_back({"bad magic", magic});
    return v;
}

TEST_F(Rdwr, MalformedMessagesFailTheSessionWith601) {
    auto cases = bad_messages();
    for (size_t i = 0; i < cases.size(); i++) {
        if (i > 0) {
            // A failed session stays failed, so each further case needs a new one. The framework's
            // own SetUp and TearDown serve the first and the last case.
            TearDown();
            SetUp();
        }
        SCOPED_TRACE(cases[i].what);
        // Sent before the bad message arrives, so that the failure finds a group still waiting for
        // its response.
        sent_group(1);
        start();
        write_all(peer, cases[i].bytes.data(), cases[i].bytes.size());
        ASSERT_TRUE(mctest::wait_flags(s, IMC_SES_FAILED));
        EXPECT_EQ(stored_error(), IMC_E_INTERNAL);
        pthread_mutex_lock(&s->ses_mutex);
        for (int k = 0; k < 2; k++)
            EXPECT_EQ(imc_check_sess_ok(s->ses_flags, s->ses_error), IMC_E_INTERNAL);
        pthread_mutex_unlock(&s->ses_mutex);
        // The dispatched group's completion marker is queued and announced.
        EXPECT_TRUE(pipe_readable());
    }
}

TEST_F(Rdwr, ResponsesInBothByteOrdersReachTheirQueues) {
    for (bool big : {false, true}) {
        if (big) {
            TearDown();
            SetUp();
        }
        imc_cmdgrp *dispatched = sent_group(1);
        imc_cmdgrp *waited = sent_group(1, IMC_CGP_WAITED);
        start();
        // One message answers both groups: the 56-byte item goes to group 0, which is dispatched,
        // and the 64-byte item to group 1, which is waited for. The different lengths tell the
        // entries apart.
        auto m = response_message({{56, RSP, 0x00000000}, {64, RSP, 0x00010000}}, big);
        write_all(peer, m.data(), m.size());
        ASSERT_TRUE(pipe_readable());
        // The waited group's entry is on its own queue only: no dispatching
        // thread may take it.
        pthread_mutex_lock(&s->ses_mutex);
        // The readable pipe announces the first entry only; the reader may still be busy with the
        // second. The mutex is released around each of the up to 500 sleeps of 10 ms so that the
        // reader can queue it, and is held again when the loop ends.
        for (int i = 0; i < 500 && waited->cgp_recv_queue_cnt < 1; i++) {
            pthread_mutex_unlock(&s->ses_mutex);
            usleep(10000);
            pthread_mutex_lock(&s->ses_mutex);
        }
        EXPECT_EQ(s->ses_flags, 0u);
        if (s->ses_error)
            for (uint32_t k = 0; k < s->ses_error->cu_arg_cnt; k++)
                ADD_FAILURE() << "stored error argument " << k << " type "
                              << s->ses_error->cu_args[k].cu_arg_type << " int "
                              << s->ses_error->cu_args[k].cu_arg_value.cu_arg_int;
        EXPECT_EQ(s->ses_recv_queue_cnt, 1u);
        EXPECT_EQ(s->ses_recv_queue_only_cnt, 1u);
        EXPECT_EQ(dispatched->cgp_ses_recv_queue_cnt, 1u);
        EXPECT_EQ(waited->cgp_recv_queue_cnt, 1u);
        EXPECT_EQ(waited->cgp_ses_recv_queue_cnt, 0u);
        // An entry hangs on its group's queue by prl_secnd_link and on the session's by
        // prl_prime_link. Naming the wrong link here would yield a wrong entry address.
        auto *e = IMC_CONTAINER(waited->cgp_recv_queue.link_fwd_p, imc_pmsg_rsp_t, prl_secnd_link);
        EXPECT_EQ(e->prl_id, 0x00010000u);
        EXPECT_EQ(e->prl_rsp->hubcp_rsp_length, 64u);
        EXPECT_EQ(e->prl_rsp->hubcp_rsp_flags, HUBCP_RSP_FLAG_LAST);
        pthread_mutex_unlock(&s->ses_mutex);
        // The commands arrived at the daemon's end, with their identifiers.
        uint8_t buf[64 + 64];
        ssize_t got = 0;
        // A stream socket may return less than asked for, so read until both messages of 32 + 32
        // bytes are in.
        while (got < (ssize_t)sizeof buf) {
            ssize_t n = read(peer, buf + got, sizeof buf - (size_t)got);
            ASSERT_GT(n, 0);
            got += n;
        }
        uint32_t id;
        // Skips the first message (64) and the second one's header (32); the identifier is at byte
        // 8 of the command.
        memcpy(&id, buf + 64 + 32 + 8, 4);
        EXPECT_EQ(id, 0x00010000u);
    }
}

TEST_F(Rdwr, EndOfFileMidMessageInterruptsTheSession) {
    imc_cmdgrp *waited = sent_group(1, IMC_CGP_WAITED);
    start();
    auto m = response_message({{56, RSP, 0}});
    // The whole message is 32 + 56 = 88 bytes, so the reader gets the header and 8 bytes of the
    // response. Shutting down only the write side then gives it end of file while the session can
    // still write to the peer.
    write_all(peer, m.data(), 40);
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(mctest::wait_flags(s, IMC_SES_INTERRUPTED));
    pthread_mutex_lock(&s->ses_mutex);
    EXPECT_EQ(s->ses_error, nullptr);
    pthread_mutex_lock(&waited->cgp_mutex);
    // The waiting sender is woken with its completion marker and learns 611.
    EXPECT_TRUE(imc_on_list(&waited->cgp_rsp_link.prl_secnd_link));
    // This check uses the flags and error kept in the group, under the group's mutex, which is
    // taken inside the session's. For a command already sent, the interruption has a number of its
    // own, different from the one imc_check_sess_ok gives below.
    EXPECT_EQ(imc_check_sent_cmdgrp(waited->cgp_ses_flags, waited->cgp_ses_error),
              IMC_E_SENT_INTERRUPTED);
    pthread_mutex_unlock(&waited->cgp_mutex);
    // Every later call on the session reports 603.
    EXPECT_EQ(imc_check_sess_ok(s->ses_flags, s->ses_error), IMC_E_INTERRUPTED);
    EXPECT_EQ(imc_check_sess_ok(s->ses_flags, s->ses_error), IMC_E_INTERRUPTED);
    pthread_mutex_unlock(&s->ses_mutex);
}

TEST_F(Rdwr, FortyCommandsAreWrittenAs16Plus16Plus9Pieces) {
    // Replaced before start(), so that the writer's first call is recorded too.
    imc_sys_writev = recording_writev;
    sent_group(40);
    start();
    std::vector<uint8_t> got;
    size_t want = 48 + 28 + 4 * 40 - 4 + 40 * 32;  // header 192, then 40 commands
    want = HUBCP_HDR_LEN(40) + 40 * 32;
    uint8_t buf[4096];
    while (got.size() < want) {
        ssize_t n = read(peer, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    pthread_mutex_lock(&s->ses_mutex);
    std::vector<int> pieces = writev_pieces;
    pthread_mutex_unlock(&s->ses_mutex);
    // The header is a piece of its own, which makes 41 with the 40 commands. At most 16 go into
    // one call: the header and 15 commands, then 16 commands, then the last 9.
    EXPECT_EQ(pieces, (std::vector<int>{16, 16, 9}));
    uint32_t total;
    memcpy(&total, got.data(), 4);
    EXPECT_EQ(total, want);
}

TEST(Writev, PartialWritesContinueInsideAPiece) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    writev_pieces.clear();
    write_limit = 7;
    imc_sys_writev = recording_writev;
    char a[10], b[13], c[5];
    for (size_t i = 0; i < sizeof a; i++) a[i] = (char)i;
    for (size_t i = 0; i < sizeof b; i++) b[i] = (char)(100 + i);
    for (size_t i = 0; i < sizeof c; i++) c[i] = (char)(200 + i);
    struct iovec iov[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
    cu_error_t *err = nullptr;
    // 28 is the sum of the three pieces, 10 + 13 + 5.
    EXPECT_EQ(imc_writev(sv[0], iov, 3, 28, &err), 0);
    // The limit of 7 makes the cuts fall inside pieces: 7 of a, then 3 of a and 4 of b, then 7 of
    // b, then 2 of b and 5 of c. The comparisons below would show a byte lost or repeated at any
    // of these joints.
    EXPECT_EQ(writev_pieces.size(), 4u);  // 7 + 7 + 7 + 7
    char got[28];
    ASSERT_EQ(read(sv[1], got, sizeof got), 28);
    EXPECT_EQ(memcmp(got, a, 10), 0);
    EXPECT_EQ(memcmp(got + 10, b, 13), 0);
    EXPECT_EQ(memcmp(got + 23, c, 5), 0);
    close(sv[1]);
    // A closed peer is a lost connection, without an error record.
    write_limit = 0;
    // Without this, writing to the closed peer would raise SIGPIPE and end the test process
    // instead of returning an error. The setting stays in force for the rest of the process.
    signal(SIGPIPE, SIG_IGN);
    struct iovec one = {a, sizeof a};
    EXPECT_EQ(imc_writev(sv[0], &one, 1, sizeof a, &err), IMC_RDWR_LOST);
    EXPECT_EQ(err, nullptr);
    // Unlike the lost connection, a missing vector does produce an error record, which the caller
    // has to release.
    EXPECT_EQ(imc_writev(sv[0], nullptr, 1, 1, &err), IMC_E_INTERNAL);
    ASSERT_NE(err, nullptr);
    cu_rel_error_1(err);
    close(sv[0]);
    imc_sys_writev = ::writev;
}

TEST(Reader, TwentyItemsAreReadIn16And4PiecesAndHandedOutOneByOne) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<Item> items;
    // The lengths cycle through 56, 64 and 72, so an entry cut at the wrong place shows up in the
    // length check. The message is big-endian, so the values checked below have been converted.
    for (uint32_t i = 0; i < 20; i++) items.push_back({56 + 8 * (i % 3), RSP, i});
    auto m = response_message(items, true);
    write_all(sv[1], m.data(), m.size());
    readv_pieces.clear();
    imc_sys_readv = recording_readv;
    imc_srs_t srs;
    imc_init_srs(&srs);
    cu_error_t *err = nullptr;
    // Each call hands out one entry, while srs keeps what was read ahead for the next calls. The
    // same srs must therefore be passed until the message is used up.
    for (uint32_t i = 0; i < 20; i++) {
        imc_pmsg_rsp_t *e = nullptr;
        ASSERT_EQ(imc_read_pmsg_rsp(sv[0], &srs, &e, &err), 0) << i;
        EXPECT_EQ(e->prl_id, i);
        EXPECT_EQ(e->prl_rsp->hubcp_rsp_length, 56 + 8 * (i % 3));  // converted
        EXPECT_EQ(e->prl_rsp->hubcp_rsp_word, RSP);
        imc_free_pmsg_rsp(e);
    }
    // Two header pieces (8 + 24), the rest of the header, then 16 and 4.
    ASSERT_GE(readv_pieces.size(), 4u);
    EXPECT_EQ(readv_pieces[0], 2);
    EXPECT_EQ(readv_pieces[1], 1);
    EXPECT_EQ(readv_pieces[2], 16);
    // Looks at the last call rather than the fourth, so that a short read in between does not fail
    // the test.
    EXPECT_EQ(readv_pieces.back(), 4);
    imc_clean_srs(&srs);
    imc_sys_readv = ::readv;
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Rdwr, EndingASessionWhoseReaderIsBlockedJoinsBothThreads) {
    start();
    // Nothing is written: the reader blocks in its read, the writer waits.
    usleep(20000);
    pthread_mutex_lock(&s->ses_mutex);
    s->ses_flags |= IMC_SES_ENDED;
    // Plays the first half of end_session by hand: a reference of its own while the threads are
    // ended, given back before the join. The one from SetUp remains for TearDown, which then finds
    // no thread left to join.
    s->ses_refcnt++;
    imc_session_cancel_wait_rdwr_threads(s);
    EXPECT_EQ(s->ses_reader_state, IMC_THREAD_ENDED);
    EXPECT_EQ(s->ses_writer_state, IMC_THREAD_ENDED);
    pthread_t ids[2];
    int n = 2;
    imc_session_identify_rdwr_threads(s, IMC_THREAD_CANCELLED, ids, &n);
    EXPECT_EQ(n, 2);
    s->ses_refcnt--;
    pthread_mutex_unlock(&s->ses_mutex);
    imc_session_join_rdwr_threads(ids, n);
    // Read without the mutex, as both threads have been joined by now.
    EXPECT_EQ(s->ses_socket, -1);  // the last thread closed it
}

// 950 ms + 50 ms is exactly one second, the smallest sum that must carry: tv_nsec has to stay
// below 1000000000, so 100 s becomes 101 s and 0 ns.
TEST(Deadline, NanosecondsCarryIntoSeconds) {
    struct timespec now = {100, 950000000L};
    struct timespec d = imc_deadline_after(now, 50000000L);
    EXPECT_EQ(d.tv_sec, 101);
    EXPECT_EQ(d.tv_nsec, 0);
}

}  // namespace

namespace {

struct Events : Rdwr {
    imc_reg *reg = nullptr;
    // Links a registration without sending its command: the session only needs to know the
    // identifier. As the first registration of the first group it gets 0x00000000, the one the
    // test's event carries. Call it before start().
    void registration() {
        pthread_mutex_lock(&s->ses_mutex);
        imc_reggrp *rg;
        ASSERT_EQ(imc_create_reggrp(&rg), 0);
        ASSERT_EQ(imc_link_reggrp(s, rg), 0);
        ASSERT_EQ(imc_create_reg(nullptr, &reg), 0);
        imc_cmd *c;
        imc_pmsg_cmd_t *m;
        ASSERT_EQ(imc_create_cmd(nullptr, &c, &m), 0);
        m->pcm_cmd = mctest::make_cmd(32, HUBCP_CMD_REG_EVENT_HANDLE);
        ASSERT_EQ(imc_link_reg(rg, reg, m), 0);
        // The command was needed only to link the registration, which stays with its group.
        imc_destroy_cmd(c, m);
        pthread_mutex_unlock(&s->ses_mutex);
    }
};

TEST_F(Events, AnEventReachesItsRegistrationAndTheSessionQueue) {
    registration();
    start();
    auto m = response_message({{56, HUBCP_CMD_EVENT, 0x00000000}});
    // The body of an event notification is converted too: send it in this
    // machine's order.
    write_all(peer, m.data(), m.size());
    ASSERT_TRUE(pipe_readable());
    pthread_mutex_lock(&s->ses_mutex);
    EXPECT_EQ(s->ses_flags, 0u);
    EXPECT_EQ(s->ses_events_active_cnt, 1u);
    EXPECT_EQ(s->ses_recv_queue_only_cnt, 1u);
    EXPECT_EQ(reg->reg_ses_recv_queue_event_cnt, 1u);
    auto *e = IMC_CONTAINER(reg->reg_events.link_fwd_p, imc_pmsg_rsp_t, prl_secnd_link);
    EXPECT_TRUE(e->prl_flags & IMC_PRL_EVENT);
    EXPECT_EQ(e->prl_id, 0x00000000u);
    // From now on the registration's unregistration has been processed.
    reg->reg_unregistered = true;
    pthread_mutex_unlock(&s->ses_mutex);
    // The same bytes that were accepted above now fail the session, because the registration no
    // longer takes events.
    write_all(peer, m.data(), m.size());
    ASSERT_TRUE(mctest::wait_flags(s, IMC_SES_FAILED));
    EXPECT_EQ(stored_error(), IMC_E_INTERNAL);
}

}  // namespace

namespace {

// Claims every byte written without touching the pieces.
ssize_t pretend_writev(int, const struct iovec *iov, int n) {
    writev_pieces.push_back(n);
    size_t total = 0;
    for (int i = 0; i < n; i++) total += iov[i].iov_len;
    return (ssize_t)total;
}

TEST(Writer, ABatchStaysWithinTheLargestWrite) {
    // Three commands of 1 GiB each (only their prefixes exist: nothing reads
    // them): a write of two would pass 0x7FFFFFFF bytes.
    auto *msg = static_cast<imc_pmsg_cmdgrp_t *>(calloc(1, sizeof(imc_pmsg_cmdgrp_t)));
    imc_list_init(&msg->pcg_cmds);
    msg->pcg_hdr = static_cast<hubcp_msg_hdr_t *>(calloc(1, HUBCP_HDR_LEN(3)));
    msg->pcg_hdr->hubcp_item_count = 3;
    msg->pcg_hdr->hubcp_hdr_length = HUBCP_HDR_LEN(3);
    for (int i = 0; i < 3; i++) {
        auto *m = static_cast<imc_pmsg_cmd_t *>(calloc(1, sizeof(imc_pmsg_cmd_t)));
        // Allocated with 32 bytes and enlarged in the length field only; asking make_cmd for the
        // full length would allocate 1 GiB.
        m->pcm_cmd = mctest::make_cmd(32);
        m->pcm_cmd->hubcp_cmd_length = 0x40000000u;
        imc_list_append(&msg->pcg_cmds, &m->pcm_link);
    }
    writev_pieces.clear();
    imc_sys_writev = pretend_writev;
    cu_error_t *err = nullptr;
    EXPECT_EQ(imc_write_pmsg_cmdgrp(-1, msg, &err), 0);  // frees the message
    imc_sys_writev = ::writev;
    // The header and one command fit in the first call. Two commands make 0x80000000 bytes, one
    // more than the limit, so the other two go out alone although the piece count is far below 16.
    EXPECT_EQ(writev_pieces, (std::vector<int>{2, 1, 1}));
}

}  // namespace
