// Value lists and set algebra: merges, unions, copies, intersections and
// differences of range sets against a model that lists every value, the
// floating cuts, and lists of strings, binaries and resource handles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "expr_test_support.h"
#include "range_set.h"
#include "value_list.h"

using namespace pv::cu::expr;
using exprtest::CountingMem;

namespace {

// A value array in storage of exactly the given number of elements, so
// that the sanitizer sees any write beyond the capacity a caller computes.
class Array {
  public:
    // The storage is a header of 8 bytes and 8 bytes for each element, so a capacity of 4 takes 40
    // bytes and a capacity of 0 leaves the header alone. The zero fill makes an array that nobody
    // has written read as an empty list.
    explicit Array(uint64_t capacity)
        : p_(static_cast<pv_array_t *>(std::calloc(1, 8 + 8 * capacity))) {}
    // The destructor frees p_, so a copy would free the same block twice.
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() { std::free(p_); }
    // Lends the pointer; the Array still owns the block, so the result must not be freed or used
    // after the Array is gone.
    pv_array_t *get() const { return p_; }

  private:
    pv_array_t *p_;
};

// Each pair is a range with both ends included, low first; a single value v is written (v, v).
template <class T>
using pairs_t = std::vector<std::pair<T, T>>;

template <class T>
pairs_t<T> pairs_in(const pv_array_t *a) {
    // An odd count is reported as a failure but does not stop the reading: the bound k + 1 <
    // element_count drops the unpaired last element and also ends the loop at once for an empty
    // array. Each value is taken from the first sizeof(T) bytes of its 8-byte element.
    pairs_t<T> out;
    EXPECT_EQ(a->element_count % 2, 0u);
    for (uint32_t k = 0; k + 1 < a->element_count; k += 2) {
        T lo;
        T hi;
        std::memcpy(&lo, &a->elements[k], sizeof lo);
        std::memcpy(&hi, &a->elements[k + 1], sizeof hi);
        out.emplace_back(lo, hi);
    }
    return out;
}

template <class T>
void fill(pv_array_t *a, const std::vector<T> &values) {
    // There is no capacity check, so the caller must have made the array large enough. The count
    // is overwritten rather than added to, which lets a test refill one array for its next case.
    a->element_count = static_cast<uint32_t>(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // The element starts as zeros, so the bytes above a narrower T are zero and not a sign
        // extension: an int32_t of -1 is followed by four zero bytes.
        pv_value_t cell{};
        std::memcpy(&cell, &values[i], sizeof(T));
        a->elements[i] = cell;
    }
}

template <class T>
std::vector<T> flat(const pairs_t<T> &p) {
    // Lays (1, 3), (6, 9) out as 1, 3, 6, 9, the order in which fill stores a range set and in
    // which the tests write their expected values.
    std::vector<T> out;
    for (auto &[lo, hi] : p) {
        out.push_back(lo);
        out.push_back(hi);
    }
    return out;
}

// The model: a set of values of T, and its normal form as maximal runs of
// consecutive values.
template <class T>
pairs_t<T> normal(const std::set<T> &values) {
    // The set yields its values in ascending order of T, so only the last run can grow. Values 1,
    // 2, 3, 6 give (1, 3) and then (6, 6), because 6 is not 3 + 1.
    pairs_t<T> out;
    for (T v : values) {
        if (!out.empty() && out.back().second != std::numeric_limits<T>::max() &&
            static_cast<T>(out.back().second + 1) == v) {
            out.back().second = v;
        } else {
            out.emplace_back(v, v);
        }
    }
    return out;
}

// Every value of the pairs (each of type S), as T converts them.
template <class T, class S>
void add_values(std::set<T> &to, const pairs_t<S> &pairs) {
    for (auto &[lo, hi] : pairs) {
        // The end is tested after the insert and before the step, so a range that ends at the
        // largest value of S stops without overflowing. It needs lo <= hi and short ranges, since
        // every value is visited. Converting value by value lets the model split ranges by itself:
        // -1..1 as uint32_t gives 4294967295, 0 and 1.
        for (S v = lo;; ++v) {
            to.insert(static_cast<T>(v));
            if (v == hi) break;
        }
    }
}

template <class T, class S>
std::set<T> values_of(const pairs_t<S> &pairs) {
    std::set<T> out;
    add_values(out, pairs);
    return out;
}

template <class T>
constexpr pv_data_type_t code() {
    return static_cast<pv_data_type_t>(type_code<T>());
}

// Random sets of S: small ranges at the type's ends and around zero, where
// conversions and overflow bite.
template <class S>
class Gen {
  public:
    // The callers pass seeds made from the type codes alone, so a failing trial can be reached
    // again by its number.
    explicit Gen(uint32_t seed) : rng_(seed) {}
    S value() {
        using L = std::numeric_limits<S>;
        std::uniform_int_distribution<int> pick(0, 3);
        std::uniform_int_distribution<int> off(0, 12);
        // For int32_t the four zones are the 13 smallest values, the 13 largest, -6..6, and 13
        // values around half the maximum. For an unsigned type that last zone straddles the
        // largest value of the signed type of the same width, where converted negative values
        // begin.
        switch (pick(rng_)) {
            case 0:
                return static_cast<S>(L::min() + off(rng_));
            case 1:
                return static_cast<S>(L::max() - off(rng_));
            case 2:
                return static_cast<S>(static_cast<S>(off(rng_)) - (L::is_signed ? 6 : 0));
            default:
                return static_cast<S>(static_cast<S>(L::max() / 2) + off(rng_) - 6);
        }
    }
    std::pair<S, S> range() {
        S lo = value();
        std::uniform_int_distribution<int> span(0, 4);
        // The range grows by at most four steps and stops at the maximum, so lo <= hi holds: a low
        // of max - 1 with a span of 4 gives (max - 1, max).
        S hi = lo;
        for (int n = span(rng_); n > 0 && hi != std::numeric_limits<S>::max(); --n) ++hi;
        return {lo, hi};
    }
    pairs_t<S> set() {
        std::uniform_int_distribution<int> n(0, 6);
        // Up to six ranges are drawn, and they may overlap or touch. Passing them through normal
        // makes them sorted, disjoint and not adjacent, which is the form the range arguments of
        // the unions are given in. The set may be empty.
        pairs_t<S> ranges;
        for (int i = n(rng_); i > 0; --i) ranges.push_back(range());
        return normal(values_of<S>(ranges));
    }
    std::vector<S> array() {
        // Unlike set(), these values keep their drawn order and may repeat, so the list unions
        // have to sort and join them.
        std::uniform_int_distribution<int> n(0, 8);
        std::vector<S> out;
        for (int i = n(rng_); i > 0; --i) out.push_back(value());
        return out;
    }

