// What the management server reads from outside commands: the power
// command's lines and the console's list files. Each is checked against a
// plain reading of its rule: a power state comes from the first line whose
// first word (less one trailing ':') is the host; a list file gives its
// lines in order, each without its line break, skipping those over 127
// bytes or with a NUL.
#include <pv/dmsrm_consolefile.h>
#include <pv/dmsrm_power.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        lines.push_back(text.substr(pos, end - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return lines;
}

pv_uint32_t expected_state(const std::vector<std::string> &lines, const std::string &name) {
    for (const std::string &l : lines) {
        if (l.find('\0') != std::string::npos) continue;  // a C string ends there
        size_t blank = l.find(' ');
        std::string word = l.substr(0, blank);
        if (!word.empty() && word.back() == ':') word.pop_back();
        if (word != name) continue;
        if (blank == std::string::npos) return 127;
        std::string state = l.substr(blank + 1);
        return state == "on" ? 1 : state == "off" ? 0 : 127;
    }
    return 127;
}

char scratch_dir[] = "/tmp/dmsrm_output_fuzz.XXXXXX";
std::string scratch_path;

void remove_scratch() {
    unlink(scratch_path.c_str());
    rmdir(scratch_dir);
}

const std::string &scratch_file() {
    if (scratch_path.empty()) {
        if (mkdtemp(scratch_dir) == nullptr) abort();
        scratch_path = std::string(scratch_dir) + "/list";
        atexit(remove_scratch);
    }
    return scratch_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines = split(text);

    // Power lines, as the poller splits them (up to the first NUL).
    strent *parsed = parsestr(text.c_str(), '\n');
    std::vector<std::string> c_lines = split(text.substr(0, text.find('\0')));
    std::vector<std::string> names = {"a", "node1", "node10", ""};
    for (const std::string &l : c_lines) names.push_back(l.substr(0, l.find(' ')));
    for (const std::string &n : names)
        if (PowerStatus::stateFromLines(parsed, n.c_str()) != expected_state(c_lines, n)) abort();
    freestrlst(parsed);

    // The same bytes as a console list file.
    const std::string &path = scratch_file();
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    chmod(path.c_str(), 0644);  // whatever the umask
    strent *read = nullptr;
    if (readConsoleFile(path.c_str(), &read)) {
        std::vector<std::string> want;
        for (const std::string &l : lines)
            if (l.size() <= kConsoleLineMax && l.find('\0') == std::string::npos) want.push_back(l);
        strent *e = read;
        for (const std::string &w : want) {
            if (e == nullptr || w != e->str) abort();
            e = e->next;
        }
        if (e != nullptr) abort();
    } else if (geteuid() == 0) {
        abort();  // root's own regular file is always read
    }
    freestrlst(read);
    return 0;
}
