/*
 * Talks to Ollama and OpenRouter over HTTP through libcurl, which is loaded on the first call.
 * Every exchange goes through request, which drives one easy handle in a private multi loop under
 * a silence time-out and an overall limit. post_json then checks the status and parses JSON, and
 * each backend checks the reply's shape. Error texts pass through mask so the OpenRouter key never
 * shows, and the choosers build both backends from the settings and probe them.
 */
#include "core/models/llm.h"

// The type-checking wrappers of curl's header are macros that would call the
// library's own functions, which this program loads on first use instead.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#undef curl_easy_setopt
#undef curl_easy_getinfo

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/lazy_library.h"
#include "core/models/loopback_port.h"
#include "core/base/settings.h"
#include "core/base/utf8.h"

namespace tarnwick::core {
namespace {

namespace curl {

// A function-local static, so the library object is made on first use and shared by every lazy
// function below.
LazyLibrary& library() {
  static LazyLibrary curl("libcurl.so.4");
  return curl;
}
// The failure path of each lazy function when the library or a symbol cannot be loaded; the probes
// catch this exception and answer no.
[[noreturn]] void unavailable(const std::string& why) {
  throw BackendError("HTTP support could not be loaded: " + why);
}
TWKD_LAZY_FUNCTION(library(), unavailable, curl_easy_cleanup)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_easy_getinfo)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_easy_init)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_easy_setopt)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_easy_strerror)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_free)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_global_init)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_multi_add_handle)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_multi_cleanup)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_multi_info_read)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_multi_init)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_multi_perform)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_multi_poll)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_multi_remove_handle)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_multi_strerror)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_slist_append)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_slist_free_all)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_url)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_url_cleanup)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_url_get)
TWKD_LAZY_FUNCTION(library(), unavailable, curl_url_set)

}  // namespace curl

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Loopback names: requests to them never go through a proxy, and they are the
// only hosts that may receive the OpenRouter key over plain HTTP.
constexpr const char* kLoopback = "127.0.0.1,localhost,::1,[::1]";

// curl_global_init runs once for the process before any handle is made, whichever thread arrives
// first.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Replaces each occurrence of `secret` with "***", resuming the search just past the inserted
// stars: secret "abc" in "x=abc&y=abc" gives "x=***&y=***". An empty secret would match
// everywhere, so the text is returned as is.
std::string mask(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// State shared with the two curl callbacks for one request: the body so far, when data last moved
// (the silence clock) and the last byte counts seen.
struct Transfer {
  std::string body;
  Clock::time_point last_data;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool too_large = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Written as a subtraction so the sum cannot overflow; body.size() never exceeds kMaxReplyBytes
  // because a chunk that would pass it is refused whole.
  if (size * count > kMaxReplyBytes - t->body.size()) {
    t->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->body.append(data, size * count);
  t->last_data = Clock::now();
  return size * count;
}

// Restarts the silence clock whenever the download or upload count moves, so a slow upload of a
// large body also keeps the request alive.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_data = Clock::now();
  }
  return 0;
}

struct HttpReply {
  long status = 0;
  std::string body;
};

// Deleters so each curl object is released on every throw below.
struct EasyDeleter {
  void operator()(CURL* h) const { curl::curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl::curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl::curl_slist_free_all(l); }
};

// Seconds without trailing zeros: 900.0 gives "900", and 0.5 gives "0.500000" and then "0.5".
std::string seconds_text(double s) {
  if (s == std::floor(s)) return std::to_string(static_cast<long long>(s));
  std::string t = std::to_string(s);
  while (!t.empty() && t.back() == '0') t.pop_back();
  return t;
}

