// Subsystem definition files of the controller stand-in.
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "definition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    dov::Definition def;
    std::string error;
    if (dov::parse_definition(text, &def, &error)) {
        // What the master relies on before it runs anything.
        if (def.program.empty() || def.program[0] != '/') abort();
        if (def.stop_signal <= 0 || def.stop_signal >= NSIG) abort();
        for (const auto &[var, value] : def.env)
            if (var.empty() || var.find('=') != std::string::npos) abort();
    } else if (error.empty()) {
        abort();
    }
    dov::valid_name(text);
    return 0;
}
