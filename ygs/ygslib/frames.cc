// Frames on the daemon's socket: writing one whole, reading one whole, and
// the fields of proposal and subscription notifications. Every length and
// count read from the daemon is bounded against the frame.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "gs_internal.h"

namespace zogs {

// Moves frames over the daemon's socket and turns notification bodies into the structures that
// clients receive. A writer builds header and body in one buffer and sends it under the write
// lock, while the reader takes the header first and then as many body bytes as it announces. The
// two extract functions walk a body field by field, store values in the group's caches and point
// the notification at the cached records. Those records belong to the group, so a later
// notification with the same field reuses them. For fields named only in a bit mask, add_cached
// sets the pointers from what the caches already hold.
int g_partial_frame_ms = 5000;

// Returns the body length without the header, so a complete frame with an empty body gives 0.
// Failures give -1 with errno set.
long write_sock(uint16_t type, const void *body, std::size_t len) {
    int fd = supplicant_fd();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The length is narrowed to 16 bits for the header below, so this test has to come before that
    // cast.
    if (len > YGS_MAX_BODY) {
        errno = EMSGSIZE;
        return -1;
    }
    std::vector<uint8_t> frame(sizeof(ygs_msg_hdr) + len);
    ygs_msg_hdr h{type, static_cast<uint16_t>(len)};
    std::memcpy(frame.data(), &h, sizeof h);
    // An empty body may come with a null pointer, which memcpy must not be given.
    if (len) std::memcpy(frame.data() + sizeof h, body, len);
    // Held until the whole frame is out. A partial send would otherwise let another thread's frame
    // land in the middle of this one.
    ll_lock(&g_locks.write_lock);
    std::size_t done = 0;
    long result = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL: a daemon that went away is an EPIPE, not a signal.
        ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        // A send may take only part of the frame: if 60 of 104 bytes go out, the next call starts
        // at offset 60 with 44 left.
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            result = 0;
            done = 0;
            break;
        }
        // The socket may be non-blocking and its buffer full. The lock stays held during the sleep
        // because part of the frame may already be sent.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            usleep(1000);
            continue;
        }
        result = -1;
        break;
    }
    // Saved before the unlock, which may change errno.
    int e = errno;
    ll_unlock(&g_locks.write_lock);
    if (done == frame.size()) return static_cast<long>(len);
    errno = e;
    return result;
}

// Holds both locks so the mode does not change in the middle of a frame. The write lock is taken
// first, and code that needs both must keep that order to avoid deadlock. Other descriptor flags
// are preserved, and -1 reports a failed fcntl.
int set_socket_blocking(int fd, bool blocking) {
    ll_lock(&g_locks.write_lock);
    ll_lock(&g_locks.read_lock);
    int fl = fcntl(fd, F_GETFL);
    int rc = fl < 0 ? -1 : fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
    ll_unlock(&g_locks.read_lock);
    ll_unlock(&g_locks.write_lock);
    return rc;
}

