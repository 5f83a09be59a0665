/*
 * Appends the line end to a copy of the text so each line goes out in a single fwrite, then
 * flushes, on standard output or standard error.
 */
#include "core/ConsoleOutput.h"

#include <cstdio>

namespace Tav {

namespace {

void WriteLine(std::FILE* file, const std::string& text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}

}  // namespace

void PrintConsoleLine(const std::string& text) { WriteLine(stdout, text); }

void PrintErrorLine(const std::string& text) { WriteLine(stderr, text); }

}  // namespace Tav
