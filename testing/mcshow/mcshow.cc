// mcshow [-s SELECTION] CLASS: the resources of a class with their
// persistent attributes and the dynamic attributes that apply to them,
// through a local session with hubd (see README.md). Exit 0 when
// everything was answered, 1 with the message text of the first error, 2 on
// a usage error.
#include <unistd.h>

#include <iostream>
#include <string>

#include "show.h"

int main(int argc, char **argv) {
    const char *selection = nullptr;
    for (int opt; (opt = getopt(argc, argv, "s:")) != -1;) {
        if (opt != 's') {
            std::cerr << "usage: mcshow [-s SELECTION] CLASS\n";
            return 2;
        }
        selection = optarg;
    }
    if (optind + 1 != argc) {
        std::cerr << "usage: mcshow [-s SELECTION] CLASS\n";
        return 2;
    }
    std::string error;
    int rc = pv::mcshow::show(argv[optind], selection, std::cout, &error);
    std::cout.flush();
    if (rc != 0) std::cerr << error << "\n";
    return rc;
}
