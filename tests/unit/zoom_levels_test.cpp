// The page zoom's steps, shared by every backend: the levels a person knows
// from browsers, ends that hold, and saved levels made usable.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/shell.h"

namespace merivane {
namespace {

TEST(ZoomLevels, StepsGoThroughTheUsualLevelsAndStopAtTheEnds) {
  struct Case {
    double from;
    ZoomStep step;
    double to;
  };
  const std::vector<Case> cases = {
      {1.0, ZoomStep::In, 1.1},    {1.1, ZoomStep::In, 1.25},  {1.0, ZoomStep::Out, 0.9},
      {0.9, ZoomStep::Out, 0.8},   {2.5, ZoomStep::In, 3.0},   {3.0, ZoomStep::In, 3.0},
      {0.3, ZoomStep::Out, 0.3},   {1.75, ZoomStep::Reset, 1.0}, {0.5, ZoomStep::Reset, 1.0},
      // A level between two of them (from another version, or typed into
      // the file) goes to the next one in the asked direction.
      {1.2, ZoomStep::In, 1.25},   {1.2, ZoomStep::Out, 1.1},
      // What a saved 1.1 reads back as is still 1.1.
      {1.1000000000000001, ZoomStep::In, 1.25}, {1.0999999999999999, ZoomStep::Out, 1.0},
      // Out of range or not a number: first made usable.
      {9.0, ZoomStep::Out, 2.5},   {0.01, ZoomStep::In, 0.5},
      {std::numeric_limits<double>::quiet_NaN(), ZoomStep::In, 1.1},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(zoom_level_after(c.from, c.step), c.to) << c.from << " step " << static_cast<int>(c.step);
}

TEST(ZoomLevels, EveryStepInThenOutComesBack) {
  double level = 1.0;
  int ins = 0;
  while (zoom_level_after(level, ZoomStep::In) != level) {
    level = zoom_level_after(level, ZoomStep::In);
    ++ins;
  }
  EXPECT_DOUBLE_EQ(level, 3.0);
  for (int i = 0; i < ins; ++i) level = zoom_level_after(level, ZoomStep::Out);
  EXPECT_DOUBLE_EQ(level, 1.0);
}

TEST(ZoomLevels, SavedLevelsAreMadeUsable) {
  EXPECT_DOUBLE_EQ(usable_zoom_level(1.25), 1.25);
  EXPECT_DOUBLE_EQ(usable_zoom_level(40.0), 3.0);
  EXPECT_DOUBLE_EQ(usable_zoom_level(0.0), 0.3);
  EXPECT_DOUBLE_EQ(usable_zoom_level(std::numeric_limits<double>::infinity()), 1.0);
  EXPECT_DOUBLE_EQ(usable_zoom_level(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

}  // namespace
}  // namespace merivane
