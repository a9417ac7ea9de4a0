// Typed value utilities: sizing, plain and relative copies, relocation,
// tracing and the builders.
//
// Values are read and written through memcpy: a block copied at a caller's
// cursor need not be aligned, and an 8-byte slot always holds a whole
// pointer or offset.
#include "value.h"

#include <pv/rmf_exception.h>
#include <pv/rmf_trace.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

namespace pv::rmf {

// Both the builders and the trace buffer allocate through this pointer, and RMTraceValueV1
// releases its buffer with std::free. A replacement must therefore return zeroed memory that
// std::free accepts, or null on failure. The zeroing matters because the copy code leaves pad
// words, rounding gaps and the slots of unfollowed types unwritten.
void *(*allocateZeroed)(std::size_t size) = [](std::size_t size) { return std::calloc(1, size); };

}  // namespace pv::rmf

using pv::rmf::kSizeOverflow;

namespace {

constexpr std::size_t kHandleSize = 20;
constexpr std::size_t kHeadSize = 8;      // count and pad word
constexpr std::size_t kSlotSize = 8;      // one value
constexpr std::size_t kElementSize = 16;  // structured data: type, pad, value

template <typename T>
T load(const void *at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
template <typename T>
void store(void *at, T v) {
    std::memcpy(at, &v, sizeof v);
}

// Reads only the pointer held in the slot, never what it points to, so a null comes back as null
// for the caller to test.
const unsigned char *pointerIn(const void *slot) {
    return reinterpret_cast<const unsigned char *>(load<std::uintptr_t>(slot));
}
std::uint32_t countOf(const unsigned char *block) { return load<std::uint32_t>(block); }

// The type tests below are range checks, so they depend on the order of the PV_ enumerators:
// scalars, then single pointers, then arrays in the same order as their base types.
bool isScalar(std::uint32_t type) { return type >= PV_INT32 && type <= PV_FLOAT64; }
// The types whose slot holds a pointer that the copy follows (not 12).
bool isPointer(std::uint32_t type) {
    return (type >= PV_CHAR_PTR && type <= PV_SD_PTR) ||
           (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY);
}
bool isArray(std::uint32_t type) { return type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY; }

// Size arithmetic saturates at kSizeOverflow.
std::size_t add(std::size_t a, std::size_t b) {
    // Comparing against kSizeOverflow - b keeps the test itself from wrapping. A saturated operand
    // stays saturated, so callers can chain sums and test only the end result.
    return a > kSizeOverflow - b ? kSizeOverflow : a + b;
}
std::size_t mul(std::size_t a, std::size_t b) {
    // The zero test on b guards the division. It also lets a builder called with no columns or no
    // elements get a plain 0.
    return b != 0 && a > kSizeOverflow / b ? kSizeOverflow : a * b;
}
std::size_t roundUp(std::size_t n, std::size_t to) {
    // The mask works only when to is a power of two. With to = 8, 9 becomes (9 + 7) & ~7 = 16, and
    // 16 stays 16.
    return n > kSizeOverflow - (to - 1) ? kSizeOverflow : (n + to - 1) & ~(to - 1);
}

// Extends the range to cover one block, with maxAddr one past its last byte. The range is only
// ever grown, never initialised here, so the caller must start it with a high minAddr and a low
// maxAddr; a null minAddr would stay null because no address is lower.
void widen(RMAddrRange *range, const unsigned char *block, std::size_t size) {
    if (range == nullptr) return;
    auto low = reinterpret_cast<std::uintptr_t>(block);
    std::uintptr_t high = low + size;
    if (low < reinterpret_cast<std::uintptr_t>(range->minAddr))
        range->minAddr = reinterpret_cast<void *>(low);
    if (high > reinterpret_cast<std::uintptr_t>(range->maxAddr))
        range->maxAddr = reinterpret_cast<void *>(high);
}

// Declared ahead because sizing is mutually recursive: a structured data holds slots, and a slot
// may lead to another structured data or an array.
std::size_t sizeSlot(std::uint32_t type, const void *slot, RMAddrRange *range);

// What the data at a non-null pointer of the type takes in a copy.
std::size_t sizeData(std::uint32_t type, const unsigned char *block, RMAddrRange *range) {
    switch (type) {
        case PV_CHAR_PTR: {
            // The terminating zero is part of the size, so an empty string still takes one byte.
            std::size_t n = std::strlen(reinterpret_cast<const char *>(block)) + 1;
            widen(range, block, n);
            return n;
        }
        case PV_BINARY_PTR: {
            // The count of a binary excludes its own 4-byte length word, so 5 bytes of content
            // take 9. The count is widened before the addition so that a large one does not wrap
            // in 32 bits.
            std::size_t n = std::size_t{countOf(block)} + 4;
            widen(range, block, n);
            return n;
        }
        case PV_RSRC_HANDLE_PTR:
            widen(range, block, kHandleSize);
            return kHandleSize;
        case PV_SD_PTR: {
            std::uint32_t count = countOf(block);
            // Fixed part first, then the data of each element rounded to 8. For an int32 and the
            // string "hello": 8 + 2 * 16 = 40, plus 0 for the scalar, plus 6 rounded up to 8,
            // gives 48. The rounding must match the PV_SD_PTR case of copyData, which writes into
            // a buffer of this size.
            std::size_t own = kHeadSize + kElementSize * std::size_t{count};
            widen(range, block, own);
            std::size_t total = own;
            for (std::uint32_t i = 0; i < count; ++i) {
                const unsigned char *element = block + kHeadSize + kElementSize * i;
                total = add(total,
                            roundUp(sizeSlot(load<std::uint32_t>(element), element + 8, range), 8));
            }
            return total;
        }
        default:
            break;
    }
    // Arrays.
    std::uint32_t count = countOf(block);
    // Every array slot is 8 bytes wide, even for 32-bit elements, so three int32 values take 8 +
    // 24 = 32 bytes.
    std::size_t own = kHeadSize + kSlotSize * std::size_t{count};
    widen(range, block, own);
    // Numeric arrays end here, since their slots hold the values themselves. The arrays after this
    // point hold pointers whose targets are added one by one.
    if (type < PV_CHAR_PTR_ARRAY) return own;
    std::size_t total = own;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char *part = pointerIn(block + kHeadSize + kSlotSize * i);
        // A null part costs only its slot, which the fixed part has already counted.
        if (part == nullptr) continue;
        switch (type) {
            case PV_CHAR_PTR_ARRAY:
                // Strings are packed with no rounding, binaries are rounded to 4 and structured
                // data to 8. copyData applies the same steps; changing one side alone would let
                // the copy run past the computed size.
                total = add(total, sizeData(PV_CHAR_PTR, part, range));
                break;
            case PV_BINARY_PTR_ARRAY:
                total = add(total, roundUp(sizeData(PV_BINARY_PTR, part, range), 4));
                break;
            case PV_RSRC_HANDLE_PTR_ARRAY:
                total = add(total, sizeData(PV_RSRC_HANDLE_PTR, part, range));
                break;
            default:
                total = add(total, roundUp(sizeData(PV_SD_PTR, part, range), 8));
                break;
        }
    }
    return total;
}

std::size_t sizeSlot(std::uint32_t type, const void *slot, RMAddrRange *range) {
    // Scalars live inside the slot and need no extra room. Types that are neither scalar nor
    // pointer also count as 0, and copySlot writes nothing for them.
    if (!isPointer(type)) return 0;
    const unsigned char *block = pointerIn(slot);
    return block == nullptr ? 0 : sizeData(type, block, range);
}

// A pointer written by the copy: as it is, or as its offset from the base
// (-1 for null).
void putPointer(void *slot, const unsigned char *target, const void *base) {
    if (base == nullptr)
        store(slot, reinterpret_cast<std::uintptr_t>(target));
    else
        store(slot, target == nullptr
                        ? std::int64_t{-1}
                        : static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(target) -
                                                    reinterpret_cast<std::uintptr_t>(base)));
}

