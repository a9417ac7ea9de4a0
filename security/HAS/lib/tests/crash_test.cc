// SIGKILL at random points of stores and deletes: the list always reads as
// it was before or after the interrupted change.
#include <pv/testing/crash.h>

#include "has_fixture.h"

namespace {

using Crash = HostFiles;

// The first lambda is the writer that gets killed, the second checks the list that is left behind.
TEST_F(Crash, KilledWritersLeaveAWholeList) {
    write(thl, {});
    // The two keys differ in size, 69 and 133 bytes as blobs, so the larger one does not fit the
    // slot of the smaller and the append path is used as well as the in-place one.
    const Bytes keys[2] = {pub_key(512, 0x11), pub_key(1024, 0x22)};
    pv::testing::KillLoopOptions opts;
    opts.kills = 30;
    opts.maxDelayUs = 30000;
    int kills = pv::testing::RunKillLoop(
        opts,
        [&](volatile uint64_t *progress) {
            for (uint64_t i = 0;; i++) {
                // Store small, store large (appended), delete, in turn.
                int rc = 0;
                if (i % 3 == 2) {
                    rc = sec_delete_host_token("alpha");
                } else {
                    sec_buffer_t t = token_of(keys[i % 3]);
                    rc = sec_store_host_token("alpha", t);
                    sec_release_host_token(&t);
                }
                // A delete may find no live record for alpha, which is tolerated. Any other
                // failure ends the writer with status 1.
                if (rc != 0 && rc != SEC_HAS_NOT_FOUND) _exit(1);
                sec_buffer_t t = token_of(keys[0]);
                // This store comes before the progress update, so a progress above 0 proves that
                // beta was stored completely at least once.
                if (sec_store_host_token("beta", t) != 0) _exit(1);
                sec_release_host_token(&t);
                *progress = i + 1;
            }
        },
        [&](int, uint64_t progress) {
            sec_thlist_t list = nullptr;
            ASSERT_EQ(sec_get_thl_list(&list), 0);
            bool beta = false;
            for (sec_thlist_t n = list; n != nullptr; n = n->stl_next) {
                beta = beta || strcmp(n->stl_hostname, "beta") == 0;
                auto *v = static_cast<unsigned char *>(n->stl_id->value);
                // Skips the two words at the front of the token. A half-written key would equal
                // neither of the two.
                Bytes key(v + 8, v + n->stl_id->length);
                EXPECT_TRUE(key == keys[0] || key == keys[1]) << n->stl_hostname;
            }
            sec_release_thl_list(list);
            // A writer killed in its first round may not have got as far as beta, so its absence
            // is allowed then.
            if (progress > 0) {
                EXPECT_TRUE(beta);  // a completed store is never lost
            }
            // A kill in the middle of a change must not leave the list writable either.
            EXPECT_EQ(mode(thl), 0444u);
        });
    EXPECT_EQ(kills, opts.kills);
}

}  // namespace
