// A partition's microcode answer as the survey reads it: the result line,
// the headers and the data copy, from a reply file of any content. A fatal
// report unwinds back here; nothing is logged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korv.h"

namespace {
struct Died {};
[[noreturn]] void die(int) { throw Died{}; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    korv_die = die;
    verbosity = 0;  // no log lines: the log is a fixed path
    mode = 0;
    const char *dir = getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/korv_answer.XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);
    FILE *tmp = tmpfile();
    try {
        FILE *ans = nullptr;
        int code = exam_results(name, &ans);
        if ((code == 0) != (ans != nullptr)) abort();
        if (ans) {
            int h = verify_headers(ans);
            if (h < 0 || h > 3) abort();
            long before = ftell(tmp);
            if (h == 0) {
                int b = build_tmp_file(tmp, ans);
                if (b != 0 && b != 2 && b != 3) abort();
                // What was copied ends with the separator when all went well.
                if (b == 0 && ftell(tmp) <= before) abort();
            }
            fclose(ans);
        }
    } catch (const Died &) {
    }
    unlink(name.c_str());
    fclose(tmp);
    return 0;
}