void copySlot(std::uint32_t type, const void *from, void *to, unsigned char **cursor,
              const void *base);

// Writes the data of a non-null pointer at the cursor.
void copyData(std::uint32_t type, const unsigned char *block, unsigned char **cursor,
              const void *base) {
    // The block starts where the cursor stands. The cursor is then moved past the fixed part
    // before any nested data is written, so that nested blocks land behind it and not over it. The
    // caller must have provided enough room, as nothing here checks it.
    unsigned char *at = *cursor;
    std::size_t n = 0;
    switch (type) {
        case PV_CHAR_PTR:
            n = std::strlen(reinterpret_cast<const char *>(block)) + 1;
            break;
        case PV_BINARY_PTR:
            n = std::size_t{countOf(block)} + 4;
            break;
        case PV_RSRC_HANDLE_PTR:
            n = kHandleSize;
            break;
        case PV_SD_PTR: {
            std::uint32_t count = countOf(block);
            // Only the 4-byte count is stored; the pad word after it keeps whatever the
            // destination held.
            store(at, count);
            *cursor = at + kHeadSize + kElementSize * std::size_t{count};
            for (std::uint32_t i = 0; i < count; ++i) {
                const unsigned char *from = block + kHeadSize + kElementSize * i;
                unsigned char *to = at + kHeadSize + kElementSize * i;
                auto elementType = load<std::uint32_t>(from);
                store(to, elementType);
                // The rounding is measured from the start of this element's data, not from the
                // address. The next element stays 8-aligned relative to the block even if the
                // caller's cursor is unaligned. In the int32 and "hello" example the string sits
                // at offset 40, ends at 46, and the cursor moves to 48.
                unsigned char *start = *cursor;
                copySlot(elementType, from + 8, to + 8, cursor, base);
                *cursor = start + roundUp(static_cast<std::size_t>(*cursor - start), 8);
            }
            return;
        }
        default:
            // Each flat type gives a size above zero, so n stays 0 only for arrays of pointers,
            // which are handled after the switch.
            if (type < PV_CHAR_PTR_ARRAY) n = kHeadSize + kSlotSize * std::size_t{countOf(block)};
            break;
    }
    if (n != 0) {
        std::memcpy(at, block, n);
        *cursor = at + n;
        return;
    }
    // Arrays of pointers: count, slots, then the parts.
    std::uint32_t count = countOf(block);
    // For the strings "ab", null and "c" the fixed part takes 8 + 3 * 8 = 32 bytes. "ab" goes to
    // offset 32, "c" to offset 35, and the cursor ends at 37, the same total that sizeData gives.
    store(at, count);
    *cursor = at + kHeadSize + kSlotSize * std::size_t{count};
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char *slot = at + kHeadSize + kSlotSize * i;
        const unsigned char *part = pointerIn(block + kHeadSize + kSlotSize * i);
        // The slot must be filled before the part is copied, because copying moves the cursor away
        // from the part's start.
        putPointer(slot, part == nullptr ? nullptr : *cursor, base);
        if (part == nullptr) continue;
        unsigned char *start = *cursor;
        switch (type) {
            case PV_CHAR_PTR_ARRAY:
                copyData(PV_CHAR_PTR, part, cursor, base);
                break;
            case PV_BINARY_PTR_ARRAY:
                copyData(PV_BINARY_PTR, part, cursor, base);
                *cursor = start + roundUp(static_cast<std::size_t>(*cursor - start), 4);
                break;
            case PV_RSRC_HANDLE_PTR_ARRAY:
                copyData(PV_RSRC_HANDLE_PTR, part, cursor, base);
                break;
            default:
                copyData(PV_SD_PTR, part, cursor, base);
                *cursor = start + roundUp(static_cast<std::size_t>(*cursor - start), 8);
                break;
        }
    }
}