  private:
    std::mt19937 rng_;
};

// A probe list of element type S holding the pairs.
template <class S>
cu_probe_result_t *probe_list(const pairs_t<S> &pairs) {
    std::vector<S> v = flat(pairs);
    // The block has 16 bytes of header, the elements and one spare element. The caller owns it and
    // releases it with std::free.
    auto *p = static_cast<cu_probe_result_t *>(std::calloc(1, 16 + 8 * (v.size() + 1)));
    // The inputs carry the other list type on purpose of the check: the tests expect
    // INCLUSION_LIST on results, which a plain copy of an input's header would not give.
    p->list_type = EXCLUSION_LIST;
    // array_types turns the code of an element type into the code of the list type that holds it.
    p->data_type = static_cast<pv_data_type_t>(array_types[code<S>()]);
    fill(&p->array.api, v);
    return p;
}

// T is the input type with the larger type code, and S1 when the codes are equal; it is the type
// in which the model is built and the results are read.
template <class T1, class T2>
struct Combo {
    using S1 = T1;
    using S2 = T2;
    using T = std::conditional_t<(type_code<T1>() >= type_code<T2>()), T1, T2>;
};

template <class C>
class IntegerSets : public ::testing::Test {};

using Combos =
    ::testing::Types<Combo<int32_t, int32_t>, Combo<int32_t, uint32_t>, Combo<uint32_t, int32_t>,
                     Combo<int32_t, int64_t>, Combo<uint32_t, int64_t>, Combo<int32_t, uint64_t>,
                     Combo<int64_t, uint64_t>, Combo<uint64_t, int64_t>, Combo<uint64_t, uint64_t>,
                     Combo<int64_t, int64_t>>;
// Each typed test runs once for every pair in Combos. Several pairs appear in both orders, so the
// conversion to T falls on the first operand in one run and on the second in the other.
TYPED_TEST_SUITE(IntegerSets, Combos);

// Every numeric union, the merge and the copy give the normal form of the
// union of the converted values, within the capacity their callers compute.
TYPED_TEST(IntegerSets, UnionsMatchTheModel) {
    using S1 = typename TypeParam::S1;
    using S2 = typename TypeParam::S2;
    using T = typename TypeParam::T;
    const uint32_t t1 = code<S1>(), t2 = code<S2>(), t = code<T>();
    Gen<S1> g1(type_code<S1>() * 31 + type_code<S2>());
    Gen<S2> g2(type_code<S2>() * 17 + 5);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        pairs_t<S1> r1 = g1.set();
        pairs_t<S2> r2 = g2.set();
        std::vector<S1> a1 = g1.array();
        std::vector<S2> a2 = g2.array();
        S1 s1 = g1.value();
        S2 s2 = g2.value();
        // The inputs get a spare element, which also keeps an empty one from having no element at
        // all; the result arrays below are sized without any such slack.
        Array R1(2 * r1.size() + 1), R2(2 * r2.size() + 1), A1(a1.size() + 1), A2(a2.size() + 1);
        fill(R1.get(), flat(r1));
        fill(R2.get(), flat(r2));
        fill(A1.get(), a1);
        fill(A2.get(), a2);
        // Converting can add ranges, so the size comes from numeric_capacity and not from the
        // count alone: one signed range across zero, -5..3, becomes two in an unsigned type and
        // needs 4 elements where its source had 2.
        const uint64_t c1 = numeric_capacity(t1, R1.get()->element_count, true, t);
        const uint64_t c2 = numeric_capacity(t2, R2.get()->element_count, true, t);

        // The model converts before it unites, so values of r1 and r2 that become equal in T count
        // once.
        std::set<T> want = values_of<T>(r1);
        add_values(want, r2);
        Array rr(c1 + c2);
        union_pmsg_rr(R1.get(), t1, R2.get(), t2, rr.get(), t);
        EXPECT_EQ(pairs_in<T>(rr.get()), normal(want));

        want = values_of<T>(r2);
        for (S1 v : a1) want.insert(static_cast<T>(v));
        // Each listed value may end up as a range of its own, hence two elements apiece on top of
        // what the set needs: three values and a c2 of 4 make 10.
        Array ar(2 * a1.size() + c2);
        union_pmsg_ar(A1.get(), t1, R2.get(), t2, ar.get(), t);
        EXPECT_EQ(pairs_in<T>(ar.get()), normal(want));

        want = values_of<T>(r2);
        want.insert(static_cast<T>(s1));
        Array sr(2 + c2);
        union_pmsg_sr(&s1, t1, R2.get(), t2, sr.get(), t);
        EXPECT_EQ(pairs_in<T>(sr.get()), normal(want));

        want.clear();
        for (S1 v : a1) want.insert(static_cast<T>(v));
        for (S2 v : a2) want.insert(static_cast<T>(v));
        Array aa(2 * (a1.size() + a2.size()));
        union_pmsg_aa(A1.get(), t1, A2.get(), t2, aa.get(), t);
        EXPECT_EQ(pairs_in<T>(aa.get()), normal(want));

        want = {static_cast<T>(s2)};
        for (S1 v : a1) want.insert(static_cast<T>(v));
        // Here the single value comes from S2 and the list from S1, the other way round from the
        // calls above.
        Array sa(2 + 2 * a1.size());
        union_pmsg_sa(&s2, t2, A1.get(), t1, sa.get(), t);
        EXPECT_EQ(pairs_in<T>(sa.get()), normal(want));

        // Two values that are neither equal nor adjacent fill all four elements; otherwise one
        // pair is left.
        Array ss(4);
        union_pmsg_ss(&s1, t1, &s2, t2, ss.get(), t);
        EXPECT_EQ(pairs_in<T>(ss.get()),
                  normal(std::set<T>{static_cast<T>(s1), static_cast<T>(s2)}));

        Array copy(c1);
        copy_pmsg_rr(R1.get(), t1, copy.get(), t);
        EXPECT_EQ(pairs_in<T>(copy.get()), normal(values_of<T>(r1)));

        // One range merged into a set already in the result type.
        std::pair<S1, S1> n = g1.range();
        want = values_of<T>(r2);
        pairs_t<T> base = normal(want);
        add_values(want, pairs_t<S1>{n});
        // merge_pmsg_rr works in place, so the array must hold the old set and the growth. The
        // growth is 4 and not 2 because the new range may itself split in two when it is converted
        // to T.
        Array m(2 * base.size() + 4);
        fill(m.get(), flat(base));
        merge_pmsg_rr(&n.first, &n.second, t1, m.get(), t);
        EXPECT_EQ(pairs_in<T>(m.get()), normal(want));
    }
}

