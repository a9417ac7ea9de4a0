// hubd: the monitoring and control daemon, started by the subsystem
// controller as subsystem pvhub. The rooms do the work; the start-up room
// joins them.
#include "start/start.h"

void hubd_rm_install();  // rm/install.cc

int main(int argc, char **argv) {
    hubd_rm_install();
    hubd_main(argc, argv);
}
