/*
 * Walks the text once, left to right, gathering characters into the current word until an unquoted
 * blank or the end of the text closes it. Quoted and unquoted pieces that touch join up, so a'b
 * c'd gives the one word ab cd. On a refusal the words already closed stay in the vector, so the
 * result must be checked before they are used.
 */
#include "shell_words.h"

#include <cstring>

namespace pv::tools {

bool split_shell_words(const std::string &text, std::vector<std::string> *words) {
    words->clear();
    std::string word;
    // Kept apart from word being empty, so that '' yields an empty word while a run of blanks
    // yields none.
    bool in_word = false;
    size_t i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        if (c == '\'') {
            size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) return false;
            word.append(text, i + 1, close - i - 1);
            in_word = true;
            i = close + 1;
            continue;
        }
        if (c == '"') {
            ++i;
            for (;;) {
                if (i >= n) return false;
                char d = text[i];
                if (d == '"') break;
                if (d == '$' || d == '`') return false;
                // Before other characters the backslash stays: \n in double quotes remains two
                // characters.
                if (d == '\\' && i + 1 < n && std::strchr("\"\\$`", text[i + 1]) != nullptr) {
                    word += text[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
            in_word = true;
            ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= n) return false;  // the shell would join the next line
            word += text[i + 1];
            in_word = true;
            i += 2;
            continue;
        }
        if (std::strchr("|&;<>()$`*?[", c) != nullptr) return false;
        // Refused at a word's start alone: a#b stays one word.
        if (!in_word && (c == '#' || c == '~')) return false;
        word += c;
        in_word = true;
        ++i;
    }
    if (in_word) words->push_back(word);
    return true;
}

}  // namespace pv::tools
