/*
 * Tests the model backends against a fake local model server. Covered are address handling, model
 * listing, reachability probes, chat and embedding request bodies, reply parsing, and the error
 * text, size limits and time limits of post_json. It also covers how pick_answer_backend and
 * pick_embedder choose from settings. Each test starts its own FakeModelServer and checks the
 * requests that server recorded, so a request count shows whether a probe or a send happened.
 * kClosed gives a loopback port with nothing listening, so connection failures need no network.
 */
#include "core/models/llm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/settings.h"
#include "support/fake_model_server.h"

namespace tarnwick::core {
namespace {

using testing::FakeModelServer;
using testing::FakeReply;
using Json = nlohmann::ordered_json;

// Nothing listens on port 1 of the loopback interface.
constexpr const char* kClosed = "http://127.0.0.1:1";

// Parses a recorded request body as ordered JSON; a body that is not JSON throws and fails the
// calling test.
Json body_of(const testing::SeenRequest& r) { return Json::parse(r.body); }

// An empty address falls back to the default, and the two checks together tie kDefaultOllamaUrl to
// the loopback port shown.
TEST(OllamaBackend, AddressDefaultsAndLosesTrailingSlashes) {
  EXPECT_EQ(OllamaBackend("", "m").url(), "http://127.0.0.1:11434");
  EXPECT_EQ(OllamaBackend().url(), kDefaultOllamaUrl);

  FakeModelServer server;
  // All three trailing slashes are dropped, so url() equals the server's address and the chat
  // request goes to "/api/chat" without a doubled slash.
  OllamaBackend backend(server.url() + "///", "m");
  EXPECT_EQ(backend.url(), server.url());
  EXPECT_EQ(backend.complete("s", "u"), "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api/chat");
}

TEST(OllamaBackend, ListsModelsSortedAndMatchesNamesByTheirPartBeforeTheColon) {
  FakeModelServer server;
  server.set_models({"nomic-embed-text:latest", "llama3.1:70b", "Zeta", "alpha"});
  OllamaBackend backend(server.url());
  // Sorting is by plain byte order, so the capitalised "Zeta" comes before "alpha".
  EXPECT_EQ(backend.models(),
            (std::vector<std::string>{"Zeta", "alpha", "llama3.1:70b", "nomic-embed-text:latest"}));
  // has_model compares the part before the colon on both sides: "llama3.1:8b" matches the
  // installed "llama3.1:70b" because both reduce to "llama3.1". "llama3" does not match, so the
  // whole part must be equal, not just its start.
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {{"nomic-embed-text", true}, {"nomic-embed-text:latest", true},
               {"llama3.1:8b", true},      {"llama3.1", true},
               {"llama3", false},          {"mistral:7b", false}};
  for (const auto& c : cases) EXPECT_EQ(backend.has_model(c.name), c.expected) << c.name;
}

TEST(OllamaBackend, ModelListingGivesNothingOnAnyFailure) {
  struct Case {
    const char* what;
    FakeReply reply;
  } cases[] = {
      {"error status", {500, R"({"models":[{"name":"a"}]})"}},
      {"malformed JSON", {200, R"({"models":[{"name":"a"})"}},
      {"not UTF-8", {200, "{\"models\":[{\"name\":\"\xff\"}]}"}},
      {"no models key", {200, R"({"other":1})"}},
      {"entry without a name", {200, R"({"models":[{"name":"a"},{"size":2}]})"}},
      {"models not a list", {200, R"({"models":"a"})"}},
      {"reply not an object", {200, R"([1,2])"}},
  };
  // Each malformed listing gives an empty list rather than the good entries. The "entry without a
  // name" case has a valid "a" beside the bad entry, yet has_model("a") is still false.
  for (const auto& c : cases) {
    FakeModelServer server;
    server.set("/api/tags", c.reply);
    OllamaBackend backend(server.url(), "a");
    EXPECT_TRUE(backend.models().empty()) << c.what;
    EXPECT_FALSE(backend.has_model("a")) << c.what;
  }
  // A refused connection also gives an empty list instead of throwing.
  EXPECT_TRUE(OllamaBackend(kClosed).models().empty());
}

TEST(OllamaBackend, ReachableOnlyForStatus200AndAvailableOnlyWithAModel) {
  FakeModelServer server;
  // Reachability needs status 200, and availability also needs the configured model to be
  // installed.
  EXPECT_TRUE(OllamaBackend(server.url(), "m").server_reachable());
  EXPECT_TRUE(OllamaBackend(server.url(), "m").available());
  // The log is cleared first, so the zero count proves that an empty model name answers false
  // without any request.
  server.clear_requests();
  EXPECT_FALSE(OllamaBackend(server.url(), "").available());
  EXPECT_EQ(server.requests().size(), 0u) << "no probe without a model name";

  // A 204 reply with an empty body counts as unreachable, so status 200 alone is accepted.
  server.set("/api/tags", FakeReply{204, ""});
  EXPECT_FALSE(OllamaBackend(server.url(), "m").server_reachable());
  EXPECT_FALSE(OllamaBackend(kClosed, "m").server_reachable());
}

TEST(OllamaBackend, ProbeOfAServerThatNeverAnswersGivesUpAfterTwoSeconds) {
  FakeModelServer server;
  FakeReply silent;
  silent.never_answer = true;
  server.set("/api/tags", silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(OllamaBackend(server.url(), "m").available());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the probe really waited for its two-second time-out rather than
  // failing at once; the upper bound leaves room for scheduling.
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 6.0);
}

TEST(OllamaBackend, ChatSendsTheWholeRequestAndStripsTheReply) {
  FakeModelServer server;
  server.set_chat("  \n The answer [1].\n ");
  OllamaBackend backend(server.url(), "llama3.1:8b");
  // Whitespace and newlines around the reply are trimmed, while the bracketed citation marker
  // inside it is kept.
  EXPECT_EQ(backend.complete("system text", "user tëxt", 0.3), "The answer [1].");
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.authorization, "");
  EXPECT_EQ(
      r.body,
      R"({"model": "llama3.1:8b", "messages": [{"role": "system", "content": "system text"}, )"
      R"({"role": "user", "content": "user t\u00ebxt"}], "stream": false, )"
      R"("options": {"temperature": 0.3}})");
}

TEST(OllamaBackend, ChatRepliesWithoutContentGiveEmptyTextAndOddShapesFail) {
  struct Case {
    const char* body;
    // Missing, null, empty or blank content gives an empty string. A reply that is not an object,
    // a message that is not an object, or content that is not a string must throw some exception
    // other than BackendError.
    const char* expected;  // nullptr: fails, but not with BackendError
  } cases[] = {
      {R"({"message":{"content":"   "}})", ""},    {R"({"done":true})", ""},
      {R"({"message":{"role":"assistant"}})", ""}, {R"({"message":{"content":null}})", ""},
      {R"({"message":{"content":""}})", ""},       {R"([1])", nullptr},
      {R"({"message":"text"})", nullptr},          {R"({"message":{"content":5}})", nullptr},
  };
  for (const auto& c : cases) {
    FakeModelServer server;
    server.set("/api/chat", FakeReply{200, c.body});
    OllamaBackend backend(server.url(), "m");
    if (c.expected) {
      EXPECT_EQ(backend.complete("s", "u"), c.expected) << c.body;
    } else {
      // Reaching ADD_FAILURE means the call returned, and a BackendError also fails the test; any
      // other std::exception counts as a pass.
      try {
        backend.complete("s", "u");
        ADD_FAILURE() << "no failure for " << c.body;
      } catch (const BackendError&) {
        ADD_FAILURE() << "a reply of an odd shape is not a transport failure: " << c.body;
      } catch (const std::exception&) {
      }
    }
  }
}

// The error text is "HTTP <status>: " followed by at most 400 bytes of the body, with invalid
// UTF-8 replaced. Here the body is 1000 bytes, and its first three are two invalid bytes and '!'.
// The text keeps two three-byte replacements, '!' and 397 'x', which is 400 body bytes.
TEST(Post, FailuresBecomeBackendErrorsWithTheirOwnText) {
  FakeModelServer server;
  std::string long_body(1000, 'x');
  long_body.replace(0, 3, "\xff\xfe!");
  server.set("/long", FakeReply{500, long_body});
  try {
    post_json(server.url() + "/long", Json::object(), {}, 5);
    ADD_FAILURE() << "no failure";
  } catch (const BackendError& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::kBackendError);
    EXPECT_EQ(std::string(e.what()), "HTTP 500: \xEF\xBF\xBD\xEF\xBF\xBD!" + std::string(397, 'x'));
  }