// One HTTP exchange. `body` present makes it a POST. Transport failures and the
// time-out throw BackendError; any status is returned to the caller.
HttpReply request(const std::string& url, const std::optional<std::string>& body,
                  const std::vector<std::string>& headers, double timeout_s,
                  std::string_view secret) {
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl::curl_easy_init());
  // Declared after the easy handle, so it is cleaned up first when the function leaves.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl::curl_multi_init());
  if (!easy || !multi) throw BackendError("could not start an HTTP request");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& line : headers) {
    curl_slist* next = curl::curl_slist_append(list.get(), line.c_str());
    if (!next) throw BackendError("could not start an HTTP request");
    // The old head is released before reset: after the first line, append returns the same head,
    // and resetting to an equal pointer would free the list. When append fails, the old list is
    // still owned and gets freed.
    list.release();
    list.reset(next);
  }
  // Without this curl may wait for a "100 Continue" before sending a large body.
  if (body) {
    curl_slist* next = curl::curl_slist_append(list.get(), "Expect:");
    if (!next) throw BackendError("could not start an HTTP request");
    list.release();
    list.reset(next);
  }

  Transfer t;
  char error[CURL_ERROR_SIZE] = {0};
  // At least 1 ms, so a fraction of a millisecond does not truncate to 0 and end the wait at once.
  const long timeout_ms = std::max(1L, static_cast<long>(timeout_s * 1000));
  // Only HTTP(S), never file:// or another scheme a setting may name; a curl
  // that cannot be held to that is not used at all.
  if (curl::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    throw BackendError("the HTTP library cannot be restricted to HTTP and HTTPS");
  }
  curl::curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, since any thread may make a request.
  curl::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl::curl_easy_setopt(h, CURLOPT_NOPROXY, kLoopback);
  // curl bounds only the connect; the waits for data are bounded by the loop below.
  curl::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl::curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl::curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl::curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl::curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // An empty encoding list makes curl offer every encoding it supports and decode the reply, so
  // kMaxReplyBytes counts decoded bytes.
  curl::curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (list) curl::curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (body) {
    curl::curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl::curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl::curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  // Our own loop instead of curl_easy_perform: it wakes every 50 ms, so the
  // time-out for a silent server is kept to within that, not to curl's
  // once-a-second progress tick.
  curl::curl_multi_add_handle(multi.get(), h);
  // The silence clock starts at the hand-over, and the deadline is the overall limit: 180 s gives
  // a 180 s silence bound and 900 s in all.
  t.last_data = Clock::now();
  const Clock::time_point deadline =
      t.last_data + std::chrono::milliseconds(timeout_ms) * kRequestLimitFactor;
  CURLcode result = CURLE_OK;
  bool done = false;
  bool timed_out = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl::curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl::curl_multi_remove_handle(multi.get(), h);
      throw BackendError(curl::curl_multi_strerror(mc));
    }
    int left = 0;
    // Drains every queued message; only CURLMSG_DONE carries the transfer's result.
    while (CURLMsg* msg = curl::curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    // A running count of 0 without a DONE message also ends the loop, leaving result at CURLE_OK.
    if (done || running == 0) break;
    const Clock::time_point now = Clock::now();
    // Either limit ends the wait; which one fired is told apart after the loop.
    if (now - t.last_data >= std::chrono::milliseconds(timeout_ms) || now >= deadline) {
      timed_out = true;
      break;
    }
    // Waits up to 50 ms for activity, so both limits are checked at least that often.
    curl::curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  // Removed before any throw below, while both handles are still alive.
  curl::curl_multi_remove_handle(multi.get(), h);

  // The overall limit is reported first, since a silence that runs into the deadline ends there
  // too.
  if (timed_out && Clock::now() >= deadline) {
    throw BackendError("the server at " + mask(url, secret) + " took longer than " +
                       seconds_text(timeout_s * kRequestLimitFactor) + " s in all");
  }
  if (timed_out) {
    throw BackendError("timed out after " + seconds_text(timeout_s) +
                       " s waiting for the server at " + mask(url, secret));
  }
  // Checked before result: the refused chunk also made curl end with a write error, whose text
  // would hide the cause.
  if (t.too_large) {
    throw BackendError("the reply is larger than " + std::to_string(kMaxReplyBytes >> 20) +
                       " MiB");
  }
  if (result != CURLE_OK) {
    // The error buffer holds curl's more specific text when it was filled; either text is made
    // valid UTF-8 and masked, since it may quote the address.
    std::string text = error[0] ? std::string(error) : curl::curl_easy_strerror(result);
    throw BackendError(mask(utf8::sanitize(text), secret));
  }
  HttpReply reply;
  // Any finished status, 4xx and 5xx included, goes back to the caller.
  curl::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(t.body);
  return reply;
}

// "HTTP {code}: {body}" with the body as UTF-8 (bad bytes as U+FFFD), cut to
// its first 400 code points.
std::string status_error(long status, const std::string& body) {
  // Cut by code points, not bytes, so a multi-byte character is never split.
  std::u32string text = utf8::to_u32(body);
  if (text.size() > 400) text.resize(400);
  return "HTTP " + std::to_string(status) + ": " + utf8::from_u32(text);
}

