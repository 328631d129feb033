#include "base/data_hold.h"

namespace merivane {

struct DataHold::Turn::State {
  explicit State(DataHold& o) : owner(o) {}
  State(const State&) = delete;
  DataHold& owner;
  bool holding = false;
  ~State() {
    if (holding) owner.held_ = false;
    owner.busy_ = false;
  }
};

std::optional<DataHold::Turn> DataHold::take_turn() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return std::nullopt;
  Turn turn;
  // Made in place: a copy of the state ends the turn when it goes.
  turn.state_ = std::make_shared<Turn::State>(*this);
  return turn;
}

void DataHold::Turn::hold_data() {
  if (!state_ || state_->holding) return;
  state_->holding = true;
  state_->owner.held_ = true;
}

void DataHold::Turn::release_data() {
  if (!state_ || !state_->holding) return;
  state_->holding = false;
  state_->owner.held_ = false;
}

}  // namespace merivane
