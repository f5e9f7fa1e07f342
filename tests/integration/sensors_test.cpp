// The sensors Home Assistant knows, through the real binary: the list the
// admin form offers (POST /admin/sensors, from GET /api/states), and a meter
// that counts in Wh, saved with its unit and read into kWh.
#include <thread>

#include <gtest/gtest.h>

#include "integration/admin_fixture.hpp"

namespace itest {
namespace {

class Sensors : public Admin {
protected:
  void SetUp() override {
    Admin::SetUp();
    if (IsSkipped())
      return;
    fake_.SetAttributes("sensor.attic_wh", R"({"unit_of_measurement":"Wh","device_class":"energy",)"
                                           R"("state_class":"total","friendly_name":"Attic"})");
    fake_.SetAttributes("sensor.power", R"({"unit_of_measurement":"W","device_class":"power",)"
                                        R"("state_class":"measurement","friendly_name":"Power"})");
    fake_.SetAttributes("sensor.battery",
                        R"({"unit_of_measurement":"%","friendly_name":"Phone \"battery\""})");
  }
};

// The list for the form's address and token, or the running ones; refused
// to anyone but the administrator and to other sites; Home Assistant's
// failures said as the notices say them.
TEST_F(Sensors, ListForTheAdministrator) {
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  const std::string listed =
      R"({"meters":[{"id":"sensor.attic_wh","name":"Attic","unit":"Wh"},)"
      R"({"id":"sensor.energy","name":"Energy meter","unit":"kWh"}],)"
      R"("shares":[{"id":"sensor.fossil","name":"Grid fossil fuel percentage","unit":"%"},)"
      R"({"id":"sensor.battery","name":"Phone \"battery\"","unit":"%"}]})";
  struct Case {
    const char *name;
    std::string form;
    std::vector<std::string> headers;
    int status;
    std::string body; ///< the whole answer, or the beginning of its error
  };
  const std::string form = FormBody({{"base_url", fake_.BaseURL()}, {"api_key", "tok"}});
  const Case cases[] = {
      {"the form's address and token", form, {session}, 200, listed},
      {"the running ones", "", {session}, 200, listed},
      {"from the page itself", form, {session, "Sec-Fetch-Site: same-origin"}, 200, listed},
      {"not logged in", form, {}, 403, R"({"error":"the administrator's session has ended")"},
      {"another site's page",
       form,
       {session, "Sec-Fetch-Site: cross-site"},
       403,
       R"({"error":"cross-origin request detected)"},
      {"a refused token",
       FormBody({{"base_url", fake_.BaseURL()}, {"api_key", "wrong"}}),
       {session},
       502,
       R"({"error":"Home Assistant answered 401 Unauthorized: it does not accept the access )"
       R"(token","advice":"Home Assistant refused the access token)"},
      {"an unreachable address",
       FormBody({{"base_url", "127.0.0.1:9"}, {"api_key", "tok"}}),
       {session},
       502,
       R"({"error":"GET )"},
      {"an address with a path",
       FormBody({{"base_url", "http://10.0.0.5/api"}, {"api_key", "t"}}),
       {session},
       400,
       R"({"error":"HomeAssistant base URL is badly formatted","advice":"The address has a path)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    auto r = app->PostForm("/admin/sensors", c.form, c.headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body);
      ASSERT_EQ(fake_.Requests().size(), 1u);
      EXPECT_EQ(fake_.Requests()[0].target, "/api/states");
    } else {
      EXPECT_TRUE(r->body.starts_with(c.body)) << r->body;
    }
  }
  auto get = app->Get("/admin/sensors", {session});
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->status, 405);
}

// A meter in Wh: the save keeps its unit beside its ID, and the cache holds
// its days in kWh, the same figures as a kWh meter's.
TEST_F(Sensors, MeterInWhIsSavedWithItsUnitAndReadInKWh) {
  std::vector<fakeha::State> wh;
  for (int k = kSeriesDays - 1; k >= 0; --k) {
    const int base = 1000 + 100 * (10 - k);
    wh.push_back({UTCInstant(SeriesDay(k) + 60), std::to_string(base * 1000)});
    wh.push_back({UTCInstant(SeriesDay(k) + 120), std::to_string((base + k + 1) * 1000)});
  }
  fake_.SetSeries("sensor.meter_wh", wh);
  fake_.SetAttributes("sensor.meter_wh", R"({"unit_of_measurement":"Wh","device_class":"energy",)"
                                         R"("state_class":"total_increasing"})");
  dir_.Write("config.json", runningConfig());
  auto app = launch();
  ASSERT_TRUE(app);
  const std::string session = logIn(*app);
  auto r = app->PostForm(
      "/admin",
      FormBody(with(runningForm(), {{"polled_smart_energy_summation", "sensor.meter_wh"}})),
      {session});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, ProbePage("DS", "Home", kSuccessNotice));
  const auto saved = dir_.Read("config.json").value_or("");
  EXPECT_NE(saved.find(R"("sensors":{"polled_smart_energy_summation":"sensor.meter_wh",)"
                       R"("polled_smart_energy_summation_unit":"Wh","fossil_percentage":)"),
            std::string::npos)
      << saved;

  // From 00:00 three days back, as a kWh meter's: 99 kWh on the first day
  // (the state in force at midnight counts), k + 1 kWh on the whole days.
  auto cache = ReadCache(dir_ / "database.db");
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(*cache, rowsFromThreeDaysBack());

  // After the restart the hourly update reads the Wh meter into kWh too.
  ASSERT_TRUE(ExecSQL(dir_ / "database.db", "DELETE FROM cache;"));
  ASSERT_TRUE(app->Get("/restart", {session}));
  ASSERT_TRUE(app->WaitExit(5s));
  auto again = launch();
  ASSERT_TRUE(again);
  cache = ReadCache(dir_ / "database.db");
  ASSERT_TRUE(cache) << cache.error().message();
  ASSERT_FALSE(cache->empty());
  EXPECT_EQ(cache->back().time, SeriesDay(0));
  EXPECT_EQ(cache->back().consumption, 99.0)
      << "today, the state in force at midnight included: 99000 Wh";
}

} // namespace
} // namespace itest
