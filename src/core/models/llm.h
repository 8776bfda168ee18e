#pragma once
// Clients for the two outside model services: a local Ollama server (answers and
// every embedding) and OpenRouter (answers only, with the user's own key), the
// batching Embedder, and the two choosers that turn the settings into a ready
// client.
//
// Every request stands alone: one HTTP exchange per call, no connection or
// state shared between calls, so any thread may use any client at any time.
// Each request blocks its thread until the reply or the time-out; a time-out
// bounds the connection attempt and every wait for data, so a server that
// trickles bytes keeps a request alive while a silent one fails on time.
//
// Probes (`server_reachable`, `models`, `has_model`, `available`) and the choosers
// never fail: they answer yes or no. Requests fail with BackendError.
//
// The OpenRouter key travels only in the Authorization header, only over TLS
// (or to a loopback address, which never leaves the machine), and never appears
// in an error text.

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace tarnwick::core {

struct Settings;

inline constexpr int kChatTimeoutS = 180;
inline constexpr int kProbeTimeoutS = 2;
inline constexpr int kEmbedTimeoutS = 120;
// The largest reply body read from a model service (64 MiB); a longer one fails
// the request instead of growing memory for as long as the server sends.
inline constexpr std::size_t kMaxReplyBytes = 64u * 1024 * 1024;

// The Ollama server on this machine's loopback interface, plain HTTP.
inline constexpr const char* kDefaultOllamaUrl = "http://127.0.0.1:11434";
// The public OpenRouter service; its chat endpoint is "/api/v1/chat/completions".
inline constexpr const char* kOpenrouterUrl = "https://openrouter.ai";

// Each request also ends once it has taken this many times its time-out in
// all, however steadily the server trickles bytes.
inline constexpr int kRequestLimitFactor = 5;

// Where the OpenRouter key comes from when the settings map does not carry it:
// a process that keeps the key out of its memory (the agent server) reads it
// only when an answer is about to go to OpenRouter. Used from the thread that
// answers; implementations need not be thread-safe.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Whether a key is saved, without reading it; false when that cannot be told.
  virtual bool saved() const = 0;
  // The saved key, or "" when there is none or it cannot be read.
  virtual std::string key() const = 0;
};

// A failed request to a model service: no connection, a time-out, an error
// status ("HTTP {code}: {body}") or a success body that is not UTF-8 JSON.
class BackendError : public Error {
 public:
  explicit BackendError(const std::string& message) : Error(ErrorKind::kBackendError, message) {}
};

using Vector = std::vector<double>;

// The common POST of both clients: sends `payload` as one-line ASCII JSON to
// `url` with `headers` (full "Name: value" lines) under `timeout_s` and returns
// the parsed reply of a 2xx status. Throws BackendError otherwise. Any text of
// `secret` (when not empty) is masked out of error messages.
nlohmann::ordered_json post_json(const std::string& url, const nlohmann::ordered_json& payload,
                             const std::vector<std::string>& headers, double timeout_s,
                             std::string_view secret = {});

// Something that writes answers: the chat half of both clients.
class AnswerBackend {
 public:
  virtual ~AnswerBackend() = default;
  virtual std::string name() const = 0;  // "ollama" or "openrouter"
  virtual bool local() const = 0;        // true when nothing leaves the machine
  virtual bool available() const = 0;
  // The model's reply with surrounding white space removed, possibly empty.
  // Throws BackendError for a failed request, Error("BadReply") for a reply of
  // an unexpected shape.
  virtual std::string complete(std::string_view system, std::string_view user,
                               double temperature) const = 0;
  std::string complete(std::string_view system, std::string_view user) const {
    return complete(system, user, 0.1);
  }
};

// Something that turns texts into vectors, one per text, in order.
class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  virtual std::vector<Vector> embed(const std::vector<std::string>& texts) const = 0;
};

// Client of one Ollama server. Immutable after construction; thread-safe.
class OllamaBackend : public AnswerBackend {
 public:
  // An empty `url` means the default local address; trailing "/" are removed.
  explicit OllamaBackend(std::string_view url = {}, std::string model = {});

  std::string name() const override { return "ollama"; }
  // Nothing leaves the machine only when the server is on a loopback address.
  bool local() const override;
  const std::string& url() const { return url_; }
  const std::string& model() const { return model_; }

  // True when a model is configured and the server answers the probe.
  bool available() const override;
  // GET /api/tags answered with status 200 within the probe time-out.
  bool server_reachable() const;
  // Installed model names, sorted; empty on any failure.
  std::vector<std::string> models() const;
  // True when `name` is installed, or installed under another ":tag".
  bool has_model(std::string_view name) const;

  std::string complete(std::string_view system, std::string_view user,
                       double temperature) const override;
  using AnswerBackend::complete;

  // One vector per text from POST /api/embed, with `model` or, when empty,
  // the backend's own model. Throws BackendError "no embeddings returned" for a
  // reply without vectors.
  std::vector<Vector> embed(const std::vector<std::string>& texts,
                            std::string_view model = {}) const;

 private:
  std::string url_;
  std::string model_;
};

// Client of the OpenRouter chat-completions service. The base address is a
// parameter so tests can point it at a local server. Thread-safe.
class OpenRouterBackend : public AnswerBackend {
 public:
  OpenRouterBackend(std::string_view api_key, std::string model,
                    std::string base_url = kOpenrouterUrl);
  // With an empty `api_key`, the key is asked of `keys` (when given): whether
  // one is saved by `available`, the key itself only by `complete`. Then the
  // backend is as thread-safe as `keys`.
  OpenRouterBackend(std::string_view api_key, std::string model,
                    std::shared_ptr<const KeySource> keys, std::string base_url = kOpenrouterUrl);

  std::string name() const override { return "openrouter"; }
  bool local() const override { return false; }
  const std::string& model() const { return model_; }

  // True when a key (not only white space) is configured or saved in `keys`.
  bool available() const override;
  // Refuses (BackendError) to send the key over plain HTTP to any host other
  // than a loopback address.
  std::string complete(std::string_view system, std::string_view user,
                       double temperature) const override;
  using AnswerBackend::complete;

 private:
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  std::shared_ptr<const KeySource> keys_;
};

// Embeds through an Ollama server in batches. Thread-safe.
class Embedder : public TextEmbedder {
 public:
  explicit Embedder(OllamaBackend backend, std::string model, int batch = 16);

  const OllamaBackend& backend() const { return backend_; }
  const std::string& model() const { return model_; }
  int batch() const { return batch_; }

  // Server reachable and the model installed.
  bool available() const;
  // Batches of `batch` texts in order; the first failing batch fails the call.
  std::vector<Vector> embed(const std::vector<std::string>& texts) const override;

 private:
  OllamaBackend backend_;
  std::string model_;
  int batch_;
};

// The backend to answer with, per the `answer_backend` setting, and its name
// ("ollama", "openrouter" or "off"; the backend is null for "off"). An empty
// `openrouter_api_key` leaves the key to `keys`, when given. Never fails.
std::pair<std::unique_ptr<AnswerBackend>, std::string> pick_answer_backend(
    const Settings& settings, std::shared_ptr<const KeySource> keys = nullptr);

// An embedder when embeddings are on and the local server has the model.
// Never fails.
std::optional<Embedder> pick_embedder(const Settings& settings);

}  // namespace tarnwick::core
