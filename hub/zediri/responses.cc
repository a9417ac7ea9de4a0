// mc_rsp_utils: client response blocks and the shared record builders.
#include "responses.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "errors.h"
#include "trace.h"

// Wraps protocol responses in client blocks that callers know by the address of the first record,
// and turns the offset-based contents of a response into client strings, values and arrays. A
// block is made zeroed, entered in a sharded table of live blocks and given its protocol
// responses; the first valid free takes it out of the table and releases them with it. The
// builders check offsets against the response length, then either point into the response or
// allocate. Freeing a string or message compares its address with the response, so that response
// must still exist. When an array builder fails, it releases what it had built and hands out a
// null array with a zero count.
#define IMC_UNIT "mc_rsp_utils"
// Highest data type number accepted from a response. Types also index the cu_dtc tables in
// valid_value_type, so a larger number has to be refused before it gets there.
#define IMC_MAX_DATA_TYPE 22u

namespace {

// Live blocks by their first record: a pointer is followed to its block
// only when the library handed it out, so anything else is refused without
// reading through whatever lies before it.
//
// Every response is entered here by a dispatching thread and taken out by
// the caller's free, so one process-wide table under one mutex had all
// dispatching threads queue on it: the table is split into shards by the
// record's address, each with its own lock on its own cache line, and each
// an open-addressed table, so entering a block allocates nothing once the
// shard has grown to the number of blocks live at once.
class LiveShard {
  public:
    // False when the table could not grow.
    bool insert(const void *record, imc_clnt_rsp *b) {
        std::lock_guard<std::mutex> lock(mu_);
        // Keeps at least half the slots free, so a probe soon meets a free one. With 64 slots the
        // 32nd entry still fits (32 * 2 = 64), while the 33rd (66 > 64) doubles the table first.
        // An empty table grows to 64 on its first entry.
        if ((count_ + 1) * 2 > slots_.size() && !grow()) return false;
        // No search for an older entry is made: the record lies in a block that was just
        // allocated, so no live block can share its address.
        place(record, b);
        count_++;
        return true;
    }
    // The block when ok(block) agrees, else null; ok runs under the lock,
    // while no free can take the block away.
    template <typename Ok>
    imc_clnt_rsp *find(const void *record, Ok &&ok) {
        std::lock_guard<std::mutex> lock(mu_);
        size_t i = index_of(record);
        return i != kNone && ok(slots_[i].block) ? slots_[i].block : nullptr;
    }
    // Takes the block out when ok(block) agrees, and returns it; else null.
    template <typename Ok>
    imc_clnt_rsp *take(const void *record, Ok &&ok) {
        std::lock_guard<std::mutex> lock(mu_);
        size_t i = index_of(record);
        // A refusal leaves the entry where it was. Whatever ok changes in the block is done under
        // the lock, before another thread can find it.
        if (i == kNone || !ok(slots_[i].block)) return nullptr;
        // Read before erase, which clears this slot or moves another entry into it.
        imc_clnt_rsp *b = slots_[i].block;
        erase(i);
        count_--;
        return b;
    }

  private:
    struct Slot {
        const void *record = nullptr;  // null: free
        imc_clnt_rsp *block = nullptr;
    };
    // Result of a failed lookup; no table can be large enough to have a slot with this index.
    static constexpr size_t kNone = ~size_t{0};

    // Works as a modulus only because the slot count is a power of two: 64 slots give the mask 63.
    // With no slots it would be all ones, so callers make sure the table is not empty.
    size_t mask() const { return slots_.size() - 1; }
    size_t home(const void *record) const { return hash_of(record) & mask(); }

    // Linear probing from the home slot, wrapping at the end. A free slot proves the record
    // absent, because erase leaves no gap inside a probe run.
    size_t index_of(const void *record) const {
        // Before the first insert there is no slot to look at.
        if (slots_.empty()) return kNone;
        for (size_t i = home(record);; i = (i + 1) & mask()) {
            if (slots_[i].record == record) return i;
            if (!slots_[i].record) return kNone;
        }
    }
    // Ends only if some slot is free, which the load check in insert guarantees. The caller
    // adjusts count_, so grow can use this to move entries without counting them twice.
    void place(const void *record, imc_clnt_rsp *b) {
        size_t i = home(record);
        while (slots_[i].record) i = (i + 1) & mask();
        slots_[i] = Slot{record, b};
    }
    // Doubles the table, or creates it with 64 slots. On failure the old slots are swapped back,
    // so the shard keeps its entries and only the new insert fails.
    bool grow() {
        std::vector<Slot> old;
        try {
            old.swap(slots_);
            slots_.resize(old.empty() ? 64 : old.size() * 2);
        } catch (...) {
            slots_.swap(old);
            return false;
        }
        // Entries are placed afresh because the home slot depends on the mask: a hash of 70 has
        // home 6 among 64 slots but 70 among 128.
        for (const Slot &o : old)
            if (o.record) place(o.record, o.block);
        return true;
    }
    // Backward shift: later members of the probe run move up, so a lookup
    // still ends at the first free slot.
    void erase(size_t i) {
        // i is the hole and j scans the run behind it. Each entry that may move fills the hole and
        // leaves a new one at its old place, until a free slot ends the run.
        size_t j = i;
        for (;;) {
            slots_[i] = Slot{};
            for (;;) {
                j = (j + 1) & mask();
                if (!slots_[j].record) return;
                // An entry may not move ahead of its home, or a lookup starting there would miss
                // it. With the hole at 62, an entry at 63 whose home is 62 moves up; with the hole
                // then at 63, an entry at 0 whose home is 0 stays, as j has wrapped and h <= j
                // holds.
                size_t h = home(slots_[j].record);
                // Stays when its home lies cyclically in (i, j].
                if (i <= j ? (i < h && h <= j) : (i < h || h <= j)) continue;
                break;
            }
            slots_[i] = slots_[j];
            i = j;
        }
    }

  public:
    // Block addresses differ mostly in their middle bits. The multiplication carries these up to
    // the top bits, which choose the shard, and the last shift folds the top back into the low
    // bits, which choose the slot.
    static size_t hash_of(const void *record) {
        uint64_t x = reinterpret_cast<uintptr_t>(record);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }

