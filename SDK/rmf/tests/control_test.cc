/*
 * Tests the manager, class and resource framework by playing the library's part. A test calls the
 * stub tables that the framework handed over, passing response records from rec(), and then checks
 * which answers the fake recorded and in what order. Results scripted into the fake drive the
 * failure paths, and its recorded sleeps show the waiting without spending the time. The later
 * tests follow reference counts through binding, deletion and a race between two threads.
 */
#include <pv/rmf.h>
#include <pv/testing/join.h>
#include <pv/tr_file.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "control_support.h"

namespace rmftest {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// There is one static record per type, reset on each call. Two calls with the same R return the
// same address, so an earlier response of that type must be finished with before the next is asked
// for.
template <class R>
R *rec() {
    static R r;
    r = loggingRecord<R>();
    return &r;
}

// ---- manager ----

TEST_F(ControlTest, TheManagerStartsTheLibraryWithItsOwnStubs) {
    // The global pRmcp has to point at the live manager.
    EXPECT_EQ(pRmcp, rmcp);
    EXPECT_EQ(fake.initName, "ZEL.TestRM");
    // The library is given the manager's own address as its token, which is what the stubs later
    // receive as their first argument.
    EXPECT_EQ(fake.initToken, rmcp);
    EXPECT_EQ(rmcp->getLibraryToken(), fakeLibToken());
    EXPECT_STREQ(rmcp->getClusterName(), "XK");
    EXPECT_STREQ(rmcp->getClusterId(), "id-1");
    EXPECT_EQ(rmcp->getNodeNumber(), 7);
    // The services stay the library's.
    int fd = -1;
    EXPECT_EQ(rmcp->getDescriptor(&fd), 0);
    EXPECT_EQ(fd, 42);
    // Starts with text in it so that an untouched buffer would show. The scripted failure means
    // the library supplies no name, and the caller still has to end up with an empty string.
    char name[16] = "stale";
    fake.script("GetResourceClassName", {0x1000000 + 9});
    // The library's 0x1000009 is not passed on as it is: the caller gets common error 7.
    EXPECT_EQ(rmcp->getResourceClassName(99, name, sizeof name), RM_COMMON_ERROR(7));
    EXPECT_STREQ(name, "");  // emptied before the call

    // A second manager fails to start. Its constructor throws, and pRmcp must still name the first
    // one and not the object that never came to be.
    fake.initResult = 0x1000004;
    EXPECT_THROW(LogManager(), RMOperErrorV1);
    EXPECT_EQ(pRmcp, rmcp);
    fake.initResult = 0;
}

// One row of the bind table: what the library asks for, how createRCCP behaves and which answers
// must come back.
struct BindCase {
    const char *name;
    pv_uint16_t classId;
    // Null means that no hook is installed, so the framework's default createRCCP runs.
    std::function<RMRccpV1 *(RMRmcpV1 *, const char *, cu_error_t **)> create;
    // The expected answers for the record, in order, including the closing ResponseComplete.
    Strings entries;
    std::uint64_t errorId;
    // Left empty where the text is not checked.
    std::string text;  // of the error answer
};

// Walks through the ways a bind can fail, then checks what the last row left behind.
TEST_F(ControlTest, BindingAClassAnswersAsTheManagerRulesSay) {
    // Id 9 is not registered with the fake, so it has no name to create from. Id 4 is registered
    // but has no class yet, so each such row reaches createRCCP. The row that makes a class must
    // stay last: after it, id 4 would be found and the hook skipped.
    const std::vector<BindCase> cases = {
        {"unknown id",
         9,
         nullptr,
         {"BindRCCPErrorResponse", "ResponseComplete"},
         0x10009,
         "Class name is invalid."},
        {"default createRCCP",
         4,
         nullptr,
         {"BindRCCPErrorResponse", "ResponseComplete"},
         0x10009,
         ""},
        {"null without error",
         4,
         [](RMRmcpV1 *, const char *, cu_error_t **) -> RMRccpV1 * { return nullptr; },
         {"BindRCCPErrorResponse", "ResponseComplete"},
         0x10007,
         "Class name is invalid"},
        {"class and error",
         4,
         [](RMRmcpV1 *m, const char *name, cu_error_t **e) -> RMRccpV1 * {
             // Fills in the error and still returns a class. Both count: the error answer comes
             // first, then the normal bind answer.
             RMPkgCommonErrorV1(RM_COMMON_ERROR(1), nullptr, e);
             return new LogClass(m, name);
         },
         {"BindRCCPErrorResponse", "BindRCCPResponse", "ResponseComplete"},
         0x10001,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear();
        // The hook has one parameter fewer than the table's function, so the lambda adds the
        // manager. The empty function in the other branch also clears the hook of the row before.
        rmcp->create = c.create
                           ? [&](const char *n, cu_error_t **e) { return c.create(rmcp, n, e); }
                           : std::function<RMRccpV1 *(const char *, cu_error_t **)>();
        // The token 0x77 is just a recognisable value. It must come back in the error answer and
        // end up on the class that is made.
        rm_bind_RCCP_data data{c.classId, reinterpret_cast<rm_lib_token_t>(0x77)};
        auto *r = rec<rm_bind_RCCP_response>();
        fake.initTable.BindRCCP(rmcp, r, &data, 1);
        // Keeps only calls made on this record, so any other library call during the bind does not
        // upset the comparison.
        Strings got;
        for (auto &call : fake.calls())
            if (call.record == r) got.push_back(call.entry);
        EXPECT_EQ(got, c.entries);
        auto calls = fake.calls();
        for (auto &call : calls) {
            if (call.entry != "BindRCCPErrorResponse") continue;
            // An error answer carries the token of the failed element, so the library can tell
            // which one it was, and then the error id.
            EXPECT_EQ(call.args, (Args{0x77, c.errorId}));
            if (!c.text.empty()) {
                EXPECT_EQ(call.text, c.text);
            }
        }
    }
    // A class made by the last case is bound; a class that exists is reused
    // and takes the new token.
    RMRccpV1 *made = rmcp->findRccpById(4);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getLibraryToken(), reinterpret_cast<rm_lib_token_t>(0x77));
    fake.clear();
    rm_bind_RCCP_data again{3, reinterpret_cast<rm_lib_token_t>(0x78)};
    fake.initTable.BindRCCP(rmcp, rec<rm_bind_RCCP_response>(), &again, 1);
    // The full list of calls is compared here, so reusing an existing class must cost no other
    // library call.
    EXPECT_EQ(fake.entries(), (Strings{"BindRCCPResponse", "ResponseComplete"}));
    EXPECT_EQ(rccp->getLibraryToken(), reinterpret_cast<rm_lib_token_t>(0x78));
    EXPECT_EQ(rmcp->findRccpById(3), rccp);
}

// One failing element must not stop the others from being answered or the response from being
// completed.
TEST_F(ControlTest, AThrowingCreateRccpLeavesTheRestOfTheBindAnswered) {
    rmcp->create = [](const char *, cu_error_t **) -> RMRccpV1 * { throw std::bad_alloc(); };
    // The first element names the existing class 3 and never reaches the hook. The other two name
    // class 4, and since the first throw leaves no class behind, the hook throws for both.
    rm_bind_RCCP_data data[3] = {{3, reinterpret_cast<rm_lib_token_t>(0x71)},
                                 {4, reinterpret_cast<rm_lib_token_t>(0x72)},
                                 {4, reinterpret_cast<rm_lib_token_t>(0x73)}};
    // The stub has to catch the exception itself and turn it into an error answer for that
    // element.
    EXPECT_NO_THROW(fake.initTable.BindRCCP(rmcp, rec<rm_bind_RCCP_response>(), data, 3));
    auto calls = fake.calls();
    Strings answers;
    for (auto &c : calls)
        if (c.entry.find("Response") != std::string::npos) answers.push_back(c.entry);
    EXPECT_EQ(answers, (Strings{"BindRCCPResponse", "BindRCCPErrorResponse",
                                "BindRCCPErrorResponse", "ResponseComplete"}));
    for (auto &c : calls)
        if (c.entry == "BindRCCPErrorResponse") {
            // The error id is the last argument, after the token.
            EXPECT_EQ(c.args.back(), static_cast<std::uint64_t>(RM_ERROR_OPERATION));
        }
    EXPECT_EQ(calls.back().entry, "ResponseComplete");
}

// The same class is listed twice on purpose. The first unbind clears the token, so the second
// finds the class already unbound.
TEST_F(ControlTest, UnbindingAClassKeepsItAndAnUnboundOneIsAnError) {
    rccp->setLibraryToken(reinterpret_cast<rm_lib_token_t>(0x55));
    RMRccpV1 *classes[2] = {rccp, rccp};
    fake.initTable.UnbindRCCP(rmcp, rec<rm_unbind_RCCP_response>(),
                              reinterpret_cast<rm_object_handle_t *>(classes), 2);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u);
    // The answer carries the old token 0x55 with result 0, so the token has to be read before it
    // is cleared.
    EXPECT_EQ(calls[0].args, (Args{0x55, 0}));
    // The token is null by now, and the error id takes the place of the 0 result.
    EXPECT_EQ(calls[1].args, (Args{0, 0x10008}));
    EXPECT_EQ(calls[1].text, "Invalid object handle.");
    EXPECT_EQ(calls[2].entry, "ResponseComplete");
    // Unbinding ends the tie to the library only. The class object stays with the manager and can
    // be bound again.
    EXPECT_FALSE(rccp->isBoundTo());
    EXPECT_EQ(rmcp->findRccpByName("ZEL.Test"), rccp);
}