// Union, intersection and difference of probe lists, allocated with the
// caller's memory functions.
TYPED_TEST(IntegerSets, ProbeListOperationsMatchTheModel) {
    using S1 = typename TypeParam::S1;
    using S2 = typename TypeParam::S2;
    using T = typename TypeParam::T;
    Gen<S1> g1(type_code<S1>() * 7 + type_code<S2>());
    Gen<S2> g2(type_code<S2>() * 11 + 3);
    // The same work serves all six operations, so the _pv ones run with pmsg_funcs here as well;
    // the item test below pairs each family with its own table.
    probe_work_t work{{0, &default_mem_funcs, 0, nullptr}, &pmsg_funcs};
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        pairs_t<S1> a = g1.set();
        pairs_t<S2> b = g2.set();
        cu_probe_result_t *pa = probe_list(a);
        cu_probe_result_t *pb = probe_list(b);
        const std::set<T> va = values_of<T>(a);
        const std::set<T> vb = values_of<T>(b);
        std::set<T> u = va, i, d;
        u.insert(vb.begin(), vb.end());
        // Every value of A goes either to the intersection or to the difference, so those two sets
        // are disjoint and together make A.
        for (T v : va) (vb.count(v) ? i : d).insert(v);
        struct {
            probe_op_fn fn;
            std::set<T> want;
        } ops[] = {{union_probe_pmsg, u}, {intersect_pmsg, i}, {difference_pmsg, d},
                   {union_probe_pv, u},   {intersect_pv, i},   {difference_pv, d}};
        // Both families are held to the same expected sets, so for integers their results may not
        // differ.
        for (auto &op : ops) {
            cu_probe_result_t *out = nullptr;
            // A failed call must end the test here, since the checks after it read through out.
            ASSERT_EQ(op.fn(&work.work, pa, pb, &out), 0);
            EXPECT_EQ(out->list_type, INCLUSION_LIST);
            EXPECT_EQ(out->data_type, array_types[code<T>()]);
            EXPECT_EQ(pairs_in<T>(&out->array.api), normal(op.want));
            std::free(out);
        }
        std::free(pa);
        std::free(pb);
    }
}

