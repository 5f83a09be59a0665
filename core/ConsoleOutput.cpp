#include "core/ConsoleOutput.h"

#include <cstdio>

namespace Tav {

namespace {

void WriteWhole(ConsoleStream stream, const char* data, std::size_t size) {
    std::FILE* const file = stream == ConsoleStream::Error ? stderr : stdout;
    std::fwrite(data, 1, size, file);
    std::fflush(file);
}

void WriteLine(ConsoleStream stream, const std::string& text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    WriteWhole(stream, line.data(), line.size());
}

}  // namespace

void WriteConsole(ConsoleStream stream, const std::string& text) { WriteWhole(stream, text.data(), text.size()); }

void PrintConsoleLine(const std::string& text) { WriteLine(ConsoleStream::Output, text); }

void PrintErrorLine(const std::string& text) { WriteLine(ConsoleStream::Error, text); }

}  // namespace Tav