// Makes run() public so that a test can drive the dispatch loop on its own thread and see it
// return.
class LoopRunnable : public RMRunnableV1 {
  public:
    LoopRunnable() : RMRunnableV1(0, 0, 1, 1) {}
    using RMRunnableV1::run;
};

// The loop must survive every result except the quiesced one, and wait between tries.
TEST_F(ControlTest, ADispatchThreadLeavesOnlyWhenQuiescedAndBacksOffMeanwhile) {
    // Ten results: failures at places 0, 1 and 3 to 8, a success at place 2 and the quiesced code
    // last.
    std::vector<int> results(9, 0x1000007);
    results[2] = 0;
    results.push_back(RM_EQUIESCED);
    fake.script("DispatchRequests", results);
    LoopRunnable loop;
    EXPECT_EQ(loop.run(rmcp), nullptr);
    int dispatches = 0;
    for (auto &e : fake.entries()) dispatches += e == "DispatchRequests";
    EXPECT_EQ(dispatches, 10);
    // Nine waits for ten dispatches, as the quiesced result ends the loop at once. The wait
    // doubles from 10000 to 640000, and the next step, 1280000, is cut to 1000000. The success in
    // third place does not start it over: the wait after it is 40000.
    EXPECT_EQ(fake.sleeps, (std::vector<unsigned int>{10000, 20000, 40000, 80000, 160000, 320000,
                                                      640000, 1000000, 1000000}));
    int errors = 0;
    for (auto &r : of_type(records(), pv::tr::kError)) errors += r.routine == "DispatchRequests";
    EXPECT_EQ(errors, 9);
}

