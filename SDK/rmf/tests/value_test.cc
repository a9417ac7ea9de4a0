/*
 * Checks how the framework sizes, copies, relocates, builds and traces typed values. Source values
 * come from a ValuePool, and results are judged by same_value, by whole-block comparison or by
 * offsets worked out by hand. The copy tests follow the order a caller must keep: size the value,
 * provide a block of that size, copy with a cursor into it, and relocate if the copy was relative.
 * The allocation tests replace the global allocateZeroed hook, which their fixture puts back
 * afterwards, and the trace tests read back the records that were written.
 */
#include <pv/rmf.h>
#include <pv/tr_file.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rmf_fixture.h"
#include "value.h"
#include "value_support.h"

namespace rmftest {
namespace {

using V = ValuePool;

std::uint32_t u32(const void *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint64_t u64(const void *p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
const unsigned char *bytes(const void *p) { return static_cast<const unsigned char *>(p); }

// A value of every pointer kind, nested, with null and empty parts.
pv_value_t nested(ValuePool &pool) {
    // This block is reached twice, through the array of structured data and directly as an
    // element, so the copy also meets a source that two pointers share.
    pv_value_t inner = pool.sd(
        {{PV_CHAR_PTR, pool.str("inner")}, {PV_INT64, V::i32(-3)}, {PV_BINARY_PTR, V::none()}});
    pv_value_t strings = pool.array({pool.str("a"), V::none(), pool.str("bcd")});
    pv_value_t binaries = pool.array({pool.bin("x"), pool.bin("12345")});
    pv_value_t handles = pool.array({pool.handle(1), V::none(), pool.handle(9)});
    // The last entry has a head with a count of 0. Unlike an empty array it does not stand for
    // null, and same_value tells the two apart.
    pv_value_t sds = pool.array({inner, V::none(), pool.sd({})});
    pv_value_t ints = pool.array({V::i32(1), V::i32(2)});
    return pool.sd({{PV_INT32, V::i32(7)},
                    {PV_CHAR_PTR, pool.str("top")},
                    {PV_CHAR_PTR_ARRAY, strings},
                    {PV_BINARY_PTR_ARRAY, binaries},
                    {PV_RSRC_HANDLE_PTR_ARRAY, handles},
                    {PV_SD_PTR_ARRAY, sds},
                    {PV_INT32_ARRAY, ints},
                    {PV_UINT32_ARRAY, pool.array({})},
                    {PV_SD_PTR, inner},
                    {PV_RSRC_HANDLE_PTR, pool.handle(20)},
                    {PV_SBS_PTR, V::none()}});
}

TEST(ValueSizeTest, MeasuresWhatTheCopyTakes) {
    ValuePool pool;
    struct Case {
        const char *what;
        pv_data_type_t type;
        pv_value_t value;
        int size;
        int copied;  // bytes the copy moves the cursor by
    };
    // Sizes add the head, the slots and the data. The string and 32-bit element take 8 + 2 * 16 +
    // 4 = 44, rounded up to 48. The handles take 8 + 3 * 8 + 2 * 20 = 72, the null adding nothing.
    // The binaries take 24, then 5 and 9 bytes each rounded up to 4, so 24 + 8 + 12 = 44.
    const Case cases[] = {
        {"three-character string", PV_CHAR_PTR, pool.str("abc"), 4, 4},
        {"null string", PV_CHAR_PTR, V::none(), 0, 0},
        {"string and 32-bit element", PV_SD_PTR,
         pool.sd({{PV_CHAR_PTR, pool.str("abc")}, {PV_INT32, V::i32(5)}}), 48, 48},
        {"empty 32-bit array", PV_INT32_ARRAY, pool.array({}), 8, 0},
        {"three handles, one null", PV_RSRC_HANDLE_PTR_ARRAY,
         pool.array({pool.handle(1), V::none(), pool.handle(2)}), 72, 72},
        {"binaries of 1 and 5 bytes", PV_BINARY_PTR_ARRAY,
         pool.array({pool.bin("a"), pool.bin("abcde")}), 44, 44},
        {"binary", PV_BINARY_PTR, pool.bin("abcde"), 9, 9},
        {"handle", PV_RSRC_HANDLE_PTR, pool.handle(3), 20, 20},
        {"scalar", PV_INT64, V::i32(1), 0, 0},
        {"structured byte string", PV_SBS_PTR, pool.str("abc"), 0, 0},
        {"type beyond the last", static_cast<pv_data_type_t>(23), pool.str("abc"), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RMSizeValueV1(c.type, &c.value, nullptr), c.size);
        // Eight spare bytes keep the block real when the size is 0.
        std::vector<unsigned char> block(c.size + 8);
        unsigned char *cursor = block.data();
        pv_value_t out = V::i32(0x5a5a);
        RMCopyValueV1(c.type, &c.value, &out, &cursor, nullptr);
        // Size and movement differ for the empty array: it measures 8 bytes, but its copy is a
        // null pointer and leaves the cursor alone.
        EXPECT_EQ(cursor - block.data(), c.copied);
    }
}

TEST(ValueSizeTest, RangeCoversEverySourceBlock) {
    ValuePool pool;
    pv_value_t s = pool.str("abc");
    pv_value_t sd = pool.sd({{PV_CHAR_PTR, s}, {PV_INT32, V::i32(5)}});
    // The range starts inside out, lowest address at the top and highest at null, so the first
    // block measured replaces both ends.
    RMAddrRange range{reinterpret_cast<void *>(~std::uintptr_t{0}), nullptr};
    RMSizeValueV1(PV_SD_PTR, &sd, &range);
    auto low = std::min(reinterpret_cast<std::uintptr_t>(s.ptr_char),
                        reinterpret_cast<std::uintptr_t>(sd.ptr_sd));
    // The upper end lies one past the last byte: 4 bytes for "abc" with its NUL, 8 + 2 * 16 = 40
    // for the structured data. Either block may lie higher in memory.
    auto high = std::max(reinterpret_cast<std::uintptr_t>(s.ptr_char) + 4,
                         reinterpret_cast<std::uintptr_t>(sd.ptr_sd) + 40);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(range.minAddr), low);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(range.maxAddr), high);
}

TEST(ValueSizeTest, SizesBeyondAnIntAreRefused) {
    // Sizing reads only the count of a scalar array: a header that claims
    // 2^32 - 1 elements measures 2^35 bytes.
    ValuePool pool;
    pv_value_t huge = pool.array({});
    // Only the head of this array is backed by memory, so the value may be sized but must not be
    // copied or compared.
    huge.ptr_array->element_count = 0xFFFFFFFF;
    pv_value_t sd = pool.sd({{PV_INT32_ARRAY, huge}, {PV_INT32_ARRAY, huge}});
    // The inner function returns the full 64-bit sum, 8 + 32 for the head and two elements plus
    // 2^35 for each array; the int result of RMSizeValueV1 cannot hold that and becomes -1.
    EXPECT_EQ(pv::rmf::sizeValue(PV_SD_PTR, &sd, nullptr), 8 + 32 + 2 * (std::size_t{8} << 32));
    EXPECT_EQ(RMSizeValueV1(PV_SD_PTR, &sd, nullptr), -1);
    EXPECT_EQ(RMSizeValueV1(PV_INT32_ARRAY, &huge, nullptr), -1);
}

// A block at an address beyond 4 GiB, where a relocation that keeps only
// the low 32 bits of a slot goes wrong.
class HighBlock {
  public:
    explicit HighBlock(std::size_t size) : size_(size) {
        // Without MAP_FIXED the address is only a hint and the kernel may choose another, so the
        // relocation test asserts that the block really lies above 4 GiB.
        void *hint = reinterpret_cast<void *>(std::uintptr_t{0x600000000000});
        at_ = mmap(hint, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~HighBlock() {
        if (at_ != MAP_FAILED) munmap(at_, size_);
    }
    unsigned char *get() const { return static_cast<unsigned char *>(at_); }
    bool ok() const { return at_ != MAP_FAILED; }

  private:
    std::size_t size_;
    void *at_;
};

TEST(ValueCopyTest, RelativeCopyRelocatedAtItsBlockEqualsThePlainCopy) {
    ValuePool pool;
    const std::pair<pv_data_type_t, pv_value_t> values[] = {
        {PV_SD_PTR, nested(pool)},
        {PV_CHAR_PTR_ARRAY, pool.array({pool.str("a"), V::none(), pool.str("bcd")})},
        {PV_SD_PTR_ARRAY, pool.array({nested(pool), V::none()})},
        {PV_CHAR_PTR, V::none()},
        {PV_BINARY_PTR, pool.bin("abc")},
    };
    for (const auto &[type, value] : values) {
        SCOPED_TRACE(type);
        int size = RMSizeValueV1(type, &value, nullptr);
        ASSERT_GE(size, 0);
        // The extra byte is for the null string, whose size is 0: mmap refuses a length of 0.
        HighBlock block(size + 1);
        ASSERT_TRUE(block.ok());
        ASSERT_GT(reinterpret_cast<std::uintptr_t>(block.get()), std::uintptr_t{0xFFFFFFFF});

        pv_value_t plain, relative;
        // Both copies go to the same address, because a plain copy holds absolute pointers that
        // match only there. The block is cleared before each one so that padding bytes the copy
        // skips compare equal too.
        std::memset(block.get(), 0, size);
        unsigned char *cursor = block.get();
        RMCopyValueV1(type, &value, &plain, &cursor, nullptr);
        std::vector<unsigned char> expected(block.get(), block.get() + size);
        EXPECT_TRUE(same_value(type, plain, value));

        std::memset(block.get(), 0, size);
        cursor = block.get();
        RMCopyValueV1(type, &value, &relative, &cursor, block.get());
        // In a relative copy null is all ones, since 0 is a real offset: that of data at the base.
        // Relocation must turn it back into null.
        if (value.ptr_char == nullptr) {
            EXPECT_EQ(u64(&relative), ~std::uint64_t{0});
        }
        RMRelocValueRelToAbsV1(type, &relative, block.get());
        EXPECT_EQ(u64(&relative), u64(&plain));
        EXPECT_EQ(std::vector<unsigned char>(block.get(), block.get() + size), expected);
    }
}

TEST(ValueCopyTest, RelativeBlockWorksWhereverItIsMoved) {
    ValuePool pool;
    pv_value_t value = nested(pool);
    int size = RMSizeValueV1(PV_SD_PTR, &value, nullptr);
    std::vector<unsigned char> first(size);
    pv_value_t top;
    unsigned char *cursor = first.data();
    RMCopyValueV1(PV_SD_PTR, &value, &top, &cursor, first.data());
    EXPECT_EQ(u64(&top), 0u);  // the data starts at the base
    HighBlock moved(size);
    ASSERT_TRUE(moved.ok());
    // Only bytes move here. The offsets inside do not depend on where the first block was, so one
    // relocation at the new address is enough.
    std::memcpy(moved.get(), first.data(), size);
    // The data form: the structured data's own pointer is absolute already.
    RMRelocDataRelToAbsV1(PV_SD_PTR, moved.get(), moved.get());
    pv_value_t there = V::ptr(moved.get());
    EXPECT_TRUE(same_value(PV_SD_PTR, there, value));
}

TEST(ValueCopyTest, LayoutOfAStructuredDataCopy) {
    ValuePool pool;
    pv_value_t value = pool.sd({{PV_CHAR_PTR, pool.str("abc")},
                                {PV_INT32, V::i32(5)},
                                {PV_INT32_ARRAY, pool.array({})},
                                {PV_BINARY_PTR, pool.bin("xy")}});
    std::vector<unsigned char> block(RMSizeValueV1(PV_SD_PTR, &value, nullptr), 0xEE);
    // The head, four elements of 16, "abc" with its NUL padded to 8, the empty array's 8, and the
    // binary's 4 + 2 padded to 8 make 96.
    ASSERT_EQ(block.size(), 8u + 64 + 8 + 8 + 8);
    pv_value_t top;
    unsigned char *cursor = block.data();
    RMCopyValueV1(PV_SD_PTR, &value, &top, &cursor, block.data());
    const unsigned char *b = block.data();
    EXPECT_EQ(u32(b), 4u);
    EXPECT_EQ(u32(b + 8), PV_CHAR_PTR);
    EXPECT_EQ(u64(b + 16), 72u);  // the string behind the four elements
    EXPECT_EQ(u32(b + 24), PV_INT32);
    EXPECT_EQ(u32(b + 32), 5u);
    EXPECT_EQ(u32(b + 40), PV_INT32_ARRAY);
    EXPECT_EQ(u64(b + 48), ~std::uint64_t{0});  // the empty array is null
    EXPECT_EQ(u32(b + 56), PV_BINARY_PTR);
    EXPECT_EQ(u64(b + 64), 80u);  // "abc" and its NUL rounded up to 8
    EXPECT_EQ(std::memcmp(b + 72, "abc", 4), 0);
    EXPECT_EQ(u32(b + 80), 2u);
    EXPECT_EQ(std::memcmp(b + 84, "xy", 2), 0);
    // The copy ends 8 bytes short of the measured 96, the room counted for the empty array and not
    // used.
    EXPECT_EQ(cursor - b, 88);
}

TEST(ValueBuilderTest, StructuredDataFromImmediates) {
    // Variable arguments promote a float to double, so the builder has to read 1.5 as a double and
    // narrow it for the PV_FLOAT32 slot.
    pv_structured_data_t *sd = RMMakeSdImmV1(2, PV_INT32, 7, PV_FLOAT32, 1.5);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->element_count, 2u);
    EXPECT_EQ(sd->pad, 0u);
    EXPECT_EQ(sd->elements[0].data_type, PV_INT32);
    EXPECT_EQ(u64(&sd->elements[0].value), 7u);  // the high half is 0
    EXPECT_EQ(sd->elements[1].data_type, PV_FLOAT32);
    EXPECT_EQ(sd->elements[1].value.val_float32, 1.5f);
    // The builder returns one block that the caller owns; a single free also releases the strings
    // and nested data copied into it.
    std::free(sd);

    ValuePool pool;
    pv_value_t inner = pool.sd({{PV_CHAR_PTR, pool.str("in")}});
    // Six elements end at 8 + 6 * 16 = 104, where "abc" is placed. PV_NONE still uses up its
    // argument, or the type after it would be read from the wrong place.
    sd = RMMakeSdImmV1(6, PV_CHAR_PTR, "abc", PV_FLOAT64, 2.25, PV_UINT64, pv_uint64_t{1} << 40,
                       PV_SD_PTR, inner.ptr_sd, PV_NONE, "ignored", PV_CHAR_PTR, nullptr);
    ASSERT_NE(sd, nullptr);
    const unsigned char *b = bytes(sd);
    EXPECT_STREQ(sd->elements[0].value.ptr_char, "abc");
    EXPECT_EQ(sd->elements[0].value.ptr_char, reinterpret_cast<const char *>(b + 8 + 96));
    EXPECT_EQ(sd->elements[1].value.val_float64, 2.25);
    EXPECT_EQ(sd->elements[2].value.val_uint64, pv_uint64_t{1} << 40);
    // The nested copy follows the string, rounded up to 8.
    EXPECT_EQ(bytes(sd->elements[3].value.ptr_sd), b + 8 + 96 + 8);
    EXPECT_TRUE(same_value(PV_SD_PTR, sd->elements[3].value, inner));
    EXPECT_EQ(u64(&sd->elements[4].value), 0u);
    EXPECT_EQ(sd->elements[5].value.ptr_char, nullptr);
    std::free(sd);

    EXPECT_EQ(RMMakeSdImmV1(1, PV_UNKNOWN, nullptr), nullptr);
    EXPECT_EQ(RMMakeSdImmV1(2, PV_INT32, 1, 23, nullptr), nullptr);
}

TEST(ValueBuilderTest, ArraysFromImmediatesAndLists) {
    pv_array_t *a = RMMakeArrayImmV1(PV_CHAR_PTR, 3, "a", nullptr, "bcd");
    ASSERT_NE(a, nullptr);
    const unsigned char *b = bytes(a);
    EXPECT_EQ(a->element_count, 3u);
    EXPECT_EQ(a->pad, 0u);
    // The head and three slots take 8 + 3 * 8 = 32 bytes, then "a" with its NUL takes 2, which
    // puts the next string at 34.
    EXPECT_EQ(bytes(a->elements[0].ptr_char), b + 32);
    EXPECT_EQ(a->elements[1].ptr_char, nullptr);
    EXPECT_EQ(bytes(a->elements[2].ptr_char), b + 34);  // strings follow unpadded
    EXPECT_STREQ(a->elements[2].ptr_char, "bcd");
    std::free(a);

    a = RMMakeArrayImmV1(PV_FLOAT32, 2, 0.5, -2.0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->elements[0].val_float32, 0.5f);
    EXPECT_EQ(a->elements[1].val_float32, -2.0f);
    EXPECT_EQ(u32(bytes(&a->elements[1]) + 4), 0u);
    std::free(a);

    // RMMakeArrayImmV1 wants the type of an element, so an array type gives null, while
    // RMMakeArrayV1 below wants the array type.
    EXPECT_EQ(RMMakeArrayImmV1(PV_SBS_PTR, 1, nullptr), nullptr);
    EXPECT_EQ(RMMakeArrayImmV1(PV_INT32_ARRAY, 1, nullptr), nullptr);

    const pv_int32_t ints[] = {1, -2, 3};
    // The source is packed 4 bytes apart; the builder spreads it over 8-byte slots and leaves the
    // high halves zero.
    a = RMMakeArrayV1(PV_INT32_ARRAY, 3, ints);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->element_count, 3u);
    EXPECT_EQ(a->elements[1].val_int32, -2);
    EXPECT_EQ(u32(bytes(&a->elements[1]) + 4), 0u);
    std::free(a);

