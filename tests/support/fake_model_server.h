#pragma once
// An in-process stand-in for the model services, for tests: an HTTP server on
// 127.0.0.1 at a free port that answers the Ollama routes ("/api/tags",
// "/api/chat", "/api/embed") and the OpenRouter-style
// "/api/v1/chat/completions". Every route can be scripted per test (status,
// body, delay, malformed JSON, a reply trickled byte by byte, or no reply at
// all), and every request is recorded so tests can count probes.
//
// Thread-safe: the server answers on its own threads while the test scripts
// and inspects it. The destructor releases any request held without a reply.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct FakeReply {
  int status = 200;
  std::string body = "{}";
  int delay_ms = 0;           // wait this long before answering
  bool never_answer = false;  // hold the request, send nothing, until the server stops
  int trickle_ms = 0;         // send the body one byte at a time, this far apart
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;  // the Authorization header, empty when absent
  std::string content_type;
};

class FakeModelServer {
 public:
  // Starts listening; the default routes list no models, chat answers "ok",
  // embed answers every input with a small vector, chat completions answer "ok".
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:{port}".
  std::string url() const;
  int port() const;

  // Scripts one route (by path; the method is whatever the client sends).
  void set(const std::string& path, FakeReply reply);
  void set(const std::string& path, std::function<FakeReply(const SeenRequest&)> handler);

  // Shorthands for the usual scripts.
  void set_models(const std::vector<std::string>& names);
  void set_chat(const std::string& content);        // /api/chat
  void set_completion(const std::string& content);  // /api/v1/chat/completions

  // Every request so far, in arrival order; and how many went to `path`.
  std::vector<SeenRequest> requests() const;
  int count(const std::string& path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