  private:
    // Guards slots_ and count_; the private helpers expect it to be held. It is not recursive, so
    // an ok callback must not call back into the same shard.
    std::mutex mu_;
    // Empty or a power of two in size, and never shrunk.
    std::vector<Slot> slots_;
    // Occupied slots, compared with the table size before each insert.
    size_t count_ = 0;
};

constexpr size_t kLiveShards = 64;

// The alignment also rounds the size up to a multiple of 64, so neighbouring shards in the array
// share no 64-byte line.
struct alignas(64) PaddedShard {
    LiveShard shard;
};

LiveShard &live_shard(const void *record) {
    // Never destroyed: blocks may be freed while the process exits.
    static auto *shards = new PaddedShard[kLiveShards];
    // Takes the top six bits of a 64-bit hash, 0 to 63, while the slot within the shard comes from
    // the low bits. Using the same bits for both would crowd a shard's entries into few home
    // slots.
    return shards[(LiveShard::hash_of(record) >> 58) % kLiveShards].shard;
}

// Least space needed before the first record: the block header plus one pointer, the control word,
// 40 + 8 = 48 bytes with 8-byte pointers.
size_t header_bytes() { return sizeof(imc_clnt_rsp) + sizeof(void *); }

// Reads the block address stored just before the first record. Call it only for a record found in
// the live table, since for other addresses those bytes may not be readable. It copies because a
// record size that is no multiple of 8 leaves the word unaligned.
void *control_word_of(const void *record) {
    void *block;
    memcpy(&block, static_cast<const char *>(record) - sizeof(void *), sizeof(void *));
    return block;
}

// One freed block per thread kept for the next it makes: a callback that
// frees its response on the dispatching thread leaves the block for that
// thread's next response, which then costs no allocation.
// Once the thread's storage ends (a later destructor of its exit may still
// make or free blocks), blocks go straight to malloc and free.
thread_local bool spare_gone = false;
struct spare_block {
    char *mem = nullptr;
    size_t size = 0;
    ~spare_block() {
        // Runs at thread exit. Setting the flag afterwards keeps later calls on this thread away
        // from the destroyed object; the flag itself is a plain bool with no destructor, so it can
        // still be read.
        free(mem);
        mem = nullptr;
        spare_gone = true;
    }
};
// Belongs to one thread, so it needs no lock. A block freed on another thread becomes that
// thread's spare, or is released if it already has one.
thread_local spare_block spare;

char *new_block(size_t size) {
    // A spare that is too small is left in place for a smaller request, and this one goes to
    // calloc.
    if (spare_gone || !spare.mem || spare.size < size) return static_cast<char *>(calloc(1, size));
    char *mem = spare.mem;
    spare.mem = nullptr;
    // Gives the same zeroed memory as calloc. create_init relies on it: the response count must
    // start at 0 and crsp_free at null, or free_block would act on values left by the previous
    // block.
    memset(mem, 0, size);
    return mem;
}

void free_block_memory(char *mem) {
    // At most one block is kept per thread; if the place is taken, the memory is released at once.
    if (spare_gone || spare.mem) {
        free(mem);
        return;
    }
    spare.mem = mem;
    // The usable size can exceed the size first asked for, so the spare may also serve a slightly
    // larger request.
    spare.size = malloc_usable_size(mem);
}

// Makes an empty block for n records of r bytes and enters it in the live table. The callers link
// the responses and set the count afterwards. On failure nothing stays allocated or entered, and
// *out is left alone.
int create_init(uint32_t r, int64_t n, imc_clnt_rsp **out) {
    // The size is signed and 64 bits wide here, so a 32-bit count arrives without turning
    // negative; a count of 0 is refused.
    if (r == 0 || n <= 0) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    size_t size = imc_clnt_rsp_block_size(r, (uint32_t)n);
    auto *mem = static_cast<char *>(size ? new_block(size) : nullptr);
    if (!mem) return imc_set_error(IMC_HERE, IMC_E_NOMEM_UNUSABLE);
    auto *b = reinterpret_cast<imc_clnt_rsp *>(mem);
    // Number of whole records needed to cover header and control word, rounded up. For r = 32 it
    // is (48 + 31) / 32 = 2, so the first record starts at byte 64; for r = 100 it is 1 and the
    // record starts at byte 100.
    size_t h = (header_bytes() + r - 1) / r;
    b->crsp_tag = IMC_CLNT_RSP_TAG;
    imc_list_init(&b->crsp_rsps);
    // Must be set before first() is called below, which divides by it.
    b->crsp_rec_size = r;
    static_assert(sizeof(imc_clnt_rsp) == 40, "block header is 40 bytes");
    // The control word ends exactly where the first record begins: for r = 32 it fills bytes 56 to
    // 63.
    memcpy(mem + h * r - sizeof(void *), &b, sizeof(void *));
    // Entered last, when tag, list and control word are in place, as a lookup by another thread
    // may examine the block from here on.
    if (!live_shard(b->first()).insert(b->first(), b)) {
        free_block_memory(mem);
        return imc_set_error(IMC_HERE, IMC_E_NOMEM_UNUSABLE);
    }
    *out = b;
    return 0;
}

// Steps 3 to 7 of freeing: 0, or an error number set as the thread's error.
int free_block(void *record) {
    if (!record) return imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR);
    // Only the first one to get here frees the block.
    imc_clnt_rsp *b = live_shard(record).take(record, [&](imc_clnt_rsp *found) {
        // The record address alone does not decide: control word and tag must agree too, so a
        // block whose header was overwritten is refused and stays in the table. Clearing the tag
        // and leaving the table happen under one lock, so of two threads freeing the same record
        // one gets the block and the other an error.
        if (control_word_of(record) != found || found->crsp_tag != IMC_CLNT_RSP_TAG) return false;
        found->crsp_tag = 0;
        return true;
    });
    if (!b) return imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR);
    // Counts the linked responses against the recorded number. The walk stops one past that
    // number, so a damaged list that loops cannot hold it forever.
    uint32_t n = 0;
    for (imc_link *l = b->crsp_rsps.link_fwd_p; l != &b->crsp_rsps; l = l->link_fwd_p)
        if (++n > b->crsp_rsp_cnt) break;
    if (n != b->crsp_rsp_cnt) return imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR);
    int rc = 0;
    if (b->crsp_free) {
        // The free routine lets go of every protocol response even when it
        // finds one malformed; the block itself goes in every case.
        rc = b->crsp_free(b);
    } else {
        // Default release when no free routine is set. Each response is unlinked before it is
        // freed because the link lies inside it.
        while (imc_link *l = imc_list_first(&b->crsp_rsps)) {
            imc_list_remove(l);
            imc_free_pmsg_rsp(IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link));
        }
    }
    // Clears the header only, so no list pointer or free routine survives in memory that may stay
    // behind as this thread's spare.
    memset(b, 0, sizeof(*b));
    free_block_memory(reinterpret_cast<char *>(b));
    return rc;
}

}  // namespace

