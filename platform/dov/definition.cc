#include "definition.h"

#include <signal.h>
#include <string.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "proto.h"

namespace dov {

bool valid_name(const std::string &name) {
    if (name.empty() || name.size() > static_cast<size_t>(kNameMax) || name == "." || name == "..")
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

int signal_number(const std::string &text) {
    if (text.empty()) return 0;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 2) return 0;
        int n = std::atoi(text.c_str());
        return n > 0 && n < NSIG ? n : 0;
    }
    std::string name = text.compare(0, 3, "SIG") == 0 ? text.substr(3) : text;
    for (int n = 1; n < NSIG; ++n) {
        const char *abbrev = sigabbrev_np(n);
        if (abbrev && name == abbrev) return n;
    }
    return 0;
}

namespace {

// 1 to 86400, digits only.
bool small_number(const std::string &text, int *out) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int n = std::atoi(text.c_str());
    if (n < 1 || n > 86400) return false;
    *out = n;
    return true;
}

}  // namespace

bool parse_definition(const std::string &text, Definition *def, std::string *error) {
    *def = Definition{};
    std::istringstream in(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string &why) {
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("no \"=\" in \"" + line + "\"");
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "program") {
            if (value.empty() || value[0] != '/') return fail("program must be an absolute path");
            def->program = value;
        } else if (key == "args") {
            std::istringstream words(value);
            std::string w;
            def->args.clear();
            while (words >> w) def->args.push_back(w);
        } else if (key == "env") {
            size_t veq = value.find('=');
            if (veq == 0 || veq == std::string::npos) return fail("env must be VAR=VALUE");
            def->env.emplace_back(value.substr(0, veq), value.substr(veq + 1));
        } else if (key == "channel") {
            if (value == "socket")
                def->channel = Channel::kSocket;
            else if (value == "signal")
                def->channel = Channel::kSignal;
            else
                return fail("unknown channel \"" + value + "\"");
        } else if (key == "stop_signal") {
            int sig = signal_number(value);
            if (sig == 0) return fail("unknown signal \"" + value + "\"");
            def->stop_signal = sig;
        } else if (key == "restart") {
            if (value != "on" && value != "off") return fail("restart must be on or off");
            def->restart = value == "on";
        } else if (key == "restart_limit" || key == "restart_window") {
            int n = 0;
            if (!small_number(value, &n)) return fail(key + " must be a number from 1 to 86400");
            (key == "restart_limit" ? def->restart_limit : def->restart_window_s) = n;
        } else if (key == "trace_help") {
            def->trace_help = value;
        } else {
            return fail("unknown key \"" + key + "\"");
        }
    }
    if (def->program.empty()) {
        *error = "no program";
        return false;
    }
    return true;
}

bool read_definition(const std::string &path, Definition *def, std::string *error) {
    std::ifstream f(path);
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    if (!parse_definition(ss.str(), def, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace dov
