// Arbitrary bytes as the stream that hubd writes to a resource manager: the
// session reader reads them from a socket until end of file, framing,
// checking and resolving every message and turning it into work items (no
// scheduler runs, so every item made is freed at once).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "api.h"
#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rmi_run_once();
    rmi_init_session_slot();
    // The library's answers must fit the socket's buffer: nobody reads them.
    if (size > 0x10000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(sv[1], data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    rmi_session_t *s = &rmi_session;
    s->fd = sv[0];
    s->client_id = 0;
    s->state = RMI_SESS_OPEN;
    s->threads = 1;
    (void)rmi_session_reader(s);
    rmi_reset_session(s);
    close(sv[1]);
    return 0;
}