// The cases the set rules name, as the list operator builds them.
TEST(ValueLists, IntegerMergesAtTheEdges) {
    // 6..9 touches neither neighbour, as 4 and 5 lie below it and 10 and 11 above, so it goes in
    // between them as a third range.
    Array set(8);
    fill<int32_t>(set.get(), {1, 3, 12, 15});
    int32_t lo = 6, hi = 9;
    merge_pmsg_rr(&lo, &hi, PV_INT32, set.get(), PV_INT32);
    EXPECT_EQ(flat(pairs_in<int32_t>(set.get())), (std::vector<int32_t>{1, 3, 6, 9, 12, 15}));
    // The merge above changed the set in place, so it is filled anew. Now 4 follows 3 and 12
    // follows 11, and the new range closes the whole gap to 1..15.
    fill<int32_t>(set.get(), {1, 3, 12, 15});
    lo = 4;
    hi = 11;
    merge_pmsg_rr(&lo, &hi, PV_INT32, set.get(), PV_INT32);
    EXPECT_EQ(flat(pairs_in<int32_t>(set.get())), (std::vector<int32_t>{1, 15}));
    fill<int32_t>(set.get(), {1, 4, 6, 9});
    int32_t five = 5;
    // The set was filled as int32_t but is merged and read as 64-bit values. That works because
    // the numbers are not negative and fill leaves the upper bytes zero. 5 touches 4 and 6, so
    // both ranges join into 1..9.
    merge_pmsg_sr(&five, PV_INT32, set.get(), PV_INT64);
    EXPECT_EQ(flat(pairs_in<int64_t>(set.get())), (std::vector<int64_t>{1, 9}));

    // A range ending at the largest value lies below nothing.
    Array r(2), out(4);
    fill<int32_t>(r.get(), {6, INT32_MAX});
    int32_t ten = 10;
    // 10 lies inside the range. Comparing the high end plus one with 10 would wrap to the smallest
    // value and wrongly place the whole range below 10.
    union_pmsg_sr(&ten, PV_INT32, r.get(), PV_INT32, out.get(), PV_INT32);
    EXPECT_EQ(flat(pairs_in<int32_t>(out.get())), (std::vector<int32_t>{6, INT32_MAX}));
    // The larger value is passed first, so the result must be sorted. The largest and smallest
    // values must also stay apart, although the one plus one wraps to the other.
    int32_t top = INT32_MAX, bottom = INT32_MIN;
    union_pmsg_ss(&top, PV_INT32, &bottom, PV_INT32, out.get(), PV_INT32);
    EXPECT_EQ(flat(pairs_in<int32_t>(out.get())),
              (std::vector<int32_t>{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}));

    // A signed set in an unsigned type is ordered again, and a range across
    // zero becomes two.
    Array s(4), u(6);
    // -5..-1 becomes 4294967291..4294967295 and so moves behind 3..4, which keeps its value.
    fill<int32_t>(s.get(), {-5, -1, 3, 4});
    copy_pmsg_rr(s.get(), PV_INT32, u.get(), PV_UINT32);
    EXPECT_EQ(flat(pairs_in<uint32_t>(u.get())),
              (std::vector<uint32_t>{3, 4, 4294967291u, 4294967295u}));
    // The widening keeps the sign before the type turns unsigned: -5 becomes UINT64_MAX - 4, not
    // 4294967291. The part from 0 to 3 comes first in the new order.
    fill<int32_t>(s.get(), {-5, 3});
    copy_pmsg_rr(s.get(), PV_INT32, u.get(), PV_UINT64);
    EXPECT_EQ(flat(pairs_in<uint64_t>(u.get())),
              (std::vector<uint64_t>{0, 3, UINT64_MAX - 4, UINT64_MAX}));
    // The two halves of a signed type meet in the middle of the unsigned one.
    fill<int32_t>(s.get(), {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX});
    // INT32_MAX converts to 2147483647 and INT32_MIN to 2147483648. They are the far ends of the
    // source but neighbours in the result, so joining has to happen after the reordering.
    copy_pmsg_rr(s.get(), PV_INT32, u.get(), PV_UINT32);
    EXPECT_EQ(flat(pairs_in<uint32_t>(u.get())), (std::vector<uint32_t>{2147483647u, 2147483648u}));
}

