// pvcasd: the authentication daemon of the node.
#include "daemon.h"

int main(int argc, char **argv) { return cas__main(argc, argv); }