void copySlot(std::uint32_t type, const void *from, void *to, unsigned char **cursor,
              const void *base) {
    // The whole 8-byte slot is copied for each scalar, so a 32-bit value carries along the other
    // four bytes of its source slot.
    if (isScalar(type)) {
        std::memcpy(to, from, kSlotSize);
        return;
    }
    // For any remaining type the destination slot is left as it was, and the cursor does not move.
    if (!isPointer(type)) return;
    const unsigned char *block = pointerIn(from);
    // An empty array is written as a null pointer and takes nothing at the cursor, although
    // sizeData still counts its 8-byte head; the computed size may therefore exceed what is
    // written. An empty structured data is not an array and is copied with its head.
    if (block == nullptr || (isArray(type) && countOf(block) == 0)) {
        putPointer(to, nullptr, base);
        return;
    }
    putPointer(to, *cursor, base);
    copyData(type, block, cursor, base);
}

void relocSlot(std::uint32_t type, void *slot, const void *base);

// Follows offsets inside a block that is already at its absolute address. Flat types hold no
// pointers and return at once, which ends the recursion.
void relocData(std::uint32_t type, unsigned char *block, const void *base) {
    if (type != PV_SD_PTR && (type < PV_CHAR_PTR_ARRAY || type > PV_SD_PTR_ARRAY)) return;
    std::uint32_t count = countOf(block);
    if (type == PV_SD_PTR) {
        for (std::uint32_t i = 0; i < count; ++i) {
            unsigned char *element = block + kHeadSize + kElementSize * i;
            relocSlot(load<std::uint32_t>(element), element + 8, base);
        }
        return;
    }
    // Strings, binaries and handles need just their slot rewritten, so PV_CHAR_PTR stands in for
    // all three: relocData returns immediately for it. Only parts that are structured data need
    // their own type, to be descended into.
    for (std::uint32_t i = 0; i < count; ++i)
        relocSlot(type == PV_SD_PTR_ARRAY ? PV_SD_PTR : PV_CHAR_PTR,
                  block + kHeadSize + kSlotSize * i, base);
}

