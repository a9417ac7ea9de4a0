// listpartitions [-i] [-debug] [-all] [-c MTM_MS]
#include "listpartitions.h"

int main(int argc, char **argv) { return listpartitions::run(argc, argv); }