    ValuePool pool;
    pv_binary_t *bins[] = {pool.bin("x").ptr_binary, nullptr, pool.bin("12345678").ptr_binary};
    a = RMMakeArrayV1(PV_BINARY_PTR_ARRAY, 3, bins);
    ASSERT_NE(a, nullptr);
    b = bytes(a);
    EXPECT_EQ(bytes(a->elements[0].ptr_binary), b + 32);
    EXPECT_EQ(a->elements[1].ptr_binary, nullptr);
    EXPECT_EQ(bytes(a->elements[2].ptr_binary), b + 40);  // 5 bytes rounded up to 8
    EXPECT_EQ(a->elements[2].ptr_binary->length, 8u);
    std::free(a);

    EXPECT_EQ(RMMakeArrayV1(PV_SBS_PTR, 1, bins), nullptr);
}

TEST(ValueBuilderTest, StructuredDataArrayFromImmediates) {
    // The types are given once and then the values row by row: 1 and "x" for the first structured
    // data, 2 and "yz" for the second.
    pv_array_t *a = RMMakeSdArrayImmV1(2, 2, PV_INT32, PV_CHAR_PTR, 1, "x", 2, "yz");
    ASSERT_NE(a, nullptr);
    const unsigned char *b = bytes(a);
    EXPECT_EQ(a->element_count, 2u);
    auto *first = a->elements[0].ptr_sd;
    auto *second = a->elements[1].ptr_sd;
    EXPECT_EQ(bytes(first), b + 24);
    // Two slots end at 24. The first structured data takes 8 + 2 * 16 = 40, and its "x" with NUL
    // is padded from 2 to 8 bytes, so the second starts at 72.
    EXPECT_EQ(bytes(second), b + 24 + 40 + 8);
    EXPECT_EQ(first->element_count, 2u);
    EXPECT_EQ(first->elements[0].value.val_int32, 1);
    EXPECT_STREQ(first->elements[1].value.ptr_char, "x");
    EXPECT_EQ(second->elements[0].value.val_int32, 2);
    EXPECT_STREQ(second->elements[1].value.ptr_char, "yz");
    std::free(a);
    EXPECT_EQ(RMMakeSdArrayImmV1(1, 1, 0, nullptr), nullptr);
}

class ValueAllocTest : public TraceTest {
  protected:
    void TearDown() override {
        // The hook is global, so a replacement left in place would reach the tests that run next.
        pv::rmf::allocateZeroed = saved_;
        TraceTest::TearDown();
    }
    static void *fail(std::size_t) {
        ++calls_;
        return nullptr;
    }
    static void *count(std::size_t size) {
        ++calls_;
        return std::calloc(1, size);
    }
    void *(*saved_)(std::size_t) = pv::rmf::allocateZeroed;
    // Static because the hook is a plain function pointer and carries no object. The count lasts
    // from test to test, so a test that checks it must reset it first.
    static inline int calls_ = 0;
};

TEST_F(ValueAllocTest, BuildersReportAFailedAllocation) {
    pv::rmf::allocateZeroed = fail;
    // The lambdas capture nothing, which lets them convert to plain function pointers. The last
    // one shows that an array of 0 elements still needs a block.
    const std::pair<const char *, void (*)()> cases[] = {
        {"RMMakeSdImm", [] { RMMakeSdImmV1(1, PV_INT32, 1); }},
        {"RMMakeSdArrayImm", [] { RMMakeSdArrayImmV1(1, 1, PV_INT32, 1); }},
        {"RMMakeArrayImm", [] { RMMakeArrayImmV1(PV_INT32, 1, 1); }},
        {"RMMakeArray", [] { RMMakeArrayV1(PV_INT32, 0, nullptr); }},
    };
    for (const auto &[routine, build] : cases) {
        try {
            build();
            ADD_FAILURE() << routine;
        } catch (const RMOperErrorV1 &e) {
            cu_error_t *error = e.getError();
            EXPECT_EQ(message_of(error),
                      "2645-000 Operation failed due to error 0 returned from malloc.\n");
            cu_rel_error_1(error);
        }
        auto errors = of_type(records(), pv::tr::kError);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().routine, routine);
    }
}

TEST_F(ValueAllocTest, TraceTakesValuesUpTo4095BytesFromTheStack) {
    ValuePool pool;
    // A string array of one string measures 16 + length + 1.
    pv_value_t fits = pool.array({pool.str(std::string(4095 - 17, 's'))});
    pv_value_t over = pool.array({pool.str(std::string(4096 - 17, 's'))});
    ASSERT_EQ(RMSizeValueV1(PV_CHAR_PTR_ARRAY, &fits, nullptr), 4095);
    ASSERT_EQ(RMSizeValueV1(PV_CHAR_PTR_ARRAY, &over, nullptr), 4096);

    pv::rmf::allocateZeroed = count;
    calls_ = 0;
    RMTraceValueV1(40, PV_CHAR_PTR_ARRAY, &fits, 0);
    EXPECT_EQ(calls_, 0);
    RMTraceValueV1(41, PV_CHAR_PTR_ARRAY, &over, 0);
    EXPECT_EQ(calls_, 1);

    // With allocation failing, the 4095-byte value is still recorded from the stack, while the
    // 4096-byte one is dropped without an exception.
    pv::rmf::allocateZeroed = fail;
    RMTraceValueV1(42, PV_CHAR_PTR_ARRAY, &fits, 0);
    RMTraceValueV1(43, PV_CHAR_PTR_ARRAY, &over, 0);
    auto all = records();
    ASSERT_EQ(with_id(all, 40).size(), 1u);
    ASSERT_EQ(with_id(all, 41).size(), 1u);
    ASSERT_EQ(with_id(all, 42).size(), 1u);
    EXPECT_TRUE(with_id(all, 43).empty());  // no buffer, no record
    const std::string block = with_id(all, 41)[0].blocks.at(0);
    ASSERT_EQ(block.size(), 4096u);
    EXPECT_EQ(u32(block.data()), 1u);
    EXPECT_EQ(u64(block.data() + 8), 16u);  // relative to the buffer
    // The first 17 bytes are the count, the offset and one character, and must not depend on which
    // allocator was in place.
    EXPECT_EQ(with_id(all, 40)[0].blocks.at(0).substr(0, 17),
              with_id(all, 42)[0].blocks.at(0).substr(0, 17));
}

class ValueTraceTest : public TraceTest {};

TEST_F(ValueTraceTest, RecordIdsAndValueBlocks) {
    ValuePool pool;
    pv_value_t number = V::i32(-5);
    pv_value_t wide;
    wide.val_float64 = 2.5;
    pv_value_t text = pool.str("abc");
    pv_value_t null = V::none();
    pv_value_t sd = pool.sd({{PV_CHAR_PTR, pool.str("abc")}, {PV_INT32, V::i32(5)}});
    pv_value_t ints = pool.array({V::i32(1), V::i32(2)});

    // The relative copy that the record must hold.
    std::string sdBlock(48, '\0');
    pv_value_t top;
    auto *cursor = reinterpret_cast<unsigned char *>(sdBlock.data());
    RMCopyValueV1(PV_SD_PTR, &sd, &top, &cursor, sdBlock.data());

    struct Case {
        unsigned int traceId;
        pv_data_type_t type;
        const pv_value_t *value;
        unsigned int id;
        std::vector<std::string> valueBlocks;
    };
    // Some trace ids move to another id chosen with the type: 354 with PV_INT32 is recorded as
    // 356, 378 with PV_SD_PTR as 389. Those from 1000 up stay as given. A null or a PV_SBS_PTR
    // adds no value block, and an array of integers is expected byte for byte because it holds no
    // pointers.
    const Case cases[] = {
        {0xFFFFFFFF, PV_CHAR_PTR, &text, 565, {std::string("abc", 4)}},
        {354, PV_INT32, &number, 356, {std::string(reinterpret_cast<const char *>(&number), 4)}},
        {557, PV_FLOAT64, &wide, 564, {std::string(reinterpret_cast<const char *>(&wide), 8)}},
        {378, PV_SD_PTR, &sd, 389, {sdBlock}},
        {378, PV_SD_PTR, &null, 389, {}},
        {1000, PV_CHAR_PTR, &null, 1000, {}},
        {1001, PV_SBS_PTR, &text, 1001, {}},
        {1002,
         PV_INT32_ARRAY,
         &ints,
         1002,
         {std::string(reinterpret_cast<const char *>(ints.ptr_array), 24)}},
    };
    const char caller[] = "caller";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // Id 389 occurs in two cases, so the test counts records before and after instead of
        // expecting exactly one.
        auto before = with_id(records(), c.id).size();
        RMTraceValueV1(c.traceId, c.type, c.value, 1, caller, 6);
        auto found = with_id(records(), c.id);
        ASSERT_EQ(found.size(), before + 1);
        // The caller's own data comes first, 6 bytes without the NUL, and the value block follows
        // it.
        std::vector<std::string> expected{std::string(caller, 6)};
        expected.insert(expected.end(), c.valueBlocks.begin(), c.valueBlocks.end());
        EXPECT_EQ(found.back().blocks, expected);
    }
}

}  // namespace
}  // namespace rmftest