  // A status-200 reply with truncated JSON, or with a string cut inside a UTF-8 sequence, is a
  // transport failure here. This differs from the odd shapes the chat tests expect.
  server.set("/bad-json", FakeReply{200, "{\"a\": "});
  server.set("/bad-utf8", FakeReply{200, "{\"a\": \"\xc3\"}"});
  for (const char* path : {"/bad-json", "/bad-utf8"}) {
    EXPECT_THROW(post_json(server.url() + path, Json::object(), {}, 5), BackendError) << path;
  }
  // A refused connection becomes a BackendError too, so callers need to catch only one type.
  EXPECT_THROW(post_json(std::string(kClosed) + "/x", Json::object(), {}, 5), BackendError);
  // Only web addresses are fetched, whatever the settings say.
  EXPECT_THROW(post_json("file:///etc/passwd", Json::object(), {}, 5), BackendError);
}

// The per-wait time-out is 1.0 s, yet the trickled reply arrives over about 2.3 s and still
// succeeds. So the time-out applies to each silent gap, and the overall limit, timeout times
// kRequestLimitFactor, must stay above that total.
TEST(Post, TimeOutBoundsEachWaitForDataNotTheWholeReply) {
  FakeModelServer server;
  FakeReply slow_stream{200, R"({"ok": 1234567})"};
  slow_stream.trickle_ms = 150;  // about 2.3 s in all, never silent for long
  server.set("/trickle", slow_stream);
  FakeReply late{200, R"({"ok": 1})"};
  late.delay_ms = 3000;
  server.set("/late", late);

  EXPECT_EQ(post_json(server.url() + "/trickle", Json::object(), {}, 1.0)["ok"], 1234567);
  const auto start = std::chrono::steady_clock::now();
  try {
    // With a 3 s delay before any byte and a 0.5 s time-out, the call must fail with "timed out"
    // in the message.
    post_json(server.url() + "/late", Json::object(), {}, 0.5);
    ADD_FAILURE() << "no time-out";
  } catch (const BackendError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  // Finishing under 2.5 s shows that the call gave up before the 3 s delayed reply arrived.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
}

TEST(Embedder, SendsBatchesOfSixteenAndJoinsTheVectorsInOrder) {
  FakeModelServer server;
  // The embedder sends its own model name, "embed-model", not the backend's chat model.
  Embedder embedder(OllamaBackend(server.url(), "chat-model"), "embed-model");
  std::vector<std::string> texts;
  for (int i = 0; i < 33; ++i) texts.push_back(std::string(i + 1, 'a'));
  auto vectors = embedder.embed(texts);
  ASSERT_EQ(vectors.size(), 33u);
  // Text i has i + 1 letters, and the fake server's vector starts with the input's length. So
  // vectors[i][0] == i + 1 proves the batches are joined back in input order.
  for (int i = 0; i < 33; ++i) EXPECT_EQ(vectors[i][0], i + 1) << i;

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : seen) {
    Json body = body_of(r);
    EXPECT_EQ(r.path, "/api/embed");
    EXPECT_EQ(body["model"], "embed-model");
    sizes.push_back(body["input"].size());
  }
  // 33 texts in batches of 16 give requests of 16, 16 and 1.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 1}));

  // An empty input returns at once and sends no request.
  server.clear_requests();
  EXPECT_TRUE(embedder.embed({}).empty());
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(Embedder, FirstFailingBatchFailsTheWholeCall) {
  FakeModelServer server;
  int calls = 0;
  // The counter makes the second batch fail with a 500 reply, while the others return a one-number
  // vector.
  server.set("/api/embed", [&calls](const testing::SeenRequest&) {
    return ++calls == 2 ? FakeReply{500, "boom"} : FakeReply{200, R"({"embeddings": [[1]]})"};
  });
  Embedder embedder(OllamaBackend(server.url()), "e");
  // 40 texts would take three batches (16, 16, 8). A count of 2 shows the third batch is never
  // sent after the failure.
  EXPECT_THROW(embedder.embed(std::vector<std::string>(40, "t")), BackendError);
  EXPECT_EQ(calls, 2);
}

TEST(OllamaBackend, EmbedWithoutVectorsFails) {
  // A missing, empty or null embeddings field fails with this fixed message. Each request still
  // carries the backend's own model "own".
  for (const char* body : {R"({})", R"({"embeddings": []})", R"({"embeddings": null})"}) {
    FakeModelServer server;
    server.set("/api/embed", FakeReply{200, body});
    try {
      OllamaBackend(server.url(), "own").embed({"a"});
      ADD_FAILURE() << body;
    } catch (const BackendError& e) {
      EXPECT_STREQ(e.what(), "no embeddings returned");
    }
    EXPECT_EQ(body_of(server.requests().at(0))["model"], "own");
  }
  FakeModelServer server;
  server.set("/api/embed", FakeReply{200, R"({"embeddings": [[1, "x"]]})"});
  // A vector holding a non-number throws the base Error type, which need not be a BackendError.
  EXPECT_THROW(OllamaBackend(server.url(), "own").embed({"a"}), Error);
}

TEST(OpenRouterBackend, SendsTheStrippedKeyOnlyInTheAuthorizationHeader) {
  FakeModelServer server;
  server.set_completion("  Paris [1]. ");
  // Whitespace around the key is trimmed, and the trailing slash on the base address is dropped.
  OpenRouterBackend backend("  sk-or-secret \n", "anthropic/claude-haiku-4.5", server.url() + "/");
  EXPECT_TRUE(backend.available());
  // This backend reports itself as not local, even though the fake server here is on loopback.
  EXPECT_FALSE(backend.local());
  EXPECT_EQ(backend.complete("sys", "usr"), "Paris [1].");
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.path, "/api/v1/chat/completions");
  EXPECT_EQ(r.authorization, "Bearer sk-or-secret");
  EXPECT_EQ(r.content_type, "application/json");
  // The default temperature of 0.1 sits at the top level, and no stream key is sent.
  EXPECT_EQ(r.body,
            R"({"model": "anthropic/claude-haiku-4.5", "messages": [{"role": "system", )"
            R"("content": "sys"}, {"role": "user", "content": "usr"}], "temperature": 0.1})");

  // A service that echoes the key in its error body does not get it into the error text.
  server.set("/api/v1/chat/completions", FakeReply{401, "bad key sk-or-secret given"});
  // The error text keeps its "HTTP 401: " prefix, while the key is removed from the quoted body.
  try {
    backend.complete("s", "u");
    ADD_FAILURE();
  } catch (const BackendError& e) {
    EXPECT_EQ(std::string(e.what()).find("sk-or-secret"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("HTTP 401: ", 0), 0u) << e.what();
  }
}

TEST(OpenRouterBackend, KeyNeverTravelsInTheClearOrUnsafely) {
  // A key made only of whitespace counts the same as no key.
  EXPECT_FALSE(OpenRouterBackend(" \t\n", "m").available());
  EXPECT_FALSE(OpenRouterBackend("", "m").available());
  // Plain HTTP to anything but this machine is refused before any connection.
  try {
    // Plain HTTP to a host that is not loopback fails with "unencrypted" in the message.
    OpenRouterBackend("k", "m", "http://example.invalid").complete("s", "u");
    ADD_FAILURE();
  } catch (const BackendError& e) {
    EXPECT_NE(std::string(e.what()).find("unencrypted"), std::string::npos);
  }
  FakeModelServer server;
  // A key containing a line break is refused, and the zero request count shows nothing reached the
  // server.
  EXPECT_THROW(OpenRouterBackend("a\r\nX-Evil: 1", "m", server.url()).complete("s", "u"),
               BackendError);
  EXPECT_EQ(server.requests().size(), 0u);
}

// Null content gives an empty string and other content is trimmed. Empty choices, an error object,
// a choice without a message, or a reply that is not an object throw an exception of any type.
TEST(OpenRouterBackend, RepliesWithoutAMessageFailAndNullContentIsEmpty) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"({"choices":[{"message":{"content":null}}]})", ""},
      {R"({"choices":[{"message":{"content":" x "}}]})", "x"},
      {R"({"choices":[]})", nullptr},
      {R"({"error":{"message":"no"}})", nullptr},
      {R"({"choices":[{"text":"x"}]})", nullptr},
      {R"("text")", nullptr},
  };
  for (const auto& c : cases) {
    FakeModelServer server;
    server.set("/api/v1/chat/completions", FakeReply{200, c.body});
    OpenRouterBackend backend("k", "m", server.url());
    if (c.expected) {
      EXPECT_EQ(backend.complete("s", "u"), c.expected) << c.body;
    } else {
      EXPECT_ANY_THROW(backend.complete("s", "u")) << c.body;
    }
  }
}

