// The session writer and the transmit queue: batching into messages,
// resuming short writes, the end of a session while waiting or writing, and
// packets queued after the end.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <pv/testing/fakehub_rm.h>

#include "live_library.h"
#include "rm_fixture.h"
#include "session.h"

namespace {

using hubwire::Buffer;
using rmtest::LiveLibrary;
using rmtest::u32;

// A buffer of n bytes that malloc owns, filled from seed.
uint8_t *bytes(size_t n, uint8_t seed) {
    auto *p = static_cast<uint8_t *>(std::malloc(n));
    // Steps of 7 make neighbouring bytes differ, and as 7 is odd the pattern repeats only after
    // 256 bytes, so a lost, repeated or shifted stretch shows up when buffers are compared.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
    return p;
}

// A packet whose header holds its kind and length; item and data as asked.
struct Shape {
    uint32_t header, item, data;
};

// Draws the block from the session's own transmit pool, since the pool's count is what the tests
// check afterwards. An item or data size of 0 leaves that pointer null, which wire() takes as
// absent. Returns null when the pool gives no block.
rmi_xmit_block_t *block(const Shape &s, uint8_t seed) {
    int status = 0;
    auto *b =
        static_cast<rmi_xmit_block_t *>(mp_alloc_block(&rmi_session.xmit_pool, nullptr, &status));
    if (!b) return nullptr;
    *b = rmi_xmit_block_t{};
    b->header = bytes(s.header, seed);
    // The length in the first word covers all three buffers, not just the header: for 48, 40 and
    // 16 bytes it is 104. The word overwrites the first 4 pattern bytes.
    rmtest::put32(b->header, RMI_PKT_WORD0(RMI_PKT_RESPONSE, s.header + s.item + s.data));
    b->header_len = s.header;
    // Each buffer has its own seed, so that buffers sent in the wrong order differ from what
    // wire() built.
    if (s.item) b->item = bytes(s.item, static_cast<uint8_t>(seed + 1)), b->item_len = s.item;
    if (s.data) b->data = bytes(s.data, static_cast<uint8_t>(seed + 2)), b->data_len = s.data;
    return b;
}

// Joins the buffers in the order they must have on the socket. Call it before the block goes to
// the writer, which returns the block to the pool.
Buffer wire(const rmi_xmit_block_t *b) {
    Buffer w(b->header, b->header + b->header_len);
    if (b->item) w.insert(w.end(), b->item, b->item + b->item_len);
    if (b->data) w.insert(w.end(), b->data, b->data + b->data_len);
    return w;
}

// Gives the number of blocks in use, the total less the free ones, so 0 means that the pool has
// everything back.
uint16_t free_blocks() {
    uint16_t total = 0, free_count = 0;
    mp_stat(&rmi_session.xmit_pool, &total, &free_count);
    return static_cast<uint16_t>(total - free_count);
}

// The writer's steps on a socket pair that the test holds both ends of; the
// session slot is lent to it without threads.
class WriterSteps : public ::testing::Test {
  protected:
    // The session writes to sv[0]; the test plays hubd on sv[1].
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        pthread_mutex_lock(&rmi_session.mutex);
        rmi_session.fd = sv[0];
        pthread_mutex_unlock(&rmi_session.mutex);
    }
    // The session gives up the descriptor before it is closed, so that the slot never names a
    // closed one. A test that closes sv[1] itself sets it to -1 to avoid a second close here.
    void TearDown() override {
        pthread_mutex_lock(&rmi_session.mutex);
        rmi_session.fd = -1;
        pthread_mutex_unlock(&rmi_session.mutex);
        close(sv[0]);
        if (sv[1] >= 0) close(sv[1]);
    }
    // Constructed before SetUp lends the slot a descriptor, and destroyed only after TearDown has
    // taken it back.
    LiveLibrary lib{false};
    int sv[2] = {-1, -1};
    rmi_error_ctx_t ctx = rmtest::caller();
};

