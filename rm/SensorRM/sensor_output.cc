// The sensor output parser and the update of a sensor's values.
#include "sensor_output.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The names the output may set, in byte order for the binary search.
struct Name {
    const char *name;
    int id;
};
constexpr Name kSortedNames[] = {
    {"Float32", SENSOR_FLOAT32}, {"Float64", SENSOR_FLOAT64}, {"Int32", SENSOR_INT32},
    {"Int64", SENSOR_INT64},     {"Quantum", SENSOR_QUANTUM}, {"String", SENSOR_STRING},
    {"Uint32", SENSOR_UINT32},   {"Uint64", SENSOR_UINT64},
};

int lookup(const char *name) {
    const Name *found = static_cast<const Name *>(
        std::bsearch(name, kSortedNames, sizeof kSortedNames / sizeof kSortedNames[0], sizeof(Name),
                     [](const void *key, const void *element) {
                         return std::strcmp(static_cast<const char *>(key),
                                            static_cast<const Name *>(element)->name);
                     }));
    return found != nullptr ? found->id : -1;
}

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The conversions of the 32-bit library the format was made for: values
// beyond a 32-bit type's range take its clamped result, and a negative
// Uint32 wraps as strtoul's negation does there.
bool toInt32(const char *t, std::int32_t *out) {
    char *end;
    errno = 0;
    long long v = std::strtoll(t, &end, 0);
    if (end == t || *end != '\0') return false;
    *out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(v);
    return true;
}

bool toUint32(const char *t, std::uint32_t *out) {
    const char *digits = t;
    bool negative = false;
    if (*digits == '+' || *digits == '-') negative = *digits++ == '-';
    if (*digits == '\0' || *digits == '+' || *digits == '-' || blank(*digits)) return false;
    char *end;
    errno = 0;
    unsigned long long v = std::strtoull(digits, &end, 0);
    if (end == digits || *end != '\0') return false;
    if (errno == ERANGE || v > UINT32_MAX)
        *out = UINT32_MAX;
    else
        *out = negative ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(v))
                        : static_cast<std::uint32_t>(v);
    return true;
}

template <typename T, typename F>
bool convertWhole(const char *t, F convert, T *out) {
    char *end;
    errno = 0;
    T v = static_cast<T>(convert(t, &end));
    if (end == t || *end != '\0') return false;
    *out = v;
    return true;
}

}  // namespace

SensorParseV1 SensorParseOutputV1(const char *text, size_t length) {
    length = ::strnlen(text, length);
    SensorParseV1 p;
    size_t i = 0;
    bool failed = false;
    while (!failed) {
        while (i < length && blank(text[i])) ++i;
        if (i == length) break;
        size_t start = i;
        while (i < length && !blank(text[i]) && text[i] != '=') ++i;
        size_t nameLength = i - start;
        char name[kSensorTokenMax + 1];
        int id = -1;
        if (nameLength >= 1 && nameLength <= kSensorTokenMax) {
            std::memcpy(name, text + start, nameLength);
            name[nameLength] = '\0';
            id = lookup(name);
        }
        if (id < 0) {
            failed = true;
            break;
        }
        if (id == SENSOR_QUANTUM) {
            p.present |= 1u << id;
            continue;
        }
        while (i < length && blank(text[i])) ++i;
        if (i == length || text[i] != '=') {
            failed = true;
            break;
        }
        ++i;
        while (i < length && blank(text[i])) ++i;
        if (i == length) {
            failed = true;
            break;
        }
        if (id == SENSOR_STRING) {
            char quote = text[i];
            if (quote != '"' && quote != '\'') {
                failed = true;
                break;
            }
            size_t valueStart = ++i;
            while (i < length && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
            if (i >= length) {
                failed = true;
                break;
            }
            p.stringPos = valueStart;
            p.stringLength = i - valueStart;
            p.present |= 1u << id;
            ++i;
            continue;
        }
        size_t tokenStart = i;
        while (i < length && !blank(text[i])) ++i;
        size_t tokenLength = i - tokenStart;
        if (tokenLength > kSensorTokenMax) {
            failed = true;
            break;
        }
        char token[kSensorTokenMax + 1];
        std::memcpy(token, text + tokenStart, tokenLength);
        token[tokenLength] = '\0';
        bool ok = false;
        switch (id) {
            case SENSOR_INT32:
                ok = toInt32(token, &p.int32);
                break;
            case SENSOR_UINT32:
                ok = toUint32(token, &p.uint32);
                break;
            case SENSOR_INT64:
                ok = convertWhole<std::int64_t>(
                    token, [](const char *t, char **e) { return std::strtoll(t, e, 0); }, &p.int64);
                break;
            case SENSOR_UINT64:
                ok = convertWhole<std::uint64_t>(
                    token, [](const char *t, char **e) { return std::strtoull(t, e, 0); },
                    &p.uint64);
                break;
            case SENSOR_FLOAT32:
                ok = convertWhole<float>(
                    token, [](const char *t, char **e) { return std::strtod(t, e); }, &p.float32);
                break;
            default:
                ok = convertWhole<double>(
                    token, [](const char *t, char **e) { return std::strtod(t, e); }, &p.float64);
                break;
        }
        if (!ok) {
            failed = true;
            break;
        }
        p.present |= 1u << id;
    }
    if (failed || p.present == 0) {
        SensorParseV1 whole;
        whole.present = 1u << SENSOR_STRING;
        whole.stringLength = length;
        return whole;
    }
    p.recognised = true;
    return p;
}

void SensorValuesV1::update(const char *output, size_t length, std::uint32_t exitCode,
                            std::uint16_t *changed) {
    if (output != nullptr) {
        SensorParseV1 p = SensorParseOutputV1(output, length);
        auto has = [&p](int id) { return (p.present & (1u << id)) != 0; };
        auto mark = [changed](int id) { *changed |= static_cast<std::uint16_t>(1u << id); };
        if (has(SENSOR_STRING)) {
            std::string value(output + p.stringPos, p.stringLength);
            if (value != string) {
                string = std::move(value);
                mark(SENSOR_STRING);
            }
        }
        if (has(SENSOR_QUANTUM)) mark(SENSOR_QUANTUM);
        auto take = [&](int id, auto &kept, auto fresh) {
            if (has(id) && kept != fresh) {
                kept = fresh;
                mark(id);
            }
        };
        take(SENSOR_INT32, int32, p.int32);
        take(SENSOR_UINT32, uint32, p.uint32);
        take(SENSOR_INT64, int64, p.int64);
        take(SENSOR_UINT64, uint64, p.uint64);
        // A NaN compares unequal to everything, itself included: it always
        // counts as a change.
        take(SENSOR_FLOAT32, float32, p.float32);
        take(SENSOR_FLOAT64, float64, p.float64);
    }
    if (exitCode != exitValue) {
        exitValue = exitCode;
        *changed |= 1u << SENSOR_EXIT_VALUE;
    }
}