Json parse_reply(const std::string& body) {
  // Checked before parsing, so a reply with bad bytes fails with its own message.
  if (!utf8::valid(body)) throw BackendError("the reply is not valid UTF-8");
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    throw BackendError(std::string("the reply is not valid JSON: ") + e.what());
  }
}

[[noreturn]] void bad_reply(const std::string& what) { throw Error(ErrorKind::kBadReply, what); }

// The name up to its first ':', or the whole name when there is none: "llama3:8b" gives "llama3".
std::string before_colon(std::string_view name) {
  return std::string(name.substr(0, name.find(':')));
}

// Whether a host name is this machine's loopback interface: "localhost",
// ::1 or any address of 127.0.0.0/8.
bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  unsigned parts[4];
  char rest = 0;
  return std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                     &rest) == 4 &&
         parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
}

// The scheme and host of an address, lower-case scheme; nothing when it does
// not parse.
std::optional<std::pair<std::string, std::string>> scheme_and_host(const std::string& url) {
  // Uses curl's URL parser, which loads the library, so this and its callers may throw.
  CURLU* u = curl::curl_url();
  if (!u) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl::curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl::curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl::curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out.emplace(scheme, host);
  }
  // Both parts are freed whether or not parsing succeeded.
  curl::curl_free(scheme);
  curl::curl_free(host);
  curl::curl_url_cleanup(u);
  return out;
}

// Plain HTTP to a loopback host is the one case where the key may travel unencrypted.
bool is_loopback_http(const std::string& url) {
  const auto parts = scheme_and_host(url);
  return parts && parts->first == "http" && is_loopback_host(parts->second);
}

bool is_loopback(const std::string& url) {
  const auto parts = scheme_and_host(url);
  return parts && (parts->first == "http" || parts->first == "https") &&
         is_loopback_host(parts->second);
}

bool is_https(const std::string& url) {
  std::string head = url.substr(0, 8);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return head == "https://";
}

// True when nothing listens at the local address `url`: a probe's request could
// only fail, so it is not made and the HTTP library stays unloaded. A silent
// port would have failed the request's connect within the same time-out.
bool nothing_listens(const std::string& url) {
  const auto state = check_loopback_port(url, std::chrono::seconds(kProbeTimeoutS));
  return state == LoopbackPort::kClosed || state == LoopbackPort::kSilent;
}

Json chat_messages(std::string_view system, std::string_view user) {
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", std::string(system)}});
  messages.push_back(Json{{"role", "user"}, {"content", std::string(user)}});
  return messages;
}

// A null content counts as an empty answer; any other value that is not text is a bad reply.
std::string stripped_content(const Json& content) {
  if (content.is_null()) return "";
  if (!content.is_string()) bad_reply("the reply's content is not text");
  return utf8::strip(content.get_ref<const std::string&>());
}

}  // namespace

Json post_json(const std::string& url, const Json& payload, const std::vector<std::string>& headers,
           double timeout_s, std::string_view secret) {
  const std::string body = json::one_line(payload);
  HttpReply reply = request(url, body, headers, timeout_s, secret);
  // A status outside 200–299 becomes an error quoting up to 400 code points of the body, masked.
  if (reply.status < 200 || reply.status > 299) {
    throw BackendError(mask(status_error(reply.status, reply.body), secret));
  }
  return parse_reply(reply.body);
}

// ---- OllamaBackend ----

