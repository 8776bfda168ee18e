/*
 * Tests serve and Server over string streams, where each input line is one JSON-RPC message and
 * each message gets one reply line or none. The Fixture builds a Server from three tools. echo
 * counts its calls and returns its arguments, boom throws an engine Error, and oops throws the
 * JSON library's type error when q is not a string. The tests pin the reply bytes exactly: spaces
 * after colons and commas, member order, output in ASCII only, no reply to notifications, and
 * malformed lines skipped without ending the loop.
 */
#include "mcp/protocol.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/base/error.h"

namespace tarnwick::mcp {
namespace {

// A tool table that records calls: "echo" returns its arguments as JSON,
// "boom" fails with an engine error, "oops" with a type error of the JSON library.
struct Fixture {
  // ToolRunsWithoutIdAndSendsNothing reads this to show that a message without an id still runs
  // its tool.
  int calls = 0;
  // The designated initialisers leave description and inputSchema at their defaults, which none of
  // these tests list.
  Server server{ToolTable{
      {.name = "echo",
       .handler =
           [this](const Json& args) {
             ++calls;
             return args.dump();
           }},
      {.name = "boom",
       .handler = [](const Json&) -> std::string {
         throw core::Error(core::ErrorKind::kDatabaseError, "disk I/O");
       }},
      {.name = "oops",
       .handler = [](const Json& args) -> std::string { return args.at("q").get<std::string>(); }},
  }};

  // Fresh streams on every call; serve returns only when the input runs out, so the result is
  // everything it wrote.
  std::string run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    serve(in, out, server);
    return out.str();
  }
};

// The client's protocolVersion is not echoed back; the reply always carries the server's own
// version.
TEST(ProtocolTest, InitializeExactLine) {
  Fixture f;
  EXPECT_EQ(f.run(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "1999"}})"
                  "\n"),
            R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-06-18", )"
            R"("capabilities": {"tools": {}}, "serverInfo": {"name": "tarnwick-documents", )"
            R"("version": "0.1.0"}}})"
            "\n");
}

// tools/list shows the table the server was given, in its order; the real
// tools' table is checked with the tools.
TEST(ProtocolTest, ToolsListShowsTheGivenTable) {
  // The tools are listed in table order, not sorted, and an empty schema object prints as {}.
  Server server{ToolTable{
      {"b", "second first", Json{{"type", "object"}}, [](const Json&) { return std::string(); }},
      {"a", "then this", Json::object(), [](const Json&) { return std::string(); }},
  }};
  std::istringstream in(R"({"id": 1, "method": "tools/list"})");
  std::ostringstream out;
  serve(in, out, server);
  EXPECT_EQ(out.str(),
            R"({"jsonrpc": "2.0", "id": 1, "result": {"tools": [)"
            R"({"name": "b", "description": "second first", "inputSchema": {"type": "object"}}, )"
            R"({"name": "a", "description": "then this", "inputSchema": {}}]}})"
            "\n");
}

