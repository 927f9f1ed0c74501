// Transcripts of "tools/list" and "tools/call": the catalogue byte for byte, every refusal of
// a call with its code, message and id, and real runs of small fixture programs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "dialog.h"
#include "transcript.h"

namespace tarnwick::mcp {
namespace {

using testing::Error;
using testing::Result;
using testing::Transcript;

// Expected for rows with AllowArgs false: properties is an empty object and there is no required
// member at all.
const std::string kWithoutArgs = R"({"properties":{},"type":"object"})";
// Expected for rows with AllowArgs true. Replies are compared byte for byte, so the order of the
// keys and the lack of spaces are held fixed too.
const std::string kWithArgs =
    R"({"properties":{"args":{"description":"自定义命令参数","items":{"type":"string"},"type":"array"}},"required":["args"],"type":"object"})";

// Pastes the name in twice and the schema as raw JSON, with no escaping, so a name passed here
// must not hold a quote, a backslash or a control byte. kCatalogue, built from these pieces at
// start-up, relies on both schemas standing above it: such objects are initialised in the order of
// their definitions.
std::string tool(std::string_view name, const std::string& schema) {
  return R"({"name":")" + std::string(name) + R"(","description":"执行安全命令:)" +
         std::string(name) + R"(","inputSchema":)" + schema + "}";
}

// The built-in table walks its aliases in ascending byte order.
const std::string kCatalogue = R"({"tools":[)" + tool("ls_all", kWithoutArgs) + "," +
                               tool("ping", kWithArgs) + "," + tool("sys_disk", kWithoutArgs) +
                               "]}";

TEST(McpToolsList, WholeCatalogueByteForByte) {
  // Spelt out once in full, so that the pieces above cannot hide a fault.
  ASSERT_EQ(
      tool("ping", kWithArgs),
      "{\"name\":\"ping\",\"description\":\"\xe6\x89\xa7\xe8\xa1\x8c\xe5\xae\x89\xe5\x85\xa8\xe5"
      "\x91\xbd\xe4\xbb\xa4:ping\",\"inputSchema\":{\"properties\":{\"args\":{\"description\":"
      "\"\xe8\x87\xaa\xe5\xae\x9a\xe4\xb9\x89\xe5\x91\xbd\xe4\xbb\xa4\xe5\x8f\x82\xe6\x95\xb0\","
      "\"items\":{\"type\":\"string\"},\"type\":\"array\"}},\"required\":[\"args\"],\"type\":"
      "\"object\"}}");

  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Ids in the wanted replies are raw JSON, hence the inner quotes around c. A request without an
  // id is still answered, with id null.
  const Case cases[] = {
      {"one request",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
       "\n",
       Result("1", kCatalogue)},
      {"twice in a row",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
       "\n"
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
       "\n",
       Result("1", kCatalogue) + Result("2", kCatalogue)},
      {"params with a cursor are not read",
       R"({"jsonrpc":"2.0","id":"c","method":"tools/list","params":{"cursor":"abc"}})"
       "\n",
       Result("\"c\"", kCatalogue)},
      {"without id",
       R"({"jsonrpc":"2.0","method":"tools/list"})"
       "\n",
       Result("null", kCatalogue)},
  };
  for (const Case& c : cases) EXPECT_EQ(Transcript(c.input), c.want) << c.name;
}

// With the defaults a row has no fixed arguments and takes none from the caller. The designated
// initialisers must keep the order in which CommandConfig declares its members, or the code does
// not compile.
config::CommandConfig row(std::string path, std::vector<std::string> fixedArgs = {},
                          bool allowArgs = false, std::string argPattern = "") {
  return {.Path = std::move(path),
          .FixedArgs = std::move(fixedArgs),
          .AllowArgs = allowArgs,
          .ArgPattern = std::move(argPattern)};
}

TEST(McpToolsList, CatalogueFollowsTheTable) {
  // zeta is written first but alpha must be listed first, so the order of writing does not count.
  // The pattern "x" leaves no mark in alpha's schema; allowing arguments is what selects
  // kWithArgs.
  const config::CommandTable table{
      {"zeta", row("/bin/true")},
      {"alpha", row("/bin/true", {}, true, "x")},
  };
  // The request carries no jsonrpc member and is answered all the same.
  EXPECT_EQ(Transcript(R"({"id":1,"method":"tools/list"})"
                       "\n",
                       table),
            Result("1", R"({"tools":[)" + tool("alpha", kWithArgs) + "," +
                            tool("zeta", kWithoutArgs) + "]}"));
}