// A failed quiesce is traced but does not stop the shutdown, and rm_term is tried again for as
// long as it says the library is not quiesced.
TEST_F(ControlTest, EndingTheLibraryWaitsForTheQuiesceAndHappensOnce) {
    fake.script("rm_quiesce", {0x1000007});
    fake.script("rm_term", {RM_ENOT_QUIESCED, RM_ENOT_QUIESCED, 0});
    rmcp->termRMapi();
    EXPECT_EQ(fake.entries(),
              (Strings{"rm_quiesce", "rm_term", "sleep", "rm_term", "sleep", "rm_term"}));
    // Unlike the dispatch loop, this wait stays at 10000 from one try to the next.
    EXPECT_EQ(fake.sleeps, (std::vector<unsigned int>{10000, 10000}));
    auto errors = of_type(records(), pv::tr::kError);
    ASSERT_FALSE(errors.empty());
    // The last error traced is the one from rm_quiesce, so the two not-quiesced results leave no
    // later error record.
    EXPECT_EQ(errors.back().routine, "rm_quiesce");
    // The null token marks the library as ended. The second termRMapi() and the cleanup() below
    // then make no library call.
    EXPECT_EQ(rmcp->getLibraryToken(), nullptr);
    fake.clear();
    rmcp->termRMapi();
    rmcp->cleanup();  // also deletes the class
    EXPECT_TRUE(fake.entries().empty());
    EXPECT_EQ(rmcp->findRccpById(3), nullptr);
    rccp = nullptr;
}

