// hubd: the monitoring and control daemon, started by the subsystem
// controller as subsystem pvhub. The rooms do the work; main only tells the
// start-up which of their steps exist.
#include "start/start.h"

int main(int argc, char **argv) {
    // The class definition room replaces this with its own reader.
    start_hooks.get_cdb_version = cdb_version_from_header;
    hubd_main(argc, argv);
}
