#include "core/base/settings.h"

#include <gtest/gtest.h>

#include "core/base/error.h"

namespace tarnwick::core {
namespace {

using J = nlohmann::ordered_json;

TEST(SettingsTest, WholeNumberConversions) {
  const std::pair<J, std::int64_t> ok[] = {
      {J(40), 40},     {J(7.9), 7},      {J(-3.7), -3},   {J(" 12 "), 12}, {J("+5"), 5},
      {J("-3"), -3},   {J(true), 1},     {J(false), 0},   {J(0.0), 0},
  };
  for (const auto& [v, want] : ok) EXPECT_EQ(to_whole_number(v), want) << v.dump();
  for (const J& bad : {J("4.5"), J("lots"), J(""), J("--3"), J("1e3"), J(nullptr), J::array(),
                       J::object(), J(1e300)}) {
    EXPECT_THROW(to_whole_number(bad), Error) << bad.dump();
  }
}

TEST(SettingsTest, LookupsFallBackWhenAbsent) {
  const J s = {{"passages", "9"}, {"dense_enabled", 0}, {"embed_model", "m"}};
  EXPECT_EQ(setting_int(s, "passages", 8), 9);
  EXPECT_EQ(setting_int(s, "max_file_mb", 40), 40);
  EXPECT_EQ(setting_int(J::object(), "passages", 8), 8);
  EXPECT_FALSE(setting_bool(s, "dense_enabled", true));
  EXPECT_TRUE(setting_bool(s, "skip_hidden", true));
  EXPECT_FALSE(setting_bool(J{{"f", ""}}, "f", true));
  EXPECT_TRUE(setting_bool(J{{"f", "no"}}, "f", false));
  EXPECT_EQ(setting_text(s, "embed_model", "x"), "m");
  EXPECT_EQ(setting_text(s, "ollama_url", "u"), "u");
}

}  // namespace
}  // namespace tarnwick::core