// Repeats the rounding of create_init and must stay in step with it, since this address is both
// the table key and what the caller later passes to free.
void *imc_clnt_rsp::first() const {
    size_t h = (header_bytes() + crsp_rec_size - 1) / crsp_rec_size;
    return const_cast<char *>(reinterpret_cast<const char *>(this)) + h * crsp_rec_size;
}

// Bytes for header, control word and n records, all in units of r: r = 32 and n = 3 give (2 + 3) *
// 32 = 160. A result of 0 means invalid arguments. The sum is done in size_t, so large 32-bit
// inputs do not wrap where that is 64 bits wide.
size_t imc_clnt_rsp_block_size(uint32_t r, uint32_t n) {
    if (r == 0 || n == 0) return 0;
    size_t h = (header_bytes() + r - 1) / r;
    return (h + n) * (size_t)r;
}

// Maps a first-record address back to its block, or gives null for anything not live. The lock is
// released on return, so the caller must see to it that nobody frees the block while it is in use.
imc_clnt_rsp *imc_clnt_rsp_of(const void *record) {
    if (!record) return nullptr;
    return live_shard(record).find(
        record, [&](imc_clnt_rsp *found) { return control_word_of(record) == found; });
}

// Makes a block with one record for one response. On success the response belongs to the block and
// goes when the block is freed; on failure it was never linked and remains the caller's.
int imc_create_clnt_rsp(imc_pmsg_rsp_t *entry, uint32_t r, imc_clnt_rsp **out) {
    imc_clnt_rsp *b = nullptr;
    int rc = create_init(r, 1, &b);
    if (rc != 0) return rc;
    imc_list_append(&b->crsp_rsps, &entry->prl_prime_link);
    b->crsp_rsp_cnt = 1;
    *out = b;
    return 0;
}

// Moves a whole list of responses into a new block. count must equal the number of entries,
// because free_block compares the two. If creation fails, the list is untouched.
int imc_create_clnt_rsp_list(imc_link *entries, uint32_t count, uint32_t r, imc_clnt_rsp **out) {
    imc_clnt_rsp *b = nullptr;
    int rc = create_init(r, count, &b);
    if (rc != 0) return rc;
    // Each link is taken out of the old list before it joins the new one, as it can be in one list
    // only; the caller's list ends up empty.
    while (imc_link *l = imc_list_first(entries)) {
        imc_list_remove(l);
        imc_list_append(&b->crsp_rsps, l);
    }
    b->crsp_rsp_cnt = count;
    *out = b;
    return 0;
}

// Walks the list from the front, so the cost grows with index; an index at or past the end gives
// null.
imc_pmsg_rsp_t *imc_clnt_rsp_entry(imc_clnt_rsp *b, uint32_t index) {
    imc_link *l = b->crsp_rsps.link_fwd_p;
    for (uint32_t i = 0; l != &b->crsp_rsps; l = l->link_fwd_p, i++)
        if (i == index) return IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
    return nullptr;
}

// Frees without reporting a result. The thread's earlier error is put back if the free fails, so
// cleanup on an error path does not hide the original cause. If there was none, the error from the
// free remains.
void imc_free_clnt_rsp(void *record) {
    cu_error_t *saved = nullptr;
    cu_get_error_1(&saved);
    int rc = free_block(record);
    if (rc != 0 && saved) cu_pset_error_1(saved);
    if (saved) cu_rel_error_1(saved);
}

// For blocks the library itself holds: a bad pointer is then reported as an internal error, not as
// the caller's mistake.
int imc_free_internal_response(void *record) {
    int rc = free_block(record);
    if (rc == IMC_E_BAD_RSP_PTR) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    return rc;
}

extern "C" PV_EXPORT int mc_free_response_1(void *response) {
    imc_trace_api_entry(41, &response, (int)sizeof(response));
    int rc = free_block(response);
    // Clears the thread's error only on success; after a failure the one set by free_block stays
    // for the caller to read.
    if (rc == 0) imc_set_no_error(IMC_HERE);
    imc_trace_api_exit(41, rc);
    return rc;
}

// True when length bytes from offset lie inside the response. Subtracting instead of adding keeps
// a huge value from wrapping round: in a 100-byte response, offset 90 with length 20 fails as 20 >
// 10. An offset equal to the response length passes only with length 0.
bool imc_rsp_holds(const hubcp_rsp_hdr_t *rsp, uint64_t offset, uint64_t length) {
    return offset <= rsp->hubcp_rsp_length && length <= rsp->hubcp_rsp_length - offset;
}

// Decides ownership for the free functions: memory inside the response is borrowed, anything else
// was allocated. A null response holds nothing, so every pointer then counts as allocated.
bool imc_in_rsp(const hubcp_rsp_hdr_t *rsp, const void *p) {
    auto *start = reinterpret_cast<const char *>(rsp);
    auto *q = static_cast<const char *>(p);
    return rsp && q >= start && q < start + rsp->hubcp_rsp_length;
}

// Without a converter the result points into the response and lives only as long as it does; with
// one it is separate memory that imc_free_clnt_rsp_string passes to free. A missing string is a
// success with a null result.
int imc_bld_clnt_rsp_string(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                            pv_char_t **out) {
    *out = nullptr;
    if (offset == HUBCP_NO_OFFSET) return 0;
    if (offset >= rsp->hubcp_rsp_length) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    char *s = reinterpret_cast<char *>(rsp) + offset;
    // The terminator must lie within the response, or later string reads would run past its end.
    if (!memchr(s, '\0', rsp->hubcp_rsp_length - offset))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    if (!cd) {
        *out = s;
        return 0;
    }
    size_t in_len = 0, out_len = 0;
    pv_char_t *result = nullptr;
    int rc = cu_iconv_str_1(cd, 1, s, &in_len, &result, &out_len);
    if (rc == 15) return imc_set_error(IMC_HERE, IMC_E_NOMEM_UNUSABLE);
    if (rc != 0) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    *out = result;
    return 0;
}