OllamaBackend::OllamaBackend(std::string_view url, std::string model)
    : url_(url.empty() ? std::string(kDefaultOllamaUrl) : std::string(url)),
      model_(std::move(model)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

// is_loopback may throw when the HTTP library cannot be loaded; the server then does not count as
// local.
bool OllamaBackend::local() const {
  try {
    return is_loopback(url_);
  } catch (const std::exception&) {
    return false;  // HTTP support could not be loaded: not known to be local
  }
}

// An empty model answers false without any network probe.
bool OllamaBackend::available() const { return !model_.empty() && server_reachable(); }

bool OllamaBackend::server_reachable() const {
  // A closed or silent port skips the request, so the HTTP library is not loaded for a server that
  // is not there.
  if (nothing_listens(url_)) return false;
  try {
    return request(url_ + "/api/tags", std::nullopt, {}, kProbeTimeoutS, {}).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// Any entry without a text name gives an empty list rather than a partial one, and so does any
// exception.
std::vector<std::string> OllamaBackend::models() const {
  if (nothing_listens(url_)) return {};
  try {
    HttpReply reply = request(url_ + "/api/tags", std::nullopt, {}, kProbeTimeoutS, {});
    if (reply.status < 200 || reply.status > 299) return {};
    Json data = parse_reply(reply.body);
    if (!data.is_object()) return {};
    std::vector<std::string> names;
    auto it = data.find("models");
    if (it == data.end()) return {};
    if (!it->is_array()) return {};
    for (const auto& entry : *it) {
      if (!entry.is_object()) return {};
      auto name = entry.find("name");
      if (name == entry.end() || !name->is_string()) return {};
      names.push_back(name->get<std::string>());
    }
    // UTF-8 byte order is code point order.
    std::sort(names.begin(), names.end());
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

// A match on the part before ':' is enough: "llama3" and "llama3:8b" both match an installed
// "llama3:latest". Each call lists the models again over the network.
bool OllamaBackend::has_model(std::string_view name) const {
  const std::string base = before_colon(name);
  for (const auto& installed : models()) {
    if (installed == name || before_colon(installed) == base) return true;
  }
  return false;
}

std::string OllamaBackend::complete(std::string_view system, std::string_view user,
                                    double temperature) const {
  Json payload;
  payload["model"] = model_;
  payload["messages"] = chat_messages(system, user);
  // Asks for one JSON object rather than a stream of lines.
  payload["stream"] = false;
  payload["options"] = Json{{"temperature", temperature}};
  Json data =
      post_json(url_ + "/api/chat", payload, {"Content-Type: application/json"}, kChatTimeoutS);
  if (!data.is_object()) bad_reply("the reply is not an object");
  auto message = data.find("message");
  // A missing or null message, or a missing content, is an empty answer rather than a bad reply.
  if (message == data.end() || message->is_null()) return "";
  if (!message->is_object()) bad_reply("the reply's message is not an object");
  auto content = message->find("content");
  if (content == message->end()) return "";
  return stripped_content(*content);
}

std::vector<Vector> OllamaBackend::embed(const std::vector<std::string>& texts,
                                         std::string_view model) const {
  Json payload;
  payload["model"] = model.empty() ? model_ : std::string(model);
  payload["input"] = texts;
  Json data =
      post_json(url_ + "/api/embed", payload, {"Content-Type: application/json"}, kEmbedTimeoutS);
  if (!data.is_object()) bad_reply("the reply is not an object");
  auto it = data.find("embeddings");
  // An absent, null or empty embeddings list is a failed request, while a present value that is
  // not a list is a bad reply.
  if (it == data.end() || it->is_null() || (it->is_array() && it->empty())) {
    throw BackendError("no embeddings returned");
  }
  if (!it->is_array()) bad_reply("the reply's embeddings are not a sequence");
  std::vector<Vector> out;
  out.reserve(it->size());
  for (const auto& row : *it) {
    if (!row.is_array()) bad_reply("an embedding is not a sequence of numbers");
    Vector v;
    v.reserve(row.size());
    for (const auto& x : row) {
      if (!x.is_number()) bad_reply("an embedding is not a sequence of numbers");
      // Any JSON number, integer or not, is read as a double.
      v.push_back(x.get<double>());
    }
    out.push_back(std::move(v));
  }
  return out;
}

// ---- OpenRouterBackend ----

OpenRouterBackend::OpenRouterBackend(std::string_view api_key, std::string model,
                                     std::string base_url)
    : OpenRouterBackend(api_key, std::move(model), nullptr, std::move(base_url)) {}

// The key is stripped first, so a key of only white space counts as none and `keys` is kept; with
// a configured key, `keys` is dropped and never asked.
OpenRouterBackend::OpenRouterBackend(std::string_view api_key, std::string model,
                                     std::shared_ptr<const KeySource> keys, std::string base_url)
    : api_key_(utf8::strip(api_key)),
      model_(std::move(model)),
      base_url_(std::move(base_url)),
      keys_(api_key_.empty() ? std::move(keys) : nullptr) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Asks `keys` only whether a key is saved; the key itself is not read here.
bool OpenRouterBackend::available() const { return !api_key_.empty() || (keys_ && keys_->saved()); }

std::string OpenRouterBackend::complete(std::string_view system, std::string_view user,
                                        double temperature) const {
  // Checked before the key is read from `keys`, so a refused address never causes that read.
  if (!is_https(base_url_) && !is_loopback_http(base_url_)) {
    throw BackendError("refusing to send the API key over an unencrypted connection");
  }
  // Read here, just before it is sent, when it is not held all along.
  const std::string api_key = keys_ ? utf8::strip(keys_->key()) : api_key_;
  if (api_key.empty()) throw BackendError("no OpenRouter key is saved");
  // A line break inside the key would start a header of its own.
  for (unsigned char c : api_key) {
    if (c < 0x20 || c == 0x7F) throw BackendError("the API key holds a control character");
  }
  Json payload;
  payload["model"] = model_;
  payload["messages"] = chat_messages(system, user);
  payload["temperature"] = temperature;
  Json data = post_json(base_url_ + "/api/v1/chat/completions", payload,
                    {"Content-Type: application/json", "Authorization: Bearer " + api_key},
                    kChatTimeoutS, api_key);
  if (!data.is_object()) bad_reply("the reply is not an object");
  auto choices = data.find("choices");
  if (choices == data.end() || !choices->is_array() || choices->empty()) {
    bad_reply("the reply has no choices");
  }
  // Only the first choice is used. Unlike Ollama, a missing content is a bad reply here, though a
  // null one is still an empty answer.
  const Json& first = choices->front();
  if (!first.is_object()) bad_reply("the reply's first choice is not an object");
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) bad_reply("the reply has no message");
  auto content = message->find("content");
  if (content == message->end()) bad_reply("the reply's message has no content");
  return stripped_content(*content);
}

// ---- Embedder ----

Embedder::Embedder(OllamaBackend backend, std::string model, int batch)
    : backend_(std::move(backend)), model_(std::move(model)), batch_(std::max(1, batch)) {}

bool Embedder::available() const { return backend_.available() && backend_.has_model(model_); }

// 40 texts with batch 16 make three requests of 16, 16 and 8 texts, and the vectors are joined in
// that order. No texts make no request and give an empty result.
std::vector<Vector> Embedder::embed(const std::vector<std::string>& texts) const {
  std::vector<Vector> out;
  for (std::size_t at = 0; at < texts.size(); at += batch_) {
    const std::size_t end = std::min(texts.size(), at + static_cast<std::size_t>(batch_));
    std::vector<std::string> slice(texts.begin() + at, texts.begin() + end);
    std::vector<Vector> part = backend_.embed(slice, model_);
    for (auto& v : part) out.push_back(std::move(v));
  }
  return out;
}

// ---- choosers ----

std::pair<std::unique_ptr<AnswerBackend>, std::string> pick_answer_backend(
    const Settings& settings, std::shared_ptr<const KeySource> keys) {
  // Any value other than "off", "ollama" or "openrouter" falls through to the automatic order
  // below.
  const std::string& choice = settings.answer_backend;
  if (choice == "off") return {nullptr, "off"};
  // Both backends are built up front; building makes no request, and only available() probes.
  auto ollama = std::make_unique<OllamaBackend>(settings.ollama_url, settings.ollama_model);
  auto openrouter = std::make_unique<OpenRouterBackend>(settings.openrouter_api_key,
                                                        settings.openrouter_model, std::move(keys));
  if (choice == "ollama") {
    if (ollama->available()) return {std::move(ollama), "ollama"};
    return {nullptr, "off"};
  }
  if (choice == "openrouter") {
    if (openrouter->available()) return {std::move(openrouter), "openrouter"};
    return {nullptr, "off"};
  }
  // In the automatic order the local server comes first, and OpenRouter is used only when Ollama
  // is not available.
  if (ollama->available()) return {std::move(ollama), "ollama"};
  if (openrouter->available()) return {std::move(openrouter), "openrouter"};
  return {nullptr, "off"};
}

std::optional<Embedder> pick_embedder(const Settings& settings) {
  if (!settings.dense_enabled) return std::nullopt;
  const std::string& model = settings.embed_model;
  // The embedding model serves as both the backend's model and the Embedder's, with 16 texts per
  // request.
  Embedder embedder(OllamaBackend(settings.ollama_url, model), model, 16);
  // Probes the server and lists its models; any failure there yields no embedder.
  if (embedder.available()) return embedder;
  return std::nullopt;
}

}  // namespace tarnwick::core
