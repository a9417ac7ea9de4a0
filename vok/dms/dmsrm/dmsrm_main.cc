// ZEL.DMSRMd: the management-server resource manager daemon.
#include "dmsrm.h"

int main() { return RMDRunDaemonV1(dmsrmFrame); }
