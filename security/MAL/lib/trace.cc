// The library's trace component "_SEA". Every public operation ends with a
// routine-end record in the category API: at level 1 the routine's name; at
// level 8 its name, its status and, when it took one, the status block.
#include <pthread.h>

#include <pv/tr.h>

#include <atomic>
#include <cstring>

#include "sec_internal.h"

using namespace pv::sec;

namespace {

constexpr const char kComponent[] = "_SEA";

// The values index the level bytes, the names and the description table alike, so their order must
// agree in all of them. kCategories is the count and has to stay last.
enum Category { kErrors, kInfo, kApi, kBuffer, kSvcToken, kCtxToken, kCategories };

// These numbers go into the trace and the tests compare them as they are, so an existing one must
// keep its meaning.
enum RecordId : pv_uint32_t {
    kRoutineEnd = 1,
    kRoutineEndStatus = 3,
    kRoutineEndBlock = 4,
    kBufferType = 5,
    kBufferWhole = 6,
    kBadSvcToken = 7,
    kBadCtxToken = 8,
};

// Static storage starts at zero, so the recorders find every category at level 0 until the trace
// library sets one.
tr_detail_level_t sec__trace_detail_levels[kCategories];

char kNames[kCategories][8] = {"Errors", "Info", "API", "Buffer", "SVCTKN", "CTXTKN"};
const tr_category_description_t kCategoryTable[kCategories] = {
    {kErrors, kNames[kErrors], 0, 0},     {kInfo, kNames[kInfo], 0, 0},
    {kApi, kNames[kApi], 0, 0},           {kBuffer, kNames[kBuffer], 0, 0},
    {kSvcToken, kNames[kSvcToken], 0, 0}, {kCtxToken, kNames[kCtxToken], 0, 0},
};
// The left side is a size in bytes and the right a number of entries, so 6 == 6 holds only while a
// level takes one byte.
static_assert(sizeof sec__trace_detail_levels == sizeof kCategoryTable / sizeof kCategoryTable[0],
              "one level byte per category");

pthread_once_t sec__trace_register_once = PTHREAD_ONCE_INIT;

// Gives pthread_once the void function it wants. The result of the registration is dropped, and no
// later call tries it again.
void register_once() { sec__trace_register_pvsec(); }

// The level of a category; the trace library writes the bytes while we read.
unsigned level(Category c) {
    // Registering comes before the read, since the library fills in the levels only for a
    // component it knows. Recorders that come here need no separate set-up call.
    pthread_once(&sec__trace_register_once, register_once);
    // Relaxed is enough: the byte stands alone and no other data is read on the strength of it.
    return std::atomic_ref<tr_detail_level_t>(sec__trace_detail_levels[c])
        .load(std::memory_order_relaxed);
}

}  // namespace

extern "C" {

int sec__trace_register_pvsec(void) {
    // Must live until the trace call has returned, so that the caller's error is the same
    // afterwards as before.
    KeepError keep;
    return tr_register_component_1(kComponent, sec__trace_detail_levels, kCategoryTable,
                                   kCategories);
}

int sec__trace_unregister_pvsec(void) {
    KeepError keep;
    return tr_unregister_component_1(kComponent);
}

int sec__trace_routine_end(const char *routine, int status, sec_status_t st) {
    if (!routine) return 0;
    unsigned l = level(kApi);
    // Levels are matched exactly and are no thresholds: 1 gives the name, 8 the full record, and
    // 4, for example, nothing.
    if (l == 1) return tr_record_strings_1(kComponent, kRoutineEnd, 1, routine);
    if (l != 8) return 0;
    int name_len = static_cast<int>(std::strlen(routine)) + 1;
    if (!st)
        return tr_record_data_1(kComponent, kRoutineEndStatus, 2, routine, name_len, &status, 4);
    // The description is copied into an array one byte longer and terminated there, because a text
    // that fills the field may have no NUL for strlen to stop at.
    char desc[sizeof st->desc + 1];
    std::memcpy(desc, st->desc, sizeof st->desc);
    desc[sizeof st->desc] = '\0';
    // The 6 counts the pairs of address and length that follow; adding a block means raising it
    // too.
    return tr_record_data_1(kComponent, kRoutineEndBlock, 6, routine, name_len, &status, 4,
                            &st->maj_stat, 4, &st->min_stat, 4, &st->mech_code, 4, desc,
                            static_cast<int>(std::strlen(desc)) + 1);
}

int sec__trace_buffer(sec_buffer_t buffer) {
    if (!buffer) return 0;
    unsigned l = level(kBuffer);
    if (l == 1) {
        // The first byte is widened to a 4-byte number, so 0x82 is recorded as 82 00 00 00 on a
        // little-endian machine; a buffer without a value gives 0.
        pv_uint32_t type = buffer->value ? *static_cast<const std::uint8_t *>(buffer->value) : 0;
        return tr_record_data_1(kComponent, kBufferType, 1, &type, 4);
    }
    if (l != 8) return 0;
    // With data the record has two blocks, length and bytes; an empty buffer gets the length
    // alone.
    if (buffer->length > 0 && buffer->value)
        return tr_record_data_1(kComponent, kBufferWhole, 2, &buffer->length, 4, buffer->value,
                                static_cast<int>(buffer->length));
    return tr_record_data_1(kComponent, kBufferWhole, 1, &buffer->length, 4);
}

int sec__trace_service_token(sec_token_t token) {
    // Any level but 0 turns the check on. At 0 the token is not looked into at all.
    if (!token || level(kSvcToken) == 0) return 0;
    if (static_cast<sec_svc_token_s *>(token)->magic == kSvcMagic) return 0;
    return tr_record_id_1(kComponent, kBadSvcToken);
}

int sec__trace_context_token(sec_token_t token) {
    if (!token || level(kCtxToken) == 0) return 0;
    if (static_cast<sec_ctx_token_s *>(token)->magic == kCtxMagic) return 0;
    return tr_record_id_1(kComponent, kBadCtxToken);
}

}  // extern "C"
