#pragma once
// One operation on the practice data at a time (a backup, a restore, a
// going back), and, while the data moves, no practice server on it: not
// "Try again", not a restart after a new key. The supervisor looks before
// every start; whoever holds the data starts the server again once the data
// is whole. The App owns the one DataHold and gives it to the parts. Any
// thread; it takes no lock, so it may be read with the server slot's lock
// held.
#include <atomic>
#include <memory>
#include <optional>

namespace merivane {

class DataHold {
 public:
  // One operation's turn: ends, and lets go of the data, when the last copy
  // goes (a turn travels into the threads that do the work).
  class Turn {
   public:
    // Keeps servers off the data until release_data() or the turn's end.
    void hold_data();
    void release_data();

   private:
    friend class DataHold;
    struct State;
    std::shared_ptr<State> state_;
  };

  // The turn, or nothing (with nothing changed) while another has it.
  [[nodiscard]] std::optional<Turn> take_turn();
  // An operation has its turn.
  bool busy() const { return busy_; }
  // The data is moving: no server may start on it.
  bool data_held() const { return held_; }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<bool> held_{false};
};

}  // namespace merivane
