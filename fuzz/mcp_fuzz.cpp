// The agent server's line handler: the input is what arrives on standard input,
// through serve() and the four real tools over a small indexed library. Every
// reply is one line of a JSON object, and no line gets more than one reply.
#include <cstdlib>
#include <sstream>

#include "core/library/library.h"
#include "fuzz_support.h"
#include "mcp/library_tools.h"
#include "mcp/protocol.h"

using namespace tarnwick;

namespace {

struct Fixture {
  core::Library library;
  mcp::LibraryTools tools;
  mcp::Server server;

  static core::SettingsMap settings() {
    // No model service: the tools answer by quoting and never reach the network.
    core::SettingsMap s = core::SettingsMap::object();
    s["answer_backend"] = "off";
    s["dense_enabled"] = false;
    return s;
  }
  Fixture()
      : library(fuzz::scratch() / "library.sqlite3", settings()),
        tools(library),
        server(tools.table()) {
    std::filesystem::create_directories(fuzz::scratch() / "docs");
    fuzz::write_scratch("docs/guide.md",
                        "# Guide\n\nThe harbour opens at dawn. Boats leave at noon.\n");
    fuzz::write_scratch("docs/table.csv", "name,colour\nplum,purple\n");
    library.add_folder((fuzz::scratch() / "docs").string());
    library.scan();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  const std::string_view input = fuzz::as_view(data, size);
  std::istringstream in{std::string(input)};
  std::ostringstream out;
  mcp::serve(in, out, fixture->server);
  const std::string replies = out.str();
  std::size_t lines_in = 1;
  for (char c : input) lines_in += c == '\n';
  std::size_t lines_out = 0;
  std::size_t at = 0;
  while (at < replies.size()) {
    const std::size_t end = replies.find('\n', at);
    fuzz::require(end != std::string::npos);
    const auto reply =
        mcp::Json::parse(replies.substr(at, end - at), nullptr, /*allow_exceptions=*/false);
    fuzz::require(reply.is_object() && reply.contains("jsonrpc"));
    ++lines_out;
    at = end + 1;
  }
  fuzz::require(lines_out <= lines_in);
  return 0;
}
