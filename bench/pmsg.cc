// Protocol message conversion on the paths every response takes: building
// and parsing the protocol values of 10,000 string and integer attributes,
// and converting a 1 MB response to this machine's byte order. Each reports
// bytes per second beside memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>
#include <pv/pmsg.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kAttributes = 10000;

// A client attribute: the shape the client library hands over.
struct Attr {
    pv_data_type_t type;
    pv_uint32_t pad;
    pv_value_t value;
};

// The protocol attribute record of a response: 16 bytes of fields, then the
// value slot.
struct Record {
    pv_uint32_t words[2];
    pv_uint32_t type;
    pv_uint32_t spare;
    pv_pmsg_value_t slot;
};

struct Attributes {
    std::vector<std::string> strings;
    std::vector<Attr> attrs;
    std::vector<Record> records;
    std::vector<std::uint8_t> area;

    Attributes() {
        strings.reserve(kAttributes);
        attrs.resize(kAttributes);
        records.resize(kAttributes);
        for (int i = 0; i < kAttributes; ++i) {
            if (i % 2 == 0) {
                char name[32];
                std::snprintf(name, sizeof name, "node%06d.cluster.example", i);
                strings.emplace_back(name);
                attrs[i].type = PV_CHAR_PTR;
                attrs[i].value.ptr_char = strings.back().data();
            } else {
                attrs[i].type = PV_INT32;
                attrs[i].value.val_int64 = 0;
                attrs[i].value.val_int32 = i;
            }
            records[i].type = attrs[i].type;
        }
        pv_pmsg_len_t size = 0;
        pv_uint32_t done = 0;
        pv_pmsg_size_conv_protocol_values_1(1, 0, PV_UNKNOWN, kAttributes, attrs.data(),
                                            sizeof(Attr), offsetof(Attr, value),
                                            offsetof(Attr, type), &size, &done);
        area.resize(size);
        build();
    }

    int build() {
        pv_pmsg_len_t size = 0;
        pv_uint32_t done = 0;
        int rc = pv_pmsg_size_conv_protocol_values_1(1, 0, PV_UNKNOWN, kAttributes, attrs.data(),
                                                     sizeof(Attr), offsetof(Attr, value),
                                                     offsetof(Attr, type), &size, &done);
        if (rc != 0 || size > area.size()) return rc ? rc : 5;
        pv_pmsg_off_t off = 0;
        return pv_pmsg_build_conv_protocol_values_1(
            nullptr, 0, PV_UNKNOWN, kAttributes, attrs.data(), sizeof(Attr), offsetof(Attr, value),
            offsetof(Attr, type), records.data(), sizeof(Record), offsetof(Record, slot),
            area.data(), static_cast<pv_pmsg_len_t>(area.size()), &off, &done);
    }

    std::size_t bytes() const { return records.size() * sizeof(Record) + area.size(); }
};

void BM_BuildAttributes(benchmark::State &state) {
    Attributes a;
    for (auto _ : state) {
        int rc = a.build();
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes()));
}
BENCHMARK(BM_BuildAttributes);

void BM_ParseAttributes(benchmark::State &state) {
    Attributes a;
    std::vector<Attr> out(kAttributes);
    for (int i = 0; i < kAttributes; ++i) out[i].type = a.attrs[i].type;
    for (auto _ : state) {
        pv_uint32_t done = 0;
        // Not in place: the message stays as it is from one run to the next.
        int rc = pv_pmsg_build_conv_client_values_1(
            nullptr, 0, PV_UNKNOWN, kAttributes, out.data(), sizeof(Attr), offsetof(Attr, value),
            a.records.data(), sizeof(Record), offsetof(Record, slot), offsetof(Attr, type),
            a.area.data(), static_cast<pv_pmsg_len_t>(a.area.size()), &done);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes()));
}
BENCHMARK(BM_ParseAttributes);

void BM_MemcpyAttributes(benchmark::State &state) {
    Attributes a;
    std::vector<std::uint8_t> src(a.bytes(), 1), dst(a.bytes());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyAttributes);

void put_be32(std::vector<std::uint8_t> &b, std::size_t off, std::uint32_t v) {
    b[off] = static_cast<std::uint8_t>(v >> 24);
    b[off + 1] = static_cast<std::uint8_t>(v >> 16);
    b[off + 2] = static_cast<std::uint8_t>(v >> 8);
    b[off + 3] = static_cast<std::uint8_t>(v);
}

// A big-endian query response of about 1 MB: integer and string attributes,
// each string 16 bytes in the data area.
std::vector<std::uint8_t> big_endian_response() {
    const std::uint32_t n = (1u << 20) / 32;
    const std::uint32_t data = 88 + 24 * n;
    const std::uint32_t strings = (n + 1) / 2;
    const std::uint32_t len = data + 16 * strings;
    std::vector<std::uint8_t> r(len);
    put_be32(r, 0, len);
    put_be32(r, 4, 0x8800000A);
    put_be32(r, 20, data);
    put_be32(r, 24, 16 * strings);
    put_be32(r, 84, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::size_t rec = 88 + 24 * std::size_t{i};
        put_be32(r, rec, 0xFFFFFFFF);
        put_be32(r, rec + 4, i);
        if (i % 2 == 0) {
            put_be32(r, rec + 8, PV_CHAR_PTR);
            put_be32(r, rec + 16, 16 * (i / 2));
            put_be32(r, rec + 20, 16);
            std::memcpy(r.data() + data + 16 * (i / 2), "attribute value", 16);
        } else {
            put_be32(r, rec + 8, PV_INT32);
            put_be32(r, rec + 16, i);
        }
    }
    return r;
}

void BM_ConvertResponse(benchmark::State &state) {
    const std::vector<std::uint8_t> big = big_endian_response();
    std::vector<std::uint8_t> work(big.size());
    for (auto _ : state) {
        // Conversion works in place: each run starts from a fresh copy, so
        // this measures a copy and a conversion (see the memcpy beside it).
        std::memcpy(work.data(), big.data(), big.size());
        int rc = pv_pmsg_convert_hubcp_response_1(work.data());
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big.size()));
}
BENCHMARK(BM_ConvertResponse);

void BM_MemcpyResponse(benchmark::State &state) {
    const std::vector<std::uint8_t> big = big_endian_response();
    std::vector<std::uint8_t> work(big.size());
    for (auto _ : state) {
        std::memcpy(work.data(), big.data(), big.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big.size()));
}
BENCHMARK(BM_MemcpyResponse);

}  // namespace

BENCHMARK_MAIN();
