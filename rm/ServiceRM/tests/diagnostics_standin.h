// The console's diagnostics program as the manager's tests install it: the
// stand-in of platform/console, which counts its runs (the manager runs it
// once at each of its starts, after its start-up).
#ifndef PV_SERVICERM_TESTS_DIAGNOSTICS_STANDIN_H
#define PV_SERVICERM_TESTS_DIAGNOSTICS_STANDIN_H

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

const std::string kDiagnostics = "/usr/lpp/diagnostics/bin/diagServiceEvent";

inline void installDiagnostics() {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(kDiagnostics).parent_path());
    fs::copy_file(DIAGSTANDIN, kDiagnostics, fs::copy_options::overwrite_existing);
    fs::permissions(kDiagnostics, fs::perms(0755));
}

// How often the stand-in ran.
inline int diagnosticsRuns() {
    std::ifstream in("/var/pv/standin/diagServiceEvent/count");
    int n = 0;
    in >> n;
    return n;
}

// The count once it reaches want, or what it was after 20 s (the
// manager's start-up sleeps 3 s before the run).
inline int diagnosticsRunsReaching(int want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int n = diagnosticsRuns();
    while (n < want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = diagnosticsRuns();
    }
    return n;
}

#endif
