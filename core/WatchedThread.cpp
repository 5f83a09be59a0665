/*
 * JoinBy waits on the condition variable for the body's end flag until the deadline and joins only
 * once the body has returned, so a failed bounded join leaves the thread running instead of
 * blocking.
 */
#include "core/WatchedThread.h"

namespace Tav {

WatchedThread::~WatchedThread()
{
    if (thread_.joinable()) thread_.join();
}

bool WatchedThread::AwaitEnd(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(endMutex_);
    if (deadline == Clock::time_point::max())
        endChanged_.wait(lock, [this] { return ended_; });
    else
        endChanged_.wait_until(lock, deadline, [this] { return ended_; });
    return ended_;
}

bool WatchedThread::JoinBy(Clock::time_point deadline)
{
    if (!thread_.joinable()) return true;
    if (!AwaitEnd(deadline)) return false;
    thread_.join();
    return true;
}

}  // namespace Tav
