// Calls that run beside the loop, over standard input: replies matched by id while other
// requests are answered, cancellation, progress, the versions and what each adds, and the
// calls that try to pin the service (descendants, floods, a reader that goes away).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "dialog.h"
#include "messages.h"
#include "mcp/core.h"
#include "transcript.h"

namespace tarnwick::mcp {
namespace {

using tarnwick::testing::Eventually;
using testing::Dialog;
using testing::Ended;
using namespace std::chrono_literals;
using testing::Call;
using testing::FamilyRow;

// Tool names mapped to runs of the family fixture. tick:N writes the lines "tick 1" to "tick N",
// and lines:N serves as a burst. The tests that use stay end it themselves, by a cancel or by
// closing the output.
const config::CommandTable kTable{
    {"tick3s", FamilyRow({"tick:30"})}, {"tick5", FamilyRow({"tick:5"})},
    {"stay", FamilyRow({"stay"})},      {"leave", FamilyRow({"leave"})},
    {"flood", FamilyRow({"flood"})},    {"lines", FamilyRow({"lines:3000"})},
    {"quick", FamilyRow({"lines:1"})},
};

// The id is pasted in as raw JSON: 0 makes a number, and a string id must bring its own quotes.
// Cancel below treats its requestId the same way.
std::string Init(std::string_view id, std::string_view version) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{}}})";
}

// This is a notification without an id, so no reply tells the caller that it was handled. Tests
// send a ping after it or poll the limiter instead.
std::string Cancel(std::string_view requestId) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::string(requestId) + R"(,"reason":"stop"}})";
}

// A missing line is recorded as a failure and becomes a null value. The caller's next at() or
// as_object() then throws, which ends the test and also keeps the read loops below from spinning
// after the output has ended.
boost::json::value Parse(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  return line ? boost::json::parse(*line) : boost::json::value();
}

// The pids a family fixture wrote ("child N", "descendant N") in `text`.
std::vector<int> Pids(const std::string& text) {
  std::vector<int> pids;
  // Only the first match of each word counts, so the result has two entries at most. Callers wait
  // for a size of 2 to know that both processes have started.
  for (std::string_view word : {"child ", "descendant "}) {
    if (auto at = text.find(word); at != std::string::npos) {
      pids.push_back(std::stoi(text.substr(at + word.size())));
    }
  }
  return pids;
}

