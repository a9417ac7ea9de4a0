// Trusted host list look-up on a 10,000-host list, against one plain read of
// the same file (open, read it whole, close) as the baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "has_int.h"

#include "scratch.h"

namespace {

constexpr int kHosts = 10000;

// Appends the word most significant byte first, whatever the byte order of the host: 0x2001
// becomes 00 00 20 01.
void be(std::vector<unsigned char> &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}

// Writes the list once per process and names it for the library.
const std::string &list_file() {
    static const std::string path = [] {
        // Static storage lets the captureless exit handler below use the directory name.
        static const std::string dir = bench_scratch::MakeDir("bench_thl");
        std::string file = dir + "/thl";
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) abort();
        std::vector<unsigned char> img;
        for (int i = 0; i < kHosts; i++) {
            std::string name = "host" + std::to_string(i) + ".cluster.example";
            // The key is 69 bytes: three leading bytes, 64 copies of the low byte of i, then 1 and
            // 3. For host 300 the fill byte is 44.
            std::vector<unsigned char> key = {0x12, 2, 0};
            key.resize(3 + 64, static_cast<unsigned char>(i));
            key.push_back(1);
            key.push_back(3);
            // 28 is the length of the seven words written next, and the 1 is the NUL after the
            // name. For "host0.cluster.example" this gives 28 + 21 + 1 + 69 = 119. Adding a word
            // to the list means changing the 28 too.
            uint32_t size = 28 + uint32_t(name.size()) + 1 + uint32_t(key.size());
            for (uint32_t w : {size, size, 0xc5ec0001u, 2u, 0x2001u, uint32_t(key.size()),
                               uint32_t(name.size())})
                be(img, w);
            img.insert(img.end(), name.begin(), name.end());
            img.push_back(0);
            img.insert(img.end(), key.begin(), key.end());
        }
        // The whole image goes out in one call, and a short write aborts as well, so no benchmark
        // runs on a truncated list.
        if (write(fd, img.data(), img.size()) != ssize_t(img.size())) abort();
        close(fd);
        sec_set_host_file_names(nullptr, nullptr, file.c_str());
        // dir was made before this registration, so it outlives the call.
        atexit([] { std::filesystem::remove_all(dir); });
        return file;
    }();
    return path;
}

void BM_ReadFile(benchmark::State &state) {
    const std::string &path = list_file();
    // Two MiB holds the whole list, whose records are at most 122 bytes each (1,220,000 in all),
    // so one read can fetch it. The buffer is allocated outside the timed loop.
    std::vector<char> buf(1 << 21);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        ssize_t n = read(fd, buf.data(), buf.size());
        close(fd);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ReadFile);

void BM_GetHostToken(benchmark::State &state) {
    // Called for its side effect: the list must be written and its name registered before the
    // first look-up.
    list_file();
    // This host's record is the last in the file, so a search from the front has to pass the other
    // 9,999.
    std::string last = "host" + std::to_string(kHosts - 1) + ".cluster.example";
    for (auto _ : state) {
        sec_buffer_t t = nullptr;
        if (sec_get_host_token(last.c_str(), &t) != 0) state.SkipWithError("look-up failed");
        // The release is inside the timed loop, so the figure covers a full get and release pair.
        sec_release_host_token(&t);
    }
}
BENCHMARK(BM_GetHostToken);

}  // namespace

BENCHMARK_MAIN();