// Builds one request line, with id and params pasted in as raw JSON: a string id must bring its
// own quotes, as "\"s\"" does. Empty params drop the member, which differs from passing "null":
// the first is refused as invalid params, the second as a tool with an empty name.
std::string call(std::string_view id, std::string_view params) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call")";
  if (!params.empty()) line += R"(,"params":)" + std::string(params);
  return line + "}\n";
}

TEST(McpToolsCall, Refusals) {
  struct Case {
    std::string id;
    std::string params;  // empty: no params member
    int code;
    std::string message;
  };
  // The messages show the order of the checks: shape of params, then the name, then whether
  // arguments fit the row, then the build of the command. null and {} pass the shape check with an
  // empty name, which leaves two spaces in the message. Member names match in any case (20), tool
  // names do not (8). A list holding one empty string counts as arguments (17), while null and []
  // count as none (13, 14).
  const Case cases[] = {
      {"1", "", -32602, "Invalid params"},
      {"2", R"({"name":"ping","arguments":{"args":"127.0.0.1"}})", -32602, "Invalid params"},
      {"3", R"({"name":7})", -32602, "Invalid params"},
      {"4", R"(["ping"])", -32602, "Invalid params"},
      {"5", R"("ping")", -32602, "Invalid params"},
      {"6", R"({"name":"ping","arguments":[]})", -32602, "Invalid params"},
      {"7", R"({"name":"rm"})", -32602, "Tool rm not found in whitelist"},
      {"8", R"({"name":"PING","arguments":{"args":["127.0.0.1"]}})", -32602,
       "Tool PING not found in whitelist"},
      {"9", "null", -32602, "Tool  not found in whitelist"},
      {"10", "{}", -32602, "Tool  not found in whitelist"},
      {"11", R"({"name":"a<b&\"c"})", -32602, R"(Tool a\u003cb\u0026\"c not found in whitelist)"},
      {"12", R"({"name":"ping"})", -32602, "Tool ping requires arguments,but none were provided"},
      {"13", R"({"name":"ping","arguments":{"args":[]}})", -32602,
       "Tool ping requires arguments,but none were provided"},
      {"14", R"({"name":"ping","arguments":{"args":null}})", -32602,
       "Tool ping requires arguments,but none were provided"},
      {"15", R"({"name":"ping","arguments":null})", -32602,
       "Tool ping requires arguments,but none were provided"},
      {"16", R"({"name":"ls_all","arguments":{"args":["/"]}})", -32602,
       "Tool ls_all does not accept custom arguments"},
      {"17", R"({"name":"sys_disk","arguments":{"args":[""]}})", -32602,
       "Tool sys_disk does not accept custom arguments"},
      {"18", R"({"name":"ping","arguments":{"args":["-c"]}})", -32602,
       "The tool ping didn't use buildcommand"},
      {"19", R"({"name":"ping","arguments":{"args":["127.0.0.1;id"]}})", -32602,
       "The tool ping didn't use buildcommand"},
      {"20", R"({"NAME":"ping","Arguments":{"ARGS":["127.0.0.1","-f"]}})", -32602,
       "The tool ping didn't use buildcommand"},
      {"\"s\"", R"({"name":"ping","arguments":{"args":[""]}})", -32602,
       "The tool ping didn't use buildcommand"},
  };
  for (const Case& c : cases) {
    // A new single-slot limiter for each case, so that a slot kept by one refusal is reported
    // against that case and cannot turn the next answer into a "too many requests" error.
    executor::Limiter limiter(1);
    EXPECT_EQ(Transcript(call(c.id, c.params), config::AllowedCommands, &limiter),
              Error(c.id, c.code, c.message))
        << "params: " << c.params;
    EXPECT_EQ(limiter.InUse(), 0) << "params: " << c.params;
  }
}

// A call without an id is not treated as a notification to be dropped: the refusal is written,
// with id null.
TEST(McpToolsCall, RefusalWithoutId) {
  EXPECT_EQ(Transcript(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"rm"}})"
                       "\n"),
            Error("null", -32602, "Tool rm not found in whitelist"));
}

