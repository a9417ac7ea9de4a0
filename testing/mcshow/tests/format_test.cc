// How mcshow prints values, units, blocks, and which dynamic attributes it
// asks for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "show.h"

namespace pv::mcshow {
namespace {

// The helpers zero the whole value before they set one member, so no byte is left undefined when a
// test reads it as another type.
pv_value_t int64(int64_t v) {
    pv_value_t x{};
    x.val_int64 = v;
    return x;
}
pv_value_t f64(double v) {
    pv_value_t x{};
    x.val_float64 = v;
    return x;
}
pv_value_t u32(uint32_t v) {
    pv_value_t x{};
    x.val_uint32 = v;
    return x;
}

// An array value in the layout of the value model, freed with the test.
struct Array {
    // Room for an 8-byte head with the count and 8 bytes for each value: three values take 32
    // bytes.
    explicit Array(std::initializer_list<pv_value_t> values)
        : p(static_cast<pv_array_t *>(std::calloc(1, 8 + 8 * values.size())), &std::free) {
        p->element_count = static_cast<uint32_t>(values.size());
        size_t i = 0;
        for (const pv_value_t &v : values) p->elements[i++] = v;
    }
    // The value only borrows the pointer, so the Array must outlive every use of it.
    pv_value_t value() const {
        pv_value_t x{};
        x.ptr_array = p.get();
        return x;
    }
    // The memory comes from calloc, so it has to go back through free and not delete.
    std::unique_ptr<pv_array_t, decltype(&std::free)> p;
};

// The default variable type is neither a counter nor a quantum, so a definition made with the name
// alone gets no rate unit and is not refused by applies.
AttrDef def(const char *name, bool dynamic = false, hub_variable_type_t vt = HUB_QUANTITY) {
    AttrDef d;
    d.name = name;
    d.dynamic = dynamic;
    d.variable_type = vt;
    return d;
}

// Each case goes through format_attribute, so it checks the value's text and its unit together.
// Among them are a 64-bit counter, a zero without a unit, and an uptime one second short of a day,
// which must still show 0 days.
TEST(McshowFormat, ValuesAndUnits) {
    pv_resource_handle_t h{0x0001400b, {0x5e1c22a0, 0x000a9b3c, 0x1d2e4f60, 0x00c0ffee}};
    pv_value_t hv{};
    hv.ptr_rsrc_handle = &h;
    char text[] = "buildhost";
    pv_value_t tv{};
    tv.ptr_char = text;
    // The values are chosen to show the two decimals: 0.4 is filled up to 0.40 and 0.314 is
    // rounded to 0.31.
    Array nodes{u32(1)}, load{f64(0.52), f64(0.4), f64(0.314)};
    // A sensor's output with the bytes that would drive a terminal.
    char raw[] = "\x1b[2Jline\r\nnext\tcol\x07\x7f ok\xc3\xa9";
    pv_value_t rv{};
    rv.ptr_char = raw;
    // Holds the raw text beside a plain one, to show that strings within an array are escaped as
    // well; the bytes of the accented letter must come through unchanged.
    Array texts{rv, tv};
    struct Case {
        AttrDef def;
        pv_data_type_t type;
        pv_value_t value;
        const char *expect;
    } cases[] = {
        {def("Name"), PV_CHAR_PTR, tv, "buildhost"},
        {def("String", true, HUB_STATE), PV_CHAR_PTR, rv,
         "\\x1b[2Jline\\r\\nnext\\tcol\\x07\\x7f ok\xc3\xa9"},
        {def("Names"), PV_CHAR_PTR_ARRAY, texts.value(),
         "{\\x1b[2Jline\\r\\nnext\\tcol\\x07\\x7f ok\xc3\xa9, buildhost}"},
        {def("ResourceHandle"), PV_RSRC_HANDLE_PTR, hv,
         "0x0001400b 0x5e1c22a0 0x000a9b3c 0x1d2e4f60 0x00c0ffee"},
        {def("NodeList"), PV_UINT32_ARRAY, nodes.value(), "{1}"},
        {def("RealMemSize"), PV_INT64, int64(16620945408), "16620945408  (15.5 GiB)"},
        {def("PctTotalTimeIdle", true), PV_FLOAT64, f64(97.214), "97.21 %"},
        {def("PctRealMemFree", true), PV_INT64, int64(63), "63 %"},
        {def("VMPgInRate", true, HUB_COUNTER), PV_INT64, int64(12), "12 /s"},
        {def("TotalPgSpSize", true), PV_INT64, int64(0), "0"},
        {def("LoadAverage", true, HUB_STATE), PV_FLOAT64_ARRAY, load.value(), "{0.52, 0.40, 0.31}"},
        {def("UpTime", true), PV_INT64, int64(345678), "345678  (4 d 00:01:18)"},
        {def("UpTime", true), PV_INT64, int64(86399), "86399  (0 d 23:59:59)"},
        {def("Variety"), PV_UINT32, u32(2), "2"},
        {def("Level"), PV_INT32, u32(0xFFFFFFFF), "-1"},
    };
    // The attribute's name is added to a failure, since all cases share this one check.
    for (const Case &c : cases)
        EXPECT_EQ(format_attribute(c.def, c.type, c.value), c.expect) << c.def.name;
}

TEST(McshowFormat, DynamicAttributesThatApply) {
    AttrDef both = def("A", true), one = def("B", true), none = def("C", true);
    AttrDef quantum = def("D", true, HUB_QUANTUM);
    both.varieties = {{1, 2}};
    one.varieties = {{1, 1}};
    // The range holds the variety asked for below, so only the quantum type can be the reason for
    // the refusal.
    quantum.varieties = {{1, 2}};
    EXPECT_TRUE(applies(both, 2));
    // Variety 2 lies just past the range {1, 1}, while the next check takes the one value that is
    // inside it.
    EXPECT_FALSE(applies(one, 2));
    EXPECT_TRUE(applies(one, 1));
    EXPECT_TRUE(applies(none, 7));  // no ranges: every variety
    EXPECT_FALSE(applies(quantum, 2));
}

TEST(McshowFormat, RowsOfAnAnswer) {
    AttrDef name = def("Name"), variety = def("Variety"), nodes = def("NodeList");
    name.type = PV_CHAR_PTR, name.id = 0;
    variety.type = PV_UINT32, variety.id = 2;
    nodes.type = PV_UINT32_ARRAY, nodes.id = 3;
    // The escape byte must come out as text both in the row and in the title, because each is
    // printed.
    char host[] = "build\x1bhost", name_text[] = "Name";
    pv_value_t hv{};
    hv.ptr_char = host;
    // Out of order, Variety by its id only, NodeList missing.
    mc_attribute_t attrs[] = {{nullptr, 2, PV_UINT32, u32(2)}, {name_text, 0, PV_CHAR_PTR, hv}};
    mc_query_rsp_t r{};
    r.mc_attrs = attrs;
    r.mc_attr_count = 2;
    // Starts at a value other than the 2 in the answer, so the check further down shows that it
    // was really taken from there.
    uint32_t v = 1;
    std::string title;
    std::vector<Row> rows =
        answer_rows({name, variety, nodes}, {"Name", "Variety", "NodeList"}, r, &v, &title);
    // Three names were asked for and two rows come back: NodeList has a definition but is missing
    // from the answer.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "Name");
    EXPECT_EQ(rows[0].value, "build\\x1bhost");
    EXPECT_EQ(rows[1].name, "Variety");
    EXPECT_EQ(rows[1].value, "2");
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(title, "build\\x1bhost") << "the block's title is printed too";
    // Only what was asked for, in the order asked.
    rows = answer_rows({name, variety}, {"Variety"}, r, nullptr, nullptr);
    // The answer also holds Name, which was not asked for and must not appear. Null outputs are
    // allowed here.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "Variety");
}

// Checks the whole output at once, spaces and blank lines included: the singular and plural of the
// header, and the empty line before each block.
TEST(McshowFormat, HeaderAndBlock) {
    std::ostringstream out;
    print_header(out, "ZEL.Host", 1);
    print_block(out, {"buildhost  0x1",
                      {{"Name", "buildhost"}, {"NumProcessors", "8"}},
                      {{"ConfigChanged", "0"}}});
    print_header(out, "PV.X", 2);
    // The persistent list is empty, so its heading must be left out too. The name has 28
    // characters, more than the 22 columns, and so is followed by a single space.
    print_block(out, {"0x2", {}, {{"AVeryLongAttributeNameIndeed", "1"}}});
    EXPECT_EQ(out.str(),
              "ZEL.Host: 1 resource\n"
              "\n"
              "buildhost  0x1\n"
              "  Persistent attributes\n"
              "    Name                  buildhost\n"
              "    NumProcessors         8\n"
              "  Dynamic attributes\n"
              "    ConfigChanged         0\n"
              "PV.X: 2 resources\n"
              "\n"
              "0x2\n"
              "  Dynamic attributes\n"
              "    AVeryLongAttributeNameIndeed 1\n");
}

}  // namespace
}  // namespace pv::mcshow
