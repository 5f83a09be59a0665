#pragma once
// The one console writer: every line for the operator (standard output) and
// every diagnostic (standard error) goes through here, each written whole.
#include <string>

namespace Tav {

// Writes text and a line end to standard output in one write, then flushes,
// so that what several threads write never runs together. The text holds no
// final line end of its own; a command's answer of several lines is written
// whole as well.
void PrintConsoleLine(const std::string& text);

// The same on standard error.
void PrintErrorLine(const std::string& text);

}  // namespace Tav
