/*
 * Keeps the two process-wide scratch buffers, each guarded by its own mutex. Allocation and
 * freeing take each buffer's mutex in turn, decompress first. A ScratchBufferLock locks the chosen
 * buffer's mutex, blocking or by try, and only once it holds it copies the buffer's pointer and
 * size.
 */
#include "world/ScratchBuffers.h"

#include <mutex>
#include <new>

namespace Tav {

unsigned char* g_decompressBuffer = nullptr;
unsigned char* g_compressBuffer = nullptr;

namespace {

std::mutex g_decompressMutex;
std::mutex g_compressMutex;

std::mutex& MutexOf(ScratchBuffer which)
{
    // Any value other than Decompress selects the compress mutex.
    return which == ScratchBuffer::Decompress ? g_decompressMutex : g_compressMutex;
}

}  // namespace

void AllocateScratchBuffers()
{
    {
        std::lock_guard<std::mutex> lock(g_decompressMutex);
        if (!g_decompressBuffer)
            g_decompressBuffer = new unsigned char[kDecompressBufferSize];
    }
    std::lock_guard<std::mutex> lock(g_compressMutex);
    if (!g_compressBuffer)
        g_compressBuffer = new unsigned char[kCompressBufferSize];
}

void FreeScratchBuffers()
{
    {
        std::lock_guard<std::mutex> lock(g_decompressMutex);
        delete[] g_decompressBuffer;
        g_decompressBuffer = nullptr;
    }
    std::lock_guard<std::mutex> lock(g_compressMutex);
    delete[] g_compressBuffer;
    g_compressBuffer = nullptr;
}

ScratchBufferLock::ScratchBufferLock(ScratchBuffer which) : which_(which)
{
    MutexOf(which_).lock();
    Take();
}

ScratchBufferLock::ScratchBufferLock(ScratchBuffer which, std::try_to_lock_t) : which_(which)
{
    // On failure owned_ stays false and data_ null, so the destructor unlocks nothing.
    if (MutexOf(which_).try_lock()) Take();
}

void ScratchBufferLock::Take()
{
    owned_ = true;
    if (which_ == ScratchBuffer::Decompress) {
        // Read under the lock, so a freed buffer shows as null.
        data_ = g_decompressBuffer;
        size_ = kDecompressBufferSize;
    } else {
        data_ = g_compressBuffer;
        size_ = kCompressBufferSize;
    }
}

ScratchBufferLock::~ScratchBufferLock()
{
    if (owned_) MutexOf(which_).unlock();
}

}  // namespace Tav