// The whole slot is rewritten: an offset becomes base + offset, -1 null.
void relocSlot(std::uint32_t type, void *slot, const void *base) {
    if (!isPointer(type)) return;
    // The slot must be made absolute before its target is entered. With base 0x1000, offset 40
    // becomes 0x1028. Running this twice over the same data would add the base twice, so each copy
    // can be relocated only once.
    auto offset = load<std::int64_t>(slot);
    std::uintptr_t target =
        offset == -1 ? 0
                     : reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset);
    store(slot, target);
    if (target != 0) relocData(type, reinterpret_cast<unsigned char *>(target), base);
}

// One value argument of the immediate builders.
pv_value_t readArgument(std::uint32_t type, va_list &args) {
    // The list is taken by reference so that the caller's position advances with each read. The
    // value is cleared first, which leaves the unused half of a 32-bit value zero.
    pv_value_t v;
    std::memset(&v, 0, sizeof v);
    switch (type) {
        case PV_INT32:
        case PV_UINT32:
            // Signed and unsigned 32-bit arguments are both read as int; the bits stored are the
            // same.
            v.val_int32 = va_arg(args, int);
            break;
        case PV_FLOAT32:
            // A float passed through an ellipsis is promoted to double, so it has to be read as
            // one and narrowed.
            v.val_float32 = static_cast<float>(va_arg(args, double));
            break;
        // A double travels in a floating-point register: it is read as one.
        case PV_FLOAT64:
            v.val_float64 = va_arg(args, double);
            break;
        case PV_INT64:
        case PV_UINT64:
            v.val_int64 = va_arg(args, pv_int64_t);
            break;
        default:
            // Every other type reads one pointer argument, even PV_NONE, so a caller must pass
            // something for it to keep the following arguments in step.
            store(&v, reinterpret_cast<std::uintptr_t>(va_arg(args, void *)));
            break;
    }
    return v;
}

// Holds one argument pair between reading and writing. Pointer values still refer to the caller's
// data, which must stay valid until the builder has copied it.
struct Typed {
    std::uint32_t type;
    pv_value_t value;
};

// The element part of a structured data: 16 bytes plus its rounded data.
std::size_t elementSize(const Typed &e) {
    // A scalar gives 16; the string "abc" gives 16 + 8 = 24, its 4 bytes being rounded up.
    return add(kElementSize, roundUp(sizeSlot(e.type, &e.value, nullptr), 8));
}

// Writes one structured data at *cursor from its elements.
void writeSd(const Typed *elements, std::uint32_t count, unsigned char **cursor) {
    // Produces the same layout as the PV_SD_PTR case of copyData, but from separate elements
    // instead of an existing block. The null base makes its pointers absolute.
    unsigned char *at = *cursor;
    store(at, count);
    *cursor = at + kHeadSize + kElementSize * std::size_t{count};
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char *to = at + kHeadSize + kElementSize * i;
        store(to, elements[i].type);
        unsigned char *start = *cursor;
        copySlot(elements[i].type, &elements[i].value, to + 8, cursor, nullptr);
        *cursor = start + roundUp(static_cast<std::size_t>(*cursor - start), 8);
    }
}

[[noreturn]] void noMemory(const char *routine, unsigned int line) {
    throw RMOperErrorV1(routine, line, __FILE__, "malloc", 0);
}

unsigned char *allocate(std::size_t size, const char *routine, unsigned int line) {
    // A saturated size is treated as a failed allocation without calling the allocator, so both
    // end in the same RMOperErrorV1 exception and callers never see null.
    void *block = size == kSizeOverflow ? nullptr : pv::rmf::allocateZeroed(size);
    if (block == nullptr) noMemory(routine, line);
    return static_cast<unsigned char *>(block);
}

