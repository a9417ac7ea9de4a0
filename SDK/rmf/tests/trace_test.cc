/*
 * Checks the framework's global trace component and the mutexes it initialises. The first test
 * takes the shared pRmfTrace down to null and registers again, so that later tests in the same run
 * find a component. The second uses short-lived threads, because the owner of a recursive mutex
 * can never see it as busy.
 */
#include <pv/rmf.h>

#include <thread>

#include "rmf_fixture.h"

namespace rmftest {
namespace {

TEST(FrameworkTraceTest, RegistrationsPairUpAndTheLastOneClearsTheComponent) {
    CTraceComponentV1 *component = pRmfTrace;
    ASSERT_NE(component, nullptr);
    EXPECT_STREQ(component->getName(), "_RMF");
    RMTraceInit();
    EXPECT_EQ(pRmfTrace, component);
    RMTraceTerm();
    EXPECT_EQ(pRmfTrace, component);
    // The run's own registration: with it gone nothing may record through
    // the deleted component.
    RMTraceTerm();
    EXPECT_EQ(pRmfTrace, nullptr);
    EXPECT_NO_THROW(RMTraceError("r", 1, "f", 0xFFFFFFFF, 0x18001, nullptr, "pv_rmf.cat", 1, 9,
                                 "%1$s %2$d", "x", 1));
    EXPECT_THROW(throw RMNoTableV1("r", 1, "f"), RMNoTableV1);
    RMTraceInit();
    ASSERT_NE(pRmfTrace, nullptr);
    EXPECT_STREQ(pRmfTrace->getName(), "_RMF");
}

TEST(FrameworkMutexTest, IsRecursiveForItsOwnerAndExcludesOthers) {
    pthread_mutex_t mutex;
    RMInitMutex(&mutex);
    ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    int other = -1;
    // A trylock reports EBUSY at once where a lock would wait, so the join cannot hang while this
    // thread holds the mutex.
    std::thread([&] { other = pthread_mutex_trylock(&mutex); }).join();
    EXPECT_EQ(other, EBUSY);
    EXPECT_EQ(pthread_mutex_unlock(&mutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(&mutex), 0);
    std::thread([&] {
        other = pthread_mutex_trylock(&mutex);
        if (other == 0) pthread_mutex_unlock(&mutex);
    }).join();
    EXPECT_EQ(other, 0);  // free again after as many unlocks as locks
    EXPECT_EQ(pthread_mutex_destroy(&mutex), 0);
}

}  // namespace
}  // namespace rmftest
