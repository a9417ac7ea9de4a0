// Arbitrary typed values into the event response manager: as the attribute
// value of an event's command environment, and as an Actions value through
// its validation and, when valid, the choice of actions for an event.
#include "Actions.h"
#include "ERrmText.h"
#include "Event.h"

#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Reads the input front to back; past its end every read gives zero.
struct Reader {
    // A block of input that is still unread: p points at the next byte and n counts what is left.
    const uint8_t *p;
    size_t n;
    // The count drops before the byte is fetched, and at zero p is neither read nor moved, so an
    // empty input is fine too.
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    // Puts four bytes together with the first one highest. With only 01 02 left, the result is
    // 0x01020000.
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
};

// Owns every block a decoded value points to.
struct Arena {
    // Freed once each by the destructor, so an Arena goes by reference: a copy would free the same
    // blocks again.
    std::vector<void *> blocks;
    // Blocks start zeroed, so any part a decoder does not fill reads as zero or null.
    void *alloc(size_t size) {
        void *b = calloc(1, size);
        blocks.push_back(b);
        return b;
    }
    ~Arena() {
        for (void *b : blocks) free(b);
    }
};

pv_value_t decode(Reader &r, Arena &a, pv_data_type_t type, int depth);

pv_data_type_t decodeType(Reader &r) { return static_cast<pv_data_type_t>(r.byte() % 24); }

// Takes one length byte, then 0 to 15 characters. A zero among them ends the string early, though
// all len bytes are still consumed.
char *decodeString(Reader &r, Arena &a) {
    size_t len = r.byte() % 16;
    char *s = static_cast<char *>(a.alloc(len + 1));
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(r.byte());
    s[strnlen(s, len)] = 0;
    return s;
}

// Builds a value of the given type from the next input bytes, with all indirect data in the arena.
// Scalars are read directly, while structured data and arrays call back in here one level deeper
// for each element.
pv_value_t decode(Reader &r, Arena &a, pv_data_type_t type, int depth) {
    pv_value_t v{};
    switch (type) {
        case PV_INT32:
        case PV_UINT32:
        case PV_FLOAT32:
            v.val_uint32 = r.word();
            break;
        case PV_INT64:
        case PV_UINT64:
        case PV_FLOAT64:
            v.val_uint64 = static_cast<uint64_t>(r.word()) << 32 | r.word();
            break;
        case PV_CHAR_PTR:
            v.ptr_char = decodeString(r, a);
            break;
        case PV_BINARY_PTR: {
            uint32_t len = r.byte() % 12;
            // Four bytes for the length, then the data and one spare byte.
            auto *b = static_cast<pv_binary_t *>(a.alloc(4 + len + 1));
            b->length = len;
            for (uint32_t i = 0; i < len; ++i) b->data[i] = r.byte();
            v.ptr_binary = b;
            break;
        }
        case PV_RSRC_HANDLE_PTR: {
            auto *h = static_cast<pv_resource_handle_t *>(a.alloc(sizeof(pv_resource_handle_t)));
            h->header = r.word();
            h->id.id1 = r.word();
            v.ptr_rsrc_handle = h;
            break;
        }
        case PV_SD_PTR: {
            // Below depth 3 nothing nests further: the count becomes 0 without reading a byte,
            // which bounds the recursion whatever the input says.
            uint32_t count = depth > 3 ? 0 : r.byte() % 11;
            auto *sd = static_cast<pv_structured_data_t *>(a.alloc(8 + 16 * (count + 1)));
            sd->element_count = count;
            for (uint32_t i = 0; i < count; ++i) {
                // The type is drawn first because it decides how many bytes the value takes.
                sd->elements[i].data_type = decodeType(r);
                sd->elements[i].value = decode(r, a, sd->elements[i].data_type, depth + 1);
            }
            v.ptr_sd = sd;
            break;
        }
        default:
            // Array types map to their element type by position, so PV_INT32_ARRAY yields
            // PV_INT32. A type outside the range reads nothing and leaves the value zero.
            if (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY) {
                uint32_t count = depth > 3 ? 0 : r.byte() % 6;
                auto *arr = static_cast<pv_array_t *>(a.alloc(8 + 8 * (count + 1)));
                arr->element_count = count;
                auto base = static_cast<pv_data_type_t>(type - PV_INT32_ARRAY + PV_INT32);
                for (uint32_t i = 0; i < count; ++i)
                    arr->elements[i] = decode(r, a, base, depth + 1);
                v.ptr_array = arr;
            }
            break;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built on the first run and shared by all later ones.
    static ERrmText text("UTF-8");
    Reader r{data, size};
    Arena a;
    uint32_t severity = r.byte() % 5;
    mc_event_flags_t flags = r.byte() % 4;
    pv_data_type_t type = decodeType(r);
    pv_value_t value = decode(r, a, type, 0);
    pv_resource_handle_t h{r.word(), {1, 2, 3, 4}};
    timeval when{static_cast<time_t>(r.word()), 0};
    {
        // The event is given pointers to locals and arena memory, all of which outlive this block.
        Event e(&h, "c\"n", "node", severity, &h, decodeString(r, a), "Class", "ZEL.Class", &when,
                flags, "x > 1", "Attr", "attr", type, &value, &h, &text);
        e.setEventResponseName("resp", &text);
        e.setEnvListEnd();
        // The count includes the closing null entry, so the last counted slot must be null.
        if (e.getEnvList()[e.getEnvCount() - 1] != nullptr) abort();
    }

    rm_attribute_value actions{};
    actions.rm_data_type = PV_SD_PTR_ARRAY;
    actions.rm_value = decode(r, a, PV_SD_PTR_ARRAY, 0);
    // Let the fields of each action be typed freely.
    pv_array_t *arr = actions.rm_value.ptr_array;
    // Each element is replaced by a newly decoded structure at depth 1, the level an array element
    // has. The earlier ones stay in the arena until the end.
    for (uint32_t i = 0; arr && i < arr->element_count; ++i) {
        pv_value_t sd = decode(r, a, PV_SD_PTR, 1);
        arr->elements[i] = sd;
    }
    cu_error_t *error = nullptr;
    ERValidateActions(actions, "setAttributeValues", &error);
    if (error != nullptr) {
        // A rejected value ends here with its error released; only a validated one goes on to the
        // selection.
        cu_rel_error_1(error);
    } else {
        // Breaks the time down as UTC, so the outcome does not depend on the machine's time zone,
        // and reports false when gmtime_r cannot represent it.
        auto utc = [](time_t t, struct tm *out) { return gmtime_r(&t, out) != nullptr; };
        ERSelectActions(arr, flags, when, utc);
    }
    return 0;
}