namespace {

// Monotonic time, so setting the system clock cannot shorten or stretch a deadline.
long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Reads exactly n bytes. started: bytes of this frame already read before.
ReadResult read_exact(int fd, bool blocking, uint8_t *p, std::size_t n, bool started,
                      long long *deadline) {
    // Counts this call's bytes only, and started covers the frame's earlier ones. With n of 0 the
    // loop is skipped and the result is Frame at once, which is how an empty body succeeds.
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            started = true;
            continue;
        }
        // The caller gives this its meaning: for the body, read_frame turns it into Malformed.
        if (r == 0) return ReadResult::Eof;
        int e = errno;
        // A failed read that left errno at 0 is handled as "no data yet", unless the environment
        // asks for an abort.
        if (e == 0) {
            if (std::getenv("ABORT_ON_ERROR")) {
                GSDBG(0, "read_sock will abort\n");
                std::abort();
            }
            e = EAGAIN;
        }
        if (e == EINTR && started) continue;  // never lose half a frame
        if (e == EINTR || e == EPIPE) {
            errno = e;
            return ReadResult::Error;
        }
        if (e != EAGAIN && e != EWOULDBLOCK) {
            errno = e;
            return ReadResult::Error;
        }
        // Nothing of the frame has been consumed, so the caller can come back later. After the
        // first byte this exit is closed, since returning would drop bytes already taken from the
        // stream.
        if (!started && !blocking) {
            errno = EAGAIN;
            return ReadResult::Again;
        }
        // Wait for the rest; a non-blocking caller waits a bounded time.
        int wait_ms = 1;
        if (!blocking) {
            // Zero means not yet set. The limit is fixed at the first wait and not renewed by
            // progress, so a slow trickle cannot extend it. With 5000 ms, a first wait at time
            // 1000 sets 6000, a wait at 5800 gets 200 ms, and at 6000 the read gives up.
            if (*deadline == 0) *deadline = now_ms() + g_partial_frame_ms;
            long long left = *deadline - now_ms();
            if (left <= 0) {
                GSDBG(0, "the daemon left a frame unfinished for %d ms\n", g_partial_frame_ms);
                errno = ETIMEDOUT;
                return ReadResult::Malformed;
            }
            wait_ms = static_cast<int>(left);
        } else {
            // Reached when the caller wants to block but the descriptor itself is non-blocking. A
            // negative timeout makes poll wait without limit.
            wait_ms = -1;
        }
        // The result of poll is not needed: after data, a timeout or an interruption, the loop
        // reads again and the checks above decide.
        pollfd pf{fd, POLLIN, 0};
        poll(&pf, 1, wait_ms);
    }
    return ReadResult::Frame;
}

void trace_read(const uint8_t *p, std::size_t n) {
    if (!zo_gs_debugging(3)) return;
    // Three characters per byte plus a final null. Each snprintf overwrites the null of the one
    // before, and the last, at offset 45, ends exactly at offset 48.
    char hex[3 * 16 + 1] = {};
    for (std::size_t i = 0; i < n && i < 16; ++i) std::snprintf(hex + 3 * i, 4, "%02x ", p[i]);
    zo_gs_debug(3, "read_sock: %zu bytes: %s\n", n, hex);
}

}  // namespace

// The caller owns *buf, which must come from malloc or be null with *cap at 0, because it is
// replaced here when too small. It only grows, so one buffer can serve many frames. Its contents
// count only when the result is Frame.
ReadResult read_frame(int fd, bool blocking, ygs_msg_hdr *hdr, uint8_t **buf, std::size_t *cap) {
    uint8_t h[sizeof(ygs_msg_hdr)];
    // Shared by both reads below, so header and body together get one time limit.
    long long deadline = 0;
    ReadResult r = read_exact(fd, blocking, h, sizeof h, false, &deadline);
    if (r != ReadResult::Frame) return r;
    trace_read(h, sizeof h);
    std::memcpy(hdr, h, sizeof h);
    // Leaves 16 spare bytes after the body, so a length of 100 needs 116, and an empty body still
    // gets a real buffer.
    std::size_t need = static_cast<std::size_t>(hdr->length) + 16;
    if (*cap < need) {
        auto *nb = static_cast<uint8_t *>(std::malloc(need));
        // The old buffer is not freed yet at this point, so *buf and *cap still match after a
        // failure.
        if (!nb) {
            errno = ENOMEM;
            return ReadResult::Error;
        }
        std::free(*buf);
        *buf = nb;
        *cap = need;
    }
    // Clears this frame's part of a reused buffer, so the 16 bytes after the body are zero and not
    // remains of a longer frame.
    std::memset(*buf, 0, need);
    // Passing true for started marks the header as consumed: even a non-blocking caller now waits
    // for the body and does not get Again.
    r = read_exact(fd, blocking, *buf, hdr->length, true, &deadline);
    if (r == ReadResult::Eof) {
        // The daemon ended inside a frame.
        errno = EPROTO;
        return ReadResult::Malformed;
    }
    if (r == ReadResult::Frame) trace_read(*buf, hdr->length);
    return r;
}

