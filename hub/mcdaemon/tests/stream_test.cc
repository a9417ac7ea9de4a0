// Stream sockets over socketpairs: whole-message reads in both byte orders
// with their refusals, writev writes in pieces of 16 with short writes
// resumed at the byte, and the local listener.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pv/hubcp_format.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "net/net.h"
#include "support.h"

namespace {

// A command group with one authenticate command, written in this machine's
// order or in the other one.
std::string auth_message(bool swapped, pv_uint32_t sequence) {
    std::string m;
    // Each field is swapped on its own; the single bytes appended between them have no order and
    // stay as they are.
    auto put32 = [&](pv_uint32_t v) {
        if (swapped) v = __builtin_bswap32(v);
        m.append(reinterpret_cast<const char *>(&v), 4);
    };
    auto put16 = [&](pv_uint16_t v) {
        if (swapped) v = __builtin_bswap16(v);
        m.append(reinterpret_cast<const char *>(&v), 2);
    };
    // 72 is the 32-byte header plus one command of 40 bytes, and a reader takes this word as the
    // length of the whole message.
    put32(72);
    m += static_cast<char>(HUBCP_VERSION);
    int own = PV_PMSG_OWN_BYTE_ORDER;
    // The two byte orders are numbered 1 and 2, so 3 - own names the other one. The byte lands at
    // offset 5, where converted() and the bad-message cases change it.
    m += static_cast<char>(swapped ? 3 - own : own);
    m += static_cast<char>(HUBCP_PROTO_TYPE);
    m += '\0';
    put32(HUBCP_MAGIC);
    put16(HUBCP_KIND_COMMANDS);
    put16(0);
    put32(sequence);
    put32(32);
    put32(1);
    put32(32);
    // the command: 40 bytes, no credentials
    for (pv_uint32_t v : {40u, HUBCP_CMD_AUTHENTICATE, 0u, 0u, HUBCP_NO_ID, HUBCP_NO_OFFSET, 0u, 0u,
                          HUBCP_NO_OFFSET, 0u})
        put32(v);
    return m;
}

// m is taken by value, so the caller's message stays intact and can serve several cases. The
// offset must lie inside the message.
std::string with_byte(std::string m, size_t at, char value) {
    m[at] = value;
    return m;
}

// What a message in the other order becomes once converted: this machine's
// order everywhere but in the byte that names the sender's.
std::string converted(pv_uint32_t sequence) {
    return with_byte(auth_message(false, sequence), 5,
                     static_cast<char>(3 - PV_PMSG_OWN_BYTE_ORDER));
}

// A message of the manager protocol: only its length word matters here.
std::string plain_message(pv_uint32_t length, char fill) {
    // length counts the length word itself and must be at least 4: plain_message(8, 'b') is the
    // word 8 followed by four 'b's.
    std::string m(length, fill);
    std::memcpy(m.data(), &length, 4);
    return m;
}

// Read state of one connection.
struct ReadState {
    void *buffer = nullptr;
    // received has to be set back to 0 before the next message is read, while buffer and size
    // carry over so that the allocation is reused.
    pv_uint32_t size = 0, received = 0;
    // -1 is a value the reader does not report for a whole message: it sets 0 for this machine's
    // order and 1 for a message it converted.
    int convert = -1;
    // The state owns the buffer that the reader allocates. A copy of the state would free it
    // twice, so it is passed by reference.
    ~ReadState() { std::free(buffer); }
    std::string message() const { return std::string(static_cast<const char *>(buffer), received); }
};

class Stream : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        // Both ends are non-blocking. A read of a partial message then returns at once, a full
        // socket cuts a write short instead of hanging the test, and drain() can stop at an empty
        // socket.
        ASSERT_EQ(fcntl(pair_[0], F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(fcntl(pair_[1], F_SETFL, O_NONBLOCK), 0);
        // With the signal ignored, writing to a closed peer fails with EPIPE instead of killing
        // the test process.
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        stream_set_syscalls(nullptr);
        // -1 marks an end that the test closed itself.
        if (pair_[0] >= 0) close(pair_[0]);
        if (pair_[1] >= 0) close(pair_[1]);
    }
    void send(const std::string &bytes) {
        // The bytes must go out in a single write, so a message has to fit into the socket's free
        // space.
        ASSERT_EQ(write(pair_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // The result is 1 for a whole message, 0 when more bytes are needed and -1 when the connection
    // is over.
    int read_client(ReadState &s, pv_uint32_t max = kStreamMsgMax) {
        return read_stream_soc(pair_[0], &s.buffer, &s.size, &s.received, &s.convert, STREAM_CLIENT,
                               XCB_CLNTCMD, max);
    }
    int read_rm(ReadState &s) {
        // Manager messages are read without a convert flag, as they are never converted.
        return read_stream_soc(pair_[0], &s.buffer, &s.size, &s.received, nullptr, STREAM_RM,
                               XCB_RMRSP, kStreamMsgMax);
    }
    // Collects what has reached the peer's end. It stops on end of file or when the non-blocking
    // read finds nothing more.
    std::string drain() {
        std::string got;
        char chunk[4096];
        ssize_t n;
        while ((n = read(pair_[1], chunk, sizeof chunk)) > 0) got.append(chunk, size_t(n));
        return got;
    }
    hubd_test::Recorder recorder_;
    int pair_[2] = {-1, -1};
};

TEST_F(Stream, AMessageArrivingOneByteAtATimeIsWholeOnlyAtItsLastByte) {
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "other byte order" : "own byte order");
        std::string m = auth_message(swapped, 7);
        ReadState s;
        // Stops one short of the end: 71 of the 72 bytes must each leave the message incomplete.
        for (size_t i = 0; i + 1 < m.size(); ++i) {
            send(m.substr(i, 1));
            ASSERT_EQ(read_client(s), 0) << "after byte " << i + 1;
        }
        send(m.substr(m.size() - 1));
        ASSERT_EQ(read_client(s), 1);
        EXPECT_EQ(s.convert, swapped ? 1 : 0);
        // Converted in place.
        EXPECT_EQ(s.message(), swapped ? converted(7) : m);
    }
}

TEST_F(Stream, TwoMessagesBackToBackAreReadOneAtATime) {
    std::string first = auth_message(true, 1), second = auth_message(true, 2);
    // Both messages wait in the socket together, so the reader must take no byte past the first
    // one's length; clearing received would otherwise lose the start of the second.
    send(first + second);
    ReadState s;
    ASSERT_EQ(read_client(s), 1);
    EXPECT_EQ(s.message(), converted(1));
    s.received = 0;
    ASSERT_EQ(read_client(s), 1);
    EXPECT_EQ(s.message(), converted(2));
    s.received = 0;
    EXPECT_EQ(read_client(s), 0);  // nothing more, not closed
}

TEST_F(Stream, TheBufferGrowsToTheLengthRoundedUpTo4AndIsReused) {
    ReadState s;
    send(plain_message(1001, 'a'));
    ASSERT_EQ(read_rm(s), 1);
    // 1001 rounded up to a multiple of 4 is 1004. Only the allocation is rounded; received stays
    // 1001, which is what message() uses.
    EXPECT_EQ(s.size, 1004u);
    EXPECT_EQ(s.message(), plain_message(1001, 'a'));
    void *kept = s.buffer;
    s.received = 0;
    send(plain_message(8, 'b'));  // a prefix alone is a whole message
    ASSERT_EQ(read_rm(s), 1);
    EXPECT_EQ(s.buffer, kept);
    EXPECT_EQ(s.size, 1004u);
    EXPECT_EQ(s.message(), plain_message(8, 'b'));
}

TEST_F(Stream, AClosedPeerEndsTheRead) {
    ReadState s;
    send(auth_message(false, 0).substr(0, 20));
    EXPECT_EQ(read_client(s), 0);
    close(pair_[1]);
    // Keeps TearDown from closing the number again, which might by then belong to another
    // descriptor.
    pair_[1] = -1;
    EXPECT_EQ(read_client(s), -1);
}

struct BadMessage {
    const char *name;
    bool client;
    std::string bytes;
    int defect;  // the value of 2610-204; 0: nothing logged
};

TEST_F(Stream, BadMessagesEndTheConnectionNotTheDaemon) {
    std::string swapped = auth_message(true, 0);
    // Each case spoils one byte of a good message. Byte 0 set to 16 turns the length 72 into 16 on
    // a little-endian machine, below the 32-byte header, and 0x7F in byte 2 makes it 8323144. Byte
    // 5 is the byte order, byte 6 the protocol type, and 32 + 4 is the command word behind the
    // header and the command's own length.
    const BadMessage cases[] = {
        {"length word of 4", false, plain_message(4, 'x').substr(0, 4) + "abcd", 0},
        {"client length below the header", true, with_byte(auth_message(false, 0), 0, 16),
         STREAM_BAD_SHORT},
        {"client length above the cap", true, with_byte(auth_message(false, 0), 2, 0x7F),
         STREAM_BAD_LONG},
        {"byte order bits 0", true, with_byte(swapped, 5, 0), STREAM_BAD_CONVERT},
        {"byte order bits 3", true, with_byte(swapped, 5, 3), STREAM_BAD_CONVERT},
        {"protocol type 2 in the other order", true, with_byte(swapped, 6, 2), STREAM_BAD_CONVERT},
        {"command word off its row in the other order", true,
         with_byte(swapped, 32 + 4, static_cast<char>(0x80)), STREAM_BAD_CONVERT},
    };
    for (const BadMessage &c : cases) {
        SCOPED_TRACE(c.name);
        ReadState s;
        send(c.bytes);
        testing::internal::CaptureStderr();
        int rc = c.client ? read_client(s, kStreamMsgMaxBeforeSession) : read_rm(s);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        // Nothing was allocated for a length that was refused.
        EXPECT_EQ(s.size, 512u);
        if (c.defect != 0) {
            EXPECT_NE(err.find("2610-204 The client connection is closed due to incorrect "
                               "message (" +
                               std::to_string(c.defect) + ")."),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(err, "");
        }
        drain();
        char junk[4096];
        // The reader leaves the rest of a refused message in the socket. It is emptied here, or
        // those bytes would be read as the start of the next case.
        while (read(pair_[0], junk, sizeof junk) > 0) {
        }
    }
}

// ---- Writing ----

struct WriteCall {
    int iov_count;
    const void *first_base;
    size_t first_len;
};
std::vector<WriteCall> write_calls;
// Bytes the next writev may put before it comes back short; -1 unlimited.
std::vector<long> write_budget;
// 0 lets writes through, -1 makes writev return 0, and any other value makes it fail with that
// errno.
int write_errno;

// Stands in for writev: it records the call, then plays a failure, a short write or the real call.
// Each call uses up one budget entry, and once the list is empty writes are unlimited again, so a
// resumed write goes through whole.
ssize_t recording_writev(int fd, const iovec *iov, int count) {
    write_calls.push_back({count, iov[0].iov_base, iov[0].iov_len});
    if (write_errno == -1) {  // nothing written, and a stale errno that would park
        errno = EAGAIN;
        return 0;
    }
    if (write_errno != 0) {
        errno = write_errno;
        return -1;
    }
    long budget = -1;
    if (!write_budget.empty()) {
        budget = write_budget.front();
        write_budget.erase(write_budget.begin());
    }
    if (budget < 0) return ::writev(fd, iov, count);
    // The cut is made in a copy, since the vector belongs to the caller. With entries of 64 bytes,
    // a budget of 138 gives pieces of 64, 64 and 10.
    std::vector<iovec> cut;
    for (int i = 0; i < count && budget > 0; ++i) {
        size_t len = std::min<size_t>(iov[i].iov_len, size_t(budget));
        cut.push_back({iov[i].iov_base, len});
        budget -= long(len);
    }
    return ::writev(fd, cut.data(), int(cut.size()));
}
// Only writing is replaced; reads go to the system as usual.
const stream_syscalls recording = {::read, recording_writev};

class Write : public Stream {
  protected:
    void SetUp() override {
        Stream::SetUp();
        // These are globals that outlive a test, so leftovers from the one before are cleared
        // before the recording calls go in.
        write_calls.clear();
        write_budget.clear();
        write_errno = 0;
        reset_counters();
        stream_set_syscalls(&recording);
    }
    // n entries of 64 bytes, entry i filled with 'a' + i.
    static xcb *block(int n, pv_uint8_t kind = XCB_CLNTRSP) {
        xcb *x = alloc_xcb(nullptr, n, 64, -1);
        x->kind = kind;
        x->used = static_cast<pv_uint16_t>(n);
        for (int i = 0; i < n; ++i) {
            std::memset(x->entry[i].data, 'a' + i, 64);
            x->entry[i].length = 64;
        }
        // Kept equal to the sum of the entry lengths: 1280 for 20 entries.
        x->total_length = 64u * pv_uint32_t(n);
        return x;
    }
    // The stream that block(n) should produce. Each block starts again at 'a', so two queued
    // blocks give two such strings, one after the other.
    static std::string bytes_of(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.append(64, char('a' + i));
        return s;
    }
};

TEST_F(Write, TwentyEntriesGoAsSixteenThenFour) {
    xcb *head = block(20);
    EXPECT_EQ(write_stream_soc(pair_[0], &head, STREAM_CLIENT), 0);
    EXPECT_EQ(head, nullptr);
    ASSERT_EQ(write_calls.size(), 2u);
    EXPECT_EQ(write_calls[0].iov_count, 16);
    EXPECT_EQ(write_calls[1].iov_count, 4);
    EXPECT_EQ(drain(), bytes_of(20));
    // Two system calls carried one message, so the writev counter and the message counter differ.
    EXPECT_EQ(counter(DC_WRITEV_STREAM), 2);
    EXPECT_EQ(counter(DC_MSGS_WRTN_STREAM), 1);
    EXPECT_EQ(counter(DC_MAXD_WRTN_STREAM), 1);
    EXPECT_EQ(counter(DC_XCB_FREE), 1);
}

TEST_F(Write, AShortWriteInsideAnEntryResumesAtTheByte) {
    xcb *x = block(20);
    xcb *head = x;
    write_budget = {2 * 64 + 10};  // cut inside entry 3
    ASSERT_EQ(write_stream_soc(pair_[0], &head, STREAM_CLIENT), 1);
    EXPECT_EQ(head, x);
    EXPECT_EQ(x->written, 138u);
    write_calls.clear();
    EXPECT_EQ(write_stream_soc(pair_[0], &head, STREAM_CLIENT), 0);
    // Two entries went out whole, which leaves 18: one call of 16 and one of 2. The first piece is
    // the 64 - 10 = 54 bytes left of entry 3.
    ASSERT_EQ(write_calls.size(), 2u);
    EXPECT_EQ(write_calls[0].iov_count, 16);  // entries 3 to 18
    EXPECT_EQ(write_calls[0].first_len, 54u);
    EXPECT_EQ(write_calls[1].iov_count, 2);
    EXPECT_EQ(drain(), bytes_of(20));
    // The resumed message is counted once.
    EXPECT_EQ(counter(DC_MSGS_WRTN_STREAM), 1);
    // One short call and two resumed ones; clearing write_calls did not touch this counter.
    EXPECT_EQ(counter(DC_WRITEV_STREAM), 3);
}

// Queued buffers share a writev (a header and its message reach the peer
// together); a short write frees the buffers it finished and resumes inside
// the next one.
TEST_F(Write, QueuedBuffersShareAWritevAndAShortWriteSplitsThem) {
    xcb *first = block(2, XCB_RMCMD);
    xcb *second = block(3, XCB_RMCMD);
    first->next = second;
    xcb *head = first;
    write_budget = {2 * 64 + 10};
    ASSERT_EQ(write_stream_soc(pair_[0], &head, STREAM_RM), 1);
    ASSERT_EQ(write_calls.size(), 1u);
    EXPECT_EQ(write_calls[0].iov_count, 5);
    // Of the 138 bytes, 128 finish the first buffer, which is freed and must not be touched again.
    // The other 10 belong to the second, now at the head with its position in written.
    EXPECT_EQ(head, second);
    EXPECT_EQ(second->written, 10u);
    EXPECT_EQ(counter(DC_XCB_FREE), 1);
    EXPECT_EQ(write_stream_soc(pair_[0], &head, STREAM_RM), 0);
    ASSERT_EQ(write_calls.size(), 2u);
    EXPECT_EQ(write_calls[1].iov_count, 3);
    EXPECT_EQ(write_calls[1].first_len, 54u);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(drain(), bytes_of(2) + bytes_of(3));
    EXPECT_EQ(counter(DC_MSGS_WRTN_STREAM), 2);
    EXPECT_EQ(counter(DC_WRITEV_STREAM), 2);
    EXPECT_EQ(counter(DC_XCB_FREE), 2);
}

TEST_F(Write, AFullSocketParksTheRestUntilItDrains) {
    stream_set_syscalls(nullptr);
    // The queue holds 64 buffers of 64 KiB, 4 MiB in all, so a send buffer of this size fills up
    // and the writer has to return 1 at least once.
    int big = 1 << 20;
    ASSERT_EQ(setsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
    std::vector<xcb *> blocks;
    xcb *head = nullptr, **tail = &head;
    for (int i = 0; i < 64; ++i) {
        xcb *x = alloc_xcb(nullptr, 1, 65536);
        x->kind = XCB_RMCMD;
        x->used = 1;
        std::memset(x->entry[0].data, 'A' + i % 26, 65536);
        x->entry[0].length = x->total_length = 65536;
        *tail = x;
        tail = &x->next;
    }
    std::string expected;
    for (int i = 0; i < 64; ++i) expected.append(65536, char('A' + i % 26));
    std::string got;
    int rc, rounds = 0;
    while ((rc = write_stream_soc(pair_[0], &head, STREAM_RM)) == 1) {
        // Bounds the loop, so a writer that makes no progress fails the test instead of hanging
        // it.
        ASSERT_LT(++rounds, 100000);
        got += drain();
    }
    EXPECT_EQ(rc, 0);
    // The last call returns 0 with its bytes still in the socket.
    got += drain();
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(got.size(), expected.size());
    // A plain truth check, as EXPECT_EQ would try to print megabytes on a mismatch.
    EXPECT_TRUE(got == expected);
}

// A buffer with XCB_KEEP leaves the queue without being freed. The writer clears its written
// count, its link and XCB_TRACED, and takes CTB_CMD_WRITING off the owner, so the buffer can be
// queued again. The ordinary buffer behind it is freed.
TEST_F(Write, WrittenBlocksLeaveTheQueueAndKeptOnesReturnReady) {
    auto *owner = static_cast<ctb *>(std::calloc(1, sizeof(ctb)));
    owner->flags = CTB_CMD_WRITING | CTB_ONE_NODE;
    xcb *kept = block(2, XCB_CMDLIST);
    kept->flags = XCB_KEEP | XCB_TRACED;
    kept->owner = owner;
    xcb *freed = block(1, XCB_RMCMD);
    kept->next = freed;
    xcb *head = kept;
    EXPECT_EQ(write_stream_soc(pair_[0], &head, STREAM_RM), 0);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(kept->written, 0u);
    EXPECT_EQ(kept->flags, XCB_KEEP);
    EXPECT_EQ(kept->next, nullptr);
    EXPECT_EQ(owner->flags, CTB_ONE_NODE);
    EXPECT_EQ(counter(DC_XCB_FREE), 1);
    EXPECT_EQ(drain(), bytes_of(2) + bytes_of(1));
    EXPECT_EQ(write_stream_soc(pair_[0], &head, STREAM_RM), 0);  // empty queue
    // The writer did not free the kept buffer, so the test has to.
    free_xcb(kept);
    std::free(owner);
}

// EAGAIN parks the write with 1. Errors that mean a lost connection or lack of buffers return -1
// without a record. The other errors here, and a writev result of 0, also return -1 but are
// logged; these run on a client socket, because there they cost only the one connection.
TEST_F(Write, FailuresByErrno) {
    struct Case {
        int error;
        stream_kind kind;
        int rc;
        bool logged;
    } cases[] = {
        {EAGAIN, STREAM_RM, 1, false},        {EPIPE, STREAM_RM, -1, false},
        {ECONNRESET, STREAM_RM, -1, false},   {ENOBUFS, STREAM_CLIENT, -1, false},
        {EHOSTUNREACH, STREAM_RM, -1, false}, {EINVAL, STREAM_CLIENT, -1, true},
        {EBADF, STREAM_CLIENT, -1, true},     {-1, STREAM_CLIENT, -1, true},  // a result of 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        hubd_test::logged().clear();
        write_errno = c.error;
        xcb *x = block(1);
        xcb *head = x;
        EXPECT_EQ(write_stream_soc(pair_[0], &head, c.kind), c.rc);
        EXPECT_EQ(head, x);  // the caller frees what is left with the connection
        EXPECT_EQ(x->written, 0u);
        // Must hold before the first record is looked at below.
        ASSERT_EQ(hubd_test::logged().size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(hubd_test::logged()[0].index, HUBD_2610_103_ER);
        }
        free_xcb(x);
    }
}

TEST_F(Write, AnUnlistedErrnoOnAManagerSocketEndsTheDaemon) {
    write_errno = EINVAL;
    xcb *head = block(1);
    EXPECT_EXIT(write_stream_soc(pair_[0], &head, STREAM_RM), testing::ExitedWithCode(1), "");
    // The daemon ended in the death test's child, so this process still owns its untouched buffer.
    free_xcb(head);
}

TEST_F(Write, APeerThatWentAwayIsALostConnection) {
    stream_set_syscalls(nullptr);
    close(pair_[1]);
    pair_[1] = -1;
    xcb *head = block(3);
    // Here the real writev fails with EPIPE, as SetUp ignores SIGPIPE.
    EXPECT_EQ(write_stream_soc(pair_[0], &head, STREAM_RM), -1);
    free_xcb(head);
}

// Each message read or written is copied into the message trace once, also
// when its write was cut short and resumed.
class Traced : public Write {
  protected:
    void SetUp() override {
        Write::SetUp();
        for (auto &l : init_trace_levels) l = 0;
        trc_enable();
        // Removed before the level is set, since that is when the trace file is opened. Bytes left
        // by an earlier run would upset the size check.
        unlink(msgtrace().c_str());
        ASSERT_EQ(trc_set_level("msgs=1"), 0);
        ASSERT_GE(trace_msg_fd, 0);
    }
    void TearDown() override {
        // Tracing is shut down first, while the sockets are still open, so it does not stay on for
        // later tests.
        trc_suspend();
        tr_unregister_component_1(HUBD_TRC);
        Write::TearDown();
    }
    static std::string msgtrace() { return hubd_test::Recorder::log_dir() + "/msgtrace"; }
};

TEST_F(Traced, MessagesReadAndWrittenAreCopiedOnce) {
    ReadState s;
    send(auth_message(false, 4));
    ASSERT_EQ(read_client(s), 1);
    xcb *head = block(2, XCB_RMCMD);
    // Cuts the write 6 bytes into the second entry, so the message takes two calls but must leave
    // a single trace record.
    write_budget = {70};
    ASSERT_EQ(write_stream_soc(pair_[0], &head, STREAM_RM), 1);
    ASSERT_EQ(write_stream_soc(pair_[0], &head, STREAM_RM), 0);

    std::ifstream in(msgtrace(), std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each record is a 32-byte header followed by the message: 72 bytes read, then 2 * 64 written.
    // The second header therefore starts at 104 and its data at 136. Within a header, offset 12
    // holds the buffer kind and offset 20 the descriptor.
    ASSERT_EQ(file.size(), 32u + 72u + 32u + 128u);
    using hubd_test::word;
    EXPECT_EQ(file.substr(0, 4), "gMrT");
    EXPECT_EQ(word(file, 12), pv_uint32_t{XCB_CLNTCMD});
    EXPECT_EQ(word(file, 20), pv_uint32_t(pair_[0]));
    EXPECT_EQ(file.substr(32, 72), auth_message(false, 4));
    EXPECT_EQ(word(file, 104 + 12), pv_uint32_t{XCB_RMCMD});
    EXPECT_EQ(file.substr(136), bytes_of(2));
}

// ---- Local listeners ----

class Listener : public testing::Test {
  protected:
    void SetUp() override {
        init_call_tables();
        // mkdtemp writes the final name into its argument, so this must be a writable array.
        char templ[] = "/tmp/hubd_net_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        path_ = dir_ + "/clsrv";
    }
    void TearDown() override {
        if (fd_ >= 0) {
            // The descriptor leaves the select tables before it is closed, or its entry would
            // refer to a number that can be reused.
            free_read_select(fd_);
            close(fd_);
        }
        // rmdir removes only an empty directory, so the socket path goes first.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Does nothing; the test only checks that its address reaches the call table.
    static void on_accept(pv_uint32_t) {}
    hubd_test::Recorder recorder_;
    std::string dir_, path_;
    int fd_ = -1;
};

TEST_F(Listener, AStalePathIsRemovedAndTheSocketListens) {
    // A socket path left by a daemon that ended without removing it.
    int old = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(old, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Closing leaves the path in the file system, and a new bind to it fails with EADDRINUSE
    // unless the path is removed first.
    close(old);

    fd_ = make_Unix_server(path_.c_str(), on_accept, 0666);
    ASSERT_GE(fd_, 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // bind creates the path with a mode reduced by the umask, while clients of other users need
    // write permission to connect, so the full 0666 has to be there.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(FD_ISSET(fd_, &read_select_mask));
    EXPECT_EQ(soc_call_tbl[fd_].func, on_accept);
    EXPECT_EQ(soc_call_tbl[fd_].argument, pv_uint32_t(fd_));
    EXPECT_GE(highest_fd, fd_);
    EXPECT_NE(fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);

    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    // The connection is queued by the listening socket, so connect returns before anyone accepts
    // and one process can play both sides.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int accepted = accept(fd_, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(client);
}

TEST_F(Listener, APathThatCannotBeBoundEndsTheDaemon) {
    std::string missing = dir_ + "/no/such/dir/rmsrv";
    // The exit happens in the child; fd_ stays -1 here and TearDown has no listener to release.
    EXPECT_EXIT(make_Unix_server(missing.c_str(), on_accept, 0666), testing::ExitedWithCode(1), "");
}

}  // namespace