TEST_F(WriterSteps, PacketsAreBatchedUpToFifteenDescriptors) {
    struct Case {
        const char *name;
        std::vector<Shape> shapes;
        std::vector<uint32_t> per_message;
    };
    // The message header takes one of the fifteen descriptors, which leaves fourteen for packets.
    // Twenty single-buffer packets therefore go out as 14 and 6. Four packets of three buffers
    // need 1 + 12 = 13, and a fifth would need 16, so it goes into a second message.
    const std::vector<Case> cases = {
        {"twenty single-buffer packets", std::vector<Shape>(20, {44, 0, 0}), {14, 6}},
        {"five three-buffer packets", std::vector<Shape>(5, {48, 40, 16}), {4, 1}},
        {"one three-buffer packet", {{48, 40, 16}}, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rmi_xmit_queue_t taken{};
        std::vector<Buffer> expected;
        for (size_t i = 0; i < c.shapes.size(); ++i) {
            rmi_xmit_block_t *b = block(c.shapes[i], static_cast<uint8_t>(i * 3));
            ASSERT_NE(b, nullptr);
            // Copied now, because the block no longer belongs to the test once the queue is
            // written.
            expected.push_back(wire(b));
            rmi_xmit_add(&taken, b);
        }
        ASSERT_EQ(rmi_write_xmit_queue(&rmi_session, &taken, &ctx), 0);
        EXPECT_EQ(taken.count, 0u);
        EXPECT_EQ(free_blocks(), 0u) << "every block went back to the pool";
        // Runs on across the messages of a case, so that the order is checked over the whole queue
        // and not just within one message.
        size_t k = 0;
        for (uint32_t n : c.per_message) {
            Buffer m;
            ASSERT_TRUE(fakehub::FakeHubRM::read_message(sv[1], &m, 5000));
            ASSERT_EQ(u32(m.data() + 8), n);
            EXPECT_EQ(m[4], RMI_MSG_VERSION);
            EXPECT_EQ(m[5], RMI_MSG_LITTLE_ENDIAN);
            EXPECT_EQ(m[6], RMI_MSG_PROTO_RM);
            EXPECT_EQ(m[7], 0);
            EXPECT_EQ(u32(m.data() + 12), RMI_MSG_HDR_SIZE(n)) << "the first packet follows";
            std::vector<Buffer> got = hubwire::packets(m);
            ASSERT_EQ(got.size(), n);
            for (uint32_t i = 0; i < n; ++i) {
                // The header's packet table starts at offset 16 with 8 bytes for each packet; this
                // is the first word of entry i.
                EXPECT_EQ(u32(m.data() + 16 + 8 * i), 0u) << "the unused word";
                EXPECT_EQ(got[i], expected[k++]);
            }
        }
        // A timeout of 0 is enough, as the write has returned and its bytes are already in the
        // socket. A leftover message would also spoil the next case, which uses the same socket
        // pair.
        pollfd pf{sv[1], POLLIN, 0};
        EXPECT_EQ(poll(&pf, 1, 0), 0) << "no further message";
    }
}

TEST_F(WriterSteps, AShortWriteContinuesAtTheNextByte) {
    // The three packets come to 3 * 100060 = 300180 bytes, far more than this send buffer holds,
    // so they cannot go out in one write.
    int small = 4096;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    rmi_xmit_queue_t taken{};
    // Zeros stand in for the message header, which is compared only by its length word. Three
    // packets of three buffers need 1 + 9 = 10 descriptors and so fit one message.
    Buffer expected(RMI_MSG_HDR_SIZE(3), 0);
    for (int i = 0; i < 3; ++i) {
        rmi_xmit_block_t *b = block({48, 70001, 30011}, static_cast<uint8_t>(i));
        ASSERT_NE(b, nullptr);
        Buffer w = wire(b);
        expected.insert(expected.end(), w.begin(), w.end());
        rmi_xmit_add(&taken, b);
    }
    // The peer reads slowly, in odd pieces, so that writes end anywhere.
    Buffer got;
    // Reading must run beside the write, which could not finish with nobody emptying the socket.
    // The thread gives up after 5 seconds without data, so that the join returns.
    std::thread reader([&] {
        uint8_t piece[3001];
        while (got.size() < expected.size()) {
            pollfd pf{sv[1], POLLIN, 0};
            if (poll(&pf, 1, 5000) <= 0) return;
            ssize_t n = read(sv[1], piece, sizeof piece);
            if (n <= 0) return;
            got.insert(got.end(), piece, piece + n);
        }
    });
    int rc = rmi_write_xmit_queue(&rmi_session, &taken, &ctx);
    // Joined before any assertion: a failing ASSERT leaves the function, and destroying a joinable
    // thread ends the process. Only after the join may got be read here.
    reader.join();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(got.size(), expected.size());
    // Everything but the header as built.
    EXPECT_TRUE(std::equal(got.begin() + RMI_MSG_HDR_SIZE(3), got.end(),
                           expected.begin() + RMI_MSG_HDR_SIZE(3)));
    // The first word of a message is its whole length, header included.
    EXPECT_EQ(u32(got.data()), expected.size());
}

TEST_F(WriterSteps, APeerThatIsGoneEndsTheWriteQuietly) {
    close(sv[1]);
    sv[1] = -1;
    rmi_xmit_queue_t taken{};
    for (int i = 0; i < 3; ++i) rmi_xmit_add(&taken, block({44, 8, 0}, 1));
    (void)cu_set_no_error_1();
    EXPECT_EQ(rmi_write_xmit_queue(&rmi_session, &taken, &ctx), -1);
    // Starts at -1, so that the 0 expected below has to come from the call.
    int id = -1;
    rmtest::thread_message(&id);
    EXPECT_EQ(id, 0) << "no error is recorded";
    // The blocks go back to the pool on failure too; the caller has nothing left to free.
    EXPECT_EQ(free_blocks(), 0u);
}

// ---- the writer thread of a session ----

rmi_pkt_t packet(uint32_t code_word) {
    // Builds a 24-byte notification whose word at offset 20 tells the packets of a test apart. The
    // buffer comes from calloc because whoever ends up with the packet frees it: when taken comes
    // back 0, that is the test.
    rmi_pkt_t p{};
    p.fixed = static_cast<uint8_t *>(std::calloc(1, 24));
    p.fixed_size = p.fixed_len = 24;
    rmtest::put32(p.fixed, RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, 24));
    rmtest::put32(p.fixed + 20, code_word);
    return p;
}