// The arrays of the array builders: count elements of a base type 2 to 11.
pv_array_t *makeArray(std::uint32_t type, const std::vector<pv_value_t> &values,
                      const char *routine) {
    std::size_t size = add(kHeadSize, mul(kSlotSize, values.size()));
    for (const auto &v : values) {
        std::size_t part = sizeSlot(type, &v, nullptr);
        // Binaries round to 8 here, while copyData rounds them to 4 inside an existing array. The
        // loop that writes the parts below applies the same rule, and the two have to stay equal.
        size = add(size, type == PV_BINARY_PTR || type == PV_SD_PTR ? roundUp(part, 8) : part);
    }
    unsigned char *block = allocate(size, routine, __LINE__);
    store(block, static_cast<std::uint32_t>(values.size()));
    unsigned char *cursor = block + kHeadSize + kSlotSize * values.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
        unsigned char *start = cursor;
        // Slots are written in order while the cursor runs behind them, so the whole array and its
        // data form a single allocation.
        copySlot(type, &values[i], block + kHeadSize + kSlotSize * i, &cursor, nullptr);
        if (type == PV_BINARY_PTR || type == PV_SD_PTR)
            cursor = start + roundUp(static_cast<std::size_t>(cursor - start), 8);
    }
    return reinterpret_cast<pv_array_t *>(block);
}

bool buildable(std::uint32_t type) { return type >= PV_NONE && type <= PV_SD_PTR_ARRAY; }

template <typename T>
std::vector<T> reserveFor(std::size_t count, const char *routine) {
    // Reserving everything up front turns both failure kinds, too little memory and an impossible
    // count, into the library's own exception. Within the reserved count, later push_back calls do
    // not reallocate.
    std::vector<T> out;
    try {
        out.reserve(count);
    } catch (const std::bad_alloc &) {
        noMemory(routine, __LINE__);
    } catch (const std::length_error &) {
        noMemory(routine, __LINE__);
    }
    return out;
}

constexpr int kMaxCallerBlocks = 15;  // the trace takes 16 blocks a record

struct Block {
    const void *data = nullptr;
    int length = 0;
};

// Flattens the 16 blocks into 32 arguments for the variadic trace call. Unused entries go along as
// null and 0.
template <std::size_t... I>
void recordBlocks(unsigned int id, const Block *blocks, int count, std::index_sequence<I...>) {
    // Every pair is passed; the trace reads count of them.
    std::apply([&](auto... pairs) { pRmfTrace->recordData(RM_TRACE_INFO, 0, id, count, pairs...); },
               std::tuple_cat(std::make_tuple(blocks[I].data, blocks[I].length)...));
}

}  // namespace

std::size_t pv::rmf::sizeValue(pv_data_type_t type, const pv_value_t *value, RMAddrRange *range) {
    // A null value sizes to 0; the public wrapper below relies on this and adds only the
    // conversion to int.
    if (value == nullptr) return 0;
    return sizeSlot(type, value, range);
}

int RMSizeValueV1(pv_data_type_t type, const pv_value_t *value, RMAddrRange *range) {
    std::size_t size = pv::rmf::sizeValue(type, value, range);
    // Sizes that do not fit an int, the saturated one included, are reported as -1.
    return size > static_cast<std::size_t>(INT32_MAX) ? -1 : static_cast<int>(size);
}

void RMCopyValueV1(pv_data_type_t type, const pv_value_t *source, pv_value_t *destination,
                   unsigned char **cursor, const void *base) {
    // The buffer at the cursor should be sized beforehand with RMSizeValueV1 for the same type and
    // value. A null base gives absolute pointers, any other base gives offsets for the relocation
    // routines to undo. The cursor is left behind the last byte written.
    copySlot(type, source, destination, cursor, base);
}

int RMRelocValueRelToAbsV1(pv_data_type_t type, pv_value_t *value, const void *base) {
    // Here the value's own slot still holds an offset. RMRelocDataRelToAbsV1 instead takes a
    // direct pointer to the data and rewrites only the slots inside it.
    relocSlot(type, value, base);
    return 0;
}

int RMRelocDataRelToAbsV1(pv_data_type_t type, void *data, const void *base) {
    if (data == nullptr) return 0;
    if (type == PV_SD_PTR || (type >= PV_CHAR_PTR_ARRAY && type <= PV_SD_PTR_ARRAY))
        relocData(type, static_cast<unsigned char *>(data), base);
    return 0;
}