TEST(McpCalls, PingIsAnsweredWhileARunGoesOnAndTheRunRepliesAfterIt) {
  executor::Limiter limiter;
  Dialog d(kTable, limiter);
  const auto start = std::chrono::steady_clock::now();
  d.Send(Call("1", "tick3s"));
  d.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  d.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  // Sent in the order 1, 2, 3, the requests are answered 2, 3, 1, because the run takes longer
  // than the two quick ones.
  EXPECT_EQ(d.Next(), R"({"jsonrpc":"2.0","result":{},"id":2})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the ping waited for the run";
  EXPECT_TRUE(d.Next().value_or("").ends_with(R"(,"id":3})"));
  const boost::json::value reply = Parse(d.Next(20s));
  EXPECT_EQ(reply.at("id"), 1);
  EXPECT_EQ(reply.at("result").at("isError"), false);
  EXPECT_TRUE(reply.at("result").at("content").at(0).at("text").as_string().ends_with("tick 30\n"));
  d.CloseInput();
  EXPECT_TRUE(d.Join());
  EXPECT_EQ(limiter.InUse(), 0);
}

TEST(McpCalls, CancelKillsTheChildAndItsDescendantFreesTheSlotAndSendsNoReply) {
  executor::Limiter limiter;
  // Counted before the Dialog exists and again after the inner block has destroyed it, so a pipe
  // end left open by the dialog or the killed run shows up as a difference.
  const int fdsBefore = testing::OpenDescriptors();
  std::vector<int> pids;
  {
    Dialog d(kTable, limiter);
    // This version is needed because the pids are read from the progress text, and 2024-11-05
    // sends progress without a message.
    d.Send(Init("0", "2025-03-26"));
    ASSERT_TRUE(d.Next().has_value());
    d.Send(Call(R"("c")", "stay", R"({"progressToken":"t"})"));
    // The pids come with the progress.
    std::string seen;
    while (pids.size() < 2) {
      const boost::json::value note = Parse(d.Next());
      ASSERT_EQ(note.at("method"), "notifications/progress");
      seen += note.at("params").at("message").as_string().c_str();
      seen += '\n';
      pids = Pids(seen);
    }
    EXPECT_EQ(limiter.InUse(), 1);
    // Ids match by type and value: neither of these names the running call.
    d.Send(Cancel("\"C\""));
    d.Send(Cancel("1"));
    // The ping acts as a barrier: input is handled in order, so its reply proves that both cancels
    // before it were read and left the call running.
    d.Send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
    EXPECT_EQ(d.Next(), R"({"jsonrpc":"2.0","result":{},"id":5})");
    EXPECT_EQ(limiter.InUse(), 1);
    d.Send(Cancel("\"c\""));
    d.Send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
    EXPECT_EQ(d.Next(), R"({"jsonrpc":"2.0","result":{},"id":6})");
    // The cancel was read before the ping, and it frees the slot at once.
    EXPECT_EQ(limiter.InUse(), 0);
    // A killed process may take a moment to disappear, so its end is polled for and not checked
    // once.
    for (int pid : pids) EXPECT_TRUE(Eventually([pid] { return Ended(pid); }, 5s)) << pid;
    // A cancel of a call that is gone is ignored.
    d.Send(Cancel("\"c\""));
    d.CloseInput();
    // With the input closed, the next thing read must be the end of the output. A late reply to
    // "c" would appear here.
    EXPECT_EQ(d.Next(), std::nullopt) << "a cancelled call was answered";
    EXPECT_TRUE(d.Join());
  }
  EXPECT_EQ(testing::OpenDescriptors(), fdsBefore);
}

TEST(McpCalls, ADescendantHoldingThePipeGetsOneSecondThenTheRunEnds) {
  executor::Limiter limiter;
  const int fdsBefore = testing::OpenDescriptors();
  {
    Dialog d(kTable, limiter);
    const auto start = std::chrono::steady_clock::now();
    d.Send(Call("1", "leave"));
    const boost::json::value reply = Parse(d.Next(20s));
    const auto took = std::chrono::steady_clock::now() - start;
    // The child exits but its descendant keeps the output pipe open, so the run waits about a
    // second for it. 900ms leaves room for timer slack, and the upper bound shows that the wait
    // does not last as long as the descendant.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s) << "the descendant's sleep held the call";
    const std::string text = reply.at("result").at("content").at(0).at("text").as_string().c_str();
    // Having to end the descendant does not turn the call into an error.
    EXPECT_EQ(reply.at("result").at("isError"), false) << text;
    const std::vector<int> pids = Pids(text);
    ASSERT_EQ(pids.size(), 2u) << text;
    for (int pid : pids) EXPECT_TRUE(Eventually([pid] { return Ended(pid); }, 5s)) << pid;
    // The slot was given back before the reply was written.
    EXPECT_EQ(limiter.InUse(), 0);
    d.CloseInput();
    EXPECT_TRUE(d.Join());
  }
  EXPECT_EQ(testing::OpenDescriptors(), fdsBefore);
}

TEST(McpCalls, AFloodIsCutAt16MiB) {
  executor::Limiter limiter;
  Dialog d(kTable, limiter);
  d.Send(Call("1", "flood"));
  const boost::json::value reply = Parse(d.Next(60s));
  const std::string text = reply.at("result").at("content").at(0).at("text").as_string().c_str();
  const std::string trailer = "\n[ERROR] Command failed: output exceeds 16 MiB\n";
  EXPECT_EQ(reply.at("result").at("isError"), true);
  // This must be an ASSERT: the subtractions below are unsigned and would wrap if the text were
  // shorter than the trailer.
  ASSERT_TRUE(text.ends_with(trailer)) << text.substr(text.size() - 200);
  EXPECT_LE(text.size() - trailer.size(), kMaxCallOutput);
  // The output must be cut near the limit, not far below it: the part before the trailer may fall
  // short by less than 1000 bytes.
  EXPECT_GT(text.size() - trailer.size(), kMaxCallOutput - 1000);
  EXPECT_EQ(limiter.InUse(), 0);
  d.CloseInput();
  EXPECT_TRUE(d.Join());
}

TEST(McpCalls, ProgressCarriesTheTokenRisesAndStopsBeforeTheReply) {
  struct Case {
    std::string version;
    bool withMessage;
  };
  for (const Case& c :
       {Case{"2024-11-05", false}, Case{"2025-03-26", true}, Case{"2025-11-25", true}}) {
    SCOPED_TRACE(c.version);
    executor::Limiter limiter;
    Dialog d(kTable, limiter);
    d.Send(Init("0", c.version));
    ASSERT_TRUE(d.Next().has_value());
    d.Send(Call("7", "tick5", R"({"progressToken":42})"));
    // Progress must rise strictly from 0, so the first note has to carry at least 1 and a repeated
    // value fails.
    std::uint64_t last = 0;
    std::string messages;
    int notes = 0;
    for (;;) {
      const boost::json::value msg = Parse(d.Next());
      // Notifications have no id, so the first message that has one is the reply and ends the
      // loop.
      if (msg.as_object().contains("id")) {
        EXPECT_EQ(msg.at("id"), 7);
        break;
      }
      ++notes;
      const auto& params = msg.at("params").as_object();
      EXPECT_EQ(params.at("progressToken"), 42);
      const std::uint64_t progress = params.at("progress").to_number<std::uint64_t>();
      EXPECT_GT(progress, last);
      last = progress;
      EXPECT_EQ(params.contains("message"), c.withMessage);
      if (c.withMessage) messages += std::string(params.at("message").as_string().c_str()) + "\n";
    }
    EXPECT_GE(notes, 2);
    EXPECT_LE(last, 5u);
    // The run may end before its last lines are reported, so the text is compared only when
    // progress reached 5. The joined messages must then give each tick once and in order,
    // whichever way the lines were split among the notes.
    if (c.withMessage && last == 5) {
      EXPECT_EQ(messages, "tick 1\ntick 2\ntick 3\ntick 4\ntick 5\n");
    }
    d.CloseInput();
    EXPECT_EQ(d.Next(), std::nullopt) << "something came after the reply";
    EXPECT_TRUE(d.Join());
  }
}

TEST(McpCalls, ProgressOfABurstIsRateLimitedAndItsMessageBounded) {
  executor::Limiter limiter;
  Dialog d(kTable, limiter);
  d.Send(Init("0", "2025-06-18"));
  ASSERT_TRUE(d.Next().has_value());
  const auto start = std::chrono::steady_clock::now();
  d.Send(Call("1", "lines", R"({"progressToken":"p"})"));
  int notes = 0;
  for (;;) {
    const boost::json::value msg = Parse(d.Next());
    if (msg.as_object().contains("id")) break;
    ++notes;
    EXPECT_LE(msg.at("params").at("message").as_string().size(), kMaxProgressMessage);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(notes, 1);
  // Ten notes a second are allowed, plus two for the edges of the interval. A run of 0.3 seconds
  // may send 5 notes, far fewer than its 3000 lines.
  EXPECT_LE(notes, 10 * seconds + 2);
}

TEST(McpCalls, VersionsAndWhatEachAdds) {
  struct Case {
    std::string initParams;  // "" for none
    std::string answered;
    bool annotations;
    bool titles;
  };
  // The four known versions are echoed back. An unknown version, one that is not a string, and a
  // missing one each fall back to 2024-11-05, whose tool list has neither annotations nor titles.
  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05", false, false},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26", true, false},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18", true, true},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25", true, true},
      {R"({"protocolVersion":"2099-01-01"})", "2024-11-05", false, false},
      {R"({"protocolVersion":20250326})", "2024-11-05", false, false},
      {R"({})", "2024-11-05", false, false},
      {"", "2024-11-05", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initParams);
    const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize")" +
                             (c.initParams.empty() ? "" : R"(,"params":)" + c.initParams) + "}\n";
    const std::string out =
        testing::Transcript(init + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n");
    // The transcript holds one reply per line: initialize comes before the first line feed,
    // tools/list after it.
    const auto nl = out.find('\n');
    const boost::json::value reply = boost::json::parse(out.substr(0, nl));
    EXPECT_EQ(reply.at("result").at("protocolVersion"), c.answered.c_str());
    const boost::json::value list = boost::json::parse(out.substr(nl + 1));
    for (const auto& tool : list.at("result").at("tools").as_array()) {
      const auto& obj = tool.as_object();
      EXPECT_EQ(obj.contains("annotations"), c.annotations);
      EXPECT_EQ(obj.contains("title"), c.titles);
      if (c.annotations) {
        const auto& a = obj.at("annotations");
        EXPECT_EQ(a.at("readOnlyHint"), true);
        EXPECT_EQ(a.at("destructiveHint"), false);
        EXPECT_EQ(a.at("idempotentHint"), true);
        // Among the listed tools, ping alone is marked as reaching the outside world.
        EXPECT_EQ(a.at("openWorldHint"), obj.at("name") == "ping");
      }
    }
  }
  // Before any initialize, and after one with an older version, the list is the old one.
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                           "\n";
  const std::string plain = testing::Transcript(list);
  EXPECT_EQ(plain.find("annotations"), std::string::npos);
  // The latest initialize decides: going from 2025-06-18 back to 2024-11-05 must give the same
  // list, byte for byte, as no initialize at all.
  const std::string after = testing::Transcript(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2025-06-18\"}}\n{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"initialize\",\"params\":{"
      "\"protocolVersion\":\"2024-11-05\"}}\n" +
      list);
  EXPECT_TRUE(after.ends_with(plain));
}