namespace {

// A bounded view of the bytes still to parse. u32 does not check anything, so need must succeed
// first. need compares against the bytes left, which avoids forming a pointer past the end.
struct Cursor {
    const uint8_t *p, *end;
    bool need(std::size_t n) const { return static_cast<std::size_t>(end - p) >= n; }
    uint32_t u32() {
        uint32_t v = get<uint32_t>(p);
        p += 4;
        return v;
    }
};

}  // namespace

// Returns false for a field that runs past the body.
static bool extract_fields_checked(grp_info *g, const uint8_t *body, std::size_t len,
                                   zo_gs_proposal_t *p) {
    if (len < sizeof(ygs_proposal_head)) return false;
    Cursor c{body + sizeof(ygs_proposal_head), body + len};
    // Eight bytes are the id and length words. A shorter tail ends the walk without an error.
    while (c.need(8)) {
        const uint8_t *field = c.p;
        uint32_t id = c.u32();
        c.u32();  // the length word; the walk follows the content's own structure
        switch (id) {
            // These values go to the group, not to the proposal.
            case YGS_PROTOCOL_TOKEN_FIELD:
                if (!c.need(8)) return false;
                g->transient_protocol_token.gs_sequence_number = c.u32();
                g->transient_protocol_token.gs_group_state_level = c.u32();
                break;
            case YGS_PHASE_INFO_FIELD: {
                if (!c.need(4)) return false;
                p->gs_phase_info.gs_num_phases = get<uint16_t>(c.p);
                p->gs_phase_info.gs_phase_number = get<uint16_t>(c.p + 2);
                c.p += 4;
                break;
            }
            case YGS_PROPOSING_PROVIDER_FIELD:
                if (!c.need(4)) return false;
                p->gs_proposed_by.gs_provider_id = static_cast<int32_t>(c.u32());
                break;
            case YGS_WHAT_CHANGED_FIELD:
                if (!c.need(4)) return false;
                p->gs_what_changed = static_cast<zo_gs_updates_t>(c.u32());
                break;
            case YGS_CURRENT_PROVIDERS_FIELD:
            case YGS_CHANGING_PROVIDERS_FIELD: {
                if (!c.need(4)) return false;
                uint32_t n = c.u32();
                // Dividing the bytes left avoids an overflowing product. With 20 bytes left n may
                // be at most 5, whereas 0x40000001 times 4 would wrap to 4 in 32 bits and pass.
                if (n > static_cast<std::size_t>(c.end - c.p) / 4) return false;
                MembershipCache *mc = id == YGS_CURRENT_PROVIDERS_FIELD ? &g->current_providers
                                                                        : &g->changing_providers;
                // A cache failure is thrown as bad_alloc, while a malformed field returns false,
                // so callers can tell the two apart.
                if (!cache_membership(mc, n, c.p)) throw std::bad_alloc();
                c.p += 4 * static_cast<std::size_t>(n);
                (id == YGS_CURRENT_PROVIDERS_FIELD ? p->gs_current_providers
                                                   : p->gs_changing_providers) = &mc->rec;
                break;
            }
            case YGS_LEAVE_INFO_FIELD: {
                if (!c.need(4)) return false;
                uint32_t n = c.u32();
                // Entries are 8 bytes here, so 24 bytes left allow at most 3.
                if (n > static_cast<std::size_t>(c.end - c.p) / 8) return false;
                if (!cache_leave(&g->leave_info, n, c.p)) throw std::bad_alloc();
                c.p += 8 * static_cast<std::size_t>(n);
                p->gs_leave_info = &g->leave_info.rec;
                break;
            }
            case YGS_EXPEL_INFO_FIELD: {
                if (!c.need(8)) return false;
                uint32_t phase = c.u32();
                uint32_t n = c.u32();
                // Here n is a byte count, not a number of entries, so it is compared directly.
                if (!c.need(n)) return false;
                if (!cache_expel(&g->expel_info, phase, n, c.p)) throw std::bad_alloc();
                c.p += n;
                p->gs_expel_info = &g->expel_info.rec;
                break;
            }
            case YGS_CURRENT_GROUP_STATE_FIELD:
            case YGS_PROPOSED_GROUP_STATE_FIELD:
            case YGS_SOURCE_GROUP_STATE_FIELD: {
                if (!c.need(4)) return false;
                uint32_t n = c.u32();
                if (!c.need(n)) return false;
                // Each kind of state has its own cache, so one proposal can carry all three
                // without one replacing another.
                StateCache *sc = id == YGS_CURRENT_GROUP_STATE_FIELD    ? &g->current_state
                                 : id == YGS_PROPOSED_GROUP_STATE_FIELD ? &g->proposed_state
                                                                        : &g->source_state;
                if (!cache_state(sc, n, c.p)) throw std::bad_alloc();
                c.p += n;
                (id == YGS_CURRENT_GROUP_STATE_FIELD    ? p->gs_current_state_value
                 : id == YGS_PROPOSED_GROUP_STATE_FIELD ? p->gs_proposed_state_value
                                                        : p->gs_source_state_value) = &sc->rec;
                break;
            }
            case YGS_PROVIDER_MESSAGE_FIELD: {
                if (!c.need(4)) return false;
                uint32_t n = c.u32();
                if (!c.need(n)) return false;
                if (!cache_message(&g->message_info, n, c.p)) throw std::bad_alloc();
                c.p += n;
                p->gs_provider_message = &g->message_info.rec;
                break;
            }
            case YGS_NEW_ATTRIBUTES_FIELD: {
                if (!c.need(sizeof(ygs_gattr))) return false;
                auto a = get<ygs_gattr>(c.p);
                c.p += sizeof a;
                if (!cache_attributes(g, &a)) throw std::bad_alloc();
                p->gs_new_group_attributes = g->attributes_info;
                break;
            }
            case YGS_LOWEST_GROUP_LEVEL_FIELD:
                if (!c.need(4)) return false;
                g->lowest_daemon_level = get<uint16_t>(c.p);
                g->lowest_client_level = get<uint16_t>(c.p + 2);
                c.p += 4;
                break;
            // The length word is not used in this walk, so the start of the field after an unknown
            // one cannot be found. The walk stops and the fields already read stand.
            default:
                GSDBG(8, "Bad Field ID ptr=%d endptr=%d, *ptr=%X\n", static_cast<int>(field - body),
                      static_cast<int>(len), id);
                return true;
        }
    }
    return true;
}