TEST(McpToolsCall, NoFreeSlot) {
  executor::Limiter limiter(1);
  // The test itself holds the only slot for the whole run of the loop, so a call that gets as far
  // as asking for one must be turned away.
  ASSERT_TRUE(limiter.AcquireAttempt());
  // Call 43 is told that rm is unknown, not that the server is busy, so the name is checked before
  // a slot is asked for.
  EXPECT_EQ(Transcript(call("42", R"({"name":"sys_disk"})") + call("43", R"({"name":"rm"})"),
                       config::AllowedCommands, &limiter),
            Error("42", -32000, "Too many request(429),please retry in 15-30 seconds.") +
                Error("43", -32602, "Tool rm not found in whitelist"));
  // The refused call took nothing and gave nothing back.
  EXPECT_EQ(limiter.InUse(), 1);
}

// A table whose rows run the mcp_print fixture with fixed instructions.
const std::string kPrint = TARNWICK_FIXTURE_DIR "/mcp_print";
// Each row aims at one trait of the reply: stdout and stderr merged before a failure, no output,
// JSON escaping with CRLF and a last line lacking its line feed, a byte that is not UTF-8, caller
// arguments under a pattern, and a program that cannot be started. kPrint must stay defined above,
// since the rows copy it during initialisation.
const config::CommandTable kFixtures{
    {"two_then_fail", row(kPrint, {"out:first", "err:second", "exit:1"})},
    {"silent", row(kPrint)},
    {"special", row(kPrint, {"out:a<b & c>d", "out:\"q\" \\ \ttab", "out:", "raw:cr\r\nlf\nend"})},
    {"bad_utf8", row(kPrint, {"out:\xff\xe6\x89\xa7"})},
    {"echo", row(kPrint, {}, true, "^out:[a-z]+$")},
    {"missing", row("/nonexistent/mcp_print")},
};

// The text must already be escaped for JSON. A command that fails is still a result, with isError
// true; the error member is kept for calls that are refused.
std::string callResult(std::string_view text, bool isError) {
  return R"({"content":[{"text":")" + std::string(text) + R"(","type":"text"}],"isError":)" +
         (isError ? "true" : "false") + "}";
}

TEST(McpToolsCall, FixtureRuns) {
  struct Case {
    std::string params;
    std::string result;
  };
  const Case cases[] = {
      {R"({"name":"two_then_fail"})",
       callResult(R"(first\nsecond\n\n[ERROR] Command failed: exit status 1\n)", true)},
      {R"({"name":"silent"})", callResult("", false)},
      {R"({"name":"silent","arguments":{}})", callResult("", false)},
      {R"({"name":"special"})",
       callResult(R"(a\u003cb \u0026 c\u003ed\n\"q\" \\ \ttab\n\ncr\nlf\nend\n)", false)},
      {R"({"name":"bad_utf8"})", callResult("\\ufffd执\\n", false)},
      {R"({"name":"echo","arguments":{"args":["out:one","out:two"]}})",
       callResult(R"(one\ntwo\n)", false)},
      {R"({"name":"missing"})",
       callResult(
           R"(\n[ERROR] Command failed: fork/exec /nonexistent/mcp_print: no such file or directory\n)",
           true)},
  };
  for (const Case& c : cases) {
    executor::Limiter limiter(1);
    EXPECT_EQ(Transcript(call("1", c.params), kFixtures, &limiter), Result("1", c.result))
        << "params: " << c.params;
    EXPECT_EQ(limiter.InUse(), 0) << "params: " << c.params;
  }
}

