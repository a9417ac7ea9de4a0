// ffdc_sysparse SELECTOR CONF: the file of the system log that receives the
// facility and priority of a failure identifier's six selector characters
// (the facility index + 1 and the priority + 1 as digits of the identifier
// alphabet, then "...."), as the configuration CONF names it. Prints the
// first rule that takes them as "SELECTOR<TAB>FILE" and exits 0; exits 1
// when none does or CONF cannot be read, 2 for a usage error or a selector
// that names no facility and priority.
#include <cstdio>
#include <cstring>
#include <string>

#include "selector.h"

namespace {

constexpr char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int digit(char c) {
    const char *p = c != '\0' ? std::strchr(kAlphabet, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - kAlphabet) : -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ffdc_sysparse SELECTOR CONF\n");
        return 2;
    }
    const std::string selector = argv[1];
    int facility = selector.size() == 6 ? digit(selector[0]) - 1 : -1;
    int priority = selector.size() == 6 ? digit(selector[1]) - 1 : -1;
    if (selector.size() != 6 || selector.compare(2, 4, "....") != 0 || facility < 0 ||
        facility > 23 || priority < 0 || priority > 7) {
        std::fprintf(stderr, "ffdc_sysparse: %s is no system-log selector\n", argv[1]);
        return 2;
    }
    for (const pvsyslog::Rule &r : pvsyslog::read_config(argv[2])) {
        if (pvsyslog::matches(r, facility * 8, priority)) {
            std::printf("%s\t%s\n", r.selector.c_str(), r.file.c_str());
            return 0;
        }
    }
    return 1;
}