// Throws length_error for a malformed body and bad_alloc when a cache cannot take a value. Fields
// before the bad one have by then already changed the group and the proposal.
void extract_fields(grp_info *g, const uint8_t *body, std::size_t len, zo_gs_proposal_t *p) {
    if (!extract_fields_checked(g, body, len, p)) throw std::length_error("proposal field");
}

// Points the proposal at values from earlier notifications, one per bit set in use_cached. A cache
// with capacity 0 holds nothing, and its pointer is left as it was.
void add_cached(grp_info *g, uint32_t use_cached, zo_gs_proposal_t *p) {
    // The test for 0 ends the loop after the top bit is shifted out, as 0 would always be <=
    // use_cached. For a mask of 5 the loop visits 1, 2 and 4, skips 2, and stops at 8.
    for (uint32_t bit = 1; bit != 0 && bit <= use_cached; bit <<= 1) {
        if (!(use_cached & bit)) continue;
        switch (bit) {
            case YGS_CURRENT_PROVIDERS_FIELD:
                if (g->current_providers.capacity)
                    p->gs_current_providers = &g->current_providers.rec;
                break;
            case YGS_CHANGING_PROVIDERS_FIELD:
                if (g->changing_providers.capacity)
                    p->gs_changing_providers = &g->changing_providers.rec;
                break;
            case YGS_LEAVE_INFO_FIELD:
                if (g->leave_info.capacity) p->gs_leave_info = &g->leave_info.rec;
                break;
            case YGS_EXPEL_INFO_FIELD:
                if (g->expel_info.capacity) p->gs_expel_info = &g->expel_info.rec;
                break;
            case YGS_CURRENT_GROUP_STATE_FIELD:
                if (g->current_state.capacity) p->gs_current_state_value = &g->current_state.rec;
                break;
            case YGS_PROPOSED_GROUP_STATE_FIELD:
                if (g->proposed_state.capacity) p->gs_proposed_state_value = &g->proposed_state.rec;
                break;
            case YGS_SOURCE_GROUP_STATE_FIELD:
                if (g->source_state.capacity) p->gs_source_state_value = &g->source_state.rec;
                break;
            case YGS_NEW_ATTRIBUTES_FIELD:
                p->gs_new_group_attributes = g->attributes_info;
                break;
            default:
                std::printf("Unexpected Field ID bit = %d(%0X)\n", bit, bit);
                break;
        }
    }
}

