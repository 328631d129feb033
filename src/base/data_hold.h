#pragma once
// While the practice data is being moved (going back to an earlier version),
// no practice server may start on it: not "Try again", not a restart after a
// new key. The supervisor looks before every start; whoever holds the data
// starts the server again once the data is whole. Any thread; a leaf that
// takes no lock, so it may be read with the server slot's lock held.
namespace merivane {

// Takes the hold; false, with nothing changed, while it is taken already.
[[nodiscard]] bool hold_practice_data();
void release_practice_data();
bool practice_data_held();

}  // namespace merivane
