/*
 * Tests pin the conversion rules of the settings layer. to_whole_number turns a JSON value into an
 * int64, the setting_int, setting_bool and setting_text lookups read a key or fall back to a given
 * default, and Settings::from_map builds the typed settings from a JSON map with those same
 * conversions. Whole-number settings convert when value() is called, so a bad entry throws only
 * there and leaves the other settings usable.
 */
#include "core/base/settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/base/error.h"

namespace tarnwick::core {
namespace {

using J = nlohmann::ordered_json;

TEST(SettingsTest, WholeNumberConversions) {
  // Doubles are cut toward zero (7.9 gives 7, -3.7 gives -3), strings may carry surrounding spaces
  // and one sign, and booleans count as 1 and 0.
  const std::pair<J, std::int64_t> ok[] = {
      {J(40), 40},     {J(7.9), 7},      {J(-3.7), -3},   {J(" 12 "), 12}, {J("+5"), 5},
      {J("-3"), -3},   {J(true), 1},     {J(false), 0},   {J(0.0), 0},
  };
  for (const auto& [v, want] : ok) EXPECT_EQ(to_whole_number(v), want) << v.dump();
  // Rejected inputs are fractional or exponent text, a doubled sign, empty or non-numeric text,
  // null, containers, and a double too large for int64 such as 1e300.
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
  // A boolean given as text is false only when the text is empty, so "no" reads as true.
  EXPECT_FALSE(setting_bool(J{{"f", ""}}, "f", true));
  EXPECT_TRUE(setting_bool(J{{"f", "no"}}, "f", false));
  EXPECT_EQ(setting_text(s, "embed_model", "x"), "m");
  EXPECT_EQ(setting_text(s, "ollama_url", "u"), "u");
}

TEST(SettingsTest, TypedSettingsTakeDefaultsForWhatTheMapLacks) {
  // A map that is not a JSON object, null included, yields every default.
  for (const J& map : {J::object(), J(nullptr), J::array(), J("text")}) {
    const Settings s = Settings::from_map(map);
    EXPECT_EQ(s.passages.value(), 8) << map.dump();
    EXPECT_EQ(s.max_file_mb.value(), 40);
    EXPECT_TRUE(s.dense_enabled);
    EXPECT_TRUE(s.skip_hidden);
    EXPECT_FALSE(s.ocr_scanned_pdfs);
    EXPECT_TRUE(s.watch_folders);
    EXPECT_EQ(s.answer_length, "Standard");
    EXPECT_EQ(s.answer_backend, "auto");
    EXPECT_EQ(s.ollama_url, "");
    EXPECT_EQ(s.ollama_model, "llama3.1:8b");
    EXPECT_EQ(s.openrouter_api_key, "");
    EXPECT_EQ(s.openrouter_model, "");
    EXPECT_EQ(s.embed_model, "nomic-embed-text");
  }
}

// A null makes a boolean false, and a number given for a text setting becomes its text, so
// ollama_url set to 5 reads "5".
TEST(SettingsTest, TypedSettingsConvertAsTheLookupsDo) {
  const J map = {
      {"passages", " 12 "},       {"max_file_mb", 2.9},        {"dense_enabled", 0},
      {"skip_hidden", ""},        {"ocr_scanned_pdfs", "no"},  {"watch_folders", nullptr},
      {"answer_length", nullptr}, {"answer_backend", nullptr}, {"ollama_url", 5},
      {"ollama_model", "m"},      {"openrouter_api_key", "k"}, {"embed_model", nullptr}};
  const Settings s = Settings::from_map(map);
  EXPECT_EQ(s.passages.value(), 12);
  EXPECT_EQ(s.max_file_mb.value(), 2);
  EXPECT_FALSE(s.dense_enabled);
  EXPECT_FALSE(s.skip_hidden);
  EXPECT_TRUE(s.ocr_scanned_pdfs);
  EXPECT_FALSE(s.watch_folders);
  // The answer length shows a null as its JSON text; the model-server texts
  // take their defaults for it.
  EXPECT_EQ(s.answer_length, "null");
  EXPECT_EQ(s.answer_backend, "auto");
  EXPECT_EQ(s.embed_model, "nomic-embed-text");
  EXPECT_EQ(s.ollama_url, "5");
  EXPECT_EQ(s.ollama_model, "m");
  EXPECT_EQ(s.openrouter_api_key, "k");
}

// A whole number that cannot be converted fails where it is used, with the
// conversion's error, and spoils none of the other settings.
TEST(SettingsTest, AnUnconvertibleWholeNumberFailsOnlyWhereItIsUsed) {
  // "lots" is text that is not a number and fails with a value error, while an array is the wrong
  // JSON type and fails with a type error.
  const Settings s = Settings::from_map(J{{"max_file_mb", "lots"}, {"passages", J::array()}});
  const auto kind_of = [](const WholeSetting& setting) {
    try {
      setting.value();
    } catch (const Error& e) {
      return std::optional<ErrorKind>(e.kind());
    }
    return std::optional<ErrorKind>();
  };
  EXPECT_EQ(kind_of(s.max_file_mb), ErrorKind::kValueError);
  EXPECT_EQ(kind_of(s.passages), ErrorKind::kTypeError);
  EXPECT_TRUE(s.skip_hidden);
  EXPECT_EQ(s.embed_model, "nomic-embed-text");
}

}  // namespace
}  // namespace tarnwick::core