void RMTraceValueV1(unsigned int traceId, pv_data_type_t type, const pv_value_t *value, int count,
                    ...) {
    if (pRmfTrace == nullptr) return;
    unsigned int id = traceId;
    // These ids act as bases to which the type is added, so each type gets its own record id; 354
    // with type 2 becomes 356. Any other id is used unchanged.
    if (traceId == 0xFFFFFFFF)
        id = 557 + type;
    else if (traceId == 354 || traceId == 557 || traceId == 378)
        id = traceId + type;

    Block blocks[kMaxCallerBlocks + 1];
    // Clamped to 0 to 15 so that one entry always remains for the value itself. Caller blocks
    // beyond the fifteenth are not read.
    int n = count < 0 ? 0 : count > kMaxCallerBlocks ? kMaxCallerBlocks : count;
    va_list args;
    va_start(args, count);
    for (int i = 0; i < n; ++i) {
        blocks[i].data = va_arg(args, const void *);
        blocks[i].length = va_arg(args, int);
    }
    va_end(args);

    unsigned char stackBuffer[pv::rmf::kTraceStackBuffer];
    unsigned char *heapBuffer = nullptr;
    // The slot is read as a pointer for every type, but the result is used only in the pointer
    // cases below.
    const unsigned char *block = value ? pointerIn(value) : nullptr;
    switch (value == nullptr ? PV_UNKNOWN : type) {
        case PV_INT32:
        case PV_UINT32:
        case PV_FLOAT32:
            blocks[n++] = {value, 4};
            break;
        case PV_INT64:
        case PV_UINT64:
        case PV_FLOAT64:
            blocks[n++] = {value, 8};
            break;
        case PV_CHAR_PTR:
        case PV_BINARY_PTR:
        case PV_RSRC_HANDLE_PTR:
        case PV_INT32_ARRAY:
        case PV_UINT32_ARRAY:
        case PV_INT64_ARRAY:
        case PV_UINT64_ARRAY:
        case PV_FLOAT32_ARRAY:
        case PV_FLOAT64_ARRAY:
            if (block != nullptr) {
                // These blocks contain no pointers, so they are traced straight from the caller's
                // memory without a copy.
                std::size_t size = sizeData(type, block, nullptr);
                blocks[n++] = {block, size > INT32_MAX ? INT32_MAX : static_cast<int>(size)};
            }
            break;
        case PV_SD_PTR:
        case PV_CHAR_PTR_ARRAY:
        case PV_BINARY_PTR_ARRAY:
        case PV_RSRC_HANDLE_PTR_ARRAY:
        case PV_SD_PTR_ARRAY: {
            // The trace takes no empty block: a null value adds none.
            if (block == nullptr) break;
            std::size_t size = sizeData(type, block, nullptr);
            // A value too large for an int length drops the whole record, including the caller's
            // blocks, as does a failed allocation below.
            if (size > static_cast<std::size_t>(INT32_MAX)) return;
            unsigned char *buffer = stackBuffer;
            if (size <= sizeof stackBuffer) {
                // Cleared so that pad words and rounding gaps in the record are zero instead of
                // leftover stack bytes.
                std::memset(stackBuffer, 0, size);
            } else {
                heapBuffer = static_cast<unsigned char *>(pv::rmf::allocateZeroed(size));
                if (heapBuffer == nullptr) return;
                buffer = heapBuffer;
            }
            pv_value_t top;
            unsigned char *cursor = buffer;
            // Passing the buffer as the base stores offsets instead of addresses, which keeps the
            // record meaningful outside this process. The top slot is always offset 0 and is
            // discarded.
            copySlot(type, value, &top, &cursor, buffer);
            blocks[n++] = {buffer, static_cast<int>(size)};
            break;
        }
        default:
            break;
    }
    recordBlocks(id, blocks, n, std::make_index_sequence<kMaxCallerBlocks + 1>());
    // The pointer is still null when the stack buffer was used, and std::free accepts that.
    std::free(heapBuffer);
}

