// One edit of a 10,000-line access control file (read, edit, new file
// written and synced, renamed), against a plain copy of the same file
// (read it, write it to another file) in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pv/vok_aclfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch.h"

namespace {

struct AclFixture {
    std::string dir, path;
    AclFixture() {
        dir = bench_scratch::MakeDir("bench_acl_edit");
        path = dir + "/pvhub.acls";
        std::ofstream out(path);
        // 100 stanzas of 99 entries; the edited one sits in the middle.
        for (int s = 0; s < 100; ++s) {
            out << "ZEL.Class" << s << "\n";
            for (int e = 0; e < 99; ++e)
                out << "\t                     root@n" << e << "\t* rw # node " << e << "\n";
        }
    }
    ~AclFixture() { std::filesystem::remove_all(dir); }
};

void BM_AclEdit(benchmark::State &state) {
    AclFixture f;
    StanzaEntry e;
    e.init("root@n42", BOTH, READ_WRITE, "node 42");
    for (auto _ : state) {
        ACLFile acl(f.path.c_str());
        if (acl.AddOrUpdateEntries("ZEL.Class50", &e, 1) != 0) state.SkipWithError("edit failed");
    }
}
BENCHMARK(BM_AclEdit);

void BM_PlainCopy(benchmark::State &state) {
    AclFixture f;
    std::string copy = f.path + ".copy";
    char buf[65536];
    for (auto _ : state) {
        int in = open(f.path.c_str(), O_RDONLY);
        int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, static_cast<size_t>(n)) != n) state.SkipWithError("write failed");
        close(in);
        close(out);
    }
}
BENCHMARK(BM_PlainCopy);

}  // namespace

BENCHMARK_MAIN();