TEST(McpCalls, ARunningIdCannotBeReusedAndCallsBeyondTheSlotsAreRefused) {
  executor::Limiter limiter(2);
  Dialog d(kTable, limiter);
  d.Send(Call("1", "stay"));
  // The refused duplicate must not use up a slot. If it did, call 2 would be the one turned away
  // and the next reply would carry the wrong id.
  d.Send(Call("1", "stay"));
  EXPECT_EQ(
      d.Next(),
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: id already used by a running call"},"id":1})");
  d.Send(Call("2", "stay"));
  d.Send(Call("3", "stay"));
  EXPECT_EQ(
      d.Next(),
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Too many request(429),please retry in 15-30 seconds."},"id":3})");
  d.Send(Cancel("1"));
  d.Send(Cancel("2"));
  // Cancelled calls send no reply to wait for, so the limiter is polled until both slots are back.
  EXPECT_TRUE(Eventually([&] { return limiter.InUse() == 0; }));
  d.CloseInput();
  EXPECT_TRUE(d.Join());
}

TEST(McpCalls, AtTheEndOfInputRunningCallsStillReply) {
  executor::Limiter limiter;
  // The input ends right after the second call, while the runs are still going. The two run side
  // by side, so only the presence of both replies is checked, not their order.
  const std::string out =
      testing::Transcript(Call("1", "tick5") + "\n" + Call("2", "tick5") + "\n", kTable, &limiter);
  EXPECT_NE(out.find(R"("id":1})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("id":2})"), std::string::npos) << out;
}