TEST(ValueLists, FloatingCutsAndJoins) {
    Array out(6);
    // Whole numbers one apart join as integers do, so 1.0 and 2.0 give 1.0..2.0. The next case,
    // 1.5 and 2.5, is also one apart but stays as two ranges because neither is whole; two equal
    // values give one range.
    double a = 1.0, b = 2.0;
    union_pmsg_ss(&a, PV_FLOAT64, &b, PV_FLOAT64, out.get(), PV_FLOAT64);
    EXPECT_EQ(flat(pairs_in<double>(out.get())), (std::vector<double>{1.0, 2.0}));
    a = 1.5;
    b = 2.5;
    union_pmsg_ss(&a, PV_FLOAT64, &b, PV_FLOAT64, out.get(), PV_FLOAT64);
    EXPECT_EQ(flat(pairs_in<double>(out.get())), (std::vector<double>{1.5, 1.5, 2.5, 2.5}));
    a = b = 2.5;
    union_pmsg_ss(&a, PV_FLOAT64, &b, PV_FLOAT64, out.get(), PV_FLOAT64);
    EXPECT_EQ(flat(pairs_in<double>(out.get())), (std::vector<double>{2.5, 2.5}));

    // Both vectors are flat range lists; value is merged into set in place.
    struct Merge {
        std::vector<double> set;
        double value;
        std::vector<double> want;
    };
    // A fractional value strictly inside a range cuts it at the whole numbers on either side: 2.5
    // in 0..10 leaves 0..2, 2.5 and 3..10. A whole value inside is absorbed, and so is a value
    // equal to an end. In 2.2..2.8 both outer pieces, 2.2..2 and 3..2.8, are reversed, so 2.5
    // alone remains.
    const Merge merges[] = {
        {{0.0, 10.0}, 2.5, {0.0, 2.0, 2.5, 2.5, 3.0, 10.0}},
        {{0.0, 10.0}, 3.0, {0.0, 10.0}},
        {{2.5, 7.5}, 2.5, {2.5, 7.5}},
        {{1.0, 1.0, 4.0, 4.0}, 2.0, {1.0, 2.0, 4.0, 4.0}},
        {{1.0, 1.0, 3.0, 3.0}, 2.0, {1.0, 3.0}},
        {{0.5, 0.5}, 1.5, {0.5, 0.5, 1.5, 1.5}},
        // No piece whose low lies above its high is kept: 2.2..2.0 is dropped.
        {{2.2, 5.0}, 2.5, {2.5, 2.5, 3.0, 5.0}},
        {{2.2, 2.8}, 2.5, {2.5, 2.5}},
    };
    for (const Merge &m : merges) {
        SCOPED_TRACE(m.value);
        Array set(8);
        fill(set.get(), m.set);
        merge_pmsg_sr(&m.value, PV_FLOAT64, set.get(), PV_FLOAT64);
        EXPECT_EQ(flat(pairs_in<double>(set.get())), m.want);
    }

    // A whole range cut by every value of a list, within the capacity 2n - 2.
    Array r(2), list(4);
    fill<double>(r.get(), {0.0, 10.0});
    fill<double>(list.get(), {1.5, 3.5, 5.5, 7.5});
    // Four single values and one range come to n = 10 elements, and 2n - 2 = 18 is just what the
    // result fills: each of the four cuts adds four elements to the two of the range.
    const uint64_t n = numeric_capacity(PV_FLOAT64, 4, false, PV_FLOAT64) +
                       numeric_capacity(PV_FLOAT64, 2, true, PV_FLOAT64);
    Array cut(float_capacity(PV_FLOAT64, n));
    union_pmsg_ar(list.get(), PV_FLOAT64, r.get(), PV_FLOAT64, cut.get(), PV_FLOAT64);
    EXPECT_EQ(flat(pairs_in<double>(cut.get())),
              (std::vector<double>{0, 1, 1.5, 1.5, 2, 3, 3.5, 3.5, 4, 5, 5.5, 5.5, 6, 7, 7.5, 7.5,
                                   8, 10}));
    Array cut2(float_capacity(PV_FLOAT64, n));
    Array singles(8);
    fill<double>(singles.get(), {1.5, 1.5, 3.5, 3.5, 5.5, 5.5, 7.5, 7.5});
    // The same cuts given as a range set, with the operands in both orders, must match the list
    // form. The second call overwrites cut2.
    union_pmsg_rr(r.get(), PV_FLOAT64, singles.get(), PV_FLOAT64, cut2.get(), PV_FLOAT64);
    EXPECT_EQ(pairs_in<double>(cut2.get()), pairs_in<double>(cut.get()));
    union_pmsg_rr(singles.get(), PV_FLOAT64, r.get(), PV_FLOAT64, cut2.get(), PV_FLOAT64);
    EXPECT_EQ(pairs_in<double>(cut2.get()), pairs_in<double>(cut.get()));

    // Integers that round to one double make one range.
    Array big(4), conv(4);
    // Near 2^60 neighbouring doubles are 256 apart, so 2^60 + 2 rounds to 2^60. The two separate
    // integer ranges turn into equal ones and have to be joined after the conversion.
    fill<int64_t>(big.get(), {(int64_t{1} << 60), (int64_t{1} << 60), (int64_t{1} << 60) + 2,
                              (int64_t{1} << 60) + 2});
    copy_pmsg_rr(big.get(), PV_INT64, conv.get(), PV_FLOAT64);
    EXPECT_EQ(flat(pairs_in<double>(conv.get())), (std::vector<double>{0x1p60, 0x1p60}));
    // Single precision computes its whole-number steps in single precision.
    Array fr(2), fout(float_capacity(PV_FLOAT32, 4));
    fill<float>(fr.get(), {1.0f, 3.0f});
    float half = 2.5f;
    // 2.5 cuts 1..3 into 1..2, 2.5 and 3..3, six elements, which is 2n - 2 for n = 4.
    union_pmsg_sr(&half, PV_FLOAT32, fr.get(), PV_FLOAT32, fout.get(), PV_FLOAT32);
    EXPECT_EQ(flat(pairs_in<float>(fout.get())), (std::vector<float>{1, 2, 2.5f, 2.5f, 3, 3}));
}

