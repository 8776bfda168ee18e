/*
 * Checks that platform_words rewrites the whole words "this Mac" and "your Mac" to "this computer"
 * on non-Apple systems and leaves text unchanged on Apple. Words that only begin with Mac, such as
 * Macro, are never touched, and the tagline is rewritten the same way.
 */
#include "shell/platform_words.h"

#include <gtest/gtest.h>

#include "shell/brand.h"

namespace tarnwick::shell {
namespace {

TEST(PlatformWords, TheMachineIsCalledWhatThisSystemCallsIt) {
  struct Case {
    std::string text;
    std::string linux_text;
  };
  const Case cases[] = {
      {"Ask your library. Nothing leaves your Mac.",
       "Ask your library. Nothing leaves this computer."},
      {"answering through OpenRouter (leaves this Mac)",
       "answering through OpenRouter (leaves this computer)"},
      {"this Mac and your Mac", "this computer and this computer"},
      {"your Macro stays", "your Macro stays"},
      {"no machine named", "no machine named"},
  };
  // Each case expects the text unchanged on Apple and the rewritten form elsewhere.
  for (const auto& c : cases) {
#if defined(__APPLE__)
    EXPECT_EQ(platform_words(c.text), c.text);
#else
    EXPECT_EQ(platform_words(c.text), c.linux_text);
#endif
  }
#if !defined(__APPLE__)
  EXPECT_EQ(tagline(), "Ask your library. Nothing leaves this computer.");
#endif
}

}  // namespace
}  // namespace tarnwick::shell
