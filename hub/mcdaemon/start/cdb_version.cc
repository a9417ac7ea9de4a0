// The class definition version of option -c, read from the header of
// "/var/pv/<cluster>/cfg/mc.cdb". The class definition room brings the
// loader; until it is linked, start-up takes the version here.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <pv/cdb_reader.h>

#include "start/start.h"

void cdb_version_from_header() {
    std::string path = std::string("/var/pv/") + cluster_id + "/cfg/mc.cdb";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        hubd_assert(errno == ENOENT, errno, 0, "open of the Configuration Database");
        log_error(HUBD_2610_104_ER, HUBD_WHERE, HUBD_EVENT_ERROR, path.c_str(), path.size() + 1,
                  nullptr);
        hubd_exit(0);
    }
    uint8_t head[80];
    size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < sizeof head) {
        log_error(HUBD_2610_105_ER, HUBD_WHERE, HUBD_EVENT_ERROR, path.c_str(), path.size() + 1,
                  nullptr);
        hubd_exit(0);
    }
    hub_cdb_header h;
    std::memcpy(&h, head, sizeof h);
    std::snprintf(CDB_version, sizeof CDB_version, "%s", pv::cdb::version_string(h).c_str());
}