// Probe lists of floating values are exact: a range cut out of another ends
// one value short of it on either side, and ranges join only when no value
// lies between them.
TEST(ValueLists, FloatingProbeOperations) {
    probe_work_t work{{0, &default_mem_funcs, 0, nullptr}, &pmsg_funcs};
    // up and down give the next representable double on either side, which is where an exact
    // difference has to end.
    auto up = [](double v) { return std::nextafter(v, HUGE_VAL); };
    auto down = [](double v) { return std::nextafter(v, -HUGE_VAL); };
    const double inf = HUGE_VAL;
    struct Case {
        probe_op_fn fn;
        std::vector<double> a, b, want;
    };
    // Unlike the merges above, a union here does not cut at whole numbers: 2.5 vanishes into
    // 0..10, and 1.0 and 2.0 stay apart. 1.0..down(2.0) and 2.0..3.0 do join, as no double lies
    // between them. The two zeros count as one value: taking -0.0 out of -1..1 leaves gaps on both
    // sides of zero. The sign of a zero in want is not checked, since 0.0 == -0.0.
    const Case cases[] = {
        {intersect_pmsg, {0.0, 10.0}, {2.5, 3.5}, {2.5, 3.5}},
        {intersect_pmsg, {0.0, 10.0}, {5.001, 1e300}, {5.001, 10.0}},
        {intersect_pmsg, {-inf, 1.5, 2.5, inf}, {1.0, 3.0}, {1.0, 1.5, 2.5, 3.0}},
        {intersect_pmsg, {-inf, -0.0}, {0.0, inf}, {0.0, -0.0}},
        {intersect_pmsg, {-inf, down(0.0)}, {0.0, inf}, {}},
        {difference_pmsg, {0.0, 10.0}, {5.001, 1e300}, {0.0, down(5.001)}},
        {difference_pmsg, {0.0, 10.0}, {2.2, 2.8}, {0.0, down(2.2), up(2.8), 10.0}},
        {difference_pmsg, {0.0, 5.5}, {5.2, 5.3}, {0.0, down(5.2), up(5.3), 5.5}},
        {difference_pmsg, {0.5, 10.0}, {1.0, 2.0}, {0.5, down(1.0), up(2.0), 10.0}},
        {difference_pmsg, {-1.0, 1.0}, {-0.0, -0.0}, {-1.0, down(0.0), up(0.0), 1.0}},
        {difference_pmsg, {-inf, inf}, {-inf, 1.0, 2.0, inf}, {up(1.0), down(2.0)}},
        {difference_pmsg, {1.0, 2.0}, {1.0, 2.0}, {}},
        {union_probe_pmsg, {0.0, 10.0}, {2.5, 2.5}, {0.0, 10.0}},
        {union_probe_pmsg, {1.0, 1.0}, {2.0, 2.0}, {1.0, 1.0, 2.0, 2.0}},
        {union_probe_pmsg, {1.0, down(2.0)}, {2.0, 3.0}, {1.0, 3.0}},
        {union_probe_pmsg, {-inf, down(0.0)}, {0.0, inf}, {-inf, inf}},
        {union_probe_pmsg,
         {3.0, 4.0, 7.0, 8.0},
         {1.0, 3.5, 5.0, 6.0},
         {1.0, 4.0, 5.0, 6.0, 7.0, 8.0}},
    };
    auto pairs = [](const std::vector<double> &v) {
        pairs_t<double> p;
        for (size_t k = 0; k + 1 < v.size(); k += 2) p.push_back({v[k], v[k + 1]});
        return p;
    };
    for (const Case &c : cases) {
        cu_probe_result_t *pa = probe_list<double>(pairs(c.a));
        cu_probe_result_t *pb = probe_list<double>(pairs(c.b));
        cu_probe_result_t *out = nullptr;
        ASSERT_EQ(c.fn(&work.work, pa, pb, &out), 0);
        // An empty want still expects a list to be allocated, with no elements in it.
        EXPECT_EQ(flat(pairs_in<double>(&out->array.api)), c.want);
        std::free(out);
        std::free(pa);
        std::free(pb);
    }
    // A float list and an integer list meet in the floating type.
    cu_probe_result_t *pa = probe_list<int32_t>({{1, 4}});
    cu_probe_result_t *pb = probe_list<float>({{2.0f, 9.0f}});
    cu_probe_result_t *out = nullptr;
    ASSERT_EQ(intersect_pmsg(&work.work, pa, pb, &out), 0);
    EXPECT_EQ(out->data_type, PV_FLOAT32_ARRAY);
    EXPECT_EQ(flat(pairs_in<float>(&out->array.api)), (std::vector<float>{2, 4}));
    std::free(out);
    std::free(pa);
    std::free(pb);
}

