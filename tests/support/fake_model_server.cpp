/*
 * Runs an httplib server on a background thread and sends every GET and POST, whatever its path,
 * to one method that records the request and picks a scripted reply by exact path. The route table
 * and the request log live in Impl behind one mutex, so tests can rescript or inspect the server
 * while it answers. Delays, held requests and trickled bodies all wait on one condition variable,
 * which the destructor wakes before stopping the server.
 */
#include "support/fake_model_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace tarnwick::testing {

using Handler = std::function<FakeReply(const SeenRequest&)>;

struct FakeModelServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable wake;
  // Set once, under the mutex, by the destructor; every wait in pause ends as soon as it is true.
  bool stopping = false;
  std::map<std::string, Handler> routes;
  std::vector<SeenRequest> seen;

  // Waits up to `ms` (forever when negative); false when the server is stopping.
  bool pause(int ms) {
    std::unique_lock lock(mutex);
    if (ms < 0) {
      wake.wait(lock, [&] { return stopping; });
    } else {
      wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    }
    return !stopping;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen_req{req.method, req.path, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type")};
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // The request is logged before a reply is chosen, so count() also includes unscripted paths
      // and requests still being held.
      seen.push_back(seen_req);
      auto it = routes.find(req.path);
      if (it != routes.end()) handler = it->second;
    }
    // The handler is copied under the lock but called outside it, so a slow handler, or one that
    // calls back into the server, does not block other requests. Unscripted paths get 404.
    FakeReply reply = handler ? handler(seen_req) : FakeReply{404, "404 page not found"};
    if (reply.never_answer) {
      // Holds the request until the destructor sets stopping; nothing is sent before then.
      pause(-1);
      res.status = 500;
      return;
    }
    // A delay cut short by shutdown returns without setting a status.
    if (reply.delay_ms > 0 && !pause(reply.delay_ms)) return;
    res.status = reply.status;
    if (reply.trickle_ms <= 0) {
      res.set_content(reply.body, "application/json");
      return;
    }
    auto body = std::make_shared<std::string>(reply.body);
    const int gap = reply.trickle_ms;
    // httplib calls the provider again with the next offset after each byte, so a 5 byte body with
    // trickle_ms 50 takes five calls about 50 ms apart. Returning false at shutdown ends the
    // response early. A shared_ptr holds the body because the provider runs after this method
    // returns.
    res.set_content_provider(body->size(), "application/json",
                             [this, body, gap](size_t offset, size_t, httplib::DataSink& sink) {
                               if (!pause(gap)) return false;
                               sink.write(body->data() + offset, 1);
                               return true;
                             });
  }
};

namespace {

FakeReply json_reply(const nlohmann::json& value) { return FakeReply{200, value.dump()}; }

// A small, deterministic vector per text: its length and two constants.
FakeReply embed_reply(const SeenRequest& req) {
  // Parsing is done without exceptions, so a malformed body is not an object and rows stay empty.
  auto payload = nlohmann::json::parse(req.body, nullptr, false);
  nlohmann::json rows = nlohmann::json::array();
  if (payload.is_object() && payload.contains("input") && payload["input"].is_array()) {
    for (const auto& text : payload["input"]) {
      // For input ["tea", "green"] the rows are [3, 1, 0.5] and [5, 1, 0.5]; a non-string entry
      // gets length 0.
      const double n = text.is_string() ? static_cast<double>(text.get<std::string>().size()) : 0;
      rows.push_back({n, 1.0, 0.5});
    }
  }
  return json_reply({{"model", payload.value("model", "")}, {"embeddings", rows}});
}

}  // namespace

FakeModelServer::FakeModelServer() : impl_(std::make_unique<Impl>()) {
  impl_->server.set_keep_alive_max_count(1);
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->answer(req, res);
  };
  // These patterns match every path, so the lookup happens in answer, and unscripted paths still
  // reach it and are recorded.
  impl_->server.Get(".*", route);
  impl_->server.Post(".*", route);
  set_models({});
  set_chat("ok");
  set_completion("ok");
  set("/api/embed", Handler(embed_reply));

  // Binds before the listener thread starts, so the port is known as soon as the constructor
  // returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake model server: cannot bind");
  // The spin that follows waits until the server runs, so a client can connect as soon as it reads
  // url().
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeModelServer::~FakeModelServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // stopping is set under the mutex, then every waiter is woken before the server stops, so
    // handlers in pause return and the listener thread can be joined.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeModelServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeModelServer::port() const { return impl_->port; }

void FakeModelServer::set(const std::string& path, FakeReply reply) {
  set(path, Handler([reply](const SeenRequest&) { return reply; }));
}

void FakeModelServer::set(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // A later set for the same path replaces the earlier script.
  impl_->routes[path] = std::move(handler);
}

void FakeModelServer::set_models(const std::vector<std::string>& names) {
  nlohmann::json models = nlohmann::json::array();
  for (const auto& n : names) models.push_back({{"name", n}, {"size", 1}});
  set("/api/tags", json_reply({{"models", models}}));
}

void FakeModelServer::set_chat(const std::string& content) {
  set("/api/chat", json_reply({{"model", "m"},
                               {"message", {{"role", "assistant"}, {"content", content}}},
                               {"done", true}}));
}

void FakeModelServer::set_completion(const std::string& content) {
  set("/api/v1/chat/completions",
      json_reply({{"id", "gen-1"},
                  {"choices",
                   {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}));
}

std::vector<SeenRequest> FakeModelServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

int FakeModelServer::count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  int n = 0;
  for (const auto& r : impl_->seen) n += r.path == path;
  return n;
}

void FakeModelServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

}  // namespace tarnwick::testing
