// Traces read as text: a node whose daemons, and this client, trace every
// component at its highest level, and the records of their trace files
// that tracefmt can print only in the plain form because no template of
// the writing component matches them.
#ifndef PV_TESTING_TRACE_CHECK_H
#define PV_TESTING_TRACE_CHECK_H

#include <set>
#include <string>
#include <vector>

#include "pv/testing/node.h"

namespace pv::testing {

// Call between the node's set-up and the master's start: every category of
// every component at level (255, the highest, by default; some write only
// at the exact levels 1, 4 or 8): the levels variable that the master,
// hubd and the managers inherit, hubd's -d flags, and a trace file of this
// process ("client/trace" in the node's log folder) for the client library.
void trace_everything(const Node &node, int level = 255);
// Ends what trace_everything set for this process.
void trace_nothing();

struct TraceReport {
    std::vector<std::string> files;     // the trace files read
    std::set<std::string> components;   // the components of their records
    std::vector<std::string> bare;      // "file: line" of each plain record
    std::vector<std::string> messages;  // tracefmt's template messages
    std::vector<std::string> other;     // the first lines that are no records
    std::vector<std::string> lines;     // every record's line
    size_t records = 0;                 // record lines seen
    std::string text() const;           // what went wrong, for a failure
};

// tracefmt over every trace file under the node's log folder.
TraceReport read_traces(const Node &node);

}  // namespace pv::testing

#endif
