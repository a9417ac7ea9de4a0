// ZEL.HostRMd: the host resource manager daemon.
#include "host_rm.h"

int main() { return RMDRunDaemonV1(hostFrame); }