pv_structured_data_t *RMMakeSdImmV1(unsigned int count, ...) {
    static const char kRoutine[] = "RMMakeSdImm";
    auto elements = reserveFor<Typed>(count, kRoutine);
    va_list args;
    va_start(args, count);
    for (unsigned int i = 0; i < count; ++i) {
        auto type = static_cast<std::uint32_t>(va_arg(args, int));
        // An unknown type gives no way to tell how wide its value is, so reading stops and null is
        // returned before any block is allocated.
        if (!buildable(type)) {
            va_end(args);
            return nullptr;
        }
        elements.push_back({type, readArgument(type, args)});
    }
    va_end(args);
    // Sizing and writing walk the same elements, so the cursor ends within the block. The result
    // is one allocation with all nested data copied into it.
    std::size_t size = kHeadSize;
    for (const auto &e : elements) size = add(size, elementSize(e));
    unsigned char *block = allocate(size, kRoutine, __LINE__);
    unsigned char *cursor = block;
    writeSd(elements.data(), count, &cursor);
    return reinterpret_cast<pv_structured_data_t *>(block);
}

pv_array_t *RMMakeSdArrayImmV1(unsigned int n, unsigned int m, ...) {
    static const char kRoutine[] = "RMMakeSdArrayImm";
    auto types = reserveFor<std::uint32_t>(m, kRoutine);
    va_list args;
    va_start(args, m);
    // The m column types come first in the argument list, followed by the values row by row, n
    // rows of m.
    for (unsigned int i = 0; i < m; ++i) {
        auto type = static_cast<std::uint32_t>(va_arg(args, int));
        if (!buildable(type)) {
            va_end(args);
            return nullptr;
        }
        types.push_back(type);
    }
    // With m = 0 the total is 0, so the loop below never evaluates i % m. A saturated product ends
    // in the exception raised by reserveFor.
    std::size_t total = mul(n, m);
    auto elements = reserveFor<Typed>(total, kRoutine);
    for (std::size_t i = 0; i < total; ++i)
        elements.push_back({types[i % m], readArgument(types[i % m], args)});
    va_end(args);
    // Array head and slots, then one head for each row, then the elements. For n = 2 and one int32
    // column: 8 + 16 + 16 + 2 * 16 = 72, with the rows at offsets 24 and 48.
    std::size_t size = add(kHeadSize, mul(kSlotSize, n));
    size = add(size, mul(kHeadSize, n));
    for (const auto &e : elements) size = add(size, elementSize(e));
    unsigned char *block = allocate(size, kRoutine, __LINE__);
    store(block, n);
    unsigned char *cursor = block + kHeadSize + kSlotSize * std::size_t{n};
    for (unsigned int j = 0; j < n; ++j) {
        putPointer(block + kHeadSize + kSlotSize * j, cursor, nullptr);
        writeSd(elements.data() + std::size_t{j} * m, m, &cursor);
    }
    return reinterpret_cast<pv_array_t *>(block);
}

pv_array_t *RMMakeArrayImmV1(pv_data_type_t type, unsigned int count, ...) {
    static const char kRoutine[] = "RMMakeArrayImm";
    // Only base types are accepted here; RMMakeArrayV1 also takes an array type and maps it to its
    // element type.
    if (type < PV_INT32 || type > PV_SD_PTR) return nullptr;
    auto values = reserveFor<pv_value_t>(count, kRoutine);
    va_list args;
    va_start(args, count);
    for (unsigned int i = 0; i < count; ++i) values.push_back(readArgument(type, args));
    va_end(args);
    return makeArray(type, values, kRoutine);
}

pv_array_t *RMMakeArrayV1(pv_data_type_t type, unsigned int count, const void *list) {
    static const char kRoutine[] = "RMMakeArray";
    std::uint32_t element = type;
    if (isArray(type)) element = cu_dtc_base_types_1[type];
    if (element < PV_INT32 || element > PV_SD_PTR) return nullptr;
    auto values = reserveFor<pv_value_t>(count, kRoutine);
    const auto *from = static_cast<const unsigned char *>(list);
    for (unsigned int i = 0; i < count; ++i) {
        pv_value_t v;
        std::memset(&v, 0, sizeof v);
        // The list is a plain C array, so 32-bit elements lie 4 bytes apart and all others 8.
        // Element 3 of an int32 list is read at byte 12 and then widened to a full slot whose
        // remaining bytes are zero. With a count of 0 the list is never read.
        if (element == PV_INT32 || element == PV_UINT32 || element == PV_FLOAT32)
            std::memcpy(&v, from + 4 * std::size_t{i}, 4);
        else
            std::memcpy(&v, from + 8 * std::size_t{i}, 8);
        values.push_back(v);
    }
    return makeArray(element, values, kRoutine);
}
