// The list of sensors to pick from, read from GET /api/states replies of
// every shape, in pieces of every size.
#include "kelvara/history/sensor_list.hpp"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

// Both arguments are pasted in without escaping. The attributes are raw JSON text, which lets a
// test pass a string where an object belongs.
std::string state(std::string_view id, std::string_view attributes) {
  return R"({"entity_id":")" + std::string(id) + R"(","state":"1","attributes":)" +
         std::string(attributes) +
         R"(,"last_changed":"2025-01-01T00:00:00+00:00","context":{"id":"x","parent_id":null}})";
}

const std::string kMeterAttrs =
    R"({"state_class":"total_increasing","unit_of_measurement":"kWh","device_class":"energy",)"
    R"("friendly_name":"House meter"})";

// Reads `body` cut into pieces of `piece` bytes.
base::Result<SensorChoices> read(const std::string &body, std::size_t piece) {
  StatesReader reader;
  // An empty body makes no call to Feed at all, so Finish alone has to refuse it. Feeding stops at
  // the first error, and Finish is then not called.
  for (std::size_t at = 0; at < body.size(); at += piece)
    if (auto st = reader.Feed(std::string_view(body).substr(at, piece)); !st)
      return base::Fail(st.error());
  return reader.Finish();
}

TEST(SensorListTest, MetersAndShares) {
  // One friendly name holds escaped quotes, a brace and a bracket, which must not be taken for
  // structure when the list is cut into objects. The entry whose attributes are a string is passed
  // over and does not spoil the list.
  const std::string body =
      "[\n  " + state("sensor.house", kMeterAttrs) + ",\n" +
      state("sensor.solar_wh",
            R"({"state_class":"total","unit_of_measurement":"Wh","device_class":"energy",)"
            R"("friendly_name":"Attic \"solar\" {Wh]"})") +
      "," +
      state("sensor.grid_mwh", R"({"state_class":"total_increasing","unit_of_measurement":"MWh",)"
                               R"("device_class":"energy"})") +
      "," +
      state("sensor.power", R"({"state_class":"measurement","unit_of_measurement":"W",)"
                            R"("device_class":"power","friendly_name":"Power"})") +
      "," +
      state("sensor.gas", R"({"state_class":"total_increasing","unit_of_measurement":"kWh",)"
                          R"("device_class":"gas"})") +
      "," +
      state("sensor.meter_gj", R"({"state_class":"total_increasing","unit_of_measurement":"GJ",)"
                               R"("device_class":"energy"})") +
      "," +
      state("sensor.energy_now", R"({"state_class":"measurement","unit_of_measurement":"kWh",)"
                                 R"("device_class":"energy"})") +
      "," + state("sensor.battery", R"({"unit_of_measurement":"%","friendly_name":"Battery"})") +
      "," +
      state("sensor.electricity_maps_grid_fossil_fuel_percentage",
            R"({"unit_of_measurement":"%","state_class":"measurement",)"
            R"("friendly_name":"Grid fossil fuel percentage"})") +
      "," + state("light.kitchen", R"({"friendly_name":"Kitchen"})") + "," +
      state("sensor.odd", R"("not an object")") + "\n]\n";
  // A meter needs the device class energy, a total or total_increasing state class and a known
  // unit; the entries with gas, GJ, W or measurement each miss one of these. The list is not in
  // the order of the body, where sensor.house comes first, and an entry without a friendly name
  // shows its id.
  const std::vector<SensorChoice> meters = {
      {"sensor.solar_wh", "Attic \"solar\" {Wh]", "Wh"},
      {"sensor.house", "House meter", "kWh"},
      {"sensor.grid_mwh", "sensor.grid_mwh", "MWh"},
  };
  // The unit % is enough for a share: the battery has no state class. The fossil percentage stands
  // before Battery although it comes later both in the body and in the alphabet.
  const std::vector<SensorChoice> shares = {
      {"sensor.electricity_maps_grid_fossil_fuel_percentage", "Grid fossil fuel percentage", "%"},
      {"sensor.battery", "Battery", "%"},
  };
  // Whole, byte by byte, and two sizes that cut at arbitrary places: an entry may be split
  // anywhere, even inside an escape.
  for (std::size_t piece : {body.size(), std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
    SCOPED_TRACE(piece);
    auto found = read(body, piece);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->meters, meters);
    EXPECT_EQ(found->shares, shares);
  }
}

TEST(SensorListTest, WhatIsNotAListOfStates) {
  struct Case {
    const char *name;
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {"empty list", " [ ] ", true},
      {"one state", "[" + state("sensor.house", kMeterAttrs) + "]", true},
      {"nothing", "", false},
      {"an object", R"({"message":"x"})", false},
      {"a list of numbers", "[1,2]", false},
      {"trailing comma", "[" + state("sensor.house", kMeterAttrs) + ",]", false},
      {"missing comma", "[" + state("a", "{}") + state("b", "{}") + "]", false},
      {"cut short", "[" + state("sensor.house", kMeterAttrs), false},
      {"cut inside a string", R"([{"entity_id":"sens)", false},
      {"bad object", R"([{"entity_id":}])", false},
      {"more after the list", "[] []", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // 1000 is longer than the bodies above and feeds them whole. A body cut short shows itself
    // only at the end, so the failure may come from Feed or from Finish; the helper reports both
    // alike.
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}}) {
      auto found = read(c.body, piece);
      EXPECT_EQ(found.has_value(), c.valid) << (found ? "" : found.error().message());
    }
  }
}

} // namespace
} // namespace kelvara
