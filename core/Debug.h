#pragma once
// The debugger output channel: standard error, each message written whole
// by the console writer (core/ConsoleOutput.h).
#include <string>

#include "core/ConsoleOutput.h"

namespace Tav {

// Writes the message as it is, its line end included.
inline void DebugOutput(const std::string& text) { WriteConsole(ConsoleStream::Error, text); }

}  // namespace Tav