// A thread that runs until its own gate opens.
class GateRunnable : public RMRunnableV1 {
  public:
    GateRunnable() : RMRunnableV1(0, 0, 1, 1) {}
    // The gate is opened first so that the thread can leave its wait. Stopping it here, before the
    // members go, keeps the thread from using a mutex and condition that are already destroyed.
    ~GateRunnable() override {
        open();
        syncStop();
    }
    // The flag is set under the mutex so that the wake-up cannot fall between the thread's test
    // and its wait. Calling it again does no harm, which the destructor relies on.
    void open() {
        std::lock_guard<std::mutex> hold(itsMutex);
        itsOpen = true;
        itsCond.notify_all();
    }

  protected:
    // Tests the flag before sleeping, so a gate opened before the thread gets here lets it
    // straight through.
    void *run(void *) override {
        std::unique_lock<std::mutex> hold(itsMutex);
        itsCond.wait(hold, [&] { return itsOpen; });
        return nullptr;
    }

  private:
    std::mutex itsMutex;
    std::condition_variable itsCond;
    // Guarded by itsMutex. It goes from false to true once and never back.
    bool itsOpen = false;
};

// Fills every thread slot, shows that one more is refused, then frees a single slot and shows that
// it can be used again exactly once.
TEST_F(ControlTest, TheTwoHundredFiftySeventhThreadIsRefusedUntilOneEnds) {
    // Gives any dispatch thread the quiesced result, so that its loop ends.
    fake.script("DispatchRequests", std::vector<int>(4, RM_EQUIESCED));
    std::vector<GateRunnable *> gates;
    for (int i = 0; i < RMRmcpV1::kMaxThreads; ++i) {
        auto *g = new GateRunnable;
        // Each gate is already running when it is handed over, and startCallbackThread reports the
        // id of that same thread.
        g->start(nullptr);
        pthread_t id = 0;
        rmcp->startCallbackThread(&id, g);  // the manager owns it from here
        EXPECT_EQ(id, g->getThreadId());
        gates.push_back(g);
    }
    pthread_t id = 0;
    // All kMaxThreads slots hold a running thread, so the start has to throw.
    EXPECT_THROW(rmcp->start(&id), RMTooManyThreadsV1);
    gates[17]->open();
    // The limit turns a thread that never ends into a failed check instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (gates[17]->getRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(gates[17]->getRunning()) << "thread of slot 17 did not end";
    // The dispatch thread must still be running when the next start looks.
    fake.holdDispatch();
    EXPECT_NO_THROW(rmcp->start(&id));  // slot 17 again, with a dispatch thread
    EXPECT_NE(id, pthread_t{});
    // The one free slot is taken by the dispatch thread, held in the fake so that it cannot end
    // early. The table is full again.
    EXPECT_THROW(rmcp->start(nullptr), RMTooManyThreadsV1);
    // Lets the held dispatch thread go on to its scripted quiesced result.
    fake.releaseDispatch();
    for (std::size_t i = 0; i < gates.size(); ++i)
        if (i != 17) gates[i]->open();
    // The manager's destructor stops and deletes every runnable. Let the
    // opened threads end first: cancelling one in the middle of its wake-up
    // trips the address sanitizer's own unwinding check.
    deadline = std::chrono::steady_clock::now() + 20s;
    // Slot 17 is skipped because it now belongs to the dispatch thread, so the old gates[17]
    // pointer is not used again.
    for (std::size_t i = 0; i < gates.size(); ++i)
        while (i != 17 && gates[i]->getRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
}

// ---- classes and resources ----

TEST_F(ControlTest, AClassNeedsAName) {
    // A null name and an empty one are refused alike, by an exception from the constructor.
    EXPECT_THROW(RMRccpV1(nullptr, RM_OBJECT_BASIC, rmcp), RMClassNameMissingV1);
    EXPECT_THROW(RMRccpV1("", RM_OBJECT_BASIC, rmcp), RMClassNameMissingV1);
    EXPECT_EQ(rccp->getResourceClassId(), 3);
    EXPECT_STREQ(rccp->getResourceClassName(), "ZEL.Test");
}

// The plain finder and the reserving one must agree on each query, and both must stop seeing a
// resource once it is deleted, even while someone still holds it.
TEST_F(ControlTest, FindersFollowTheLocationBitAndPassOverDeletedResources) {
    pv_resource_handle_t floating = handle(1), fixed = handle(2, 5, true);
    auto *a = new LogResource(&floating, rccp);
    auto *b = new LogResource(&fixed, rccp);
    struct Case {
        pv_resource_handle_t query;
        RMRcpV1 *found;
    };
    // Resource a ignores the node, so a query with node 9 still finds it. Resource b is tied to
    // node 5, so node 6 finds nothing.
    const Case cases[] = {
        {handle(1), a},          {handle(1, 9), a},  // location not significant
        {handle(2, 5, true), b}, {handle(2, 6, true), nullptr},
        {handle(3), nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rccp->findRcpByHandle(&c.query), c.found);
        RMRcpV1 *reserved = rccp->findAndReserveRcp(&c.query);
        EXPECT_EQ(reserved, c.found);
        if (reserved != nullptr) {
            // One reference from creation and one from the finder. Giving the second back keeps
            // the count at 1 for the next row.
            EXPECT_EQ(reserved->getRefCount(), 2u);
            reserved->unreserve();
        }
    }
    // The extra reference keeps the object alive through deleteRcp(), which takes the count from 2
    // to 1. Without it a would be freed at once and the checks could not tell hidden from gone.
    a->reserve();
    a->deleteRcp();
    EXPECT_EQ(rccp->findRcpByHandle(&floating), nullptr);
    EXPECT_EQ(rccp->findAndReserveRcp(&floating), nullptr);
    std::vector<std::pair<RMRcpV1 *, int>> seen;
    // The callback captures nothing so that it can pass as a plain function pointer. The vector
    // reaches it through the untyped argument.
    rccp->enumerateRcps(
        [](void *t, RMRcpV1 *r, int last) {
            static_cast<std::vector<std::pair<RMRcpV1 *, int>> *>(t)->emplace_back(r, last);
            return 1;
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<std::pair<RMRcpV1 *, int>>{{b, 0}}));  // a is deleted, not last
    // Drops the last reference, which frees a.
    a->unreserve();
}

// Follows the count through bind, rebind, delete and unbind, with the framework's own binding
// switched on.
TEST_F(ControlTest, BindingHoldsOneReferenceThatUnbindingDrops) {
    rccp->passBind = true;
    int destroyed = 0;
    pv_resource_handle_t h = handle(1), unknown = handle(8);
    auto *rcp = new LogResource(&h, rccp, &destroyed);
    auto *t1 = reinterpret_cast<rm_lib_token_t>(0x61), *t2 = reinterpret_cast<rm_lib_token_t>(0x62);
    rm_bind_RCP_data bind[2] = {{&h, t1}, {&unknown, t2}};
    // The first handle matches the existing resource and is answered with its token and address.
    // The second matches nothing and goes to createRCP, whose default fails.
    rccp->getRccpMethods()->BindRCP(rccp, rec<rm_bind_RCP_response>(), bind, 2);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, (Args{0x61, word(rcp)}));
    EXPECT_EQ(calls[1].args, (Args{0x62, 0x1000a}));  // the default createRCP's error
    // Creation holds one reference and the binding the other.
    EXPECT_EQ(rcp->getRefCount(), 2u);
    EXPECT_EQ(rcp->getLibraryToken(), t1);

    rm_bind_RCP_data rebind{&h, t2};
    rccp->getRccpMethods()->BindRCP(rccp, rec<rm_bind_RCP_response>(), &rebind, 1);
    // Binding again replaces the token but takes no further reference. A count of 3 here would
    // leave the resource alive after a single unbind.
    EXPECT_EQ(rcp->getRefCount(), 2u);
    EXPECT_EQ(rcp->getLibraryToken(), t2);

    rcp->deleteRcp();  // bound: stays until unbound
    EXPECT_EQ(destroyed, 0);
    fake.clear();
    // The list has two entries but the call passes a count of 1, so only the first is unbound.
    RMRcpV1 *list[2] = {rcp, rcp};
    rccp->getRccpMethods()->UnbindRCP(rccp, rec<rm_unbind_RCP_response>(),
                                      reinterpret_cast<rm_object_handle_t *>(list), 1);
    // deleteRcp() took the count from 2 to 1, and the unbind takes it to 0.
    EXPECT_EQ(destroyed, 1);
    calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The token reported is 0x62 from the rebind, not the first one.
    EXPECT_EQ(calls[0].args, (Args{0x62, 0}));

    // Unbinding what is not bound, and a createRCP that gives nothing.
    pv_resource_handle_t h2 = handle(2);
    auto *other = new LogResource(&h2, rccp, &destroyed);
    RMRcpV1 *one[1] = {other};
    fake.clear();
    rccp->getRccpMethods()->UnbindRCP(rccp, rec<rm_unbind_RCP_response>(),
                                      reinterpret_cast<rm_object_handle_t *>(one), 1);
    calls = fake.calls();
    EXPECT_EQ(calls[0].args, (Args{0, 0x10008}));
    EXPECT_EQ(calls[0].text, "Invalid handle specified.");
    rccp->create = [](pv_resource_handle_t *, cu_error_t **) -> RMRcpV1 * { return nullptr; };
    fake.clear();
    rccp->getRccpMethods()->BindRCP(rccp, rec<rm_bind_RCP_response>(), &bind[1], 1);
    calls = fake.calls();
    // Null without an error still needs an answer, so the framework supplies 0x10008 itself.
    EXPECT_EQ(calls[0].args, (Args{0x62, 0x10008}));
    EXPECT_EQ(calls[0].text, "Invalid Handle");

    // A resource the class makes for the binding holds the binding's
    // reference as well as its creation reference.
    RMRcpV1 *made = nullptr;
    rccp->create = [&](pv_resource_handle_t *handle, cu_error_t **) -> RMRcpV1 * {
        return made = new LogResource(handle, rccp, &destroyed);
    };
    rccp->getRccpMethods()->BindRCP(rccp, rec<rm_bind_RCP_response>(), &bind[1], 1);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getRefCount(), 2u);
    made->deleteRcp();
    // Only the creation reference went, taking the count from 2 to 1, so the total still shows
    // just the first resource.
    EXPECT_EQ(destroyed, 1);
}

