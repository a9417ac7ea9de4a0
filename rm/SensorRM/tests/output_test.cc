// The sensor output parser and the update of a sensor's values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sensor_output.h"

namespace {

// Parses literal sensor outputs and checks which values come back, then feeds a series of outputs
// to one SensorValuesV1 and checks which values count as changed. Parser and update both report a
// 16-bit mask with one bit per value id, so expectations are built by or-ing bits. The parsing
// rows are independent of each other. The update steps share one object and build on what earlier
// steps left in it, so they cannot be reordered.
constexpr std::uint16_t bit(int id) { return static_cast<std::uint16_t>(1u << id); }

// The length goes along with the pointer, so a NUL inside the text reaches the parser.
// "Int32=7\0Float64=x" is recognised with Int32 alone: what follows the NUL is not read, or the
// bad Float64 would make it a departure.
SensorParseV1 parse(const std::string &text) {
    return SensorParseOutputV1(text.data(), text.size());
}

// The result holds the string as a position and a length, so this needs the very text that was
// parsed. In "String='a\tb' Quantum" the value starts at 8 and is 3 long.
std::string stringOf(const std::string &text, const SensorParseV1 &p) {
    return text.substr(p.stringPos, p.stringLength);
}

TEST(SensorOutput, ItemsAndDepartures) {
    // t31 is a 31-character number, which is still accepted; one more zero makes the output a
    // departure.
    const std::string n31(31, 'x'), t31 = "0x" + std::string(29, '0');
    struct Case {
        std::string text;
        bool recognised;
        std::uint16_t present;
        const char *string;  // the string value, or the whole output
    } cases[] = {
        {"Int32=5 Float64=2.5\n", true, bit(SENSOR_INT32) | bit(SENSOR_FLOAT64), ""},
        {"Int32 = 0x10", true, bit(SENSOR_INT32), ""},
        {"Uint32=-1 Int64=-010 Uint64=18446744073709551615", true,
         bit(SENSOR_UINT32) | bit(SENSOR_INT64) | bit(SENSOR_UINT64), ""},
        {"Int32=12abc", false, bit(SENSOR_STRING), "Int32=12abc"},
        {"String=\"say \\\"hi\\\" \\\\\"Int32=1", true, bit(SENSOR_STRING) | bit(SENSOR_INT32),
         "say \\\"hi\\\" \\\\"},
        {"String='it''s'", false, bit(SENSOR_STRING), "String='it''s'"},
        {"String='a\tb' Quantum", true, bit(SENSOR_STRING) | bit(SENSOR_QUANTUM), "a\tb"},
        {"String=abc", false, bit(SENSOR_STRING), "String=abc"},
        {"String=\"open", false, bit(SENSOR_STRING), "String=\"open"},
        {"String=\"ends in \\\"", false, bit(SENSOR_STRING), "String=\"ends in \\\""},
        {"Quantum", true, bit(SENSOR_QUANTUM), ""},
        {"Quantum=5", false, bit(SENSOR_STRING), "Quantum=5"},
        {"Colour=5\n", false, bit(SENSOR_STRING), "Colour=5\n"},
        {"int32=5", false, bit(SENSOR_STRING), "int32=5"},
        {"Int32 5", false, bit(SENSOR_STRING), "Int32 5"},
        {"Int32=", false, bit(SENSOR_STRING), "Int32="},
        {"Int32=  ", false, bit(SENSOR_STRING), "Int32=  "},
        {"=5", false, bit(SENSOR_STRING), "=5"},
        {"Int32=5 " + n31 + "=1", false, bit(SENSOR_STRING), nullptr},
        {"Int32=5 " + n31 + "x=1", false, bit(SENSOR_STRING), nullptr},
        {"Int64=" + t31, true, bit(SENSOR_INT64), ""},
        {"Int64=" + t31 + "0", false, bit(SENSOR_STRING), nullptr},
        {"  \n ", false, bit(SENSOR_STRING), "  \n "},
        {"", false, bit(SENSOR_STRING), ""},
        {std::string("Int32=7\0Float64=x", 17), true, bit(SENSOR_INT32), ""},
        {"Float32=nan Float64=-inf", true, bit(SENSOR_FLOAT32) | bit(SENSOR_FLOAT64), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        SensorParseV1 p = parse(c.text);
        EXPECT_EQ(p.recognised, c.recognised);
        // A departure sets the string bit alone, even when a good item such as "Int32=5" came
        // before it.
        EXPECT_EQ(p.present, c.present);
        if (p.present & bit(SENSOR_STRING)) {
            EXPECT_EQ(stringOf(c.text, p), c.string != nullptr ? c.string : c.text);
        }
    }
}

// Row by row: a negative unsigned number wraps if its size fits (-4294967295 becomes 1), a number
// that is too large clamps (4294967296 becomes 4294967295), 017 is octal 15, and of a repeated
// item the last one wins.
TEST(SensorOutput, NumbersConvertInBaseZeroAndClamp) {
    struct Case {
        const char *text;
        std::int64_t int32, int64;
        std::uint64_t uint32, uint64;
    } cases[] = {
        {"Int32=0x10 Uint32=-1 Int64=-0x10 Uint64=017", 16, -16, 4294967295u, 15},
        {"Int32=3000000000 Uint32=4294967296 Int64=9223372036854775808 Uint64=-1", INT32_MAX,
         INT64_MAX, 4294967295u, UINT64_MAX},
        {"Int32=-3000000000 Uint32=-4294967295 Int64=+5 Uint64=0", INT32_MIN, 5, 1, 0},
        {"Int32=1 Int32=2 Uint32=+7 Int64=1 Int64=3 Uint64=9", 2, 3, 7, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        SensorParseV1 p = parse(c.text);
        // ASSERT leaves the test at the first unrecognised row, as its numbers would mean nothing.
        ASSERT_TRUE(p.recognised);
        EXPECT_EQ(p.int32, c.int32);
        EXPECT_EQ(p.uint32, c.uint32);
        EXPECT_EQ(p.int64, c.int64);
        EXPECT_EQ(p.uint64, c.uint64);
    }
    // At most one sign, directly before the digits, and neither a prefix nor an exponent may lack
    // its digits.
    for (const char *bad : {"Uint32=--1", "Uint32=- 1", "Uint32=-", "Int32=0x", "Float64=1e"})
        EXPECT_FALSE(parse(bad).recognised) << bad;
    SensorParseV1 p = parse("Float32=0.1 Float64=2.5e3");
    // The f matters: 0.1 as a double differs from the nearest float and would not compare equal.
    EXPECT_EQ(p.float32, 0.1f);
    EXPECT_EQ(p.float64, 2500.0);
}

TEST(SensorValues, OnlyChangesAreMarked) {
    SensorValuesV1 v;
    // Returns the mask of this one call. With output false the text is a null pointer, which is
    // not the same as an empty string.
    auto run = [&v](const std::string &out, std::uint32_t code, bool output = true) {
        std::uint16_t changed = 0;
        v.update(output ? out.c_str() : nullptr, out.size(), code, &changed);
        return changed;
    };
    EXPECT_EQ(run("Int32=5 Float64=2.5", 0), bit(SENSOR_INT32) | bit(SENSOR_FLOAT64));
    EXPECT_EQ(run("Int32=5 Float64=2.5", 0), 0);
    EXPECT_EQ(run("Int32=5 Float64=2.5", 3), bit(SENSOR_EXIT_VALUE));
    EXPECT_EQ(v.exitValue, 3u);
    // A departure makes the whole output the string, the numbers stay.
    EXPECT_EQ(run("Int32=12abc", 3), bit(SENSOR_STRING));
    EXPECT_EQ(v.string, "Int32=12abc");
    EXPECT_EQ(v.int32, 5);
    // The quoted string equals the text kept from the departure above, so it is not marked.
    // Quantum has no value to compare and is marked each time it appears.
    EXPECT_EQ(run("String='Int32=12abc' Quantum", 3), bit(SENSOR_QUANTUM));
    EXPECT_EQ(run("Quantum", 3), bit(SENSOR_QUANTUM));
    // No output changes nothing but the exit value.
    EXPECT_EQ(run("", 0, false), bit(SENSOR_EXIT_VALUE));
    EXPECT_EQ(v.string, "Int32=12abc");
    // An empty string that is given explicitly is a value and replaces the old one.
    EXPECT_EQ(run("String=''", 0), bit(SENSOR_STRING));
    EXPECT_EQ(v.string, "");
    // NaN never equals what is kept.
    EXPECT_EQ(run("Float64=nan Float32=nan", 0), bit(SENSOR_FLOAT64) | bit(SENSOR_FLOAT32));
    EXPECT_EQ(run("Float64=nan Float32=nan", 0), bit(SENSOR_FLOAT64) | bit(SENSOR_FLOAT32));
    EXPECT_TRUE(std::isnan(v.float64));
    EXPECT_EQ(run("Uint32=1 Int64=-1 Uint64=1 Float32=1", 0),
              bit(SENSOR_UINT32) | bit(SENSOR_INT64) | bit(SENSOR_UINT64) | bit(SENSOR_FLOAT32));
}

}  // namespace