// Starts from ollama_url and then copies each extra key over it, so extra may also replace the
// address.
Settings settings_for(const std::string& url, Json extra = Json::object()) {
  Json s = {{"ollama_url", url}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return Settings::from_map(s);
}

// probes counts the /api/tags requests. "off" and an explicit "openrouter" never probe, and
// "ollama" with an empty model name does not probe either. An explicit "ollama" whose server is
// down stays off even with a saved key. Only auto, including an unknown value, falls back to
// openrouter.
TEST(PickAnswerBackend, ChoosesByTheSettingAndProbesAtMostOnce) {
  FakeModelServer up;
  FakeModelServer down;
  down.set("/api/tags", FakeReply{503, "starting"});
  struct Case {
    const char* what;
    bool server_up;
    Json extra;
    const char* name;
    int probes;
  } cases[] = {
      {"off", true, {{"answer_backend", "off"}}, "off", 0},
      {"auto, local up", true, Json::object(), "ollama", 1},
      {"ollama, local up", true, {{"answer_backend", "ollama"}}, "ollama", 1},
      {"ollama without a model name",
       true,
       {{"answer_backend", "ollama"}, {"ollama_model", ""}},
       "off",
       0},
      {"ollama down, key saved",
       false,
       {{"answer_backend", "ollama"}, {"openrouter_api_key", "k"}},
       "off",
       1},
      {"auto, down, key saved", false, {{"openrouter_api_key", "k"}}, "openrouter", 1},
      {"unknown choice acts as auto",
       false,
       {{"answer_backend", "cloud"}, {"openrouter_api_key", "k"}},
       "openrouter",
       1},
      {"auto, down, no key", false, Json::object(), "off", 1},
      {"openrouter with a key",
       true,
       {{"answer_backend", "openrouter"}, {"openrouter_api_key", "k"}},
       "openrouter",
       0},
      {"openrouter, blank key",
       true,
       {{"answer_backend", "openrouter"}, {"openrouter_api_key", "  "}},
       "off",
       0},
  };
  for (const auto& c : cases) {
    FakeModelServer& server = c.server_up ? up : down;
    server.clear_requests();
    auto [backend, name] = pick_answer_backend(settings_for(server.url(), c.extra));
    EXPECT_EQ(name, c.name) << c.what;
    // A null backend goes exactly with the name "off", and any other name must match
    // backend->name().
    EXPECT_EQ(backend != nullptr, name != "off") << c.what;
    if (backend) {
      EXPECT_EQ(backend->name(), name) << c.what;
    }
    EXPECT_EQ(server.count("/api/tags"), c.probes) << c.what;
  }
  // With default settings and the server up, the choice is a local OllamaBackend on "llama3.1:8b".
  // The cast relies on auto choosing Ollama when the server is up.
  auto [backend, name] = pick_answer_backend(settings_for(up.url()));
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->local());
  EXPECT_EQ(static_cast<OllamaBackend&>(*backend).model(), "llama3.1:8b");
}

