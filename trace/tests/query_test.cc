// Trace queries: the header fields of a trace file, read without the
// writer's handshake.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "trace_test.h"

namespace trtest {
namespace {

class Query : public TraceTest {};

}  // namespace
}  // namespace trtest
