// Builds nested typed values from the input, measures them, copies them
// plain and in relative form, relocates the relative copy after moving it,
// and compares every copy with the source; also builds arrays from lists of
// such values.
#include <pv/rmf.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "value_support.h"

namespace {

using rmftest::same_value;
using rmftest::ValuePool;

// Hands out the fuzz bytes in order and zeros once they run out, so a short input still builds a
// complete value and reading can't pass the end.
class Input {
  public:
    Input(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}
    std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    // The first byte read ends up most significant; if only one byte, 1, is left, the result is 1
    // followed by seven zero bytes.
    std::uint64_t word() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    // The length byte is taken modulo most + 1, so with 40 a byte of 41 gives an empty string.
    // Setting the low bit keeps each character non-zero, so the text has no NUL inside it.
    std::string text(std::size_t most) {
        std::string s;
        for (std::size_t n = byte() % (most + 1); n > 0; --n) s += static_cast<char>(byte() | 1);
        return s;
    }

  private:
    const std::uint8_t *p_, *end_;
};

constexpr int kDepth = 4;

pv_value_t build(Input &in, ValuePool &pool, pv_data_type_t type, int depth);

// From kDepth on, the types that could nest further become PV_INT64, which bounds the recursion of
// build whatever the input says.
pv_data_type_t pick(Input &in, int depth) {
    auto t = static_cast<pv_data_type_t>(in.byte() % 24);  // 23 is not a type
    // Deep down only values without parts.
    if (depth >= kDepth && (t == PV_SD_PTR || t >= PV_CHAR_PTR_ARRAY)) return PV_INT64;
    return t;
}

pv_value_t build(Input &in, ValuePool &pool, pv_data_type_t type, int depth) {
    // About one pointer value in eight is null. The byte is read only for these types, and since
    // exhausted input reads as 0, they all become null once the data ends.
    if (type >= PV_CHAR_PTR && type != PV_SBS_PTR && type <= PV_SD_PTR_ARRAY && in.byte() % 8 == 0)
        return ValuePool::none();
    switch (type) {
        case PV_CHAR_PTR:
            return pool.str(in.text(40));
        case PV_BINARY_PTR:
            return pool.bin(in.text(40));
        case PV_RSRC_HANDLE_PTR:
            return pool.handle(static_cast<pv_uint32_t>(in.word()));
        case PV_SD_PTR: {
            std::vector<std::pair<pv_data_type_t, pv_value_t>> elements;
            for (int n = in.byte() % 6; n > 0; --n) {
                pv_data_type_t t = pick(in, depth + 1);
                elements.emplace_back(t, build(in, pool, t, depth + 1));
            }
            return pool.sd(elements);
        }
        default:
            break;
    }
    if (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY) {
        std::vector<pv_value_t> elements;
        // The table gives the type of one element, so every element of an array is built with the
        // same type, each with its own chance of being null.
        pv_data_type_t element = cu_dtc_base_types_1[type];
        for (int n = in.byte() % 6; n > 0; --n)
            elements.push_back(build(in, pool, element, depth + 1));
        return pool.array(elements);
    }
    pv_value_t v;
    std::uint64_t w = in.word();
    std::memcpy(&v, &w, sizeof v);
    // Slots the copy does not write hold no pointer.
    if (type < PV_INT32 || type == PV_SBS_PTR || type > PV_SD_PTR_ARRAY) v = ValuePool::none();
    return v;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// The measured size is the contract here: both forms of the copy must fit in it and must equal the
// source.
void copies(pv_data_type_t type, const pv_value_t &value) {
    int size = RMSizeValueV1(type, &value, nullptr);
    check(size >= 0);
    // The extra byte keeps the blocks non-empty: size 0 gives one word, size 8 gives two. Words of
    // 64 bits also align the blocks to 8 bytes.
    std::size_t n = static_cast<std::size_t>(size) + 1;
    std::vector<std::uint64_t> a(n / 8 + 1), b(n / 8 + 1), c(n / 8 + 1);
    auto *blockA = reinterpret_cast<unsigned char *>(a.data());
    auto *blockB = reinterpret_cast<unsigned char *>(b.data());
    auto *blockC = reinterpret_cast<unsigned char *>(c.data());

    pv_value_t plain;
    // Cleared first because the whole slot is compared bytewise at the end, including bytes that a
    // narrow type may leave unwritten.
    std::memset(&plain, 0, sizeof plain);
    unsigned char *cursor = blockA;
    RMCopyValueV1(type, &value, &plain, &cursor, nullptr);
    check(cursor >= blockA && cursor <= blockA + size);
    check(same_value(type, plain, value));

    pv_value_t relative = plain;
    cursor = blockB;
    RMCopyValueV1(type, &value, &relative, &cursor, blockB);
    check(cursor <= blockB + size);
    std::memcpy(blockC, blockB, size);
    pv_value_t moved = relative;
    // The base is blockC, where the bytes now lie, although the copy was written relative to
    // blockB.
    RMRelocValueRelToAbsV1(type, &moved, blockC);
    check(same_value(type, moved, value));

    // Relocated where it was written, the relative copy is the plain one
    // byte for byte.
    std::vector<unsigned char> expect(blockA, blockA + size);
    // The same block is used again because absolute pointers depend on its address. Zeroing
    // restores its initial state, so bytes the copy skips, such as padding, compare equal.
    std::memset(blockA, 0, size);
    cursor = blockA;
    pv_value_t again;
    std::memset(&again, 0, sizeof again);
    RMCopyValueV1(type, &value, &again, &cursor, blockA);
    RMRelocValueRelToAbsV1(type, &again, blockA);
    // An empty vector may give a null data pointer, which memcmp must not receive even for length
    // 0.
    check(size == 0 || std::memcmp(expect.data(), blockA, size) == 0);
    check(std::memcmp(&again, &plain, sizeof plain) == 0);
}

void arrays(Input &in, ValuePool &pool) {
    auto element = static_cast<pv_data_type_t>(PV_INT32 + in.byte() % 10);
    std::vector<pv_value_t> values;
    for (int n = in.byte() % 6; n > 0; --n) values.push_back(build(in, pool, element, 1));
    // The list form: 4-byte values for the 32-bit types, 8 bytes otherwise.
    std::vector<unsigned char> list;
    for (const auto &v : values) {
        auto *p = reinterpret_cast<const unsigned char *>(&v);
        std::size_t width =
            element == PV_INT32 || element == PV_UINT32 || element == PV_FLOAT32 ? 4 : 8;
        list.insert(list.end(), p, p + width);
    }
    // With no values the list is empty, and an array with a count of 0 is still expected, not
    // null.
    pv_array_t *made =
        RMMakeArrayV1(element, static_cast<unsigned int>(values.size()), list.data());
    check(made != nullptr && made->element_count == values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        pv_value_t want = values[i];
        // The list carried only the first four bytes of these values, so the other four, filled
        // from the input by build, are cleared before comparing.
        if (element == PV_INT32 || element == PV_UINT32 || element == PV_FLOAT32)
            std::memset(reinterpret_cast<unsigned char *>(&want) + 4, 0, 4);
        check(same_value(element, made->elements[i], want));
    }
    std::free(made);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    ValuePool pool;
    pv_data_type_t type = pick(in, 0);
    pv_value_t value = build(in, pool, type, 0);
    copies(type, value);
    // Works on whatever input the first value left over; with none left it checks an empty
    // PV_INT32 array.
    arrays(in, pool);
    return 0;
}
