// tracefmt [-fhbr] [-o "<dtic>"] [-t <templatepath>] [-s "<start time>"] filename ...
//
// Prints trace files as text, merged by time, each read by a thread of its
// own while the writers go on; with -f it follows them as they grow.
//
// Signals: the termination and job-control signals are blocked in every
// thread and taken by one thread in sigwait, which sets the stop flag; the
// main thread then stops merging, the readers see the flag and are joined,
// and every file is closed with its handshake words reset. A fault resets
// the handshake words from its handler, so that no writer waits for a
// reader that has died, and then takes its former action.
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "templates.h"
#include "tracefmt.h"

using namespace pv::tracefmt;

namespace {

const char *prog() { return anchor.prog.c_str(); }

constexpr int kFaults[] = {SIGILL, SIGFPE, SIGBUS, SIGSEGV};
constexpr int kStops[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGTERM, SIGHUP};

// What the fault handler may touch: set before the file's reader starts.
struct FaultFile {
    std::atomic<FileHeader *> header{nullptr};
    std::atomic<int> fd{-1};
};
FaultFile *fault_files = nullptr;
int fault_count = 0;
struct sigaction former[NSIG];

void fault_handler(int sig) {
    for (int i = 0; i < fault_count; ++i) {
        if (FileHeader *h = fault_files[i].header.load()) {
            pv::tr::store_word(h->reader_pause, std::uint32_t{0});
            pv::tr::store_word(h->reader_sequence, pv::tr::kReaderGone);
        }
        int fd = fault_files[i].fd.exchange(-1);
        if (fd >= 0) close(fd);
    }
    sigaction(sig, &former[sig], nullptr);
}

void *signal_thread(void *arg) {
    auto *set = static_cast<sigset_t *>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    std::lock_guard<std::mutex> lock(anchor.mu);
    anchor.stop = true;
    anchor.queued_cv.notify_all();
    anchor.stop_cv.notify_all();
    return nullptr;
}

// The synopsis of the catalog, then what each option does.
void usage() {
    output_message(1);
    std::fputs(
        "  -h                  print this usage\n"
        "  -f                  follow the files as they grow\n"
        "  -b                  print only what a data record's template uses\n"
        "  -r                  raw: use no templates\n"
        "  -o \"<dtic>\"         prefix fields: d date, t time, i thread, c component\n"
        "  -t <templatepath>   look for templates in these folders (':' between) first\n"
        "  -s \"<start time>\"   begin at +Nr or -Nr (records), +Ns or -Ns (seconds),\n"
        "                      or a local date and time\n",
        anchor.out.out);
}

void cleanup() {
    {
        std::lock_guard<std::mutex> lock(anchor.mu);
        anchor.stop = true;
        anchor.stop_cv.notify_all();
    }
    for (std::size_t i = 0; i < anchor.files.size(); ++i) {
        if (static_cast<int>(i) < fault_count) {
            fault_files[i].header = nullptr;
            fault_files[i].fd = -1;
        }
        close_trace_file(*anchor.files[i]);
    }
    anchor.files.clear();
    free_template_info();
    std::fflush(stdout);
    close_catalog();
}

}  // namespace

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    if (argc > 0 && argv[0] != nullptr) anchor.prog = argv[0];

    bool want_usage = false, bad = false;
    const char *template_path = nullptr;
    const char *start = nullptr;
    int c;
    while ((c = getopt(argc, argv, "hft:bro:s:")) != -1) {
        switch (c) {
            case 'h':
                want_usage = true;
                break;
            case 'f':
                anchor.follow = true;
                break;
            case 't':
                template_path = optarg;
                break;
            case 'b':
                anchor.no_blocks = true;
                break;
            case 'r':
                anchor.raw = true;
                break;
            case 'o':
                anchor.out.fields.clear();
                for (const char *p = optarg; *p != '\0'; ++p) {
                    if (std::strchr("dtic", *p) == nullptr) {
                        std::fprintf(anchor.out.err,
                                     "%s: -o \"%s\": '%c' is not one of the letters d, t, i, c.\n",
                                     prog(), optarg, *p);
                        bad = true;
                        break;
                    }
                    if (anchor.out.fields.find(*p) == std::string::npos) anchor.out.fields += *p;
                }
                break;
            case 's':
                start = optarg;
                break;
            default:
                bad = true;
        }
    }
    // Asking for the usage succeeds; a command line that cannot run does not.
    if (want_usage || bad || optind >= argc) {
        usage();
        return want_usage && !bad ? 0 : 1;
    }
    if (start != nullptr) {
        int msg = parse_start(start, anchor.start);
        if (msg != 0) {
            output_err_message(msg, prog());
            usage();
            return 1;
        }
    }
    bool readable = true;
    for (int i = optind; i < argc; ++i) {
        if (access(argv[i], R_OK) != 0) {
            output_sys_message(2, errno, prog(), argv[i]);
            readable = false;
        }
    }
    if (!readable) return 1;
    if (anchor.follow && start == nullptr) anchor.start = StartSpec{StartKind::kMinusRecords, 0};

    const char *env = std::getenv("PV_TR_TEMPLATE_PATH");
    if (template_path != nullptr)
        anchor.template_path = std::string(template_path) + ":" + kDefTemplatePath;
    else if (env != nullptr && env[0] != '\0')
        anchor.template_path = std::string(env) + ":" + kDefTemplatePath;
    else
        anchor.template_path = kDefTemplatePath;

    static sigset_t stops;
    sigemptyset(&stops);
    for (int sig : kStops) sigaddset(&stops, sig);
    if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) {
        output_sys_message(49, errno, prog());
        return 1;
    }
    pthread_t waiter;
    int rc = pthread_create(&waiter, nullptr, signal_thread, &stops);
    if (rc != 0) {
        output_sys_message(50, rc, prog(), "signals");
        return 1;
    }

    int nfiles = argc - optind;
    fault_files = new FaultFile[static_cast<std::size_t>(nfiles)];
    fault_count = nfiles;
    struct sigaction fault {};
    fault.sa_handler = fault_handler;
    sigfillset(&fault.sa_mask);
    for (int sig : kFaults) sigaction(sig, &fault, &former[sig]);

    anchor.out.file_count = nfiles;
    int status = 0;
    for (int i = 0; i < nfiles && status == 0; ++i) {
        std::unique_ptr<TraceFile> f;
        if (open_trace_file(argv[optind + i], i, f) != 0) {
            status = 1;
            break;
        }
        TraceFile &file = *f;
        anchor.files.push_back(std::move(f));
        fault_files[i].header = file.header();
        fault_files[i].fd = file.fd;
        if (start_reader(file) != 0) status = 1;
    }
    if (status == 0) merge();
    cleanup();
    // The signal thread ends on a signal of its set; it is joined, so that it
    // never touches the state while the process ends.
    pthread_kill(waiter, SIGHUP);
    pthread_join(waiter, nullptr);
    for (int sig : kFaults) sigaction(sig, &former[sig], nullptr);
    delete[] fault_files;
    fault_files = nullptr;
    fault_count = 0;
    return status;
}
