#include "core/server/CommandShares.h"

namespace Tav {

namespace {
// Accounts are swept for full ones at most this often (and only when there
// are many), so that Ask stays cheap.
constexpr size_t kSweepAbove = 64;
constexpr auto kSweepEvery = std::chrono::seconds(1);
}  // namespace

CommandShares::CommandShares(Limits limits) : limits_(limits) {}

void CommandShares::Refill(Account& account, Clock::time_point now) const
{
    // perSecond is the time earned in a second: as many ticks a second.
    account.time.Refill(now, limits_.perSecond.count(), limits_.burst.count());
}

void CommandShares::ForgetFullAccounts(Clock::time_point now)
{
    if (accounts_.size() <= kSweepAbove || now - lastSweep_ < kSweepEvery) return;
    lastSweep_ = now;
    for (auto it = accounts_.begin(); it != accounts_.end();) {
        if (it->second.time.Full(now, limits_.perSecond.count(), limits_.burst.count()))
            it = accounts_.erase(it);
        else
            ++it;
    }
}

CommandShares::Verdict CommandShares::Ask(uint32_t host, Clock::time_point now)
{
    ForgetFullAccounts(now);
    auto it = accounts_.find(host);
    if (it == accounts_.end()) {
        Account account;
        account.time.Fill(now, limits_.burst.count());
        accounts_.emplace(host, account);
        return Verdict::Run;
    }
    Account& account = it->second;
    Refill(account, now);
    if (account.time.tokens > 0) {
        account.dropping = false;
        return Verdict::Run;
    }
    const bool first = !account.dropping;
    account.dropping = true;
    return first ? Verdict::FirstDrop : Verdict::Drop;
}

void CommandShares::Charge(uint32_t host, Clock::duration took)
{
    auto it = accounts_.find(host);
    if (it == accounts_.end() || took <= Clock::duration::zero()) return;
    it->second.time.tokens -= took.count();
}

}  // namespace Tav
