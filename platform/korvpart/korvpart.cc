// Stand-in for a partition's inventory daemon: reads one request text (to
// its NUL, then DATALEN bytes of payload when the text names them) per
// connection and answers from its control directory.
//
//   korvpart DIR [ADDRESS]   (ADDRESS: a loopback address, default 127.0.0.1)
//   DIR/port        written: the port it listens on (loopback), once ready
//   DIR/requests    written: every request received, appended, as
//                   "<length>\n<bytes>\n"
//   DIR/answer.ACTION, DIR/answer
//                   read: the bytes sent back (the first that exists)
//   DIR/how         read: "answer" (default), "close" (close without a
//                   byte), "silent" (keep the connection, send nothing),
//                   "delay MS" (answer after MS milliseconds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string dir;

std::string slurp(const std::string &p, bool *found = nullptr) {
    std::ifstream f(p, std::ios::binary);
    if (found) *found = static_cast<bool>(f);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The value of NAME in a query text, or "".
std::string field(const std::string &q, const std::string &name) {
    size_t at = 0;
    for (;;) {
        size_t e = q.find('&', at);
        std::string item = q.substr(at, e == std::string::npos ? std::string::npos : e - at);
        if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
        if (e == std::string::npos) return "";
        at = e + 1;
    }
}

void serve(int c) {
    std::string req;
    char ch;
    while (read(c, &ch, 1) == 1) {
        req += ch;
        if (ch == '\0') break;
    }
    long datalen = atol(field(req.substr(0, req.size() ? req.size() - 1 : 0), "DATALEN").c_str());
    std::string payload;
    char buf[4096];
    while (static_cast<long>(payload.size()) < datalen) {
        ssize_t n = read(c, buf, std::min<size_t>(sizeof buf, datalen - payload.size()));
        if (n <= 0) break;
        payload.append(buf, static_cast<size_t>(n));
    }
    std::string all = req + payload;
    {
        std::ofstream log(dir + "/requests", std::ios::binary | std::ios::app);
        log << all.size() << "\n" << all << "\n";
    }
    std::string how = slurp(dir + "/how");
    while (!how.empty() && (how.back() == '\n' || how.back() == ' ')) how.pop_back();
    if (how == "close") return;
    if (how == "silent") {
        pause();
        return;
    }
    if (how.compare(0, 6, "delay ") == 0)
        usleep(static_cast<useconds_t>(atol(how.c_str() + 6)) * 1000);
    bool found = false;
    std::string action = field(req.substr(0, req.size() ? req.size() - 1 : 0), "ACTION");
    std::string answer = slurp(dir + "/answer." + action, &found);
    if (!found) answer = slurp(dir + "/answer");
    write_all(c, answer);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: korvpart DIR [ADDRESS]\n");
        return 2;
    }
    dir = argv[1];
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);  // connection children reap themselves
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (argc == 3 && inet_pton(AF_INET, argv[2], &a.sin_addr) != 1) {
        fprintf(stderr, "korvpart: bad address %s\n", argv[2]);
        return 2;
    }
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
        perror("korvpart");
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    {
        std::string tmp = dir + "/port.tmp";
        std::ofstream(tmp) << ntohs(a.sin_port) << "\n";
        rename(tmp.c_str(), (dir + "/port").c_str());
    }
    pid_t self = getpid();
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0) continue;
        pid_t p = fork();
        if (p == 0) {
            // A connection ends with its daemon, also a silent one.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self) _exit(0);
            close(s);
            serve(c);
            close(c);
            _exit(0);
        }
        close(c);
    }
}