// Covers three endings: a delete repeated while someone holds the resource, a delete of the last
// reference, and the class going away with resources still in it.
TEST_F(ControlTest, DeleteRcpIsIdempotentAndTheClassDeletesWhatIsLeft) {
    int destroyed = 0;
    pv_resource_handle_t h = handle(1), h2 = handle(2);
    auto *rcp = new LogResource(&h, rccp, &destroyed);
    rcp->reserve();
    rcp->deleteRcp();
    rcp->deleteRcp();
    // reserve() makes the count 2 and the first delete makes it 1. If the second delete counted
    // too, the holder's reference would be lost.
    EXPECT_EQ(rcp->getRefCount(), 1u);
    EXPECT_EQ(destroyed, 0);
    auto *held = new LogResource(&h2, rccp, &destroyed);
    held->reserve();
    held->reserve();
    // Uses the same handle as rcp, which is deleted but still held, so a handle can be taken again
    // before the old object is gone.
    auto *first = new LogResource(&h, rccp, &destroyed);
    first->deleteRcp();  // 1 to 0: at once
    EXPECT_EQ(destroyed, 1);
    delete rccp;  // both left, whatever their counts
    rccp = nullptr;
    // One from the immediate delete, plus rcp with a count of 1 and held with a count of 3.
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(rmcp->findRccpById(3), nullptr);
}

