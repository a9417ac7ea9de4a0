// ffdc_ismd: prints one help text of the wrapper ffdc_init, which has no
// catalog access of its own. It links no library: the catalog lookup and the
// default texts are built in.
#include <pv/ffdc_msgtbl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "msgcat.h"

int main(int argc, char **argv) {
    if (argc != 2) return 1;
    const char *arg = argv[1];
    if (arg[0] == '\0') return 2;
    for (const char *p = arg; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return 2;
    errno = 0;
    unsigned long n = strtoul(arg, nullptr, 10);
    // 1 the usage, 2 the description, 3 the warning about the wrong shell.
    int message = errno != 0 ? 0 : n == 1 ? 1 : n == 2 ? 2 : n == 3 ? 9 : 0;
    if (message == 0) return 3;
    fputs(pv::ffdc::catalog_text(2, message, fc_mesgtbl_ffdc_initstack[message]).c_str(), stdout);
    return 0;
}
