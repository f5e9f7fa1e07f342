// Tests of the field tables: the admin form's places are each taken once, so
// that the form, its page data and the order of missing-field messages are
// well defined, and only form fields are required.
#include "kelvara/config/config.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(ConfigFields, FormPlacesAreOneToNEachOnce) {
  std::vector<int> places;
  std::vector<std::string> keys;
  const Config config;
  forEachFormField(config, [&](const auto &field, const auto &) {
    places.push_back(field.formOrder);
    keys.emplace_back(field.key);
    EXPECT_TRUE(field.required) << field.key;
  });
  std::sort(places.begin(), places.end());
  std::vector<int> want(places.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    want[i] = static_cast<int>(i) + 1;
  EXPECT_EQ(places, want);
  EXPECT_EQ(keys, (std::vector<std::string>{"installation_date", "base_url", "api_key",
                                            "polled_smart_energy_summation", "fossil_percentage",
                                            "username", "name", "theme"}));
}

TEST(ConfigFields, FieldsOutsideTheFormAreNeitherPlacedNorRequired) {
  const auto check = [](const auto &field) {
    if (field.form == FormInput::kNone) {
      EXPECT_EQ(field.formOrder, 0) << field.key;
      EXPECT_FALSE(field.required) << field.key;
    }
  };
  forEachField<HomeAssistant>(check);
  forEachField<Sensors>(check);
  forEachField<Administrator>(check);
  forEachField<Dashboard>(check);
  forEachField<Link>(check);
}

} // namespace
} // namespace kelvara