// With the embedder enabled, two /api/tags requests are made whether or not the model is
// installed, and only one when the listing fails. If dense_enabled is false, 0, empty or null, or
// embed_model is empty, none is made.
TEST(PickEmbedder, ProbesTwiceWhenUpOnceWhenDownAndNeverWhenOff) {
  FakeModelServer server;
  server.set_models({"nomic-embed-text:latest"});
  struct Case {
    const char* what;
    Json extra;
    bool tags_ok;
    bool expected;
    int probes;
  } cases[] = {
      {"defaults", Json::object(), true, true, 2},
      {"dense_enabled true", {{"dense_enabled", true}}, true, true, 2},
      {"off by false", {{"dense_enabled", false}}, true, false, 0},
      {"off by zero", {{"dense_enabled", 0}}, true, false, 0},
      {"off by empty text", {{"dense_enabled", ""}}, true, false, 0},
      {"off by null", {{"dense_enabled", nullptr}}, true, false, 0},
      {"empty model name", {{"embed_model", ""}}, true, false, 0},
      {"model not installed", {{"embed_model", "mxbai-embed-large"}}, true, false, 2},
      {"server down", Json::object(), false, false, 1},
  };
  for (const auto& c : cases) {
    // Each case sets the listing again because the "server down" case replaces /api/tags with an
    // error.
    if (c.tags_ok) {
      server.set_models({"nomic-embed-text:latest"});
    } else {
      server.set("/api/tags", FakeReply{500, "down"});
    }
    server.clear_requests();
    auto embedder = pick_embedder(settings_for(server.url(), c.extra));
    EXPECT_EQ(embedder.has_value(), c.expected) << c.what;
    EXPECT_EQ(server.count("/api/tags"), c.probes) << c.what;
    // Every recorded request is a listing, so choosing an embedder never sends a trial embedding.
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.probes)) << c.what;
    if (embedder) {
      // The default embed model "nomic-embed-text" matches the installed "nomic-embed-text:latest"
      // by the part before the colon. The backend also takes that name as its model, and the batch
      // size is 16.
      EXPECT_EQ(embedder->model(), "nomic-embed-text");
      EXPECT_EQ(embedder->backend().model(), "nomic-embed-text");
      EXPECT_EQ(embedder->batch(), 16);
    }
  }
}

}  // namespace
}  // namespace tarnwick::core

