#pragma once
// Waits for something outside the process (another program's lock on
// world.db) and the process's stop. Once the operator has asked the process
// to end without waiting (a signal during the start, or during a shut-down
// that is already under way), every such wait ends at its next look: the
// check of world.db at the start gives up, and so do the chunk store's waits
// at a stop, whose unstored edits are then counted as lost.
namespace Tav {

// Ends every wait for something outside the process, now and from now on.
void CutOutsideWaits();
// Whether CutOutsideWaits has been called. Any thread.
bool OutsideWaitsCut();

}  // namespace Tav