// One thread looks the resource up while the other gives up its last reference. The finder must
// get either nothing or a real reference, and each object must be destroyed exactly once.
TEST_F(ControlTest, FindAndReserveRacingTheLastUnreserveFreesOnce) {
    constexpr int kRounds = 10000;
    pv_resource_handle_t h = handle(1);
    int destroyed = 0;
    std::atomic<LogResource *> current{nullptr};
    // Each round meets twice: once so that both threads start together on a resource that is in
    // place, and once so that both are done before the result is read.
    std::barrier sync(2);
    // On an early way out, the finder's rounds go on alone.
    pv::testing::ScopedThread finder(
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                sync.arrive_and_wait();
                // If the lookup wins, this unreserve() drops the last reference and the destructor
                // runs on this thread. If it loses, the result is null and nothing is owed.
                if (RMRcpV1 *r = rccp->findAndReserveRcp(&h)) r->unreserve();
                sync.arrive_and_wait();
            }
        },
        [&] { sync.arrive_and_drop(); });
    for (int i = 0; i < kRounds; ++i) {
        auto *rcp = new LogResource(&h, rccp, &destroyed);
        current = rcp;
        sync.arrive_and_wait();
        rcp->deleteRcp();
        sync.arrive_and_wait();
        // Either thread may have run the destructor. The second meeting orders that before this
        // read, so the plain int counter is enough.
        ASSERT_EQ(destroyed, i + 1);
    }
    finder.join();
    EXPECT_EQ(rccp->findRcpByHandle(&h), nullptr);
}

