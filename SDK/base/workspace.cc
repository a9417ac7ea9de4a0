// Working space of a daemon: generations of core files (core.N in the run
// directory) and trace files (trace.N in the log directory), 0 the newest,
// kept within the daemon's space allowance.
#include <pv/dev_daemon.h>
#include <pv/dev_exception.h>
#include <pv/tr.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

constexpr int kGenerations = 32;
constexpr std::size_t kMaxDirectory = 4094;
const char kTraceName[] = "trace";
const char kTracePrefix[] = "trace.";
const char kCoreName[] = "core";

// Both files of one generation; either may be missing.
struct Generation {
    bool core = false;
    bool trace = false;
    long long core_size = 0;
    long long trace_size = 0;
    bool used() const { return core || trace; }
};

// A canonical decimal number ("0", "17", not "017") of up to three digits;
// -1 otherwise. len is the number of characters that make it.
int number(const char *text, std::size_t len) {
    if (len == 0 || len > 3 || (len > 1 && text[0] == '0')) return -1;
    int n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

// dir/name, or false when the directory, or both together, are too long:
// such a file is left alone.
bool path_of(const char *dir, const std::string &name, std::string *path) {
    std::size_t dl = std::strlen(dir);
    if (dl > kMaxDirectory || dl + 1 + name.size() > kMaxDirectory) return false;
    *path = dir;
    if (dl == 0 || dir[dl - 1] != '/') *path += '/';
    *path += name;
    return true;
}

void remove_file(const char *dir, const std::string &name) {
    std::string path;
    if (path_of(dir, name, &path)) unlink(path.c_str());
}

// Renames name to its part before the first '.' followed by "." and seq:
// the target goes first, then the file is linked to it and its old name
// removed.
void rename_to_seq(const char *dir, const std::string &name, int seq) {
    if (seq < 0 || seq >= 1000) return;
    std::string target = name.substr(0, name.find('.')) + "." + std::to_string(seq);
    std::string from, to;
    if (!path_of(dir, name, &from) || !path_of(dir, target, &to) || from == to) return;
    unlink(to.c_str());
    if (link(from.c_str(), to.c_str()) == 0) unlink(from.c_str());
}

std::string gen_name(const char *base, int n) {
    return std::string(base) + "." + std::to_string(n);
}

}  // namespace

