/*
 * Hands the process arguments to korv_main() and returns its exit status.
 */
#include "korv.h"

int main(int argc, char **argv) { return korv_main(argc, argv); }
