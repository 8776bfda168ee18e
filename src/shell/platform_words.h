#pragma once
// Texts that name the machine they run on. The product's sentences were
// written for the Mac ("Nothing leaves your Mac."); on every other system they
// say "this computer" instead. Pure, thread-safe.

#include <string>

namespace tarnwick::shell {

// `text` with "your Mac" and "this Mac" replaced by "this computer", except on
// macOS, where it is returned unchanged.
std::string platform_words(std::string text);

}  // namespace tarnwick::shell
