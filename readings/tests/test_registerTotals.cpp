// Totals that follow the meter's registers: outages lose nothing, totals never fall, a fallen
// register starts a new count, a meter without registers keeps the integration.
#include <gtest/gtest.h>

#include "registerTotals.h"

namespace {

// A reading drawing `watts` for one second (50 Hz: 50 cycles).
meterData drawing(double watts) {
  meterData d;
  d.Freq = 50.0;
  d.Pactive = -watts;
  d.Preactive = -watts / 2;
  return d;
}

EnergyTotals imported(double kWh) { return {kWh, 0.0, kWh / 2, 0.0}; }

TEST(RegisterTotals, WithoutRegistersTheIntegration) {
  RegisterTotals t;
  t.restore(imported(1.0));
  for (int s = 0; s < 3600; ++s) t.add(drawing(1000.0));
  EXPECT_NEAR(t.totals().importKWh, 2.0, 1e-9);
  EXPECT_FALSE(t.followsRegisters());
}

TEST(RegisterTotals, AnOutageOfThePcLosesNothing) {
  RegisterTotals t;
  t.restore(imported(1.0));  // stored by the last run, when the register read 1.0 kWh
  // The PC was down for an hour: the first read brings the totals up to the register.
  t.registers(imported(2.0));
  EXPECT_DOUBLE_EQ(t.totals().importKWh, 2.0);
  EXPECT_DOUBLE_EQ(t.totals().laggingKvarh, 1.0);
  for (int s = 0; s < 60; ++s) t.add(drawing(3600.0));  // 0.06 kWh
  EXPECT_NEAR(t.totals().importKWh, 2.06, 1e-9);
  // The next read: the frames of 30 of those seconds were lost on the line.
  t.registers(imported(2.09));
  EXPECT_DOUBLE_EQ(t.totals().importKWh, 2.09);
  EXPECT_NEAR(t.integrationLessRegisters().importKWh, 0.06 - 0.09, 1e-9);
}

TEST(RegisterTotals, NeverFallAndHoldUntilTheRegisterCatchesUp) {
  RegisterTotals t;
  t.registers(imported(5.0));
  for (int s = 0; s < 100; ++s) t.add(drawing(3600.0));  // the PC integrates 0.1 kWh
  EXPECT_NEAR(t.totals().importKWh, 5.1, 1e-9);
  t.registers(imported(5.099));  // the register moved a little less
  EXPECT_NEAR(t.totals().importKWh, 5.1, 1e-9);
  double before = t.totals().importKWh;
  for (int s = 0; s < 2; ++s) {
    t.add(drawing(360.0));  // 0.0001 kWh each: the anchor 5.099 + 0.0002 is still below 5.1
    EXPECT_GE(t.totals().importKWh, before);
    before = t.totals().importKWh;
  }
  EXPECT_NEAR(t.totals().importKWh, 5.1, 1e-9);
  t.registers(imported(5.2));
  EXPECT_DOUBLE_EQ(t.totals().importKWh, 5.2);
}

TEST(RegisterTotals, AFallenRegisterStartsANewCountWithoutAStepDown) {
  RegisterTotals t;
  t.registers(imported(7.0));
  EXPECT_FALSE(t.registers(imported(7.5)));
  EXPECT_TRUE(t.registers(imported(0.0)));  // reset, or another meter
  EXPECT_DOUBLE_EQ(t.totals().importKWh, 7.5);
  EXPECT_FALSE(t.registers(imported(0.25)));
  EXPECT_DOUBLE_EQ(t.totals().importKWh, 7.75);
  EXPECT_DOUBLE_EQ(t.totals().exportKWh, 0.0);
}

TEST(RegisterTotals, StoredTotalsAboveTheRegisterAreKept) {
  RegisterTotals t;
  t.restore(imported(10.0));  // integrated before the meter had registers
  t.registers(imported(0.5));
  EXPECT_DOUBLE_EQ(t.totals().importKWh, 10.0);
  t.registers(imported(1.5));
  EXPECT_DOUBLE_EQ(t.totals().importKWh, 11.0);
}

}  // namespace
