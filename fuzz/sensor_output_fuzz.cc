// A sensor command's standard output, as the sensor reads it into values.
// The string value must lie inside the text before its first NUL byte; an
// output that is not recognised is the string value whole; reading the same
// output a second time changes nothing but what always counts as a change
// (Quantum, a NaN).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sensor_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    size_t length = ::strnlen(text, size);
    SensorParseV1 p = SensorParseOutputV1(text, size);
    if (p.stringPos + p.stringLength > length) std::abort();
    if (!p.recognised && (p.present != (1u << SENSOR_STRING) || p.stringLength != length))
        std::abort();

    SensorValuesV1 v;
    std::uint16_t first = 0, second = 0;
    std::string copy(text, size);
    v.update(copy.c_str(), copy.size(), 1, &first);
    v.update(copy.c_str(), copy.size(), 1, &second);
    std::uint16_t allowed = 1u << SENSOR_QUANTUM;
    if (std::isnan(v.float32)) allowed |= 1u << SENSOR_FLOAT32;
    if (std::isnan(v.float64)) allowed |= 1u << SENSOR_FLOAT64;
    if ((second & ~allowed) != 0) std::abort();
    if ((first & (1u << SENSOR_EXIT_VALUE)) == 0) std::abort();
    return 0;
}
