// The default texts of a message map, split into showmsg's arguments the way
// the shell would. Whatever splits must split again to the same words once
// each word is put back in single quotes, and no word may hold a character
// the text did not.
#include "shell_words.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> words;
    if (!pv::tools::split_shell_words(text, &words)) return 0;

    std::string quoted;
    for (const std::string &w : words) {
        for (char c : w)
            if (text.find(c) == std::string::npos) abort();
        // A single quote cannot stand inside single quotes: close, escape, reopen.
        quoted += '\'';
        for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "' ";
    }
    std::vector<std::string> again;
    if (!pv::tools::split_shell_words(quoted, &again) || again != words) abort();
    return 0;
}
