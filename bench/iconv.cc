// Code-set conversion of strings: the pass-through path against memcpy of
// the same bytes, and a real conversion against one raw iconv call.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <pv/cu.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Repeats a 45-character sentence until at least n characters are there, then cuts to exactly n:
// for n = 64, two copies make 90 and the last 26 go. The result is plain ASCII.
std::string ascii_text(std::size_t n) {
    static const char words[] = "The quick brown fox jumps over the lazy dog. ";
    std::string s;
    while (s.size() < n) s += words;
    s.resize(n);
    return s;
}

// Western European text: about one letter in eight is accented.
std::string latin1_text(std::size_t n) {
    // Accents fall on indices 3, 11, 19 and so on, which makes 8 of them for n = 64. 0xE9 is one
    // byte in ISO-8859-1 but two in UTF-8, so this text can't be passed through unchanged.
    std::string s = ascii_text(n);
    for (std::size_t i = 3; i < n; i += 8) s[i] = '\xE9';
    return s;
}

// On failure the benchmark is marked as skipped; callers still have to return when they get null,
// because skipping doesn't leave the function. The caller closes the descriptor.
cu_iconv_t *open_or_fail(const char *codeset, unsigned flags, benchmark::State &state) {
    cu_iconv_t *cd = nullptr;
    if (cu_iconv_open_1(codeset, flags, &cd) != 0) state.SkipWithError("cu_iconv_open_1 failed");
    return cd;
}

void BM_Memcpy(benchmark::State &state) {
    std::size_t n = static_cast<std::size_t>(state.range(0));
    std::string in = ascii_text(n);
    std::vector<char> out(n + 1);
    for (auto _ : state) {
        // Copies the terminating NUL too, as the conversions below do, so that all rows handle and
        // count n + 1 bytes.
        std::memcpy(out.data(), in.c_str(), n + 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (n + 1)));
}

void BM_IconvStrAscii(benchmark::State &state) {
    std::size_t n = static_cast<std::size_t>(state.range(0));
    std::string in = ascii_text(n);
    std::vector<char> out(n + 1);
    cu_iconv_t *cd = open_or_fail("ISO-8859-1", 0, state);
    if (cd == nullptr) return;
    for (auto _ : state) {
        // The call takes the addresses of both lengths and of the output pointer, so they are set
        // afresh for each pass.
        std::size_t len = n + 1, out_len = out.size();
        char *o = out.data();
        if (cu_iconv_str_1(cd, 0, in.c_str(), &len, &o, &out_len) != 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(o);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (n + 1)));
    cu_iconv_close_1(cd);
}

void BM_IconvStrAsciiInPlace(benchmark::State &state) {
    std::size_t n = static_cast<std::size_t>(state.range(0));
    std::string in = ascii_text(n);
    cu_iconv_t *cd = open_or_fail("ISO-8859-1", 0, state);
    if (cd == nullptr) return;
    for (auto _ : state) {
        // Unlike the row above, this one offers no output buffer: o starts null with length 0, and
        // the result is read back through o.
        std::size_t len = n + 1, out_len = 0;
        char *o = nullptr;
        if (cu_iconv_str_1(cd, 1, in.c_str(), &len, &o, &out_len) != 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(o);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (n + 1)));
    cu_iconv_close_1(cd);
}

void BM_RawIconvLatin1(benchmark::State &state) {
    std::size_t n = static_cast<std::size_t>(state.range(0));
    std::string in = latin1_text(n);
    // Twice the input is the worst case, since an ISO-8859-1 byte becomes at most two bytes in
    // UTF-8. For n = 64 the output takes 73 of the 130 bytes.
    std::vector<char> out(2 * (n + 1));
    iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
    for (auto _ : state) {
        // iconv advances both pointers and counts both lengths down, so a pass that didn't reset
        // them would find no input left.
        char *ip = in.data(), *op = out.data();
        std::size_t il = n + 1, ol = out.size();
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) {
            state.SkipWithError("iconv failed");
            break;
        }
        benchmark::DoNotOptimize(op);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (n + 1)));
    iconv_close(cd);
}

void BM_IconvStrLatin1(benchmark::State &state) {
    std::size_t n = static_cast<std::size_t>(state.range(0));
    std::string in = latin1_text(n);
    std::vector<char> out(2 * (n + 1));
    cu_iconv_t *cd = open_or_fail("ISO-8859-1", 0, state);
    if (cd == nullptr) return;
    for (auto _ : state) {
        std::size_t len = n + 1, out_len = out.size();
        char *o = out.data();
        if (cu_iconv_str_1(cd, 0, in.c_str(), &len, &o, &out_len) != 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(o);
        benchmark::ClobberMemory();
    }
    // Counts input bytes, as the raw iconv row does, so the growth of the output doesn't affect
    // the comparison.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (n + 1)));
    cu_iconv_close_1(cd);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_IconvStrAscii)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_IconvStrAsciiInPlace)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_RawIconvLatin1)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_IconvStrLatin1)->Arg(64)->Arg(1024)->Arg(16384);

BENCHMARK_MAIN();
