// Model servers that misbehave: silent, slow, huge or malformed replies. Every
// call ends within its time-out, memory stays bounded and an answer falls back
// to quoting the passages.

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/library/library.h"
#include "core/models/llm.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using testing::FakeModelServer;
using testing::FakeReply;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// Uses the steady clock, so a change to the wall clock cannot skew the time bounds.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ModelFaults, RepliesPastTheSizeCapFailInsteadOfGrowing) {
  FakeModelServer server;
  // kMaxReplyBytes spaces plus two brackets put the body two bytes past the cap, so it must be
  // refused with a fixed message instead of being buffered.
  server.set("/huge", FakeReply{200, "[" + std::string(kMaxReplyBytes, ' ') + "]"});
  try {
    post_json(server.url() + "/huge", Json::object(), {}, 10);
    ADD_FAILURE() << "an oversized reply was accepted";
  } catch (const BackendError& e) {
    EXPECT_EQ(std::string(e.what()), "the reply is larger than 64 MiB");
  }
  // Just under the cap is still read.
  server.set("/big", FakeReply{200, "[" + std::string(1 << 20, ' ') + "]"});
  // One MiB plus two bytes is far below the cap and parses to a JSON array.
  EXPECT_TRUE(post_json(server.url() + "/big", Json::object(), {}, 10).is_array());
}

TEST(ModelFaults, AnswersFallBackToQuotingWhateverTheChatReplyIs) {
  TempDir dir;
  dir.write("docs/tides.md", "# Tides\n\nThe harbour gate closes at high tide every evening.\n");
  FakeModelServer server;
  server.set_models({"llama3.1:8b"});
  // Dense retrieval is off and the answer backend is forced to ollama, so each fault below reaches
  // the chat request.
  Library lib(dir / "library.sqlite3",
              SettingsMap{{"answer_backend", "ollama"}, {"dense_enabled", false},
                          {"ollama_url", server.url()}});
  ASSERT_TRUE(lib.add_folder((dir / "docs").string()));
  lib.scan();

  // A body cut off mid-object and sent in slow pieces.
  FakeReply trickled_garbage{200, "{\"message\": {\"content\": "};
  trickled_garbage.trickle_ms = 20;
  const std::vector<std::pair<std::string, FakeReply>> replies = {
      {"malformed JSON", FakeReply{200, "{\"message\": [}"}},
      {"not UTF-8", FakeReply{200, "{\"message\": {\"content\": \"\xff\"}}"}},
      {"wrong shape", FakeReply{200, "[1, 2, 3]"}},
      {"error status", FakeReply{500, "upstream exploded"}},
      {"empty body", FakeReply{200, ""}},
      {"trickled and cut off", trickled_garbage},
      {"huge", FakeReply{200, std::string(kMaxReplyBytes + 10, 'x')}},
  };
  for (const auto& [what, reply] : replies) {
    server.set("/api/chat", reply);
    const auto start = std::chrono::steady_clock::now();
    // For every fault the answer must fall back to "extractive": the scanned passage quoting "high
    // tide", with exactly one citation, within 30 s.
    const Answer a = lib.ask("When does the harbour gate close?");
    EXPECT_LT(seconds_since(start), 30.0) << what;
    EXPECT_EQ(a.backend, "extractive") << what;
    EXPECT_NE(a.text.find("high tide"), std::string::npos) << what << ": " << a.text;
    ASSERT_EQ(a.citations.size(), 1u) << what;
  }
}

TEST(ModelFaults, ProbesOfASilentServerEndWithinTheirTimeOut) {
  FakeModelServer server;
  FakeReply silent;
  silent.never_answer = true;
  server.set("/api/tags", silent);
  TempDir dir;
  Library lib(dir / "library.sqlite3",
              SettingsMap{{"answer_backend", "auto"}, {"dense_enabled", true},
                          {"ollama_url", server.url()}});
  const auto start = std::chrono::steady_clock::now();
  // Auto answer selection and the enabled embedder each probe the silent listing once.
  const Json status = lib.status();
  // One probe for the answer backend and one for the embedder, 2 s each at most.
  EXPECT_LT(seconds_since(start), 2.0 * kProbeTimeoutS + 1.5);
  // Both probes time out, so there is no answer backend and the embed model is empty.
  EXPECT_EQ(status["answer_backend"], "off");
  EXPECT_EQ(status["embed_model"], "");
}

}  // namespace
}  // namespace tarnwick::core
