/*
 * Builds and tears down the objects the client library's tests work on, and plays the wire side by
 * hand. Commands come from make_cmd, enter a group through add_cmd, and the group reaches its
 * session through linked_group; end_session unwinds them later. response_message lays out the
 * bytes a daemon would send, write_all pushes them into a socket, and wait_flags polls for the
 * session's reaction. Session state is shared with the library's threads, so end_session and
 * wait_flags take ses_mutex to touch it.
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "mc_test.h"
#include "rdwr.h"

namespace mctest {

hubcp_cmd_hdr_t *make_cmd(uint32_t len, uint32_t word) {
    // A shorter len still gets a 32-byte block, so the header fields can be filled in; the length
    // field keeps the value asked for.
    auto *c = static_cast<hubcp_cmd_hdr_t *>(calloc(1, len < 32 ? 32 : len));
    c->hubcp_cmd_length = len;
    c->hubcp_cmd_word = word;
    c->hubcp_cmd_id = HUBCP_NO_ID;
    c->hubcp_reg_id = HUBCP_NO_ID;
    c->hubcp_data_offset = HUBCP_NO_OFFSET;
    return c;
}

void add_cmd(imc_cmdgrp *g, uint32_t len, uint32_t word) {
    imc_cmd *c;
    imc_pmsg_cmd_t *m;
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(imc_create_cmd(nullptr, &c, &m), 0);
    m->pcm_cmd = make_cmd(len, word);
    ASSERT_EQ(imc_link_cmd(g, c, m), 0);
}

imc_cmdgrp *linked_group(imc_session *s, mc_cmd_grp_opts_t opts) {
    imc_cmdgrp *g = nullptr;
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(imc_create_cmdgrp(&g), 0);
    g->cgp_options = opts;
    EXPECT_EQ(imc_link_cmdgrp(s, g), 0);
    return g;
}

void end_session(imc_session *s, bool held) {
    pthread_mutex_lock(&s->ses_mutex);
    if (!held) s->ses_refcnt++;  // ours, while we tear down
    s->ses_flags |= IMC_SES_ENDED;
    imc_session_cancel_wait_rdwr_threads(s);
    pthread_t ids[2];
    int n = 2;
    imc_session_identify_rdwr_threads(s, IMC_THREAD_CANCELLED, ids, &n);
    pthread_mutex_unlock(&s->ses_mutex);
    // Joined without ses_mutex: a thread that needs it to finish could otherwise never end.
    imc_session_join_rdwr_threads(ids, n);
    pthread_mutex_lock(&s->ses_mutex);
    if (s->ses_cmdgrp_active_cnt > 0) imc_unlink_destroy_sess_active_cmdgrps(s);
    for (uint32_t i = 0; s->ses_cmdgrp_cnt > 0 && i <= IMC_ID_TABLE_MAX; i++) {
        void *e;
        if (!ih_get_elem(&s->ses_cmdgrps, i, &e)) continue;
        auto *g = static_cast<imc_cmdgrp *>(e);
        imc_unlink_destroy_cmdgrp_reggrp(s, g);
        imc_unlink_cmdgrp(s, g);
        if (g->cgp_refcnt == 0) imc_destroy_cmdgrp(g);
    }
    // The library closes the socket with its last user; one still open
    // here is a leak, and closing it would hide it.
    EXPECT_LT(s->ses_socket, 0) << "the session's socket " << s->ses_socket
                                << " is still open with " << s->ses_comm_refcnt << " users";
    if (s->ses_pipe_exists) {
        close(s->ses_pipe_fds[0]);
        close(s->ses_pipe_fds[1]);
        s->ses_pipe_fds[0] = s->ses_pipe_fds[1] = -1;
        s->ses_pipe_exists = 0;
    }
    // Decided under the mutex, but the block goes only after the unlock, since it contains the
    // mutex.
    bool last = --s->ses_refcnt == 0;
    if (last) imc_unlink_destroy_sess_reggrps(s);
    pthread_mutex_unlock(&s->ses_mutex);
    if (last) imc_destroy_sess(s);
}

namespace {

void put32(std::vector<uint8_t> &m, size_t at, uint32_t v, bool big) {
    if (big) v = __builtin_bswap32(v);
    memcpy(&m[at], &v, 4);
}

void put16(std::vector<uint8_t> &m, size_t at, uint16_t v, bool big) {
    if (big) v = __builtin_bswap16(v);
    memcpy(&m[at], &v, 2);
}

}  // namespace

std::vector<uint8_t> response_message(const std::vector<Item> &items, bool big) {
    uint32_t n = (uint32_t)items.size();
    uint32_t hdr = HUBCP_HDR_LEN(n);
    uint32_t total = hdr;
    for (const Item &i : items) total += i.length;
    std::vector<uint8_t> m(total, 0);
    put32(m, 0, total, big);
    m[4] = HUBCP_VERSION;
    m[5] = big ? HUBCP_BYTE_ORDER_BIG : HUBCP_BYTE_ORDER_LITTLE;
    m[6] = HUBCP_PROTO_TYPE;
    put32(m, 8, HUBCP_MAGIC, big);
    put16(m, 12, HUBCP_KIND_RESPONSES, big);
    put32(m, 16, 1, big);
    put32(m, 20, hdr, big);
    put32(m, 24, n, big);
    // Items follow the header back to back: three of 56 bytes after a 40-byte header start at 40,
    // 96 and 152, and the total is 208.
    uint32_t at = hdr;
    for (uint32_t k = 0; k < n; k++) {
        const Item &i = items[k];
        put32(m, 28 + 4 * k, at, big);
        put32(m, at, i.length, big);
        if (i.length < 24) continue;
        put32(m, at + 4, i.word, big);
        bool event = i.word & HUBCP_CMD_FLAG_EVENT;
        put32(m, at + 8, event ? HUBCP_NO_ID : i.id, big);
        put32(m, at + 12, HUBCP_RSP_FLAG_LAST, big);
        put32(m, at + 16, event ? i.id : HUBCP_NO_ID, big);
        put32(m, at + 20, HUBCP_NO_OFFSET, big);
        // Bytes 52 to 55 exist only from length 56 on; a shorter item would spill into its
        // neighbour.
        if (i.length >= 56) put32(m, at + 52, 0xFFFFFFFFu, big);
        at += i.length;
    }
    return m;
}

void write_all(int fd, const void *data, size_t len) {
    auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        ASSERT_GT(n, 0);
        p += n;
        len -= (size_t)n;
    }
}

// Call without ses_mutex held, or the threads cannot set the bits. All of the bits must be set at
// once.
bool wait_flags(imc_session *s, uint32_t bits) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pthread_mutex_lock(&s->ses_mutex);
        uint32_t f = s->ses_flags;
        pthread_mutex_unlock(&s->ses_mutex);
        if ((f & bits) == bits) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace mctest
