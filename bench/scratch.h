// The benchmarks' scratch space: a fresh directory under BENCH_DIR (a file
// system of the caller's choice to measure on), else under TMPDIR, else
// /tmp; never in the tree the benchmark runs from. The caller removes it.
#ifndef PV_BENCH_SCRATCH_H
#define PV_BENCH_SCRATCH_H

#include <stdlib.h>

#include <string>

namespace bench_scratch {

inline std::string Base() {
    for (const char *name : {"BENCH_DIR", "TMPDIR"}) {
        const char *v = getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return "/tmp";
}

// A new directory named after prefix.
inline std::string MakeDir(const char *prefix) {
    std::string tmpl = Base() + "/" + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return tmpl;
}

}  // namespace bench_scratch

#endif
