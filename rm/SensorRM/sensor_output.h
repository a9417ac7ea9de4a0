// The sensor command's standard output read as typed values, and the
// sensor's current values that each run updates.
//
// Output format: items separated by white space; an item is one of the
// names below, then (all but Quantum) optional blanks, '=', optional blanks
// and the value. A String value is quoted with ' or " (a backslash keeps
// the next character, the backslash itself stays in the value); a number is
// the token up to the next blank, converted whole in base 0. The last value
// of a name counts. Anything else discards the whole parse: the output up
// to its first NUL byte is then the string value.
#ifndef PV_SENSOR_OUTPUT_H
#define PV_SENSOR_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Dynamic resource attribute ids of ZEL.Sensor.
enum {
    SENSOR_CONFIG_CHANGED = 0,
    SENSOR_EXIT_VALUE = 1,
    SENSOR_STRING = 2,
    SENSOR_INT32 = 3,
    SENSOR_UINT32 = 4,
    SENSOR_INT64 = 5,
    SENSOR_UINT64 = 6,
    SENSOR_FLOAT32 = 7,
    SENSOR_FLOAT64 = 8,
    SENSOR_QUANTUM = 9,
    SENSOR_DYN_ATTR_COUNT = 10,
};

// The longest name and number token the format takes.
constexpr size_t kSensorTokenMax = 31;

// What one parse found: a bit per attribute id in present, the values and
// where the string value lies in the text.
struct SensorParseV1 {
    std::uint16_t present = 0;
    bool recognised = false;  // false: the whole output is the string value
    std::int32_t int32 = 0;
    std::uint32_t uint32 = 0;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    float float32 = 0;
    double float64 = 0;
    size_t stringPos = 0, stringLength = 0;
};

// Reads text[0, length) up to its first NUL byte.
SensorParseV1 SensorParseOutputV1(const char *text, size_t length);

// The values a sensor keeps between runs, in memory only.
struct SensorValuesV1 {
    std::uint32_t exitValue = 0;
    std::string string;  // empty reads as ""
    std::int32_t int32 = 0;
    std::uint32_t uint32 = 0;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    float float32 = 0;
    double float64 = 0;

    // One run's output (null when the run wrote nothing) and exit code:
    // the values that differ replace the kept ones and get their bit in
    // *changed; Quantum gets its bit whenever the output names it.
    void update(const char *output, size_t length, std::uint32_t exitCode, std::uint16_t *changed);
};

#endif