// Call this before the response is freed: the address test needs its length. The pointer is set to
// null, so a second call does nothing.
int imc_free_clnt_rsp_string(pv_char_t **s, const hubcp_rsp_hdr_t *rsp) {
    if (*s && !imc_in_rsp(rsp, *s)) free(*s);
    *s = nullptr;
    return 0;
}

int imc_bld_clnt_rsp_error_args(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                                uint32_t count, cu_error_arg_t **args, uint32_t *out_count) {
    *args = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    // Entries are 16 bytes on an 8-byte boundary. The product is formed in 64 bits: a count of
    // 0x10000000 would give 0 in 32 bits and pass the check.
    if (offset == HUBCP_NO_OFFSET || offset % 8 != 0 || !imc_rsp_holds(rsp, offset, 16ull * count))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    auto *v = static_cast<cu_error_arg_t *>(calloc(count, sizeof(cu_error_arg_t)));
    if (!v) return imc_set_error(IMC_HERE, IMC_E_NOMEM_UNUSABLE);
    auto *in = reinterpret_cast<const hubcp_error_arg_t *>(reinterpret_cast<char *>(rsp) + offset);
    int rc = 0;
    uint32_t i = 0;
    for (; i < count && rc == 0; i++) {
        // The type is stored before the value because the free function looks at it to find the
        // arguments that own a string.
        v[i].cu_arg_type = (cu_error_arg_type_t)in[i].hubcp_arg_type;
        switch (in[i].hubcp_arg_type) {
            case CU_ERROR_ARG_INT:
                v[i].cu_arg_value.cu_arg_int = (int)in[i].hubcp_arg_value.hubcp_arg_32;
                break;
            case CU_ERROR_ARG_LONG:
                // Goes through int32_t to keep the sign: 0xffffffff becomes -1 even where long has
                // 64 bits.
                v[i].cu_arg_value.cu_arg_long = (int32_t)in[i].hubcp_arg_value.hubcp_arg_32;
                break;
            case CU_ERROR_ARG_VOID_PTR:
                // A peer's address means nothing here: only its value is kept.
                v[i].cu_arg_value.cu_arg_void_ptr =
                    reinterpret_cast<void *>((uintptr_t)in[i].hubcp_arg_value.hubcp_arg_32);
                break;
            case CU_ERROR_ARG_LONG_LONG:
                v[i].cu_arg_value.cu_arg_long_long = (int64_t)in[i].hubcp_arg_value.hubcp_arg_64;
                break;
            case CU_ERROR_ARG_DOUBLE:
                v[i].cu_arg_value.cu_arg_double = in[i].hubcp_arg_value.hubcp_arg_double;
                break;
            case CU_ERROR_ARG_CHAR_STR: {
                uint32_t off = in[i].hubcp_arg_value.hubcp_arg_offset;
                pv_char_t *s = nullptr;
                if (off == HUBCP_NO_OFFSET)
                    rc = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
                else
                    rc = imc_bld_clnt_rsp_string(cd, rsp, off, &s);
                // Stored even after a failure, when s is still null.
                v[i].cu_arg_value.cu_arg_char_str = s;
                break;
            }
            default:
                rc = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        }
    }
    if (rc != 0) {
        // The loop increments i once more after a failure: if argument 2 fails, i is 3 and
        // arguments 0 and 1 are freed.
        uint32_t built = i - 1;  // the failing one holds nothing to free
        imc_free_clnt_rsp_error_args(&v, &built, rsp);
        return rc;
    }
    *args = v;
    *out_count = count;
    return 0;
}

