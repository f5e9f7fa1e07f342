// The fixture of the tests that run the real binary against the fake Home
// Assistant serving the series of energy_series.hpp: skipped too close to
// midnight (UTC), the fake started with token "tok" and the series loaded,
// and the probe theme written to the work directory.
#pragma once

#include <gtest/gtest.h>

#include "integration/energy_series.hpp"
#include "integration/harness.hpp"
#include "integration/themes.hpp"
#include "support/fake_home_assistant.hpp"

namespace itest {

class SeriesFixture : public ::testing::Test {
protected:
  void SetUp() override {
    if (!SeriesUsableNow())
      GTEST_SKIP() << "too close to midnight (UTC) for the hand-made series";
    ASSERT_TRUE(fake_.Start());
    fake_.SetToken("tok");
    LoadSeries(fake_);
    dir_.WriteTheme("probe", ProbeTheme());
  }

  // Whether SetUp stopped short (skipped or failed); a derived SetUp then
  // returns before its own steps.
  bool setUpStopped() const { return IsSkipped() || HasFatalFailure(); }

  fakeha::FakeHomeAssistant fake_;
  WorkDir dir_;
};

} // namespace itest
