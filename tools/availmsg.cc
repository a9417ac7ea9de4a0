// availmsg set catalog message-name [argument ...]
//
// Finds the message name in the message map of the catalog and set and runs
// showmsg with its number, set and default text and the arguments. showmsg is
// started with an argument vector, never through a shell, so nothing in a map
// file or an argument can run a command.
#include <nl_types.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pv/zo_com_msgtbl.h>

#include "fmt.h"
#include "shell_words.h"

extern char **environ;

namespace {

const char *program = "availmsg";
nl_catd messages = reinterpret_cast<nl_catd>(-1);

void close_messages() {
    if (messages != reinterpret_cast<nl_catd>(-1)) catclose(messages);
}

// The text of one of this command's messages, in the caller's locale.
const char *getmsg_zo_com_availmsg(int number) {
    static bool opened = false;
    static char bad[128];
    if (!opened) {
        opened = true;
        std::setlocale(LC_ALL, "");
        messages = catopen("zo_com.cat", NL_CAT_LOCALE);
        std::atexit(close_messages);
    }
    if (number < 1 || number >= set_zo_com_availmsg_count) {
        std::snprintf(bad, sizeof bad,
                      "getmsg_zo_com_availmsg: Bad msg index(%d) for msg cat zo_com set "
                      "availmsg.",
                      number);
        return bad;
    }
    const char *text = set_zo_com_availmsg[number];
    if (messages == reinterpret_cast<nl_catd>(-1)) return text;
    const char *translated = catgets(messages, 1, number, text);
    return translated != nullptr && pv::cu::same_argument_types(translated, text) ? translated
                                                                                  : text;
}

// Every message takes the program name first, then its own arguments.
[[noreturn]] void fail_count(int number, int count) {
    std::fprintf(stderr, getmsg_zo_com_availmsg(number), program, count);
    std::exit(1);
}

[[noreturn]] void fail_text(int number, const char *text) {
    std::fprintf(stderr, getmsg_zo_com_availmsg(number), program, text);
    std::exit(1);
}

[[noreturn]] void fail_line(const std::string &path, int line) {
    std::fprintf(stderr, getmsg_zo_com_availmsg(7), program, path.c_str(), line);
    std::exit(1);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits a map line into name, number, set and the default text, which runs
// to the end of the line; false when a field is missing.
bool split_map_line(const char *line, std::string fields[4]) {
    const char *p = line;
    for (int f = 0; f < 3; ++f) {
        while (is_blank(*p)) ++p;
        const char *start = p;
        while (*p != '\0' && !is_blank(*p)) ++p;
        if (p == start) return false;
        fields[f].assign(start, p);
    }
    while (is_blank(*p)) ++p;
    if (*p == '\0') return false;
    fields[3] = p;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::setlocale(LC_MESSAGES, "");
    if (argc > 0) program = argv[0];
    if (argc < 4) fail_count(1, argc - 1);
    const char *set = argv[1], *catalog = argv[2], *name = argv[3];
    if (std::strlen(set) >= 64) fail_text(2, set);
    if (std::strlen(catalog) >= 64) fail_text(3, catalog);
    if (std::strlen(name) >= 256) fail_text(4, name);

    const char *dot = std::strrchr(catalog, '.');
    if (dot == nullptr) fail_text(5, catalog);
    const char *dir = std::getenv("MSGMAPPATH");
    if (dir == nullptr) dir = "/usr/sbin/pavo/msgmaps";
    std::string path = std::string(dir) + "/" + std::string(catalog, dot) + "." + set + ".map";

    FILE *map = std::fopen(path.c_str(), "r");
    if (map == nullptr) fail_text(6, path.c_str());
    // Lines of up to 4094 characters and the newline; a longer one is read in
    // pieces, each counting as a line.
    char buf[4096];
    for (int lineno = 1; std::fgets(buf, sizeof buf, map) != nullptr; ++lineno) {
        buf[std::strcspn(buf, "\n")] = '\0';
        std::string fields[4];
        if (!split_map_line(buf, fields)) fail_line(path, lineno);
        if (fields[0] != name) continue;
        std::fclose(map);

        // The default text is written in shell quoting; it is split into
        // words as the shell would, and refused where the shell would run
        // or expand anything.
        std::vector<std::string> words;
        if (!pv::tools::split_shell_words(fields[3], &words)) fail_line(path, lineno);
        std::vector<std::string> args = {PV_SHOWMSG_PATH, "-s", fields[2], catalog, fields[1]};
        args.insert(args.end(), words.begin(), words.end());
        for (int i = 4; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char *> cargs;
        for (auto &a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);

        std::fflush(stdout);
        pid_t pid;
        int rc = posix_spawn(&pid, PV_SHOWMSG_PATH, nullptr, nullptr, cargs.data(), environ);
        if (rc != 0) {
            // Not being able to run showmsg at all is this command's failure.
            std::fprintf(stderr, "%s: %s: %s\n", program, PV_SHOWMSG_PATH, std::strerror(rc));
            return 1;
        }
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return 0;  // whatever showmsg returned
    }
    std::fclose(map);
    fail_text(8, name);
}
