// Splits text into words the way the shell would, without running anything.
#ifndef PV_TOOLS_SHELL_WORDS_H
#define PV_TOOLS_SHELL_WORDS_H

#include <string>
#include <vector>

namespace pv::tools {

// Blanks and tabs separate words; single quotes keep everything, double quotes
// keep everything but '\' before '"', '\', '$' or '`', and a backslash outside
// quotes keeps the next character. Anything the shell would expand or treat
// as an operator (unquoted | & ; < > ( ) $ ` * ? [ and a leading # or ~; $ or
// ` inside double quotes) and unterminated quotes make the text refused:
// false.
bool split_shell_words(const std::string &text, std::vector<std::string> *words);

}  // namespace pv::tools

#endif
