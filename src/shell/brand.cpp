/*
 * Builds the brand profile: an ordered JSON object of defaults, overlaid key by key with the
 * members of brand/<slug>.json. The slug comes from TWKD_BRAND, or the built-in slug when that is
 * unset. brand() loads it once into a function-local static. brand_text reads one key, passing
 * strings through platform_words and dumping other values as JSON.
 */
#include "shell/brand.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/runtime_files.h"
#include "shell/platform_words.h"

namespace tarnwick::shell {
namespace fs = std::filesystem;

const BrandMap& default_brand() {
  static const BrandMap defaults = [] {
    BrandMap m = BrandMap::object();
    m["slug"] = "tarnwick";
    m["app_name"] = "Tarnwick Documents";
    m["short_name"] = "Documents";
    m["bundle_id"] = "com.tarnwick.documents";
    m["support_dir_name"] = "Tarnwick Documents";
    m["tagline"] = "Ask your library. Nothing leaves your Mac.";
    m["empty_state"] =
        "Add a folder and this becomes a private search engine for everything in it.";
    m["ready_state"] =
        "Ask a question in plain language. Every answer comes back with the passages it was "
        "built from, and each one opens the file it is in.";
    m["website"] = "https://tarnwick.com/documents";
    return m;
  }();
  return defaults;
}

std::optional<fs::path> find_brand_dir() { return core::runtime_file("brand"); }

BrandMap load_brand() {
  const char* env = std::getenv("TWKD_BRAND");
  const std::string slug = env ? env : "tarnwick";
  BrandMap brand = default_brand();
  const std::optional<fs::path> dir = find_brand_dir();
  if (!dir) return brand;
  std::ifstream in(*dir / (slug + ".json"), std::ios::binary);
  if (!in) return brand;
  std::stringstream buf;
  buf << in.rdbuf();
  // With exceptions off, malformed JSON yields a discarded value, which the next line rejects.
  const BrandMap file = BrandMap::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded() || !file.is_object()) return brand;
  // Existing keys are replaced in place, so the default order holds; keys the defaults lack are
  // appended; values of any type are taken as they are.
  for (const auto& [key, value] : file.items()) brand[key] = value;
  return brand;
}

const BrandMap& brand() {
  static const BrandMap brand = load_brand();
  return brand;
}

std::string brand_text(const char* key) {
  const BrandMap& b = brand();
  auto it = b.find(key);
  if (it == b.end()) return "";
  if (it->is_string()) return platform_words(it->get<std::string>());
  // A non-string value such as the number 3 comes back as "3".
  return it->dump();
}

}  // namespace tarnwick::shell
