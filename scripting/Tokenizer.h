#pragma once
// The words of a command line, as the dispatcher (CommandDispatcher) splits
// it. Pure functions: any thread, no lock.
//
// The words are the matches of [^\s"']+|"[^"]*"|'[^']*' from left to right
// (white space as the classic locale has it), each trimmed of white space
// and then of double quotes at both ends. Linear in the line's length.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Tav {

// Every word of a line.
std::vector<std::string> Tokenize(std::string_view line);

// The first keep words of a line, and how many it has in all; only the
// words kept are made.
struct TokenizedLine {
    std::vector<std::string> first;
    size_t count = 0;
};
TokenizedLine TokenizeFirst(std::string_view line, size_t keep);

}  // namespace Tav
