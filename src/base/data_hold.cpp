/*
 * One process-wide atomic flag is the whole hold; of two racing callers, compare-and-swap lets
 * just one win.
 */
#include "base/data_hold.h"

#include <atomic>

namespace merivane {

namespace {
std::atomic<bool> held{false};
}  // namespace

bool hold_practice_data() {
  bool expected = false;
  return held.compare_exchange_strong(expected, true);
}

void release_practice_data() { held = false; }

bool practice_data_held() { return held; }

}  // namespace merivane
