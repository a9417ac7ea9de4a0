/*
 * Turns tracing on for a test node and the test process itself, then runs tracefmt over the trace
 * files and sorts its output into a report. The two halves meet in the node's log folder:
 * trace_everything points the client's trace there and read_traces searches it. The settings are
 * process-wide, so trace_nothing has to follow each traced run.
 */
#include "pv/testing/trace_check.h"

#include <pv/tr.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace pv::testing {

void trace_everything(const Node &node, int level) {
    // Level 4 gives "*:*=4" for the environment and the client library, and "-c -d all=4 -d
    // iolists=4" for hubd.
    const std::string spec = "*:*=" + std::to_string(level), l = std::to_string(level);
    setenv("PV_TR_TRACE_LEVELS", spec.c_str(), 1);
    node.define_hubd("-c -d all=" + l + " -d iolists=" + l, {"PV_TR_TRACE_LEVELS=" + spec});
    // The level applies to the client library's component when it
    // registers, at the first session.
    tr_set_trace_levels_1(spec.c_str());
    // The file must sit below /log and be called "trace", or read_traces will not pick it up.
    fs::create_directories(node.var("/log/client"));
    tr_set_filename_1(node.var("/log/client/trace").c_str());
}

void trace_nothing() {
    tr_set_filename_1("");
    unsetenv("PV_TR_TRACE_LEVELS");
}

std::string TraceReport::text() const {
    std::ostringstream out;
    out << records << " records in";
    for (const std::string &f : files) out << ' ' << f;
    out << "; components:";
    for (const std::string &c : components) out << ' ' << c;
    out << '\n';
    for (const std::string &b : bare) out << "no template: " << b << '\n';
    for (const std::string &m : messages) out << "template message: " << m << '\n';
    // Unmatched lines matter only when nothing parsed; they then show what tracefmt printed
    // instead.
    if (records == 0)
        for (const std::string &o : other) out << "other line: " << o << '\n';
    return out.str();
}

TraceReport read_traces(const Node &node) {
    TraceReport report;
    std::error_code ec;
    // With the error code, a missing log folder gives an empty report instead of an exception.
    for (const auto &e : fs::recursive_directory_iterator(node.var("/log"), ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name == "trace") report.files.push_back(e.path().string());
    }
    // A record's line: the time, the component, the text; the plain form of
    // a record without a template begins "id=0x".
    static const std::regex record(R"(^\s*(?:\[\d+\])?\s*\d\d:\d\d:\d\d\.\d{6} (\S{1,4}) (.*)$)");
    for (const std::string &file : report.files) {
        RunResult r = run({PV_NODE_TRACEFMT, file});
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (!std::regex_match(line, m, record)) {
                // Ten samples are enough for a diagnosis.
                if (report.other.size() < 10) report.other.push_back(line);
                continue;
            }
            ++report.records;
            report.lines.push_back(line);
            report.components.insert(m[1]);
            std::string text = m[2];
            // The pattern consumes one space after the component, so padding may remain; an
            // all-blank text gives npos, which compare would reject by throwing.
            size_t from = text.find_first_not_of(' ');
            if (from != std::string::npos && text.compare(from, 5, "id=0x") == 0)
                report.bare.push_back(file + ": " + line);
        }
        std::istringstream errors(r.err);
        while (std::getline(errors, line))
            if (line.find("2625-1") != std::string::npos) report.messages.push_back(line);
    }
    return report;
}

}  // namespace pv::testing
