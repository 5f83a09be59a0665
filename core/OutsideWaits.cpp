/*
 * One process-wide atomic flag: CutOutsideWaits sets it for good, and OutsideWaitsCut reads it
 * from any thread.
 */
#include "core/OutsideWaits.h"

#include <atomic>

namespace Tav {

namespace {
std::atomic<bool> g_outsideWaitsCut{false};
}  // namespace

void CutOutsideWaits() { g_outsideWaitsCut.store(true); }

bool OutsideWaitsCut() { return g_outsideWaitsCut.load(); }

}  // namespace Tav
