// dovctl: the controller's command. It sends one request to the master and
// prints what comes back: informational text, status entries (label padded
// to 30), then the final return code and message.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "definition.h"
#include "proto.h"

namespace {

// Applies to each receive, not to the whole exchange, so a long series of replies may take longer
// in total.
constexpr int kReplyTimeoutMs = 30000;
// What a subsystem answers to a request it does not serve.
constexpr int kRcRefused = -9129;

// A subsystem that refuses the controller's trace requests may have its own
// way, named in its definition.
void trace_hint(const std::string &name) {
    dov::Definition def;
    std::string error;
    std::string how;
    // A definition that cannot be read is no error here: the hint is then printed without the
    // extra text.
    if (dov::read_definition(std::string(dov::kSubsysDir) + "/" + name, &def, &error))
        how = def.trace_help;
    std::printf("The subsystem %s does not take the controller's trace requests.%s%s\n",
                name.c_str(), how.empty() ? "" : " ", how.c_str());
}

// Returns the exit status for a usage error, so that main can return the call directly. An empty
// why prints the usage alone.
int usage(const std::string &why) {
    if (!why.empty()) std::fprintf(stderr, "dovctl: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: dovctl start NAME\n"
                 "       dovctl stop [-f] NAME\n"
                 "       dovctl status [-l] NAME\n"
                 "       dovctl status\n"
                 "       dovctl refresh NAME\n"
                 "       dovctl trace on|off [-l] NAME\n"
                 "       dovctl other NAME CODE [-a TEXT]\n"
                 "       dovctl shutdown\n");
    return 2;
}

// Status and error texts come with every '%' doubled for a format function.
std::string unescape(const std::string &s) {
    std::string out;
    // Each pair becomes one sign, so "50%%" gives "50%" and "%%%%" gives "%%". A single '%' is
    // kept as it is.
    for (size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
    }
    return out;
}

// Global because an atexit handler takes no arguments.
std::string g_path;
void remove_socket() {
    if (!g_path.empty()) unlink(g_path.c_str());
}

// What parse makes of the command line. By default it is a request that the master passes on to
// the subsystem; start, shutdown and the short status change kind, since the master handles those
// itself.
struct Command {
    int16_t kind = dov::kCmdRequest;
    std::string name;
    int16_t action = 0, p1 = 0, p2 = 0;
    std::string data;
};

// Parses argv into cmd; false on a usage error, with what was wrong in why
// where more than the usage says it.
bool parse(int argc, char **argv, Command *cmd, std::string *why) {
    if (argc < 2) return false;
    std::string verb = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    // Removes the first occurrence of a flag wherever it stands, so "stop NAME -f" works like
    // "stop -f NAME". A repeated flag stays in rest and fails the count at the end.
    auto take_flag = [&](const char *flag) {
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == flag) {
                rest.erase(rest.begin() + static_cast<long>(i));
                return true;
            }
        }
        return false;
    };
    if (verb == "shutdown") {
        cmd->kind = dov::kCmdShutdown;
        return rest.empty();
    }
    if (verb == "start") {
        cmd->kind = dov::kCmdStart;
    } else if (verb == "stop") {
        cmd->action = DOV_STOP;
        cmd->p1 = take_flag("-f") ? 1 : 0;
    } else if (verb == "status") {
        // The long status is a request to the subsystem, while the short one is answered by the
        // master from its own table.
        if (take_flag("-l")) {
            cmd->action = DOV_STATUS;
            cmd->p1 = 1;
        } else {
            cmd->kind = dov::kCmdShort;
            // Without a name: every subsystem.
            if (rest.empty()) return true;
        }
    } else if (verb == "refresh") {
        cmd->action = DOV_REFRESH;
    } else if (verb == "trace") {
        // on or off must come first, before the name and -l.
        if (rest.empty() || (rest[0] != "on" && rest[0] != "off")) return false;
        cmd->action = DOV_TRACE;
        cmd->p2 = rest[0] == "on" ? 1 : 0;
        rest.erase(rest.begin());
        cmd->p1 = take_flag("-l") ? 1 : 0;
    } else if (verb == "other") {
        if (rest.size() < 2) return false;
        char *end;
        // strtol sets errno on overflow but does not clear it on success, so an old value would
        // look like a range error.
        errno = 0;
        long code = std::strtol(rest[1].c_str(), &end, 10);
        // The range is tested before the syntax. Thus 40000 is reported as out of range, as is a
        // number too big for a long, while "12x" falls through to the message that it is not a
        // number.
        if (errno == ERANGE ||
            (*end == '\0' && end != rest[1].c_str() && (code < INT16_MIN || code > INT16_MAX))) {
            *why = "the request code " + rest[1] + " is out of range (" +
                   std::to_string(INT16_MIN) + " to " + std::to_string(INT16_MAX) + ").";
            return false;
        }
        if (*end || end == rest[1].c_str()) {
            *why = "the request code \"" + rest[1] + "\" is not a number.";
            return false;
        }
        cmd->action = static_cast<int16_t>(code);
        cmd->name = rest[0];
        rest.erase(rest.begin(), rest.begin() + 2);
        if (!rest.empty()) {
            // After the name and code only the exact pair -a TEXT is accepted.
            if (rest.size() != 2 || rest[0] != "-a") return false;
            cmd->data = rest[1];
            // main copies this text into the request without checking its length again, so the
            // limit has to be kept here.
            if (cmd->data.size() > DOV_MAX_DATA) {
                *why = "the -a text is longer than " + std::to_string(DOV_MAX_DATA) + " bytes.";
                return false;
            }
        }
        // Returns here because the name has already been taken out of rest, which the check below
        // would refuse.
        return true;
    } else {
        return false;
    }
    // Exactly one word, the name, may be left; unknown flags and second names end up here too.
    if (rest.size() != 1) return false;
    cmd->name = rest[0];
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Command cmd;
    std::string why;
    if (!parse(argc, argv, &cmd, &why)) return usage(why);
    // These two commands go out with an empty name, which valid_name would refuse; the master
    // makes the same exception.
    bool nameless =
        cmd.kind == dov::kCmdShutdown || (cmd.kind == dov::kCmdShort && cmd.name.empty());
    if (!nameless && !dov::valid_name(cmd.name)) {
        std::fprintf(stderr, "dovctl: \"%s\" is not a subsystem name.\n", cmd.name.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    g_path = std::string(dov::kStateDir) + "/ctl." + std::to_string(getpid());
    int fd = dov::bind_dgram(g_path);
    if (fd < 0) {
        std::fprintf(stderr, "dovctl: cannot bind %s: %s\n", g_path.c_str(), strerror(errno));
        return 1;
    }
    // Registered only once the socket exists. Returning from main runs it too, so every exit below
    // removes the file.
    atexit(remove_socket);

    dov::Request req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.hdr.magic, dov::kMagic, 4);
    // One process sends one request, so its pid is enough to tell its replies from those meant for
    // an earlier user of the same path.
    req.hdr.seq = static_cast<uint32_t>(getpid());
    req.hdr.kind = cmd.kind;
    dov::set_field(req.hdr.subsys, sizeof req.hdr.subsys, cmd.name);
    dov::set_field(req.hdr.reply, sizeof req.hdr.reply, g_path);
    req.objtype = DOV_SUBSYSTEM;
    req.action = cmd.action;
    req.p1 = cmd.p1;
    req.p2 = cmd.p2;
    dov::set_field(req.objname, sizeof req.objname, cmd.name);
    std::memcpy(req.data, cmd.data.data(), cmd.data.size());
    // Only the used part of the data field is sent; without -a that is the fixed part alone.
    size_t size = DOV_REQUEST_SIZE + cmd.data.size();

    sockaddr_un addr;
    socklen_t len;
    dov::make_addr(dov::kMasterPath, &addr, &len);
    if (sendto(fd, &req, size, 0, reinterpret_cast<sockaddr *>(&addr), len) !=
        static_cast<ssize_t>(size)) {
        std::fprintf(stderr, "dovctl: the master dovmstr is not running (%s).\n", strerror(errno));
        return 1;
    }
    dov::StatusReply r;
    // Runs until the final reply or a timeout; status entries, informational text and foreign
    // datagrams all lead back to the next receive.
    for (;;) {
        ssize_t n = dov::recv_timed(fd, &r, sizeof r, kReplyTimeoutMs);
        if (n < 0) {
            std::fprintf(stderr, "dovctl: no reply within %d seconds.\n", kReplyTimeoutMs / 1000);
            return 1;
        }
        if (n < static_cast<ssize_t>(sizeof r.hdr) || std::memcmp(r.hdr.magic, dov::kMagic, 4) ||
            r.hdr.seq != req.hdr.seq)
            continue;
        if (r.hdr.kind == DOV_STATUS_CONTINUED) {
            // Every entry is a line of its own, as the daemon packed it.
            size_t count = (static_cast<size_t>(n) - sizeof r.hdr) / sizeof(dov::Entry);
            for (size_t i = 0; i < count; ++i) {
                const dov::Entry &e = r.entries[i];
                std::string label = dov::field(e.label, sizeof e.label);
                std::string text = unescape(dov::field(e.text, sizeof e.text));
                std::printf("%-30s%s\n", label.c_str(), text.c_str());
            }
            continue;
        }
        // Too short to contain a return code, so it cannot be the final reply.
        if (n < static_cast<ssize_t>(offsetof(dov::Reply, message))) continue;
        const auto *rep = reinterpret_cast<const dov::Reply *>(&r);
        // r is reused for every datagram, so the message is limited to the bytes received this
        // time; otherwise the remains of a longer earlier reply could be printed. The limit of 256
        // applies when more than that arrived.
        size_t room = static_cast<size_t>(n) - offsetof(dov::Reply, message);
        std::string message = dov::field(rep->message, room < 256 ? room : 256);
        if (r.hdr.kind == DOV_CONTINUED) {
            std::printf("%s\n", message.c_str());
            continue;
        }
        // Error text (return code -1) is escaped like status text.
        if (rep->rc == -1) message = unescape(message);
        // Adds a line end only where the message lacks one, so that the return code starts on its
        // own line.
        if (!message.empty())
            std::printf("%s%s", message.c_str(), message.back() == '\n' ? "" : "\n");
        std::printf("Return code: %d\n", rep->rc);
        if (cmd.action == DOV_TRACE && rep->rc == kRcRefused) trace_hint(cmd.name);
        std::fflush(stdout);
        // A program that could not be run has an exit status of its own, so that scripts can tell
        // it from other failures, which all give 1.
        if (cmd.kind == dov::kCmdStart && rep->rc == dov::kRcCannotRun) return dov::kRcCannotRun;
        return rep->rc == 0 ? 0 : 1;
    }
}
