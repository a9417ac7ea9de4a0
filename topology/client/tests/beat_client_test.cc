// The topology client against a scripted daemon in this process: exact
// request bytes, replies and events on cue, segments written by the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <pv/beat.h>

#include "fake_beatd.h"

using namespace beattest;
using namespace std::chrono_literals;

namespace {

// Drives the client library's C interface against a FakeBeatd and checks the request bytes it
// sends, the values it returns and its error numbers. The BeatClient fixture points the library at
// a socket in a fresh directory; a test starts the daemon, the first query makes the client
// connect and fetch its configuration, and later calls are answered from that, from scripted
// replies, from pushed events or from the segments. Library state is shared by the whole process,
// so TearDown ends the session before the next test. The last two tests use Beat_Csock and
// Beat_Select directly, without the fixture. Addresses are 127.0.0.n in network byte order.
uint32_t lo(int n) { return htonl(0x7f000000u | static_cast<uint32_t>(n)); }

// Holds one daemon and one directory per test. The daemon is not started by SetUp, so a test can
// choose its configuration or run without one.
class BeatClient : public ::testing::Test {
  protected:
    void SetUp() override {
        // Unique: tests in PID namespaces of their own share one pid.
        char tmpl[] = "/tmp/beat.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Has to be set before the test's first library call, because that call opens the
        // connection.
        setenv("BEAT_SERVER_SOCKET", (dir_ / "sock").c_str(), 1);
        // A domain name inherited from the environment would extend the default socket path and
        // the segment keys.
        unsetenv("ZO_DOMAIN_NAME");
        unsetenv("ZO_SYSPAR_NAME");
    }
    void TearDown() override {
        // The client lets go of its connection while the daemon still exists; only then are the
        // daemon and its directory removed.
        beat_terminate();
        daemon_.reset();
        std::filesystem::remove_all(dir_);
    }
    // entries is the number of route entries in the daemon's segment, which may be smaller than
    // the number of nodes. The reference stays valid until TearDown destroys the daemon.
    FakeBeatd &start(Config c = loopback_config(1, {1, 2, 3}), uint32_t entries = 4) {
        daemon_ = std::make_unique<FakeBeatd>((dir_ / "sock").string(), c, entries);
        return *daemon_;
    }
    std::filesystem::path dir_;
    std::unique_ptr<FakeBeatd> daemon_;
};

TEST_F(BeatClient, InitialisationAsksForTheConfigurationAndAnswersQueriesFromIt) {
    Config c;
    c.local = 2;
    c.max_nodes = 3;
    c.adapters_per_node = 4;
    // With 4 adapters per node, number / 4 is the node and number % 4 the position: 1 is node 0
    // position 1, while 8, 9 and 11 are node 2 at positions 0, 1 and 3. Only 11 has remainder 3,
    // so it alone is on network 1.
    for (int a : {1, 8, 9, 11}) {
        beat_adapter x{};
        x.ip_address = lo(a);
        x.network = static_cast<int16_t>(a % 4 == 3 ? 1 : 0);
        std::strncpy(x.adapter_type, "ether", sizeof x.adapter_type);
        x.adapter_num = static_cast<uint16_t>(a);
        c.adapters.push_back(x);
    }
    beat_network n0{}, n1{};
    std::strncpy(n0.network_name, "admin", sizeof n0.network_name);
    std::strncpy(n1.network_name, "data", sizeof n1.network_name);
    std::strncpy(n1.network_type, "ib", sizeof n1.network_type);
    c.networks = {n0, n1};
    FakeBeatd &d = start(c, 3);

    short me = -1;
    // This first query is what connects and sends the configuration request that is examined next.
    ASSERT_EQ(beat_get_my_node_number(&me), Beat_Success) << beat_get_errno();
    EXPECT_EQ(me, 2);
    auto req = d.next(BEAT_GET_CONFIG_INFO, 2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->raw.size(), 76u);
    EXPECT_EQ(req->pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(req->raw.substr(0, 8), std::string(8, '\0'));

    int count = 0;
    ASSERT_EQ(beat_get_number_of_configured_nodes(&count), Beat_Success);
    EXPECT_EQ(count, 2);  // nodes 0 and 2
    ASSERT_EQ(beat_get_number_of_configured_adapters(&count), Beat_Success);
    EXPECT_EQ(count, 4);
    short node = -1;
    ASSERT_EQ(beat_get_node_number_by_adapter_number(9, &node), Beat_Success);
    EXPECT_EQ(node, 2);
    short adapter = -1;
    // Node 2, position 1 is adapter 2 * 4 + 1 = 9.
    ASSERT_EQ(beat_get_adapter_number_by_node_number(2, 1, &adapter), Beat_Success);
    EXPECT_EQ(adapter, 9);
    ASSERT_EQ(beat_get_number_of_configured_adapters_in_node(2, &count), Beat_Success);
    EXPECT_EQ(count, 3);
    unsigned short by_addr = 0;
    ASSERT_EQ(beat_get_adapter_number_by_address(lo(11), &by_addr), Beat_Success);
    EXPECT_EQ(by_addr, 11);
    short net = -1;
    ASSERT_EQ(beat_get_network_number_by_name("data", &net), Beat_Success);
    EXPECT_EQ(net, 1);
    char type[16] = {};
    ASSERT_EQ(beat_get_network_type_by_number(1, type), Beat_Success);
    EXPECT_STREQ(type, "ib");

    unsigned addr = 0;
    // The calls are kept as lambdas so that functions with different parameters fit one table.
    struct Case {
        const char *what;
        std::function<Beat_Rc()> call;
        int error;
    };
    // Three nodes of 4 adapters make 12 slots, 0 to 11. Adapter 12 is therefore out of range (4),
    // while 10 is a valid slot with no adapter in it (7). Nodes follow the same split: 3 is out of
    // range (4), and 1 is in range but has no adapters (9). Positions run from 0 to 3, so 4 is
    // refused.
    const Case errors[] = {
        {"adapter beyond the table", [&] { return beat_get_adapter_address_by_number(12, &addr); },
         4},
        {"adapter not configured", [&] { return beat_get_adapter_address_by_number(10, &addr); },
         7},
        {"unknown address", [&] { return beat_get_adapter_number_by_address(lo(99), &by_addr); },
         7},
        {"node not configured",
         [&] { return beat_get_number_of_configured_adapters_in_node(1, &count); }, 9},
        {"node out of range",
         [&] { return beat_get_number_of_configured_adapters_in_node(3, &count); }, 4},
        {"no such network", [&] { return beat_get_network_number_by_name("none", &net); }, 8},
        {"position out of range",
         [&] { return beat_get_adapter_number_by_node_number(2, 4, &adapter); }, 4},
    };
    for (const Case &e : errors) {
        EXPECT_EQ(e.call(), Beat_Failure) << e.what;
        EXPECT_EQ(beat_get_errno(), e.error) << e.what;
    }
    // net held 1 from the lookup of "data", so the failed lookup of "none" has overwritten it with
    // -1.
    EXPECT_EQ(net, -1);

    // Iterations: the adapters of node 2, then the end.
    int cursor = 0;
    std::vector<short> got;
    // The cursor carries the position from the first call to the next ones, so the loop passes the
    // same variable throughout. The loop ends on the first call that does not succeed.
    for (Beat_Rc rc = beat_get_first_configured_adapter_in_node(2, &adapter, &cursor);
         rc == Beat_Success; rc = beat_get_next_configured_adapter_in_node(2, &adapter, &cursor))
        got.push_back(adapter);
    EXPECT_EQ(got, (std::vector<short>{8, 9, 11}));
    // Running off the end sets the output to -1 and the error to 1, which tells a finished
    // iteration from other failures.
    EXPECT_EQ(adapter, -1);
    EXPECT_EQ(beat_get_errno(), 1);
    got.clear();
    for (Beat_Rc rc = beat_get_first_configured_adapter_in_network(1, &adapter, &cursor);
         rc == Beat_Success; rc = beat_get_next_configured_adapter_in_network(1, &adapter, &cursor))
        got.push_back(adapter);
    EXPECT_EQ(got, (std::vector<short>{11}));
    got.clear();
    for (Beat_Rc rc = beat_get_first_configured_node_number(&node, &cursor); rc == Beat_Success;
         rc = beat_get_next_configured_node_number(&node, &cursor))
        got.push_back(node);
    // Node 1 is skipped because no adapter belongs to it.
    EXPECT_EQ(got, (std::vector<short>{0, 2}));
}

TEST_F(BeatClient, AdaptersAreFoundByHostNameAndNamedByTheirAddress) {
    start(loopback_config(1, {1, 2, 3}));
    unsigned short adapter = 0;
    ASSERT_EQ(beat_get_adapter_number_by_name("localhost", &adapter), Beat_Success)
        << beat_get_errno();
    EXPECT_EQ(adapter, 1);  // 127.0.0.1
    char name[256] = {};
    ASSERT_EQ(beat_get_adapter_name_by_number(1, name), Beat_Success) << beat_get_errno();
    EXPECT_STREQ(name, "localhost");
    // A host that is no adapter's.
    ASSERT_EQ(beat_get_adapter_number_by_address(lo(9), &adapter), Beat_Failure);
    // The output is unsigned, so the -1 of a failed lookup reads as 0xffff; before the call it
    // held 1.
    EXPECT_EQ(adapter, 0xffff);
}

// Three scripted replies to the same request, two bad and one good. A failed initialisation must
// leave nothing behind that would keep the next call from asking again.
TEST_F(BeatClient, ABadConfigurationFailsInitialisationAndTheNextCallTriesAgain) {
    FakeBeatd &d = start();
    // An adapter count beyond the packet.
    beat_packet_head h{};
    h.kind = BEAT_CONFIGURATION_INFO;
    std::string m = config_message(loopback_config(1, {1, 2}));
    beat_config_head ch;
    // The head is copied out, changed and copied back, since the bytes of a string need not be
    // aligned for the struct.
    std::memcpy(&ch, m.data(), sizeof ch);
    // The message still carries two adapters, so a client that believed the count would read far
    // past its end.
    ch.num_adapters = 5000;
    std::memcpy(m.data(), &ch, sizeof ch);
    d.reply(BEAT_GET_CONFIG_INFO, packet(h, m));
    short me;
    EXPECT_EQ(beat_get_my_node_number(&me), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 10);
    // A reply of another kind.
    beat_packet_head other{};
    other.kind = BEAT_ROUTE;
    d.reply(BEAT_GET_CONFIG_INFO, packet(other, std::string(44, '\0')));
    EXPECT_EQ(beat_get_my_node_number(&me), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 10);
    // Names node 2 where start() configured node 1, so the value below can only come from this
    // third reply.
    d.reply(BEAT_GET_CONFIG_INFO, packet(h, config_message(loopback_config(2, {1, 2}))));
    ASSERT_EQ(beat_get_my_node_number(&me), Beat_Success);
    EXPECT_EQ(me, 2);
}

// SetUp has pointed the library at a path where nothing listens, so the connect itself fails.
TEST_F(BeatClient, NoDaemonGivesTheConnectionError) {
    short me;
    EXPECT_EQ(beat_get_my_node_number(&me), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 15);
}

TEST_F(BeatClient, TheDomainNameExtendsTheDefaultPathAndTheSegmentKeys) {
    // An explicit socket path would be used instead of the default one that this test is about.
    unsetenv("BEAT_SERVER_SOCKET");
    setenv("ZO_DOMAIN_NAME", "d", 1);
    // The default path is fixed, so the test needs write access there.
    std::filesystem::create_directories("/var/zo/soc/norb");
    {
        // Local to the block instead of going through start(), because the socket is not in the
        // fixture's directory. beat_terminate at the end of the block runs while this daemon is
        // still alive.
        FakeBeatd d("/var/zo/soc/norb/server_socket.d", loopback_config(3, {1, 3}), 4);
        d.set_route(1, {lo(1)});
        // Node 3 differs from the 1 used by the fixture's default, which shows that this daemon
        // answered.
        short me = -1, count = 0;
        ASSERT_EQ(beat_get_my_node_number(&me), Beat_Success) << beat_get_errno();
        EXPECT_EQ(me, 3);
        // The route comes from the segments keyed by the extended path.
        Beat_Source_Route r;
        ASSERT_EQ(beat_read_ip_route(1, &r, &count), Beat_Success) << beat_get_errno();
        EXPECT_EQ(r.Beat_route[0], lo(1));
        beat_terminate();
    }
    // Keeps the name from reaching code that runs later in this process.
    unsetenv("ZO_DOMAIN_NAME");
}

TEST_F(BeatClient, RouteReadsCheckTheSequenceTheDaemonFlagAndTheBounds) {
    FakeBeatd &d = start(loopback_config(1, {1, 2, 3, 5}), 4);  // 6 nodes, 4 entries attached
    d.set_route(2, {lo(9), lo(2)});
    d.set_route(3, {lo(3)}, true);
    Beat_Source_Route r{};
    short count = 0;
    ASSERT_EQ(beat_read_ip_route(2, &r, &count), Beat_Success) << beat_get_errno();
    EXPECT_EQ(count, 2);
    EXPECT_EQ(r.Beat_route[1], lo(2));
    struct Case {
        const char *what;
        short node;
        bool daemon_test;
        int error;
    };
    // Entries 0 to 3 are attached. Node 5 is configured but has no entry, so it fails with 4 like
    // a negative number, while node 1 has an entry that was never written and counts as stale (6).
    const Case cases[] = {
        {"through the daemon", 3, true, 49},
        {"never written (stale)", 1, true, 6},
        {"beyond the attached entries", 5, true, 4},
        {"negative", -1, true, 4},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(beat_read_ip_route(c.node, &r, &count), Beat_Failure) << c.what;
        EXPECT_EQ(beat_get_errno(), c.error) << c.what;
    }
    ASSERT_EQ(beat_read_route(3, &r, &count), Beat_Success) << "read_route ignores the daemon flag";
    // An entry behind the current sequence number is stale.
    d.bump_sequence();
    // The entry for node 2 was readable above and has not changed; only the daemon's sequence
    // number moved on.
    EXPECT_EQ(beat_read_ip_route(2, &r, &count), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 6);
    // So is an entry claiming more than 11 addresses.
    d.set_route(2, std::vector<uint32_t>(11, lo(2)));
    // Written again after the bump, the entry is current once more. Eleven addresses of 4 bytes
    // fill the 44 bytes of a Beat_Source_Route exactly.
    ASSERT_EQ(beat_read_ip_route(2, &r, &count), Beat_Success);
    EXPECT_EQ(count, 11);
}

// Semaphore 0 counts readers and semaphore 1 is non-zero while the daemon writes. The test plays
// the writer by setting semaphore 1 itself.
TEST_F(BeatClient, AReaderCountsItselfAndWaitsWhileTheDaemonWrites) {
    FakeBeatd &d = start();
    d.set_route(2, {lo(2)});
    short me;
    // Initialises on this thread first, so the reader thread has only the route read left to do
    // and blocks at the semaphore.
    ASSERT_EQ(beat_get_my_node_number(&me), Beat_Success);
    int sem = d.semaphores();
    semctl(sem, 1, SETVAL, 1);  // the daemon is writing
    // Beat_Success is 2, so 0 can stand for a read that has not returned.
    std::atomic<int> rc{0};
    std::thread reader([&] {
        Beat_Source_Route r;
        short count;
        rc = beat_read_ip_route(2, &r, &count);
    });
    // The reader has counted itself on semaphore 0 and waits for 1.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // GETZCNT is the number of waiters for the semaphore to become zero. Polling it shows that the
    // reader is really blocked, which a fixed sleep could not; the 5 second limit keeps a broken
    // client from hanging the test here.
    while (semctl(sem, 1, GETZCNT) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // An EXPECT and not an ASSERT: returning early would destroy a joinable std::thread, which
    // ends the process.
    EXPECT_EQ(semctl(sem, 1, GETZCNT), 1) << "the reader did not wait for the writer";
    EXPECT_EQ(rc.load(), 0);
    // Zero is what the reader waits for, so this lets it go on.
    semctl(sem, 1, SETVAL, 0);
    reader.join();
    EXPECT_EQ(rc.load(), Beat_Success);
    // A count left above zero would tell a writer that a reader is still inside.
    EXPECT_EQ(semctl(sem, 0, GETVAL), 0) << "the reader did not take itself off";
}

// The node numbers in a request 151 body.
std::vector<uint32_t> routed_nodes(const Request &r) {
    // The body is a beat_route_head, then node_count 32-bit node numbers, then the length word and
    // the data. The copies avoid reading the string's bytes through misaligned pointers.
    beat_route_head h;
    std::memcpy(&h, r.data.data(), sizeof h);
    std::vector<uint32_t> n(h.node_count);
    std::memcpy(n.data(), r.data.data() + sizeof h, 4 * n.size());
    return n;
}

TEST_F(BeatClient, RoutingThroughTheDaemonSortsChecksAndBoundsItsNodesAndData) {
    FakeBeatd &d = start(loopback_config(1, {1, 2, 3, 4, 5}), 6);
    char a[] = "abc", b[] = "de";
    iovec v[2] = {{a, 3}, {b, 2}};
    // Node 5 appears twice, with another node between, so comparing neighbours in the given order
    // would miss it.
    int dup[] = {5, 3, 5};
    EXPECT_EQ(beat_daemon_route_mcast(v, 2, 2000, dup, 3), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 4);
    int three[] = {5, 3, 4};
    ASSERT_EQ(beat_daemon_route_mcast(v, 2, 2000, three, 3), Beat_Success);
    // The sort happens in the caller's own array, not in a copy.
    EXPECT_EQ(three[0], 3);
    EXPECT_EQ(three[2], 5);
    auto r = d.next(BEAT_DAEMON_ROUTING_REQUEST, 2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(routed_nodes(*r), (std::vector<uint32_t>{3, 4, 5}));
    beat_route_head h;
    std::memcpy(&h, r->data.data(), sizeof h);
    EXPECT_EQ(h.port, 2000u);
    EXPECT_EQ(h.twenty, 20u);
    EXPECT_EQ(h.one, 1u);
    EXPECT_EQ(r->length, r->data.size());
    // The head takes 56 bytes and three node numbers 12. Behind them come the length word 5 and
    // the two iovec pieces joined, 4 + 5 = 9 bytes; the explicit 9 is needed because the literal
    // contains NULs.
    EXPECT_EQ(r->data.substr(56 + 12), std::string("\5\0\0\0abcde", 9));
    int two[] = {5, 3};
    ASSERT_EQ(beat_daemon_route_mcast(v, 2, 2000, two, 2), Beat_Success);
    r = d.next(BEAT_DAEMON_ROUTING_REQUEST, 2s);
    ASSERT_TRUE(r);
    // A list of two goes out in the order given, unlike the list of three above.
    EXPECT_EQ(routed_nodes(*r), (std::vector<uint32_t>{5, 3}));
    int unmapped[] = {2, 9};
    EXPECT_EQ(beat_daemon_route_mcast(v, 2, 2000, unmapped, 2), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 4) << "a node beyond the map";
    // Node 0 lies within the map of nodes 0 to 5 but has no adapters, which gives 9 and not the
    // range error 4.
    int unconfigured[] = {2, 0};
    EXPECT_EQ(beat_daemon_route_mcast(v, 2, 2000, unconfigured, 2), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 9) << "a node of the map without adapters";
    // Duplicates are refused in a list of two as well, although such a list is not sorted.
    int same[] = {4, 4};
    EXPECT_EQ(beat_daemon_route_mcast(v, 2, 2000, same, 2), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 4);
    // 60 + 4 + data: 9424 bytes of data make 9488, one more is too long.
    std::vector<char> big(9425, 'x');
    iovec bv{big.data(), 9424};
    int one[] = {2};
    EXPECT_EQ(beat_daemon_route_mcast(&bv, 1, 2000, one, 1), Beat_Success);
    // The vector holds 9425 bytes, so the longer length still describes valid memory and only the
    // size limit can fail the call.
    bv.iov_len = 9425;
    EXPECT_EQ(beat_daemon_route_mcast(&bv, 1, 2000, one, 1), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 53);
    // A message without data is refused as a bad argument (4), not as a length problem (53).
    iovec empty{a, 0};
    EXPECT_EQ(beat_daemon_route_mcast(&empty, 1, 2000, one, 1), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 4);
}

TEST_F(BeatClient, AskedRoutesAndNoticesCarryTheNumberInTheLengthField) {
    FakeBeatd &d = start();
    beat_packet_head h{};
    h.kind = BEAT_ROUTE;
    // In a route reply this field is the number of addresses, and it becomes the count handed to
    // the caller.
    h.value = 1;
    // The remaining ten addresses are zero; a route reply has 44 bytes of data however many are in
    // use.
    uint32_t addrs[11] = {lo(3)};
    d.reply(BEAT_GET_ROUTE, packet(h, std::string(reinterpret_cast<char *>(addrs), 44)));
    Beat_Source_Route r;
    short count = 0;
    ASSERT_EQ(beat_get_route(3, &r, &count), Beat_Success) << beat_get_errno();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(r.Beat_route[0], lo(3));
    auto req = d.next(BEAT_GET_ROUTE, 2s);
    ASSERT_TRUE(req);
    // The node asked for travels in the length field, and the data is as long as that number says:
    // node 3 makes three zero bytes.
    EXPECT_EQ(req->length, 3u);
    EXPECT_EQ(req->data, std::string(3, '\0'));
    // A reply with no addresses means there is no route, reported with the same error 6 as a stale
    // entry.
    h.value = 0;
    d.reply(BEAT_GET_ROUTE, packet(h, std::string(44, '\0')));
    EXPECT_EQ(beat_get_route(3, &r, &count), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 6);
    // Node 0 is not configured here, which gives error 9.
    EXPECT_EQ(beat_get_route(0, &r, &count), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 9);

    ASSERT_EQ(beat_node_is_down(2), Beat_Success);
    req = d.next(BEAT_NODE_IS_DOWN, 2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->length, 2u);
    EXPECT_EQ(beat_adapter_may_be_down(7), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 4);
    // The flag selects between two request kinds, so both values are tried.
    ASSERT_EQ(beat_discard_stale_messages(1), Beat_Success);
    EXPECT_TRUE(d.next(BEAT_DISCARD_STALE_MESSAGES, 2s));
    ASSERT_EQ(beat_discard_stale_messages(0), Beat_Success);
    EXPECT_TRUE(d.next(BEAT_DONT_DISCARD_STALE_MESSAGES, 2s));
}

// The segment holds a 4-byte sequence number, a 148-byte status at 4, another at 152 (4 + 148) and
// the key cache at 300 (152 + 148). Distinct values are written so that a mixed-up copy shows.
TEST_F(BeatClient, SecurityInformationIsCopiedFromItsSegmentInTheirOrder) {
    FakeBeatd &d = start();
    uint8_t *seg = d.security();
    int32_t seq = 17, on_a = 1, on_b = 2, cached = 3;
    std::memcpy(seg, &seq, 4);
    std::memcpy(seg + 4 + 8, &on_a, 4);    // securityOn of the status at 4
    std::memcpy(seg + 152 + 8, &on_b, 4);  // securityOn of the status at 152
    std::memcpy(seg + 300 + 120, &cached, 4);
    int got = 0;
    ASSERT_EQ(beat_get_security_sequence(&got), Beat_Success) << beat_get_errno();
    EXPECT_EQ(got, 17);
    Beat_Security_Status first, second;
    Beat_Key_Cache cache;
    ASSERT_EQ(beat_get_security_infomation(&first, &second, &cache), Beat_Success);
    EXPECT_EQ(first.securityOn, 2) << "the status at 152 comes first";
    EXPECT_EQ(second.securityOn, 1);
    EXPECT_EQ(cache.keyCacheCount, 3);
}

TEST_F(BeatClient, LocalAdapterControlChecksTheAdapterAndMapsTheReplyStatus) {
    FakeBeatd &d = start();
    EXPECT_EQ(beat_configure_adapter(2, lo(7)), Beat_Failure) << "adapter of another node";
    EXPECT_EQ(beat_get_errno(), 4);
    // Waits a short while for a request that must not come: the client has to refuse the adapter
    // before sending anything.
    EXPECT_FALSE(d.next(BEAT_CONFIGURE_ADAPTER, 200ms)) << "sent a request for another node";
    struct Case {
        uint32_t status;
        int error;  // 0: success
    };
    // Pairs the status in the daemon's reply with the library's error number. The two number
    // ranges are unrelated: status 3 stays 3, but 1 becomes 8 and 5 becomes 50.
    for (Case c :
         {Case{0, 0}, Case{1, 8}, Case{3, 3}, Case{4, 7}, Case{5, 50}, Case{6, 51}, Case{7, 10}}) {
        beat_packet_head h{};
        h.kind = BEAT_CONFIG_ADAPTER;
        // The status travels in the head, so the reply itself has no data.
        h.value = c.status;
        d.reply(BEAT_CONFIGURE_ADAPTER, packet(h, ""));
        Beat_Rc rc = beat_configure_adapter(1, lo(7));
        EXPECT_EQ(rc, c.error ? Beat_Failure : Beat_Success) << "status " << c.status;
        if (c.error) {
            EXPECT_EQ(beat_get_errno(), c.error) << "status " << c.status;
        }
        auto req = d.next(BEAT_CONFIGURE_ADAPTER, 2s);
        ASSERT_TRUE(req);
        // Eight bytes of data, with the new address in the second half.
        ASSERT_EQ(req->data.size(), 8u);
        uint32_t a;
        std::memcpy(&a, req->data.data() + 4, 4);
        EXPECT_EQ(a, lo(7));
    }
    beat_packet_head g{};
    g.kind = BEAT_ADAPTER_GRACE;
    // The same status 7 that gives error 10 for a configure request gives 52 here, so the grace
    // request has a mapping of its own.
    g.value = 7;
    d.reply(BEAT_ADAPTER_GRACE_REQ, packet(g, ""));
    EXPECT_EQ(beat_adapter_grace(1, 30), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 52);
    // No reply is scripted for this request, and the call succeeds without one.
    ASSERT_EQ(beat_enable_adapter(1), Beat_Success);
    auto req = d.next(BEAT_ENABLE_ADAPTER, 2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->data, std::string(2, '\0'));  // network 0
}

// Hands out the same static group each time, cleared, so a pointer from an earlier call sees its
// contents wiped.
Beat_Group *new_group() {
    static Beat_Group g;
    std::memset(&g, 0, sizeof g);
    return &g;
}

TEST_F(BeatClient, EventsBecomeMembershipGroups) {
    FakeBeatd &d = start(loopback_config(1, {1, 2, 3}));
    short me;
    // Connects the client, so that the daemon has a connection to push events on.
    ASSERT_EQ(beat_get_my_node_number(&me), Beat_Success);
    Beat_Group *g = new_group();
    int events = 0;
    char name[32] = {};
    timeval limit{5, 0};

    // Adapter death with two entries.
    beat_packet_head h{};
    h.kind = BEAT_ADAPTER_DEATH;
    std::strcpy(h.subscription_name, "watch");
    std::strcpy(h.ffdc_id, "FFDCID");
    uint32_t entries[] = {1, lo(1), 7, lo(3), 0x08000005u};
    d.push(packet(h, std::string(reinterpret_cast<char *>(entries), sizeof entries)));
    ASSERT_EQ(beat_get_event_message(&limit, &events, name, g), Beat_Success) << beat_get_errno();
    EXPECT_EQ(events, BEAT_EVENT_DEATH);
    EXPECT_STREQ(name, "watch");
    EXPECT_EQ(g->Beat_group_type, Beat_Adapter_Group);
    EXPECT_EQ(g->Beat_num_adapters, 2);
    // A death event names no leader and no incarnation, so both fields hold all ones.
    EXPECT_EQ(g->Beat_group_leader, 0xffff);
    EXPECT_EQ(g->Beat_group_incarnation, 0xffffffffu);
    EXPECT_EQ(g->Beat_group_status, Beat_Group_Unstable);
    Beat_Adapter_Identifier id;
    ASSERT_EQ(beat_get_adapter_id(g, 3, &id), Beat_Success);
    EXPECT_EQ(beat_adapter_incarnation(&id), 5u);
    EXPECT_EQ(beat_has_adapter_died_because_removed(&id), Beat_True);
    EXPECT_EQ(beat_is_adapter_in_group(g, 2), 0);
    std::vector<int> members;
    for (Beat_Rc rc = beat_get_first_adapter(g, &id); rc == Beat_Success;
         rc = beat_get_next_adapter(g, &id))
        members.push_back(id.Beat_adapter_number);
    EXPECT_EQ(members, (std::vector<int>{1, 3}));
    // The group id depends on a new-group event; until one has arrived the call fails with 3.
    EXPECT_EQ(beat_get_group_id(g, &id), Beat_Failure) << "no new-group event yet";
    EXPECT_EQ(beat_get_errno(), 3);
    fc_eid_t fid;
    ASSERT_EQ(beat_get_FFDC_id(g, &fid), Beat_Success);
    EXPECT_STREQ(fid, "FFDCID");

    // A new adapter group names its leader and incarnation.
    h.kind = BEAT_ADAPTER_NEW_GROUP;
    h.leader_id[0] = lo(2);
    h.group_id[1] = 42;
    h.group_status = Beat_Group_Stable;
    // Last index 0, thus one entry: adapter 2 with incarnation 9.
    uint32_t one[] = {0, lo(2), 9};
    d.push(packet(h, std::string(reinterpret_cast<char *>(one), sizeof one)));
    ASSERT_EQ(beat_get_event_message(&limit, &events, name, g), Beat_Success);
    EXPECT_EQ(events, BEAT_EVENT_NEW_GROUP);
    ASSERT_EQ(beat_get_group_id(g, &id), Beat_Success);
    int status = -1;
    ASSERT_EQ(beat_get_group_status(g, &status), Beat_Success);
    EXPECT_EQ(status, Beat_Group_Stable);
    EXPECT_EQ(id.Beat_adapter_number, 2);
    EXPECT_EQ(id.Beat_incarnation, 42u);
    ASSERT_EQ(beat_get_group_leader_id(g, &id), Beat_Success);
    // 9 is the leader's own incarnation from its entry, as opposed to the group's 42 above.
    EXPECT_EQ(id.Beat_incarnation, 9u);

    // Node death: one word per node.
    h = beat_packet_head{};
    h.kind = BEAT_NODE_DEATH;
    std::strcpy(h.subscription_name, "nodes");
    // The position is the node number and a non-zero word puts that node in the group, here 1 and
    // 3.
    uint32_t nodes[] = {0, 1, 0, 1};
    d.push(packet(h, std::string(reinterpret_cast<char *>(nodes), sizeof nodes)));
    ASSERT_EQ(beat_get_event_message(&limit, &events, name, g), Beat_Success);
    EXPECT_EQ(g->Beat_group_type, Beat_Node_Group);
    EXPECT_EQ(g->Beat_num_nodes, 2);
    EXPECT_EQ(beat_is_node_in_group(g, 3), 1);
    EXPECT_EQ(beat_is_node_in_group(g, 2), 0);
    short node;
    members.clear();
    for (Beat_Rc rc = beat_get_first_node(g, &node); rc == Beat_Success;
         rc = beat_get_next_node(g, &node))
        members.push_back(node);
    EXPECT_EQ(members, (std::vector<int>{1, 3}));

    // An adapter address nobody configured, a list longer than its packet,
    // an unexpected kind.
    h.kind = BEAT_ADAPTER_JOIN;
    uint32_t unknown[] = {0, lo(77), 1};
    d.push(packet(h, std::string(reinterpret_cast<char *>(unknown), sizeof unknown)));
    EXPECT_EQ(beat_get_event_message(&limit, &events, name, g), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 10);
    // Last index 1000 promises 1001 entries where the packet carries one.
    uint32_t lying[] = {1000, lo(1), 1};
    d.push(packet(h, std::string(reinterpret_cast<char *>(lying), sizeof lying)));
    EXPECT_EQ(beat_get_event_message(&limit, &events, name, g), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 10);
    // The length word framed each bad packet correctly, so the stream stays usable and the next
    // packet is read as usual.
    h.kind = BEAT_ROUTE;
    d.push(packet(h, ""));
    EXPECT_EQ(beat_get_event_message(&limit, &events, name, g), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 10);

    // Nothing within the limit, then the daemon goes away.
    timeval short_limit{0, 100000};
    // 100000 microseconds, a tenth of a second. Running out of time is error 2, and the connection
    // survives it.
    EXPECT_EQ(beat_get_event_message(&short_limit, &events, name, g), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 2);
    d.close_client();
    EXPECT_EQ(beat_get_event_message(&limit, &events, name, g), Beat_Failure);
    // The end of the stream has its own error, 16, distinct from the timeout's 2.
    EXPECT_EQ(beat_get_errno(), 16);
}

TEST_F(BeatClient, APacketLengthBeyondTheLargestPacketEndsTheStream) {
    FakeBeatd &d = start();
    short me;
    ASSERT_EQ(beat_get_my_node_number(&me), Beat_Success);
    // One more than Beat_Max_Packet, the smallest length that is refused.
    uint32_t len = 525692;
    d.push_raw(std::string(reinterpret_cast<char *>(&len), 4) + std::string(64, 'x'));
    Beat_Group *g = new_group();
    int events;
    timeval limit{5, 0};
    // The name pointer may be null when the caller does not want the subscription's name.
    EXPECT_EQ(beat_get_event_message(&limit, &events, nullptr, g), Beat_Failure);
    // The first call reports the bad length as a read error (12). receive() has marked the stream
    // as ended by then, so the second call gives 16 without reading.
    EXPECT_EQ(beat_get_errno(), 12);
    // The bytes behind the bad length are not read as a packet.
    EXPECT_EQ(beat_get_event_message(&limit, &events, nullptr, g), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 16);
}

TEST_F(BeatClient, SubscriptionGroupsKeepBitsCountsAndTypes) {
    Config c = loopback_config(1, {1, 2, 3});
    c.adapters_per_node = 4;
    c.max_nodes = 4;
    // Turns adapters 1, 2 and 3 into 6, 10 and 14, which is position 2 on nodes 1, 2 and 3 with 4
    // adapters per node.
    for (beat_adapter &a : c.adapters) a.adapter_num = static_cast<uint16_t>(a.adapter_num * 4 + 2);
    beat_network second{};
    std::strncpy(second.network_name, "second", sizeof second.network_name);
    c.networks.push_back(second);
    FakeBeatd &d = start(c);
    Beat_Subscription_Group g;
    ASSERT_EQ(beat_empty_subscription_group(&g), Beat_Success) << beat_get_errno();
    ASSERT_EQ(beat_add_adapter_to_subscription_group(&g, 10), Beat_Success) << beat_get_errno();
    EXPECT_EQ(g.Beat_subscription_type, Beat_Adapter_Subscription);
    // Adapter 10 is in byte 10 / 8 = 1 at bit 10 % 8 = 2, counted from the high end: 0x80 >> 2 =
    // 0x20.
    EXPECT_EQ(g.Beat_adapter_list[1], 0x20);
    EXPECT_EQ(g.Beat_num_adapters, 1);
    ASSERT_EQ(beat_add_adapter_to_subscription_group(&g, 10), Beat_Success);
    // Adding the same adapter again succeeds but must not raise the count, since the bit was
    // already set.
    EXPECT_EQ(g.Beat_num_adapters, 1);
    // The first member fixed the group's type as adapters, so a node no longer fits.
    EXPECT_EQ(beat_add_node_to_subscription_group(&g, 1), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 11);
    EXPECT_EQ(beat_subscribe("w", &g, 8), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 4);

    beat_empty_subscription_group(&g);
    ASSERT_EQ(beat_add_network_to_subscription_group(&g, 0), Beat_Success);
    // Adapters 6, 10 and 14 are all on network 0.
    EXPECT_EQ(g.Beat_num_adapters, 3);
    EXPECT_EQ(beat_add_network_to_subscription_group(&g, 1), Beat_Failure);
    EXPECT_EQ(beat_get_errno(), 11);

    // Every configured adapter: sent as all-adapters, kept as adapters.
    ASSERT_EQ(beat_add_all_adapters_to_subscription_group(&g), Beat_Success);
    ASSERT_EQ(beat_subscribe("all", &g, 3), Beat_Success);
    EXPECT_EQ(g.Beat_subscription_type, Beat_Adapter_Subscription);
    auto req = d.next(BEAT_SUBSCRIBE, 2s);
    ASSERT_TRUE(req);
    ASSERT_EQ(req->data.size(), 4148u);
    beat_subscription_group sent;
    std::memcpy(&sent, req->data.data(), sizeof sent);
    // Only the copy that is sent changes its type; the caller's group was checked just above and
    // stays an adapter subscription, so it can still be edited.
    EXPECT_EQ(sent.type, BEAT_ALL_ADAPTERS_SUBSCRIPTION);
    EXPECT_EQ(sent.events, 3u);
    EXPECT_STREQ(sent.name, "all");
    EXPECT_EQ(sent.count, 3);
    // One adapter fewer is a plain adapter subscription.
    ASSERT_EQ(beat_remove_adapter_from_subscription_group(&g, 6), Beat_Success);
    EXPECT_EQ(g.Beat_num_adapters, 2);
    ASSERT_EQ(beat_subscribe("some", &g, 1), Beat_Success);
    req = d.next(BEAT_SUBSCRIBE, 2s);
    ASSERT_TRUE(req);
    std::memcpy(&sent, req->data.data(), sizeof sent);
    EXPECT_EQ(sent.type, BEAT_ADAPTER_SUBSCRIPTION);
    short a;
    std::vector<short> bits;
    for (Beat_Rc rc = beat_get_first_subscription_adapter(&g, &a); rc == Beat_Success;
         rc = beat_get_next_subscription_adapter(&g, &a))
        bits.push_back(a);
    // Adapter 6 was removed, and the iteration walks the remaining bits in ascending order.
    EXPECT_EQ(bits, (std::vector<short>{10, 14}));

    ASSERT_EQ(beat_unsubscribe("some"), Beat_Success);
    req = d.next(BEAT_UNSUBSCRIBE, 2s);
    ASSERT_TRUE(req);
    // The name is sent with its terminating NUL, four characters and one byte more.
    EXPECT_EQ(req->data, std::string("some\0", 5));
    EXPECT_EQ(beat_unsubscribe(std::string(32, 'n').c_str()), Beat_Failure);
}

TEST(BeatSocket, FramesPacketsAndNoticesTheEndOfTheStream) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char tmpl[] = "/tmp/beat_sock.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/s";
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    unlink(path.c_str());
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    // Connecting before accept works because the listening socket queues the connection.
    Beat_Csock s(path.c_str());
    ASSERT_EQ(s.Error(), 0);
    int peer = accept(l, nullptr, nullptr);
    char ten[] = "0123456789";
    ASSERT_EQ(s.send(ten, 10), Beat_Success);
    char buf[32];
    // Four bytes of length and ten of message, sent in one call and so read together here.
    ASSERT_EQ(read(peer, buf, sizeof buf), 14);
    uint32_t len;
    std::memcpy(&len, buf, 4);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(std::string(buf + 4, 10), ten);
    // A framed packet back, then the end.
    ASSERT_EQ(write(peer, "\3\0\0\0xyz", 7), 7);
    char *got = nullptr;
    int glen = 0;
    // The peer's frame has length word 3 in little-endian order, and the length handed back counts
    // the three message bytes without that word.
    ASSERT_EQ(s.receive(&got, glen), Beat_Success);
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(glen)), "xyz");
    delete[] got;
    close(peer);
    // With the peer closed, the read of the length word returns 0 bytes, which sets both kClosed
    // and the end-of-stream flag.
    EXPECT_EQ(s.receive(&got, glen), Beat_Failure);
    EXPECT_EQ(s.Error(), Beat_Csock::kClosed);
    EXPECT_EQ(s.eof(), Beat_True);
    close(l);
    unlink(path.c_str());
    rmdir(tmpl);
    close(sv[0]);
    close(sv[1]);
}

TEST(BeatSelect, CountsCallsWaitsWithPollAndTakesHighDescriptors) {
    Beat_Select fresh;
    // A new Beat_Select has a zero limit, so a wait on no descriptors returns at once and counts
    // as success.
    EXPECT_EQ(fresh.wait(), Beat_Success) << "nothing set: an immediate answer";
    Beat_Select s;
    s.rd_set(5);
    s.rd_set(5);
    s.rd_clr(5);
    EXPECT_NE(s.rd_fds_ptr, nullptr) << "two sets and one clear leave the set counted";
    s.rd_clr(5);
    EXPECT_EQ(s.rd_fds_ptr, nullptr);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // F_DUPFD returns the lowest free descriptor from 1500 up, above the 1024 that a plain fd_set
    // can hold. The process's limit on open files has to allow it.
    int high = fcntl(p[0], F_DUPFD, 1500);
    ASSERT_GE(high, 1500);
    s.rd_set(high);
    s.timeout(timeval{0, 0});
    ASSERT_EQ(s.wait(), Beat_Success);
    // The wait succeeds with nothing ready and takes the descriptor out of the set.
    EXPECT_EQ(s.rd_isset(high), 0) << "nothing to read yet";
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // Needed again because the previous wait cleared the bit; without it the next wait would watch
    // nothing.
    s.rd_set(high);
    s.timeout(timeval{5, 0});
    ASSERT_EQ(s.wait(), Beat_Success);
    EXPECT_EQ(s.rd_isset(high), 1);
    close(high);
    // Clears the bit, the count and the pointer together, so the calls made so far do not affect
    // the last check.
    s.rd_zero();
    s.rd_set(high);  // closed: a bad descriptor
    EXPECT_EQ(s.wait(), Beat_Failure);
    EXPECT_EQ(s.Error(), Beat_Select::kBadFd);
    close(p[0]);
    close(p[1]);
}

}  // namespace