namespace {

// Makes a block with room for n entries of the given size, or returns null with nothing left
// allocated. The entry data is uninitialised and the caller must fill it. calloc leaves the next
// pointer null, which chain relies on.
zo_gs_special_block_t *new_block(zo_gs_subscription_special_type_t flag, uint32_t n,
                                 uint32_t each) {
    auto *b = static_cast<zo_gs_special_block_t *>(std::calloc(1, sizeof(zo_gs_special_block_t)));
    if (!b) return nullptr;
    b->gs_special_flag = flag;
    b->gs_special_num_entries = n;
    b->gs_special_length = each;
    // Widened before multiplying, since the product of two 32-bit values may not fit in 32 bits.
    std::size_t bytes = static_cast<std::size_t>(n) * each;
    // malloc(0) may return null, which would look like a failure, so an empty block asks for one
    // byte.
    b->gs_special = std::malloc(bytes ? bytes : 1);
    if (!b->gs_special) {
        std::free(b);
        return nullptr;
    }
    return b;
}

// Appends at the tail, so blocks keep the order of their fields in the body. Walking the address
// of the link handles an empty list without a separate case.
void chain(zo_gs_special_data_t *s, zo_gs_special_block_t *b) {
    zo_gs_special_block_t **at = &s->gs_special_data;
    while (*at) at = &(*at)->gs_next_special_block;
    *at = b;
}

}  // namespace