int imc_free_clnt_rsp_error_args(cu_error_arg_t **args, uint32_t *count,
                                 const hubcp_rsp_hdr_t *rsp) {
    if (*args) {
        for (uint32_t i = 0; i < *count; i++)
            if ((*args)[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR) {
                // Arguments are packed on 4 bytes: the pointer is copied out.
                pv_char_t *str = (*args)[i].cu_arg_value.cu_arg_char_str;
                imc_free_clnt_rsp_string(&str, rsp);
            }
        free(*args);
    }
    *args = nullptr;
    *count = 0;
    return 0;
}

// Builds a client error from its response form. The error number is kept even when the function
// fails, while message, arguments and ffdc pointer are then null. An error number of 0 means no
// error, and the offsets are not looked at.
int imc_bld_clnt_rsp_error(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, const hubcp_error_t *part,
                           mc_errnum_t *out) {
    hubcp_error_t e = *part;  // read every word before the record may overwrite it
    *out = mc_errnum_t{};
    out->mc_errnum = (int32_t)e.hubcp_errnum;
    if (e.hubcp_errnum == 0) return 0;
    if (e.hubcp_ffdc_offset != HUBCP_NO_OFFSET) {
        // The ffdc string gets the same bounds and terminator checks as other strings but is not
        // converted: it stays a pointer into the response.
        if (e.hubcp_ffdc_offset >= rsp->hubcp_rsp_length ||
            !memchr(reinterpret_cast<char *>(rsp) + e.hubcp_ffdc_offset, '\0',
                    rsp->hubcp_rsp_length - e.hubcp_ffdc_offset))
            return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        out->mc_ffdc_id = reinterpret_cast<char *>(rsp) + e.hubcp_ffdc_offset;
    }
    pv_char_t *text = nullptr;
    int rc = imc_bld_clnt_rsp_string(cd, rsp, e.hubcp_msg_offset, &text);
    if (rc != 0) {
        out->mc_ffdc_id = nullptr;
        return rc;
    }
    rc = imc_bld_clnt_rsp_error_args(cd, rsp, e.hubcp_args_offset, e.hubcp_arg_count, &out->mc_args,
                                     &out->mc_arg_count);
    if (rc != 0) {
        imc_free_clnt_rsp_string(&text, rsp);
        out->mc_ffdc_id = nullptr;
        return rc;
    }
    // Without a message text the arguments are still handed out.
    if (!text) return 0;
    // Text that is already in the response and takes no arguments needs no copy. Converted text
    // goes through cu_fmt_errmsg_1 even without arguments, because a message outside the response
    // is later released with cu_rel_errmsg_1 and not with free.
    if (imc_in_rsp(rsp, text) && out->mc_arg_count == 0) {
        out->mc_error_msg = text;
        return 0;
    }
    pv_char_t *msg = cu_fmt_errmsg_1(text, out->mc_args, (int)out->mc_arg_count, nullptr);
    imc_free_clnt_rsp_string(&text, rsp);
    if (!msg) {
        // The arguments are already stored in out, so the full error free releases them.
        imc_free_clnt_rsp_error(out, rsp);
        return imc_set_error(IMC_HERE, IMC_E_NOMEM_UNUSABLE);
    }
    out->mc_error_msg = msg;
    return 0;
}

int imc_free_clnt_rsp_error(mc_errnum_t *e, const hubcp_rsp_hdr_t *rsp) {
    // A message inside the response is only forgotten; one outside came from cu_fmt_errmsg_1 and
    // has to go back through its own release function.
    if (e->mc_error_msg && !imc_in_rsp(rsp, e->mc_error_msg)) cu_rel_errmsg_1(e->mc_error_msg);
    e->mc_error_msg = nullptr;
    e->mc_ffdc_id = nullptr;
    imc_free_clnt_rsp_error_args(&e->mc_args, &e->mc_arg_count, rsp);
    return 0;
}

namespace {

// The response's data area: null and 0 when absent; 601 when outside it.
int data_area(hubcp_rsp_hdr_t *rsp, void **base, pv_pmsg_len_t *len) {
    *base = nullptr;
    *len = 0;
    if (rsp->hubcp_data_offset == HUBCP_NO_OFFSET) return 0;
    if (!imc_rsp_holds(rsp, rsp->hubcp_data_offset, rsp->hubcp_data_length))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    *base = reinterpret_cast<char *>(rsp) + rsp->hubcp_data_offset;
    *len = rsp->hubcp_data_length;
    return 0;
}

// The variant for freeing: a missing response or an area out of bounds gives null and 0 instead of
// an error, so that cleanup can go on.
void const_data_area(const hubcp_rsp_hdr_t *rsp, const void **base, pv_pmsg_len_t *len) {
    *base = nullptr;
    *len = 0;
    if (rsp && rsp->hubcp_data_offset != HUBCP_NO_OFFSET &&
        imc_rsp_holds(rsp, rsp->hubcp_data_offset, rsp->hubcp_data_length)) {
        *base = reinterpret_cast<const char *>(rsp) + rsp->hubcp_data_offset;
        *len = rsp->hubcp_data_length;
    }
}

}  // namespace

// Turns a result code of the value builders into a thread error. The free counterpart differs for
// codes other than 6: there the caller's response pointer is blamed, here it is an internal error.
int imc_build_client_value_error(int code) {
    return imc_set_error(IMC_HERE, code == 6 ? IMC_E_NOMEM_UNUSABLE : IMC_E_INTERNAL);
}

int imc_free_client_value_error(int code) {
    return imc_set_error(IMC_HERE, code == 6 ? IMC_E_NOMEM_UNUSABLE : IMC_E_BAD_RSP_PTR);
}

int imc_bld_clnt_rsp_value(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, pv_data_type_t type,
                           pv_value_t *out, const pv_pmsg_value_t *in) {
    // Type 0 carries no value; out is left as it was, which in the array builders means zeroed.
    if (type == 0) return 0;
    void *base;
    pv_pmsg_len_t len;
    int rc = data_area(rsp, &base, &len);
    if (rc != 0) return rc;
    int code = pv_pmsg_build_conv_client_value_1(cd, 0, type, out, in, base, len);
    return code == 0 ? 0 : imc_build_client_value_error(code);
}

int imc_free_clnt_rsp_value(pv_data_type_t type, pv_value_t *v, const hubcp_rsp_hdr_t *rsp) {
    if (type == 0) return 0;
    const void *base;
    pv_pmsg_len_t len;
    const_data_area(rsp, &base, &len);
    int code = pv_pmsg_free_client_value_1(0, type, v, base, len);
    return code == 0 ? 0 : imc_free_client_value_error(code);
}

int imc_bld_clnt_rsp_attrs(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset, uint32_t count,
                           mc_attribute_t **attrs, uint32_t *out_count) {
    *attrs = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    // Attribute entries take 24 bytes each on an 8-byte boundary.
    if (offset == HUBCP_NO_OFFSET || offset % 8 != 0 || !imc_rsp_holds(rsp, offset, 24ull * count))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    auto *a = static_cast<mc_attribute_t *>(calloc(count, sizeof(mc_attribute_t)));
    if (!a) return imc_set_error(IMC_HERE, IMC_E_NOMEM_UNUSABLE);
    auto *in = reinterpret_cast<const imc_proto_attr_t *>(reinterpret_cast<char *>(rsp) + offset);
    int rc = 0;
    uint32_t done = 0;
    for (; done < count; done++) {
        a[done].mc_at_id = in[done].id;
        // A data type from the daemon is checked before it becomes an enum.
        if (in[done].data_type > IMC_MAX_DATA_TYPE) {
            rc = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
            break;
        }
        a[done].mc_at_dtype = (pv_data_type_t)in[done].data_type;
        if ((rc = imc_bld_clnt_rsp_value(cd, rsp, a[done].mc_at_dtype, &a[done].mc_at_value,
                                         &in[done].value)) != 0)
            break;
        if ((rc = imc_bld_clnt_rsp_string(cd, rsp, in[done].name_offset, &a[done].mc_at_name)) !=
            0) {
            // The cleanup below frees only the elements before this one: if element 2 fails, done
            // is 2 and elements 0 and 1 go. The value just built for the failing element must
            // therefore be released here.
            imc_free_clnt_rsp_value(a[done].mc_at_dtype, &a[done].mc_at_value, rsp);
            break;
        }
    }
    if (rc != 0) {
        imc_free_clnt_rsp_attrs(&a, &done, rsp);
        return rc;
    }
    *attrs = a;
    *out_count = count;
    return 0;
}

int imc_free_clnt_rsp_attrs(mc_attribute_t **attrs, uint32_t *count, const hubcp_rsp_hdr_t *rsp) {
    int first = 0;
    if (*attrs) {
        // A failing value does not stop the loop, so the remaining elements are still released;
        // the first failure is what the caller gets.
        for (uint32_t i = 0; i < *count; i++) {
            int rc =
                imc_free_clnt_rsp_value((*attrs)[i].mc_at_dtype, &(*attrs)[i].mc_at_value, rsp);
            if (rc != 0 && first == 0) first = rc;
            imc_free_clnt_rsp_string(&(*attrs)[i].mc_at_name, rsp);
        }
        free(*attrs);
    }
    *attrs = nullptr;
    *count = 0;
    return first;
}

int imc_bld_clnt_rsp_variety_list(hubcp_rsp_hdr_t *rsp, uint32_t offset, uint32_t count,
                                  mc_variety_t **list, uint32_t *out_count) {
    *list = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    // The list is used in place, without copy or conversion, so it is valid only while the
    // response lives. Entries take 8 bytes on a 4-byte boundary.
    if (offset == HUBCP_NO_OFFSET || offset % 4 != 0 || !imc_rsp_holds(rsp, offset, 8ull * count))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    *list = reinterpret_cast<mc_variety_t *>(reinterpret_cast<char *>(rsp) + offset);
    *out_count = count;
    return 0;
}

int imc_free_clnt_rsp_variety_list(mc_variety_t **list, uint32_t *count) {
    *list = nullptr;  // it lies inside the response
    *count = 0;
    return 0;
}

int imc_bld_clnt_rsp_sd_pointer_array(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                                      uint32_t count, pv_structured_data_t ***array,
                                      uint32_t *out_count) {
    *array = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    if (offset == HUBCP_NO_OFFSET || offset % 8 != 0 || !imc_rsp_holds(rsp, offset, 8ull * count))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    void *base;
    pv_pmsg_len_t len;
    // Checked before the array is allocated, so this failure leaves nothing to free.
    int rc = data_area(rsp, &base, &len);
    if (rc != 0) return rc;
    auto **a = static_cast<pv_structured_data_t **>(calloc(count, sizeof(pv_structured_data_t *)));
    if (!a) return imc_set_error(IMC_HERE, IMC_E_NOMEM_UNUSABLE);
    auto *in = reinterpret_cast<const pv_pmsg_value_t *>(reinterpret_cast<char *>(rsp) + offset);
    uint32_t done = 0;
    for (; done < count; done++) {
        int code = pv_pmsg_build_conv_client_sd_1(cd, &a[done], &in[done], base, len);
        if (code != 0) {
            // The failing element is outside the range freed below, as done is its own index.
            a[done] = nullptr;
            rc = imc_build_client_value_error(code);
            break;
        }
    }
    if (rc != 0) {
        imc_free_clnt_rsp_sd_pointer_array(&a, &done, rsp);
        return rc;
    }
    *array = a;
    *out_count = count;
    return 0;
}

int imc_free_clnt_rsp_sd_pointer_array(pv_structured_data_t ***array, uint32_t *count,
                                       const hubcp_rsp_hdr_t *rsp) {
    int first = 0;
    if (*array) {
        const void *base;
        pv_pmsg_len_t len;
        const_data_area(rsp, &base, &len);
        for (uint32_t i = 0; i < *count; i++) {
            int code = pv_pmsg_free_client_sd_1(&(*array)[i], base, len);
            // Only the first failure is turned into a thread error, so later ones do not replace
            // it.
            if (code != 0 && first == 0) first = imc_free_client_value_error(code);
        }
        free(*array);
    }
    *array = nullptr;
    *count = 0;
    return first;
}

// Appends a string to a command at *next_free and stores its offset from the start of the command.
// Both *next_free and the offset change only on success. In a 200-byte command with 150 bytes
// used, "abc" takes 4 bytes with its terminator: the offset is 150 and *next_free moves to byte
// 154.
int imc_bld_proto_cmd_string(cu_iconv_t *cd, const pv_char_t *string, hubcp_cmd_hdr_t *cmd,
                             pv_char_t **next_free, uint32_t *offset_word) {
    if (!string) {
        *offset_word = HUBCP_NO_OFFSET;
        return 0;
    }
    char *start = reinterpret_cast<char *>(cmd);
    // The end itself is allowed and means no room is left; a plain copy then fails with the code
    // for too little space.
    if (*next_free < start || *next_free > start + cmd->hubcp_cmd_length)
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    size_t room = (size_t)(start + cmd->hubcp_cmd_length - *next_free);
    size_t in_len = strlen(string) + 1;
    size_t out_len = room;
    pv_char_t *out = *next_free;
    int rc;
    if (cd) {
        rc = cu_iconv_str_1(cd, 0, string, &in_len, &out, &out_len);
    } else if (in_len > room) {
        // Uses the same code that is handled for the converter below, so both paths report a full
        // command alike.
        rc = 20;
    } else {
        memcpy(out, string, in_len);
        out_len = in_len;
        rc = 0;
    }
    if (rc == 19) return imc_set_error(IMC_HERE, IMC_E_BAD_STRING);
    if (rc == 20) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    // The converted string must have been written in place: the offset is taken from *next_free,
    // so output anywhere else would not be in the command.
    if (rc != 0 || out != *next_free || out_len > room)
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    *offset_word = (uint32_t)(*next_free - start);
    *next_free += out_len;
    return 0;
}

// Turns a result code for a caller's value into the thread's error. Codes 1 to 4 put the name into
// the message, and 1 and 2 the type as well, so the caller can tell which value was refused.
int imc_build_protocol_value_error(const char *name, uint32_t type, int code) {
    switch (code) {
        case 1:
            return imc_set_error(IMC_HERE, IMC_E_BAD_DTYPE, name, (unsigned)type);
        case 2:
            return imc_set_error(IMC_HERE, IMC_E_BAD_POINTER, name, (unsigned)type);
        case 3:
            return imc_set_error(IMC_HERE, IMC_E_BAD_SBS, name);
        case 4:
            return imc_set_error(IMC_HERE, IMC_E_BAD_SD_SUBTYPE, name);
        case 5:
            return imc_set_error(IMC_HERE, IMC_E_NOMEM);
        case 8:
            return imc_set_error(IMC_HERE, IMC_E_BAD_STRING);
        default:
            return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    }
}

namespace {

const uint8_t *entries_at(hubcp_rsp_hdr_t *rsp, uint32_t offset) {
    return reinterpret_cast<const uint8_t *>(rsp) + offset;
}

// Reads the 32-bit word at the given position, counted in words: index 5 is bytes 20 to 23.
// Copying avoids any demand on the entry's alignment.
uint32_t entry_word(const uint8_t *entry, uint32_t index) {
    uint32_t v;
    memcpy(&v, entry + 4 * index, 4);
    return v;
}

// Checks an entry array and allocates the client array for it.
template <typename T>
int start_array(hubcp_rsp_hdr_t *rsp, uint32_t offset, uint32_t count, uint32_t entry_size,
                T **array, uint32_t *out_count) {
    *array = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    // The multiplication is done in 64 bits: 107374183 entries of 40 bytes would come to just 24
    // in 32 bits and appear to fit.
    if (offset == HUBCP_NO_OFFSET || offset % 4 != 0 ||
        !imc_rsp_holds(rsp, offset, (uint64_t)entry_size * count))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    *array = static_cast<T *>(calloc(count, sizeof(T)));
    if (!*array) return imc_set_error(IMC_HERE, IMC_E_NOMEM_UNUSABLE);
    return 0;
}

// Builds count elements with build(element, entry); on failure frees the
// ones built (free_all with the count built) and keeps the first error.
template <typename T, typename Build, typename Free>
int fill_array(hubcp_rsp_hdr_t *rsp, uint32_t offset, uint32_t count, uint32_t entry_size,
               T **array, uint32_t *out_count, Build build, Free free_all) {
    int rc = start_array(rsp, offset, count, entry_size, array, out_count);
    // A count of 0 succeeds with a null array, and build is never called.
    if (rc != 0 || count == 0) return rc;
    uint32_t done = 0;
    for (; done < count; done++) {
        rc = build((*array)[done], entries_at(rsp, offset) + (size_t)entry_size * done);
        if (rc != 0) break;
    }
    if (rc != 0) {
        // Unlike the attribute builder, this includes the failing element: if element 2 fails,
        // three are freed. A build function may thus return with some strings set and leave them
        // to free_all.
        uint32_t built = done + 1;  // the failing one has freed its own parts or holds nulls
        free_all(array, &built, rsp);
        return rc;
    }
    *out_count = count;
    return 0;
}

bool valid_type(uint32_t t) { return t <= IMC_MAX_DATA_TYPE; }

}  // namespace

int imc_bld_clnt_rsp_rsrc_mgrs(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                               uint32_t count, mc_rsrc_mgr_t **array, uint32_t *out_count) {
    // Each entry is three words: the name offset, then the first and last key.
    return fill_array(
        rsp, offset, count, 12, array, out_count,
        [&](mc_rsrc_mgr_t &m, const uint8_t *e) {
            m.mc_first_key = entry_word(e, 1);
            m.mc_last_key = entry_word(e, 2);
            return imc_bld_clnt_rsp_string(cd, rsp, entry_word(e, 0), &m.mc_mgr_name);
        },
        imc_free_clnt_rsp_rsrc_mgrs);
}

int imc_free_clnt_rsp_rsrc_mgrs(mc_rsrc_mgr_t **array, uint32_t *count,
                                const hubcp_rsp_hdr_t *rsp) {
    if (*array)
        for (uint32_t i = 0; i < *count; i++)
            imc_free_clnt_rsp_string(&(*array)[i].mc_mgr_name, rsp);
    free(*array);
    *array = nullptr;
    *count = 0;
    return 0;
}

int imc_bld_clnt_rsp_def_sd_elems(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                                  uint32_t count, mc_sd_element_t **array, uint32_t *out_count) {
    // Each entry is five words: offsets of the three strings, the data type and the element index.
    // The first failing string skips the rest, which stay null.
    return fill_array(
        rsp, offset, count, 20, array, out_count,
        [&](mc_sd_element_t &d, const uint8_t *e) {
            if (!valid_type(entry_word(e, 3))) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
            d.mc_element_data_type = (pv_data_type_t)entry_word(e, 3);
            d.mc_element_index = entry_word(e, 4);
            int rc = imc_bld_clnt_rsp_string(cd, rsp, entry_word(e, 0), &d.mc_element_name);
            if (rc == 0)
                rc = imc_bld_clnt_rsp_string(cd, rsp, entry_word(e, 1), &d.mc_display_name);
            if (rc == 0) rc = imc_bld_clnt_rsp_string(cd, rsp, entry_word(e, 2), &d.mc_description);
            return rc;
        },
        imc_free_clnt_rsp_def_sd_elems);
}

int imc_free_clnt_rsp_def_sd_elems(mc_sd_element_t **array, uint32_t *count,
                                   const hubcp_rsp_hdr_t *rsp) {
    if (*array)
        for (uint32_t i = 0; i < *count; i++) {
            imc_free_clnt_rsp_string(&(*array)[i].mc_element_name, rsp);
            imc_free_clnt_rsp_string(&(*array)[i].mc_display_name, rsp);
            imc_free_clnt_rsp_string(&(*array)[i].mc_description, rsp);
        }
    free(*array);
    *array = nullptr;
    *count = 0;
    return 0;
}

int imc_bld_clnt_rsp_def_actions(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                                 uint32_t count, mc_action_t **array, uint32_t *out_count) {
    // Each entry is ten words: 1 to 4 are string offsets, 6 and 7 the offset and count of the
    // variety list, the others plain numbers.
    return fill_array(
        rsp, offset, count, 40, array, out_count,
        [&](mc_action_t &a, const uint8_t *e) {
            a.mc_properties = entry_word(e, 0);
            a.mc_action_id = (hub_action_id_t)entry_word(e, 5);
            a.mc_timeout = entry_word(e, 8);
            a.mc_permissions = entry_word(e, 9);
            int rc = imc_bld_clnt_rsp_variety_list(rsp, entry_word(e, 6), entry_word(e, 7),
                                                   &a.mc_variety_list, &a.mc_variety_count);
            if (rc == 0) rc = imc_bld_clnt_rsp_string(cd, rsp, entry_word(e, 1), &a.mc_action_name);
            if (rc == 0)
                rc = imc_bld_clnt_rsp_string(cd, rsp, entry_word(e, 2), &a.mc_display_name);
            if (rc == 0) rc = imc_bld_clnt_rsp_string(cd, rsp, entry_word(e, 3), &a.mc_description);
            if (rc == 0)
                rc = imc_bld_clnt_rsp_string(cd, rsp, entry_word(e, 4), &a.mc_confirm_prompt);
            return rc;
        },
        imc_free_clnt_rsp_def_actions);
}

int imc_free_clnt_rsp_def_actions(mc_action_t **array, uint32_t *count,
                                  const hubcp_rsp_hdr_t *rsp) {
    if (*array)
        for (uint32_t i = 0; i < *count; i++) {
            mc_action_t &a = (*array)[i];
            // Only resets pointer and count, as the list lies in the response; the strings may
            // have been allocated by conversion.
            imc_free_clnt_rsp_variety_list(&a.mc_variety_list, &a.mc_variety_count);
            imc_free_clnt_rsp_string(&a.mc_action_name, rsp);
            imc_free_clnt_rsp_string(&a.mc_display_name, rsp);
            imc_free_clnt_rsp_string(&a.mc_description, rsp);
            imc_free_clnt_rsp_string(&a.mc_confirm_prompt, rsp);
        }
    free(*array);
    *array = nullptr;
    *count = 0;
    return 0;
}

int imc_bld_clnt_rsp_error_attrs(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, uint32_t offset,
                                 uint32_t count, mc_error_attr_t **array, uint32_t *out_count) {
    // Each entry is an error record followed by the name offset in word 5. If the name fails, the
    // error already built is released by the array cleanup.
    return fill_array(
        rsp, offset, count, 24, array, out_count,
        [&](mc_error_attr_t &a, const uint8_t *e) {
            hubcp_error_t part;
            memcpy(&part, e, sizeof part);
            int rc = imc_bld_clnt_rsp_error(cd, rsp, &part, &a.mc_error);
            if (rc == 0) rc = imc_bld_clnt_rsp_string(cd, rsp, entry_word(e, 5), &a.mc_at_name);
            return rc;
        },
        imc_free_clnt_rsp_error_attrs);
}

int imc_free_clnt_rsp_error_attrs(mc_error_attr_t **array, uint32_t *count,
                                  const hubcp_rsp_hdr_t *rsp) {
    if (*array)
        for (uint32_t i = 0; i < *count; i++) {
            imc_free_clnt_rsp_error(&(*array)[i].mc_error, rsp);
            imc_free_clnt_rsp_string(&(*array)[i].mc_at_name, rsp);
        }
    free(*array);
    *array = nullptr;
    *count = 0;
    return 0;
}

namespace {

// The data type of a valid value: the response's, or for structured data the
// element's own; an array type gives its element type.
pv_data_type_t valid_value_type(pv_data_type_t type, pv_data_type_t elem_type) {
    pv_data_type_t t = type;
    if (t == PV_SD_PTR || t == PV_SD_PTR_ARRAY) t = elem_type;
    if (cu_dtc_table_1[t] & CU_DTC_ARRAY) t = (pv_data_type_t)cu_dtc_base_types_1[t];
    return t;
}

}  // namespace

int imc_bld_clnt_rsp_valid_values(cu_iconv_t *cd, hubcp_rsp_hdr_t *rsp, pv_data_type_t type,
                                  uint32_t offset, uint32_t count, mc_valid_value_t **array,
                                  uint32_t *out_count) {
    if ((uint32_t)type > IMC_MAX_DATA_TYPE) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    // Binds the response's type, which the free function needs to work out how each low value was
    // built.
    auto free_all = [type](mc_valid_value_t **a, uint32_t *n, const hubcp_rsp_hdr_t *r) {
        return imc_free_clnt_rsp_valid_values(type, a, n, r);
    };
    // Each entry is 32 bytes: the low value in bytes 0 to 7, the high value in 8 to 15, then the
    // label offset, element index and element type in words 4, 5 and 6.
    return fill_array(
        rsp, offset, count, 32, array, out_count,
        [&](mc_valid_value_t &v, const uint8_t *e) {
            uint32_t elem_type = entry_word(e, 6);
            if (!valid_type(elem_type)) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
            v.mc_sd_element_index = entry_word(e, 5);
            v.mc_sd_element_data_type = (pv_data_type_t)elem_type;
            pv_data_type_t t = valid_value_type(type, v.mc_sd_element_data_type);
            pv_pmsg_value_t low, high;
            memcpy(&low, e, 8);
            memcpy(&high, e + 8, 8);
            int rc = imc_bld_clnt_rsp_value(cd, rsp, t, &v.mc_low_value, &low);
            if (rc != 0) return rc;
            // Only numeric types have a range; for others the high value stays zero.
            if (cu_dtc_table_1[t] & CU_DTC_NUMERIC)
                rc = imc_bld_clnt_rsp_value(cd, rsp, t, &v.mc_high_value, &high);
            if (rc == 0) rc = imc_bld_clnt_rsp_string(cd, rsp, entry_word(e, 4), &v.mc_label);
            if (rc != 0) {
                imc_free_clnt_rsp_value(t, &v.mc_low_value, rsp);
                // The array cleanup visits this element too, so the released value is zeroed to
                // keep it from being freed twice.
                memset(&v.mc_low_value, 0, sizeof v.mc_low_value);
            }
            return rc;
        },
        free_all);
}

// type must be the one given when the array was built, because the way each low value is freed
// follows from it.
int imc_free_clnt_rsp_valid_values(pv_data_type_t type, mc_valid_value_t **array, uint32_t *count,
                                   const hubcp_rsp_hdr_t *rsp) {
    int first = 0;
    if (*array)
        for (uint32_t i = 0; i < *count; i++) {
            mc_valid_value_t &v = (*array)[i];
            // The high value is numeric: only the low value and the label own memory.
            int rc = imc_free_clnt_rsp_value(valid_value_type(type, v.mc_sd_element_data_type),
                                             &v.mc_low_value, rsp);
            if (rc != 0 && first == 0) first = rc;
            imc_free_clnt_rsp_string(&v.mc_label, rsp);
        }
    // Reached with a null array as well, for which free does nothing.
    free(*array);
    *array = nullptr;
    *count = 0;
    return first;
}