// Lists of strings, binaries and handles in both layouts.
struct ItemList {
    // Chooses what an element holds: true means a pointer to the item, false the item's byte
    // offset from the start of the array.
    bool client;
    std::vector<std::string> items;  // strings, or the bytes of binaries
    pv_data_type_t type = PV_CHAR_PTR_ARRAY;
    // Used instead of items when type is PV_RSRC_HANDLE_PTR_ARRAY, and ignored for the other
    // types.
    std::vector<pv_resource_handle_t> handles;

    // A probe list holding the items.
    cu_probe_result_t *probe() const {
        uint32_t n =
            static_cast<uint32_t>(type == PV_RSRC_HANDLE_PTR_ARRAY ? handles.size() : items.size());
        // Every item has a slot of 64 bytes behind the elements. Nothing checks the size, so a
        // string may have at most 63 characters and a binary at most 60 bytes after its length.
        auto *p = static_cast<cu_probe_result_t *>(std::calloc(1, 16 + 8 * n + 64 * n + 8));
        p->data_type = type;
        p->array.api.element_count = n;
        char *data = reinterpret_cast<char *>(&p->array.api.elements[n]);
        for (uint32_t i = 0; i < n; ++i) {
            if (type == PV_CHAR_PTR_ARRAY) {
                std::memcpy(data, items[i].c_str(), items[i].size() + 1);
            } else if (type == PV_BINARY_PTR_ARRAY) {
                uint32_t len = static_cast<uint32_t>(items[i].size());
                // A binary is stored as a 4-byte length followed by its bytes, so it may contain
                // zero bytes or be empty.
                std::memcpy(data, &len, 4);
                std::memcpy(data + 4, items[i].data(), len);
            } else {
                std::memcpy(data, &handles[i], sizeof(pv_resource_handle_t));
            }
            if (client) {
                p->array.api.elements[i].ptr_char = data;
            } else {
                // The offset counts from the array and not from the start of the probe result:
                // with two items they lie at 24 and 88, after 8 bytes of header and 16 of
                // elements.
                p->array.api.elements[i].val_uint64 =
                    static_cast<uint64_t>(data - reinterpret_cast<char *>(&p->array.api));
            }
            data += 64;
        }
        return p;
    }
};

std::vector<std::string> strings_in(const cu_probe_result_t *p, bool client) {
    std::vector<std::string> out;
    const pv_array_t *a = &p->array.api;
    // The first byte after the elements is the lowest place an item may start. An element still
    // holding an input's offset or pointer can fall below it.
    const char *lo = reinterpret_cast<const char *>(&a->elements[a->element_count]);
    for (uint32_t i = 0; i < a->element_count; ++i) {
        const char *s = client ? a->elements[i].ptr_char
                               : reinterpret_cast<const char *>(a) +
                                     static_cast<uint32_t>(a->elements[i].val_uint64);
        EXPECT_GE(s, lo);  // the items lie in the list's own block
        if (p->data_type == PV_BINARY_PTR_ARRAY) {
            auto *b = reinterpret_cast<const pv_binary_t *>(s);
            // Built from the length, so zero bytes inside the binary are kept and count in the
            // comparison.
            out.emplace_back(reinterpret_cast<const char *>(b->data), b->length);
        } else {
            out.emplace_back(s);
        }
    }
    return out;
}

