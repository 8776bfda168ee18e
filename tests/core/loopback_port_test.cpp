// The connect check that lets the model probes answer for a local server that
// is not running without loading the HTTP library.

#include "core/models/loopback_port.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/base/settings.h"
#include "core/models/llm.h"
#include "support/child.h"
#include "support/fake_model_server.h"

namespace tarnwick::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;

// Nothing listens on port 1 of the loopback interface.
constexpr const char* kClosed = "http://127.0.0.1:1";

TEST(LoopbackPort, OnlyPlainLoopbackAddressesAreChecked) {
  for (const char* url :
       {"https://127.0.0.1:1", "http://user@127.0.0.1:1", "http://127.1:1", "http://0x7f000001:1",
        "http://example.com:1", "http://127.0.0.1:", "http://127.0.0.1:99999", "http://127.0.0.1:0",
        "http://127.0.0.1:1x", "http://[::1", "http://[::1]x", "ftp://127.0.0.1:1", "127.0.0.1:1",
        "", "http://"}) {
    EXPECT_EQ(check_loopback_port(url, 2s), LoopbackPort::kNotLoopback) << url;
  }
}

TEST(LoopbackPort, ClosedAndListeningPortsAreTold) {
  for (const char* url : {kClosed, "HTTP://LocalHost:1/api/tags", "http://[::1]:1?x#y"}) {
    EXPECT_EQ(check_loopback_port(url, 2s), LoopbackPort::kClosed) << url;
  }
  FakeModelServer server;
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       {server.url(), server.url() + "/api/tags", "http://localhost:" + port + "/"}) {
    EXPECT_EQ(check_loopback_port(url, 2s), LoopbackPort::kListening) << url;
  }
  EXPECT_EQ(loopback_port_name(LoopbackPort::kListening), "listening");
}

// Run in a process of its own (below), which has not loaded the HTTP library.
TEST(LoopbackPortChild, ProbesOfAnAbsentServerLeaveTheHttpLibraryUnloaded) {
  if (!std::getenv("TWKD_LOOPBACK_CHILD")) GTEST_SKIP() << "run by the test below";
  const auto curl_loaded = [] {
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
  };
  // A test program that links the PDF engine with text recognition has the
  // HTTP library loaded from the start (the recognition library needs it); the
  // command-line tool loads that engine only for PDFs.
  if (curl_loaded()) {
    std::printf("http library loaded at start\n");
    std::fflush(stdout);
    GTEST_SKIP() << "the HTTP library is linked into this test program";
  }
  OllamaBackend backend(kClosed, "m");
  EXPECT_FALSE(backend.server_reachable());
  EXPECT_FALSE(backend.available());
  EXPECT_TRUE(backend.models().empty());
  EXPECT_FALSE(pick_embedder(Settings::from_map({{"ollama_url", kClosed}})).has_value());
  EXPECT_EQ(pick_answer_backend(Settings::from_map({{"ollama_url", kClosed}})).second, "off");
  EXPECT_FALSE(curl_loaded());
  if (!::testing::Test::HasFailure()) std::printf("http library unloaded\n");
  std::fflush(stdout);
}

TEST(LoopbackPort, ProbesOfAnAbsentServerLeaveTheHttpLibraryUnloaded) {
  tarnwick::testing::Child child(
      "/proc/self/exe",
      {"--gtest_filter=LoopbackPortChild.ProbesOfAnAbsentServerLeaveTheHttpLibraryUnloaded"},
      {{"TWKD_LOOPBACK_CHILD", "1"}});
  bool seen = false, linked = false;
  while (const auto line = child.read_line(60s)) {
    seen = seen || *line == "http library unloaded";
    linked = linked || *line == "http library loaded at start";
  }
  EXPECT_EQ(child.wait(60s), 0);
  if (linked) GTEST_SKIP() << "the HTTP library is linked into this test program";
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tarnwick::core
