/*
 * Holds one string formatted by sqlite3_vmprintf and released with sqlite3_free. Format frees any
 * earlier text before making a new one, and moves hand the pointer over so that exactly one object
 * frees it.
 */
#include "world/sql/SqlBuffer.h"

#include <cstdarg>

#include <sqlite3.h>

#include "world/sql/SqlException.h"

namespace Tav {

SqlBuffer::~SqlBuffer()
{
    Clear();
}

SqlBuffer::SqlBuffer(SqlBuffer&& other) noexcept : text_(other.text_)
{
    other.text_ = nullptr;
}

SqlBuffer& SqlBuffer::operator=(SqlBuffer&& other) noexcept
{
    if (this != &other) {
        Clear();
        text_ = other.text_;
        other.text_ = nullptr;
    }
    return *this;
}

const char* SqlBuffer::Format(const char* format, ...)
{
    Clear();
    va_list args;
    va_start(args, format);
    text_ = sqlite3_vmprintf(format, args);
    va_end(args);
    if (!text_)
        throw SqlException(kSqlWrapperError, "Cannot allocate memory");
    return text_;
}

void SqlBuffer::Clear()
{
    sqlite3_free(text_);
    text_ = nullptr;
}

}  // namespace Tav