TEST(ValueLists, ItemListsKeepOrderAndDuplicates) {
    for (bool client : {false, true}) {
        SCOPED_TRACE(client);
        // The function table and the three operations must be of the same family, because the
        // table decides whether elements are read as pointers or as offsets.
        probe_work_t work{{0, &default_mem_funcs, 0, nullptr}, client ? &pv_funcs : &pmsg_funcs};
        auto u = client ? union_probe_pv : union_probe_pmsg;
        auto i = client ? intersect_pv : intersect_pmsg;
        auto d = client ? difference_pv : difference_pmsg;
        for (pv_data_type_t type : {PV_CHAR_PTR_ARRAY, PV_BINARY_PTR_ARRAY}) {
            ItemList a{client, {"a", "b"}, type, {}};
            ItemList b{client, {"b", "b", "c"}, type, {}};
            cu_probe_result_t *pa = a.probe();
            cu_probe_result_t *pb = b.probe();
            cu_probe_result_t *out = nullptr;
            ASSERT_EQ(u(&work.work, pa, pb, &out), 0);
            EXPECT_EQ(out->data_type, type);
            // The union is A followed by B with nothing removed. The intersection below has "b"
            // once, as A does, although B holds it twice.
            EXPECT_EQ(strings_in(out, client), (std::vector<std::string>{"a", "b", "b", "b", "c"}));
            std::free(out);
            ASSERT_EQ(i(&work.work, pa, pb, &out), 0);
            EXPECT_EQ(strings_in(out, client), (std::vector<std::string>{"b"}));
            std::free(out);
            ASSERT_EQ(d(&work.work, pa, pb, &out), 0);
            EXPECT_EQ(strings_in(out, client), (std::vector<std::string>{"a"}));
            std::free(out);
            std::free(pa);
            std::free(pb);
        }
        // Binaries of equal bytes but other lengths differ.
        ItemList x{client, {std::string("\0\1", 2)}, PV_BINARY_PTR_ARRAY, {}};
        ItemList y{client, {std::string("\0\1\0", 3), std::string()}, PV_BINARY_PTR_ARRAY, {}};
        cu_probe_result_t *px = x.probe();
        cu_probe_result_t *py = y.probe();
        cu_probe_result_t *out = nullptr;
        ASSERT_EQ(i(&work.work, px, py, &out), 0);
        EXPECT_EQ(out->array.api.element_count, 0u);
        std::free(out);
        std::free(px);
        std::free(py);

        // Handles that differ in the location alone are the same resource
        // unless A's handle says the location counts.
        pv_resource_handle_t h1{0x00010005, {1, 0, 7, 0}}, h2{0x00020005, {1, 0, 7, 0}};
        pv_resource_handle_t f1{0x00014005, {1, 0, 7, 0}}, f2{0x00024005, {1, 0, 7, 0}};
        for (bool fixed : {false, true}) {
            ItemList ha{client, {}, PV_RSRC_HANDLE_PTR_ARRAY, {fixed ? f1 : h1}};
            ItemList hb{client, {}, PV_RSRC_HANDLE_PTR_ARRAY, {fixed ? f2 : h2}};
            cu_probe_result_t *pa = ha.probe();
            cu_probe_result_t *pb = hb.probe();
            ASSERT_EQ(i(&work.work, pa, pb, &out), 0);
            EXPECT_EQ(out->array.api.element_count, fixed ? 0u : 1u);
            std::free(out);
            std::free(pa);
            std::free(pb);
        }
        // Structured data gives an empty list of A's type.
        cu_probe_result_t sd{};
        sd.data_type = PV_SD_PTR_ARRAY;
        sd.array.api.element_count = 0;
        ASSERT_EQ(u(&work.work, &sd, &sd, &out), 0);
        EXPECT_EQ(out->data_type, PV_SD_PTR_ARRAY);
        EXPECT_EQ(out->array.api.element_count, 0u);
        std::free(out);
    }
}

TEST(ValueLists, ProbeOperationsReportAllocationFailure) {
    probe_work_t work{{0, CountingMem::funcs(), 0, nullptr}, &pmsg_funcs};
    cu_probe_result_t *pa = probe_list<int32_t>({{1, 4}});
    // A non-null marker for out that lets the test see whether a failing operation wrote to it. It
    // is only compared, never read through.
    cu_probe_result_t *untouched = pa;
    for (probe_op_fn fn : {union_probe_pmsg, intersect_pmsg, difference_pmsg}) {
        // The counting state is static and shared, so it is reset before each operation and then
        // set to fail the first allocation. The reset after the loop keeps that setting from
        // reaching later tests.
        CountingMem::reset();
        CountingMem::fail_at = 1;
        cu_probe_result_t *out = untouched;
        // A failed allocation is reported as status 3, where success is 0, and out must keep its
        // former value.
        EXPECT_EQ(fn(&work.work, pa, pa, &out), 3);
        EXPECT_EQ(out, untouched);
    }
    CountingMem::reset();
    std::free(pa);
}

}  // namespace
