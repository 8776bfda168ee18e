#pragma once
// The brand profile: the product's name and the few sentences the window
// shows. Loaded once at start from brand/{slug}.json laid over `_DEFAULT`; the
// slug comes from TWKD_BRAND. Read-only after start, so thread-safe.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnwick::shell {

using BrandMap = nlohmann::ordered_json;

// The nine defaults, in order.
const BrandMap& _DEFAULT();

// Reads the profile chosen by TWKD_BRAND. Never fails: any problem with the
// file leaves the defaults in force, silently.
BrandMap load_brand();

// The directory profile files are looked for in: brand/ in the program's
// run-time folder (core/runtime_files.h), whether or not it exists; nullopt
// when the program's own location cannot be told (then the defaults apply).
std::optional<std::filesystem::path> _brand_dir();

// The profile of this process, loaded on first use and fixed afterwards.
const BrandMap& BRAND();

// The profile's values as text (a value that is not text is shown as JSON),
// with the machine named as the platform calls it (see platform_words).
std::string brand_text(const char* key);

inline std::string APP_NAME() { return brand_text("app_name"); }
inline std::string SHORT_NAME() { return brand_text("short_name"); }
inline std::string BUNDLE_ID() { return brand_text("bundle_id"); }
inline std::string SUPPORT_DIR_NAME() { return brand_text("support_dir_name"); }
inline std::string TAGLINE() { return brand_text("tagline"); }
inline std::string EMPTY_STATE() { return brand_text("empty_state"); }
inline std::string READY_STATE() { return brand_text("ready_state"); }
inline std::string WEBSITE() { return brand_text("website"); }

// The package version both front ends report.
inline constexpr const char* VERSION = "0.1.0";

}  // namespace tarnwick::shell