bool wait_for(const std::function<bool()> &f, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One more look after the deadline, so that a condition met during the last sleep still
    // counts.
    return f();
}

// Both fields are read under one lock: the state alone could be idle while a thread is still
// counted.
bool slot_free() {
    pthread_mutex_lock(&rmi_session.mutex);
    bool idle = rmi_session.state == RMI_SESS_IDLE && rmi_session.threads == 0;
    pthread_mutex_unlock(&rmi_session.mutex);
    return idle;
}

TEST(SessionWriter, AFinalPacketIsTheLastOneSent) {
    LiveLibrary lib;
    lib.start_dispatchers(1);
    rmi_error_ctx_t ctx = rmtest::caller();
    rmi_pkt_t first = packet(1), last = packet(2), late = packet(3);
    int taken = 0;
    ASSERT_EQ(rmi_queue_pkt_to_session_for_write(&rmi_session, &first, &taken, &ctx), 0);
    EXPECT_EQ(taken, 1);
    ASSERT_EQ(rmi_queue_final_pkt_to_session_for_write(&rmi_session, &last, &taken, &ctx), 0);
    EXPECT_EQ(taken, 1);
    // The call returns 0 for a refused packet as well. Only taken tells the two cases apart, and
    // the buffers then stay with the caller.
    ASSERT_EQ(rmi_queue_pkt_to_session_for_write(&rmi_session, &late, &taken, &ctx), 0);
    EXPECT_EQ(taken, 0) << "nothing is queued after the final packet";
    rmi_free_pkt_buffers(&late);
    std::vector<uint32_t> words;
    Buffer m;
    // The two packets may come in one message or in two, depending on when the writer wakes, so
    // words are collected until both are there.
    while (words.size() < 2 && lib.read_message(&m))
        for (const Buffer &p : hubwire::packets(m)) words.push_back(u32(p.data() + 20));
    EXPECT_EQ(words, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(lib.peer_sees_eof()) << "the writer ends the session after the final packet";
    EXPECT_TRUE(wait_for(slot_free)) << "awaited the reset of the slot";
    EXPECT_TRUE(lib.async_ids().empty());
}

TEST(SessionWriter, TheEndOfTheSessionStopsTheWriterWhileItWaitsOrWrites) {
    for (bool writing : {false, true}) {
        SCOPED_TRACE(writing ? "while writing" : "while waiting");
        // Made anew for each case, as the first one ends its session.
        LiveLibrary lib;
        lib.start_dispatchers(1);
        rmi_error_ctx_t ctx = rmtest::caller();
        if (writing) {
            // A packet far larger than the socket takes, which hubd never reads.
            rmi_pkt_t big = packet(7);
            big.values_used = big.values_size = 8u << 20;
            big.values = static_cast<uint8_t *>(std::calloc(1, big.values_used));
            int taken = 0;
            ASSERT_EQ(rmi_queue_pkt_to_session_for_write(&rmi_session, &big, &taken, &ctx), 0);
            ASSERT_EQ(taken, 1);
            // FIONREAD gives the bytes waiting unread at the peer. Once there are some, the writer
            // has begun a packet of 8 MiB that it cannot finish.
            ASSERT_TRUE(wait_for([&] {
                int queued = 0;
                return ioctl(lib.peer(), FIONREAD, &queued) == 0 && queued > 0;
            })) << "awaited the start of the write";
        }
        shutdown(lib.peer(), SHUT_RDWR);  // hubd goes away
        EXPECT_TRUE(wait_for(slot_free)) << "awaited the reset of the slot";
        rmi_pkt_t late = packet(9);
        // Starts at 1, so that the 0 expected below shows that the call wrote it.
        int taken = 1;
        EXPECT_EQ(rmi_queue_pkt_to_session_for_write(&rmi_session, &late, &taken, &ctx), 0);
        EXPECT_EQ(taken, 0) << "a packet queued after the end is dropped";
        rmi_free_pkt_buffers(&late);
        // This includes the block of the packet that was only partly written.
        EXPECT_EQ(free_blocks(), 0u);
        lib.stop();
        EXPECT_TRUE(lib.async_ids().empty()) << "a peer that went away is no error";
    }
}

}  // namespace
