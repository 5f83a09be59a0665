#pragma once
// The one console writer: every line for the operator (standard output) and
// every diagnostic (standard error) goes through here, each written whole.
#include <string>

namespace Tav {

enum class ConsoleStream {
    Output,  // standard output: the operator's console
    Error,   // standard error: diagnostics
};

// Writes text as it is (its line ends included) to the stream in one write,
// then flushes, so that what several threads write never runs together.
void WriteConsole(ConsoleStream stream, const std::string& text);

// Writes text and a line end to standard output in one write. The text holds
// no final line end of its own; a command's answer of several lines is
// written whole as well.
void PrintConsoleLine(const std::string& text);

// The same on standard error.
void PrintErrorLine(const std::string& text);

}  // namespace Tav
