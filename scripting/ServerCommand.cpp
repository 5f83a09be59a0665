/*
 * Builds command declarations and per-run connectors by moving in their arguments; a connector's
 * output grows only through Print and Printf, and Printf writes short messages through a stack
 * buffer and long ones straight into the output.
 */
#include "scripting/ServerCommand.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace Tav {

ServerCommand::ServerCommand(std::string name, std::string description, int numParams, SecurityLevel securityLevel)
    : name_(std::move(name)),
      description_(std::move(description)),
      numParams_(numParams),
      securityLevel_(securityLevel) {}

ServerCommandConnector::ServerCommandConnector(std::string command, ServerCommand::SecurityLevel securityLevel,
                                               Net::Guid guid)
    : command_(std::move(command)), securityLevel_(securityLevel), guid_(guid) {}

void ServerCommandConnector::Print(std::string text) { output_ += text; }

void ServerCommandConnector::Printf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    va_list retry;
    // The first vsnprintf uses up args, so this copy is kept for a second formatting pass.
    va_copy(retry, args);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) {
        va_end(retry);
        return;  // an invalid format: nothing sensible to append
    }
    // length excludes the terminating null: a 1023-character message fits, and one of 1024 takes
    // the other branch.
    if (static_cast<size_t>(length) < sizeof buffer) {
        output_.append(buffer, static_cast<size_t>(length));
    } else {
        // Too long for the buffer: format it again straight into the output.
        const size_t start = output_.size();
        // One extra byte gives vsnprintf room for its null; the next resize drops it again.
        output_.resize(start + static_cast<size_t>(length) + 1);
        std::vsnprintf(&output_[start], static_cast<size_t>(length) + 1, format, retry);
        output_.resize(start + static_cast<size_t>(length));
    }
    va_end(retry);
}

}  // namespace Tav
