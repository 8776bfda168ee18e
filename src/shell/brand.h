#pragma once
// The brand profile: the product's name and the few sentences the window
// shows. Loaded once at start from brand/{slug}.json laid over `default_brand`; the
// slug comes from TWKD_BRAND. Read-only after start, so thread-safe.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnwick::shell {

using BrandMap = nlohmann::ordered_json;

// The nine defaults, in order.
const BrandMap& default_brand();

// Reads the profile chosen by TWKD_BRAND. Never fails: any problem with the
// file leaves the defaults in force, silently.
BrandMap load_brand();

// The directory profile files are looked for in: brand/ in the program's
// run-time folder (core/base/runtime_files.h), whether or not it exists; nullopt
// when the program's own location cannot be told (then the defaults apply).
std::optional<std::filesystem::path> find_brand_dir();

// The profile of this process, loaded on first use and fixed afterwards.
const BrandMap& brand();

// The profile's values as text (a value that is not text is shown as JSON),
// with the machine named as the platform calls it (see platform_words).
std::string brand_text(const char* key);

inline std::string app_name() { return brand_text("app_name"); }
inline std::string short_name() { return brand_text("short_name"); }
inline std::string bundle_id() { return brand_text("bundle_id"); }
inline std::string support_dir_name() { return brand_text("support_dir_name"); }
inline std::string tagline() { return brand_text("tagline"); }
inline std::string empty_state() { return brand_text("empty_state"); }
inline std::string ready_state() { return brand_text("ready_state"); }
inline std::string website() { return brand_text("website"); }

// The package version both front ends report.
inline constexpr const char* kVersion = "0.1.0";

}  // namespace tarnwick::shell