// Unlike the proposal walk, this one relies on each field's length word: contents are read through
// a cursor limited to the field, and the next field starts after that length whatever the case
// consumed.
static bool extract_sub_fields_checked(grp_info *g, const uint8_t *body, std::size_t len,
                                       zo_gs_subscription_notification_t *n) {
    if (len < sizeof(ygs_subscription_head)) return false;
    Cursor c{body + sizeof(ygs_subscription_head), body + len};
    zo_gs_special_data_t *special = nullptr;  // made by this notification
    while (c.need(8)) {
        const uint8_t *field = c.p;
        uint32_t id = c.u32();
        uint32_t flen = c.u32();
        if (!c.need(flen)) return false;
        Cursor f{c.p, c.p + flen};
        switch (id) {
            case YGS_CURRENT_PROVIDERS_FIELD:
            case YGS_CHANGING_PROVIDERS_FIELD: {
                if (!f.need(4)) return false;
                uint32_t cnt = f.u32();
                if (cnt > static_cast<std::size_t>(f.end - f.p) / 4) return false;
                MembershipCache *mc = id == YGS_CURRENT_PROVIDERS_FIELD ? &g->current_providers
                                                                        : &g->changing_providers;
                if (!cache_membership(mc, cnt, f.p)) throw std::bad_alloc();
                (id == YGS_CURRENT_PROVIDERS_FIELD ? n->gs_full_membership
                                                   : n->gs_changing_membership) = &mc->rec;
                break;
            }
            case YGS_LEAVE_INFO_FIELD: {
                if (!f.need(4)) return false;
                uint32_t cnt = f.u32();
                if (cnt > static_cast<std::size_t>(f.end - f.p) / 8) return false;
                // Blocks need the special data to hang on, so the special field has to come
                // earlier in the same body. Without it the field is checked and then skipped.
                if (!special) break;
                zo_gs_special_block_t *b = new_block(ZO_GS_ADAPTER_DEATH_ARRAY, cnt, 4);
                if (!b) throw std::bad_alloc();
                // Keeps the first 4 bytes of each 8-byte entry: for three entries, offsets 0, 8
                // and 16 go to 0, 4 and 8.
                for (uint32_t i = 0; i < cnt; ++i)
                    std::memcpy(static_cast<uint8_t *>(b->gs_special) + 4 * i, f.p + 8 * i, 4);
                chain(special, b);
                break;
            }
            case YGS_CURRENT_GROUP_STATE_FIELD: {
                if (!f.need(4)) return false;
                uint32_t sl = f.u32();
                if (!f.need(sl)) return false;
                if (!cache_state(&g->current_state, sl, f.p)) throw std::bad_alloc();
                n->gs_state_value = &g->current_state.rec;
                break;
            }
            case YGS_SUBSCRIPTION_SPECIAL_FIELD: {
                if (!f.need(8)) return false;
                auto *s = static_cast<zo_gs_special_data_t *>(
                    std::calloc(1, sizeof(zo_gs_special_data_t)));
                if (!s) throw std::bad_alloc();
                s->gs_length = f.u32();
                s->gs_flag = f.u32();
                // The group keeps only the newest special data, so a pointer from an earlier
                // notification must not be used after this.
                delete_special_data(g->special_info);
                g->special_info = s;
                special = s;
                break;
            }
            case YGS_CURRENT_ADAPTER_ALIAS_INFO:
            case YGS_CHANGING_ADAPTER_ALIAS_INFO: {
                // Four words come before the entries: two that are skipped, then the count and the
                // entry size.
                if (!f.need(16)) return false;
                f.u32();  // the block's own flag: the field id says which it is
                f.u32();
                uint32_t cnt = f.u32();
                uint32_t each = f.u32();
                // An entry size of 0 is tested first to avoid dividing by zero, and then nothing
                // is copied. With 40 bytes left and 12 per entry, at most 3 entries fit.
                if (each != 0 && cnt > static_cast<std::size_t>(f.end - f.p) / each) return false;
                if (!special) break;
                zo_gs_special_block_t *b = new_block(id == YGS_CURRENT_ADAPTER_ALIAS_INFO
                                                         ? ZO_GS_CURRENT_ADAPTER_ALIAS_ARRAY
                                                         : ZO_GS_CHANGING_ADAPTER_ALIAS_ARRAY,
                                                     cnt, each);
                if (!b) throw std::bad_alloc();
                std::memcpy(b->gs_special, f.p, static_cast<std::size_t>(cnt) * each);
                chain(special, b);
                break;
            }
            default:
                GSDBG(8, "Bad Field ID ptr=%d endptr=%d, *ptr=%X\n", static_cast<int>(field - body),
                      static_cast<int>(len), id);
                // Set on this early exit too, so blocks gathered before the unknown field still
                // reach the client.
                n->gs_subscription_special_data = special;
                return true;
        }
        c.p += flen;
    }
    // Null when this body had no special field, even if the group still holds special data from an
    // earlier notification.
    n->gs_subscription_special_data = special;
    return true;
}

// Throws like extract_fields. After a throw the special data pointer in the notification has not
// been set, though the group may already hold the new data.
void extract_sub_fields(grp_info *g, const uint8_t *body, std::size_t len,
                        zo_gs_subscription_notification_t *n) {
    if (!extract_sub_fields_checked(g, body, len, n)) throw std::length_error("subscription field");
}

}  // namespace zogs