// Checks what reaches the library in a notification: the object, its token and its elements.
TEST_F(ControlTest, NotificationsCarryTheTokensAndTheElements) {
    rccp->setLibraryToken(reinterpret_cast<rm_lib_token_t>(0x91));
    pv_resource_handle_t a = handle(11), b = handle(12);
    pv_resource_handle_t *list[2] = {&a, &b};
    EXPECT_EQ(rccp->notifyResourcesUndefined(list, 2), 0);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].record, rccp);
    // The caller passes pointers to separate handles, and the library receives a packed array. The
    // 12 comes from the second handle, made by handle(12).
    EXPECT_EQ(calls[0].args, (Args{0x91, 2, 12}));  // side by side for the library
    fake.script("NotifyNewCoordinator", {0x1000002});
    // The library's result comes back to the caller unchanged.
    EXPECT_EQ(rccp->notifyNewCoordinator(), 0x1000002);

    auto *rcp = new LogResource(&a, rccp);
    rcp->setLibraryToken(reinterpret_cast<rm_lib_token_t>(0x92));
    rm_attribute_value v[1] = {{3, PV_INT32, {}}};
    fake.clear();
    EXPECT_EQ(rcp->notifyDynamicResourceAttrsModified(v, 1), 0);
    calls = fake.calls();
    EXPECT_EQ(calls[0].entry, "NotifyDynamicResourceAttrsModified");
    EXPECT_EQ(calls[0].record, rcp);
    // The token is the resource's own 0x92, not the 0x91 of its class.
    EXPECT_EQ(calls[0].args, (Args{0x92, 1}));

    // Without a resource table a class has no match sets to monitor.
    RMRccpV1 plain("ZEL.Other", RM_OBJECT_BASIC, rmcp);
    fake.clear();
    // Called on a plain framework class, not a LogClass, so the framework's own default answers.
    plain.getRccpMethods()->StartMonitoringMatchSet(&plain, rec<rm_enum_resources_response>(), "",
                                                    1, 2);
    calls = fake.calls();
    // The error answer also completes the response, so no separate ResponseComplete may follow.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "ResponseCompleteError");
    EXPECT_EQ(calls[0].args, (Args{0x10000}));
    rcp->deleteRcp();
}

}  // namespace
}  // namespace rmftest