namespace tarnwick::core {
namespace {

TEST(Post, AnOverallLimitEndsAReplyTrickledForever) {
  FakeModelServer server;
  FakeReply endless{200, "{\"ok\": \"" + std::string(200, 'x') + "\"}"};
  endless.trickle_ms = 50;  // never silent for long, but 10 s in all
  server.set("/endless", endless);
  const auto start = std::chrono::steady_clock::now();
  try {
    post_json(server.url() + "/endless", Json::object(), {}, 0.3);
    ADD_FAILURE() << "no time limit";
  } catch (const BackendError& e) {
    EXPECT_NE(std::string(e.what()).find("in all"), std::string::npos) << e.what();
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.3 * kRequestLimitFactor - 0.1);
  EXPECT_LT(took, 0.3 * kRequestLimitFactor + 2.0);
}

// Local means a loopback host: the empty default, any 127.x.x.x address, localhost in any case, or
// [::1], over http or https. Private network addresses, host names that only begin like loopback,
// and unparsable text are not local.
TEST(OllamaBackend, LocalOnlyOnALoopbackAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"http://127.0.0.1:11434", true},
      {"http://localhost:11434/", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:11434", true},
      {"http://127.8.9.10:11434", true},
      {"https://127.0.0.1", true},
      {"http://192.168.1.20:11434", false},
      {"http://10.0.0.1", false},
      {"https://ollama.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"not a url", false},
  };
  for (const auto& [url, local] : cases) {
    EXPECT_EQ(OllamaBackend(url, "m").local(), local) << url;
  }
}

// A key source that counts what it is asked.
struct CountingKeys : KeySource {
  // Counts each presence check separately from key reads.
  bool saved() const override {
    ++presence;
    return !value.empty();
  }
  std::string key() const override {
    ++reads;
    return value;
  }
  std::string value;
  // The counters are mutable because they change inside const overrides.
  mutable int presence = 0;
  mutable int reads = 0;
};

// available() asks only whether a key is saved; the key is read once per sent answer, and
// whitespace around it is trimmed.
TEST(OpenRouterBackend, KeyFromASourceIsReadOnlyWhenAnAnswerIsSent) {
  FakeModelServer server;
  server.set_completion("Paris [1].");
  auto keys = std::make_shared<CountingKeys>();
  OpenRouterBackend backend("", "m", keys, server.url());
  EXPECT_FALSE(backend.available());
  keys->value = " sk-from-keyring ";
  EXPECT_TRUE(backend.available());
  EXPECT_EQ(keys->reads, 0);
  EXPECT_EQ(backend.complete("s", "u"), "Paris [1].");
  EXPECT_EQ(keys->reads, 1);
  EXPECT_EQ(server.requests().at(0).authorization, "Bearer sk-from-keyring");
  // A key removed after the choice was made sends nothing.
  keys->value.clear();
  EXPECT_THROW(backend.complete("s", "u"), BackendError);
  EXPECT_EQ(server.requests().size(), 1u);
  // A key in the settings map is used as it stands; the source is never asked.
  auto unused = std::make_shared<CountingKeys>();
  // A key in the settings map makes the source unused, so neither counter moves.
  const auto [chosen, name] = pick_answer_backend(
      Settings::from_map({{"answer_backend", "openrouter"}, {"openrouter_api_key", "sk-map"}}),
      unused);
  EXPECT_EQ(name, "openrouter");
  EXPECT_EQ(unused->presence + unused->reads, 0);
  // With no key in the map and none saved, the source may be asked whether a key is saved, but it
  // is never read, and the result is off.
  const auto [off, off_name] =
      pick_answer_backend(Settings::from_map({{"answer_backend", "openrouter"}}), unused);
  EXPECT_EQ(off_name, "off");
  EXPECT_EQ(unused->reads, 0);
}

}  // namespace
}  // namespace tarnwick::core