TEST(McpCalls, AReaderThatGoesAwayKillsTheRunningChildrenAndEndsTheLoop) {
  executor::Limiter limiter;
  Dialog d(kTable, limiter);
  d.Send(Init("0", "2025-06-18"));
  ASSERT_TRUE(d.Next().has_value());
  d.Send(Call("1", "stay", R"({"progressToken":1})"));
  std::string seen;
  std::vector<int> pids;
  // Both pids must be known before the output is closed, since no progress can be read afterwards
  // and the kill could not be checked.
  while (pids.size() < 2) {
    const boost::json::value note = Parse(d.Next());
    ASSERT_TRUE(note.as_object().contains("params"));
    seen += std::string(note.at("params").at("message").as_string().c_str()) + "\n";
    pids = Pids(seen);
  }
  d.CloseOutput();
  // The input stays open: the loop notices the reader's end by itself.
  EXPECT_TRUE(d.Join(10s));
  for (int pid : pids) EXPECT_TRUE(Eventually([pid] { return Ended(pid); }, 5s)) << pid;
  EXPECT_EQ(limiter.InUse(), 0);
}

}  // namespace
}  // namespace tarnwick::mcp

namespace tarnwick::mcp {
namespace {

// A call's slot is free again before its reply is written: the next call, sent the moment
// the reply is read, never finds the last slot held by the call just answered.
TEST(McpCalls, TheNextCallAfterAReplyNeverMeetsItsOwnSlot) {
  // With one of the two slots held by the test, all 200 rounds share the other. Each call needs
  // the slot its predecessor just used, so a release that came after the reply could surface as a
  // -32000 refusal.
  executor::Limiter limiter(2);
  ASSERT_TRUE(limiter.AcquireAttempt());  // one of the two held throughout
  Dialog d(kTable, limiter);
  for (int round = 0; round < 200; ++round) {
    d.Send(Call(std::to_string(round), "quick"));
    const std::optional<std::string> reply = d.Next();
    ASSERT_TRUE(reply.has_value()) << round;
    ASSERT_EQ(reply->find("-32000"), std::string::npos) << round << ": " << *reply;
  }
  d.CloseInput();
  EXPECT_TRUE(d.Join());
  // Gives back the slot the test took by hand; no call owns it.
  limiter.Release();
}

}  // namespace
}  // namespace tarnwick::mcp
