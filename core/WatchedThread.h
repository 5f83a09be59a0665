#pragma once
// A thread whose end can be waited for with a deadline: the body marks its
// return, so that a stop can wait for it for a bounded time and leave it
// running (joined by a later wait, or by the destructor) when it has not come
// back. The one bounded join of the program.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace Tav {

class WatchedThread {
public:
    using Clock = std::chrono::steady_clock;

    WatchedThread() = default;
    // Joins a thread that is still joinable, without a deadline.
    ~WatchedThread();
    WatchedThread(const WatchedThread&) = delete;
    WatchedThread& operator=(const WatchedThread&) = delete;

    // Starts body on a new thread; its return marks the end. Only while no
    // thread is joinable.
    template <typename Body>
    void Start(Body&& body)
    {
        {
            std::lock_guard<std::mutex> lock(endMutex_);
            ended_ = false;
        }
        thread_ = std::thread([this, b = std::forward<Body>(body)]() mutable {
            b();
            {
                std::lock_guard<std::mutex> lock(endMutex_);
                ended_ = true;
            }
            endChanged_.notify_all();
        });
    }

    bool Joinable() const { return thread_.joinable(); }
    std::thread::id Id() const { return thread_.get_id(); }
    // Whether the caller is this thread.
    bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

    // Waits until the body has returned or the deadline has passed
    // (Clock::time_point::max() waits without a limit), then joins it: true
    // when no thread is left. False leaves it running.
    bool JoinBy(Clock::time_point deadline);
    // Waits without a limit and joins (nothing when no thread is joinable).
    void Join() { JoinBy(Clock::time_point::max()); }
    // Lets a thread that is stopping itself run out on its own.
    void Detach() { thread_.detach(); }

private:
    // Whether the body has returned by the deadline.
    bool AwaitEnd(Clock::time_point deadline);

    std::thread thread_;
    std::mutex endMutex_;
    std::condition_variable endChanged_;
    bool ended_ = true;
};

}  // namespace Tav