void CDaemonV1::manageWorkspace(const char *runDirectory, const char *logDirectory, long allowance,
                                unsigned int traceSize) {
    FSDirectoryInfoV1 run(runDirectory);
    FSDirectoryInfoV1 log(logDirectory);
    const long long budget = static_cast<long long>(allowance) - traceSize;
    long long used = run.getTotalSize() + log.getTotalSize();
    auto over = [&] { return used > budget; };

    Generation gen[kGenerations];
    int current_trace = -1;  // index in log
    long long current_trace_size = 0;
    int writer_pid = -1;
    for (int i = 0; i < log.getCount(); ++i) {
        const char *name = log.getEntry(i)->getName();
        if (std::strcmp(name, kTraceName) == 0) {
            std::string path;
            tr_query_handle_t query = nullptr;
            if (path_of(logDirectory, name, &path) && tr_open_query_1(path.c_str(), &query) == 0) {
                current_trace = i;
                current_trace_size = log.getEntry(i)->getStat().st_size;
                int pid = -1;
                if (tr_query_pid_1(query, &pid) == 0) writer_pid = pid;
                tr_close_query_1(query);
            }
        } else if (std::strncmp(name, kTracePrefix, sizeof kTracePrefix - 1) == 0) {
            const char *digits = name + sizeof kTracePrefix - 1;
            int n = number(digits, std::strlen(digits));
            if (n >= 0 && n < kGenerations) {
                gen[n].trace = true;
                gen[n].trace_size = log.getEntry(i)->getStat().st_size;
            }
        }
    }

    int current_core = -1;  // index in run
    for (int i = 0; i < run.getCount(); ++i) {
        const char *name = run.getEntry(i)->getName();
        if (std::strncmp(name, kCoreName, sizeof kCoreName - 1) != 0) continue;
        const char *rest = name + sizeof kCoreName - 1;
        if (*rest == '\0') {
            current_core = i;
            continue;
        }
        if (*rest != '.') continue;
        const char *digits = rest + 1;
        std::size_t len = std::strspn(digits, "0123456789");
        if (len == 0) continue;
        if (digits[len] == '\0') {
            int n = number(digits, len);
            if (n >= 0 && n < kGenerations) {
                gen[n].core = true;
                gen[n].core_size = run.getEntry(i)->getStat().st_size;
            }
        } else if (digits[len] == '.') {
            // core.PID.anything: the core of the process that wrote the
            // current trace file, or a stray one.
            long pid = len <= 9 ? std::strtol(digits, nullptr, 10) : -1;
            if (writer_pid >= 0 && pid == writer_pid) {
                current_core = i;
            } else {
                remove_file(runDirectory, name);
                used -= run.getEntry(i)->getStat().st_size;
            }
        }
    }

    auto drop_trace = [&](int n) {
        remove_file(logDirectory, gen_name(kTraceName, n));
        used -= gen[n].trace_size;
        gen[n].trace = false;
    };
    auto drop_core = [&](int n) {
        remove_file(runDirectory, gen_name(kCoreName, n));
        used -= gen[n].core_size;
        gen[n].core = false;
    };

    // Trace files of generations without a core go first, oldest first.
    for (int n = kGenerations - 1; n >= 0 && over(); --n)
        if (gen[n].trace && !gen[n].core) drop_trace(n);
    // Then the current trace file, when there is no core to go with it.
    if (over() && current_trace >= 0 && current_core < 0) {
        remove_file(logDirectory, kTraceName);
        used -= current_trace_size;
        current_trace = -1;
    }
    // Then whole generations, oldest first; without a current core, the
    // newest generation that has a core stays with everything newer.
    int newest_core = -1;
    for (int n = 0; n < kGenerations; ++n)
        if (gen[n].core) {
            newest_core = n;
            break;
        }
    for (int n = kGenerations - 1; n >= 0 && over(); --n) {
        if (current_core < 0 && newest_core >= 0 && n <= newest_core) break;
        if (gen[n].core) drop_core(n);
        if (over() && gen[n].trace) drop_trace(n);
    }

    int highest = -1;
    for (int n = 0; n < kGenerations; ++n)
        if (gen[n].used()) highest = n;
    int first_free = highest + 1;
    for (int n = 0; n < highest; ++n)
        if (!gen[n].used()) {
            first_free = n;
            break;
        }

    auto move = [&](int from, int to) {
        if (gen[from].core) rename_to_seq(runDirectory, gen_name(kCoreName, from), to);
        if (gen[from].trace) rename_to_seq(logDirectory, gen_name(kTraceName, from), to);
        gen[to] = gen[from];
        gen[from] = Generation();
    };

    if (current_core >= 0) {
        if (first_free == kGenerations) {
            drop_core(kGenerations - 1);
            drop_trace(kGenerations - 1);
            first_free = kGenerations - 1;
        }
        for (int n = first_free - 1; n >= 0; --n) move(n, n + 1);
        rename_to_seq(runDirectory, run.getEntry(current_core)->getName(), 0);
        if (current_trace >= 0) rename_to_seq(logDirectory, kTraceName, 0);
        gen[0].core = true;
        gen[0].trace = current_trace >= 0;
    }

    // Close the gaps above the first free generation, keeping the order.
    int next = current_core >= 0 ? first_free + 1 : first_free;
    for (int n = first_free + 1; n < kGenerations; ++n) {
        if (!gen[n].used()) continue;
        if (n != next) move(n, next);
        ++next;
    }
}