TEST(McpToolsCall, OneSlotServesCallAfterCall) {
  // With a single slot, every call after the first finds it free again only if each
  // refusal and each run gave it back. Calls run beside the loop, so each is sent once the
  // one before has replied, as a host waiting for its answers does.
  executor::Limiter limiter(1);
  const std::string silent = Result("1", callResult("", false));
  testing::Dialog d(kFixtures, limiter);
  // The silent call comes back after a refusal at build time and after a failed start, the two
  // paths on which a slot could be lost without a command having run.
  const std::pair<std::string, std::string> exchanges[] = {
      {call("1", R"({"name":"silent"})"), silent},
      {call("2", R"({"name":"echo","arguments":{"args":["-x"]}})"),
       Error("2", -32602, "The tool echo didn't use buildcommand")},
      {call("1", R"({"name":"silent"})"), silent},
      {call("3", R"({"name":"missing"})"),
       Result(
           "3",
           callResult(
               R"(\n[ERROR] Command failed: fork/exec /nonexistent/mcp_print: no such file or directory\n)",
               true))},
      {call("1", R"({"name":"silent"})"), silent},
  };
  for (const auto& [request, reply] : exchanges) {
    // call() ends its line with a line feed, which is cut off here; the reply is likewise taken
    // without one, so it is added back before comparing.
    d.Send(request.substr(0, request.size() - 1));
    // A missing reply becomes a lone line feed, which equals none of the wanted lines, so the
    // check fails without reading an empty optional.
    EXPECT_EQ(d.Next().value_or("") + "\n", reply);
  }
  // The input is closed before joining so that the loop can see its end, and the slots are counted
  // once it has finished.
  d.CloseInput();
  EXPECT_TRUE(d.Join());
  EXPECT_EQ(limiter.InUse(), 0);
}

TEST(McpToolsCall, FailedReplyWritesAreIgnored) {
  // Every write to /dev/full fails; the loop must neither stop nor keep the slot.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  executor::Limiter limiter(1);
  // One clean run, one refusal and one failing run, so each kind of reply meets the failing write.
  testing::Feeder in(call("1", R"({"name":"silent"})") + call("2", R"({"name":"rm"})") +
                     call("3", R"({"name":"two_then_fail"})"));
  RunMCPLoop(cancel::Context::Background(), in.fd(), full, kFixtures, limiter);
  ::close(full);
  EXPECT_EQ(limiter.InUse(), 0);
  // All input was read: the feeder's writes all went through.
  char byte;
  // Zero means end of file: nothing is left in the pipe and its writing end is closed. Had the
  // loop stopped after the first failed write, a request could still be waiting here.
  EXPECT_EQ(::read(in.fd(), &byte, 1), 0);
}

// Real runs through the built-in table. Their output depends on the machine, so the reply
// is checked for its form and for what is known of the text.
std::string runBuiltIn(const char* name) {
  const std::string reply = Transcript(call("1", R"({"name":")" + std::string(name) + R"("})"));
  const std::string prefix = R"({"jsonrpc":"2.0","result":{"content":[{"text":")";
  const std::string suffix = R"(","type":"text"}],"isError":false},"id":1})"
                             "\n";
  // The suffix demands isError false, so a command that fails is caught here as well. The empty
  // string returned then makes the caller's checks on the text fail too.
  if (!reply.starts_with(prefix) || !reply.ends_with(suffix)) {
    ADD_FAILURE() << name << ": " << reply;
    return "";
  }
  // The text unescaped: file names here and df's columns hold no quote, backslash or
  // control byte but the line feeds.
  std::string text = reply.substr(prefix.size(), reply.size() - prefix.size() - suffix.size());
  // Each two-character \n becomes one real line feed, which no longer matches, so searching again
  // from the start comes to an end.
  for (std::size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
  return text;
}

TEST(McpToolsCall, LsAllListsTheWorkingDirectory) {
  // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
  // literal.
  char dirTemplate[] = "/tmp/mcp_ls_all_XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  for (const char* name : {"alpha.txt", "beta"}) {
    const int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The working directory belongs to the whole process. It is put back, and the files are removed,
  // before the text is checked, so a failed check does not leave later tests in a deleted
  // directory.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  const std::string text = runBuiltIn("ls_all");
  EXPECT_EQ(::chdir(previous), 0);
  ::unlink((dir + "/alpha.txt").c_str());
  ::unlink((dir + "/beta").c_str());
  ::rmdir(dir.c_str());

  // "total N", then ".", "..", "alpha.txt" and "beta" in the long format.
  EXPECT_TRUE(text.starts_with("total ")) << text;
  // One line for the total and four for the entries.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  // The space in front and the line feed behind pin the name as the whole last column: " .\n" does
  // not match the line for "..".
  for (const char* end : {" .\n", " ..\n", " alpha.txt\n", " beta\n"}) {
    EXPECT_NE(text.find(end), std::string::npos) << end << " in " << text;
  }
}

TEST(McpToolsCall, SysDiskRunsDf) {
  const std::string text = runBuiltIn("sys_disk");
  EXPECT_TRUE(text.starts_with("Filesystem ")) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
  // The header and at least one file system.
  EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
}  // namespace tarnwick::mcp