TEST(ProtocolTest, DispatchRules) {
  struct Case {
    const char* line;
    const char* reply;  // "" for no reply
  };
  // A null or absent id gets no reply even for ping, and a notifications/ method gets none even
  // with an id. A missing or non-string method is reported with an empty or dumped name. An
  // unknown tool, including one differing only in case, is a result with isError rather than a
  // JSON-RPC error. Arguments that are not an object reach the handler as {}, and ids of any JSON
  // shape are echoed unchanged.
  const Case cases[] = {
      {R"({"id": "x", "method": "ping"})", R"({"jsonrpc": "2.0", "id": "x", "result": {}})"},
      {R"({"id": null, "method": "ping"})", ""},
      {R"({"method": "ping"})", ""},
      {R"({"id": 7, "method": "notifications/initialized"})", ""},
      {R"({"method": "notifications/cancelled", "params": {}})", ""},
      {R"({"id": 2, "method": "resources/list"})",
       R"({"jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "Method not found: resources/list"}})"},
      {R"({"id": 3})",
       R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32601, "message": "Method not found: "}})"},
      {R"({"id": 4, "method": 12})",
       R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32601, "message": "Method not found: 12"}})"},
      {R"({"id": 5, "method": "bogus"})",
       R"({"jsonrpc": "2.0", "id": 5, "error": {"code": -32601, "message": "Method not found: bogus"}})"},
      {R"({"id": 6, "method": "tools/call", "params": {"name": "nope"}})",
       R"({"jsonrpc": "2.0", "id": 6, "result": {"content": [{"type": "text", "text": "Unknown tool: nope"}], "isError": true}})"},
      {R"({"id": 8, "method": "tools/call"})",
       R"({"jsonrpc": "2.0", "id": 8, "result": {"content": [{"type": "text", "text": "Unknown tool: "}], "isError": true}})"},
      {R"({"id": 9, "method": "tools/call", "params": {"name": "echo", "arguments": {"q": "caf\u00e9"}}})",
       R"({"jsonrpc": "2.0", "id": 9, "result": {"content": [{"type": "text", "text": "{\"q\":\"caf\u00e9\"}"}]}})"},
      {R"({"id": 10, "method": "tools/call", "params": {"name": "echo", "arguments": 0}})",
       R"({"jsonrpc": "2.0", "id": 10, "result": {"content": [{"type": "text", "text": "{}"}]}})"},
      {R"({"id": 11, "method": "tools/call", "params": {"name": "boom"}})",
       R"({"jsonrpc": "2.0", "id": 11, "result": {"content": [{"type": "text", "text": "DatabaseError: disk I/O"}], "isError": true}})"},
      {R"({"id": 12, "method": "tools/call", "params": {"name": "Echo"}})",
       R"({"jsonrpc": "2.0", "id": 12, "result": {"content": [{"type": "text", "text": "Unknown tool: Echo"}], "isError": true}})"},
      {R"({"id": [1, {"a": 2.5}], "method": "ping"})",
       R"({"jsonrpc": "2.0", "id": [1, {"a": 2.5}], "result": {}})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // An empty reply means no output is expected; any other reply is one line ending in a line
    // feed.
    const std::string want = *c.reply ? std::string(c.reply) + "\n" : "";
    EXPECT_EQ(f.run(std::string(c.line) + "\n"), want) << c.line;
  }
}

TEST(ProtocolTest, HandlerTypeErrorsBecomeToolFailures) {
  Fixture f;
  // The input has no final line feed and is still read; Json::parse is given the whole output
  // line.
  const Json reply = Json::parse(f.run(R"({"id": 1, "method": "tools/call", "params": {"name": "oops", "arguments": {"q": 5}}})"));
  EXPECT_EQ(reply["result"]["isError"], true);
  EXPECT_EQ(reply["result"]["content"][0]["text"].get<std::string>().rfind("TypeError: ", 0), 0u);
}

TEST(ProtocolTest, ToolRunsWithoutIdAndSendsNothing) {
  Fixture f;
  EXPECT_EQ(f.run(R"({"method": "tools/call", "params": {"name": "echo"}})"
                  "\n"),
            "");
  EXPECT_EQ(f.calls, 1);
}

TEST(ProtocolTest, BadLinesAreSkippedAndLoopGoesOn) {
  Fixture f;
  // 20 << 20 is 20,971,520 bytes. Together with 100,000 levels of nesting, these lines must be
  // dropped without stopping the loop.
  const std::string huge(20u << 20, 'x');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Blank lines, text that is not JSON, a batch array, bare scalars, an id holding a byte that is
  // not valid UTF-8, an unclosed object, the huge line and the deep id all give no reply. The id 2
  // line is padded on both sides and ends in a carriage return, yet it is still read.
  const std::string input = std::string("\n   \t\r\n") + "not json\n" + "[{\"id\": 1, \"method\": \"ping\"}]\n" +
                            "42\n\"text\"\nnull\ntrue\n" + "{\"id\": \"\xFF\", \"method\": \"ping\"}\n" +
                            "{\"id\": 1, \"method\": \"ping\"\n" + huge + "\n" +
                            "{\"id\": " + deep + ", \"method\": \"ping\"}\n" +
                            "\xE2\x80\x83{\"id\": 2, \"method\": \"ping\"}\xC2\xA0\r\n" +
                            "{\"id\": 3, \"method\": \"ping\"}";  // no final line feed
  EXPECT_EQ(f.run(input),
            "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": {}}\n");
}

TEST(ProtocolTest, OutputIsAsciiWithSurrogatePairs) {
  Server server{ToolTable{{.name = "t", .handler = [](const Json&) {
                             return std::string("a \xC2\xB7 \xF0\x9F\x98\x80\n\x01");
                           }}}};
  std::istringstream in(R"({"id": 1, "method": "tools/call", "params": {"name": "t"}})");
  std::ostringstream out;
  serve(in, out, server);
  EXPECT_EQ(out.str(),
            R"({"jsonrpc": "2.0", "id": 1, "result": {"content": [{"type": "text", "text": "a \u00b7 \ud83d\ude00\n\u0001"}]}})"
            "\n");
}

}  // namespace
}  // namespace tarnwick::mcp
