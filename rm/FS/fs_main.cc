// ZEL.FSrmd: the file system resource manager daemon.
#include "fs_class.h"

int main() { return RMDRunDaemonV1(fsFrame); }
