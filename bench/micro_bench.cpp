// Micro-benchmarks of the hot pure code paths: the JSON writer, the reader with record
// binding, and the line cutter. bench/run reports them next to the end-to-end figures; they
// never fail anything.

#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.h"
#include "config/whitelist.h"
#include "executor/line_cutter.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/model.h"
#include "mcp/server.h"

namespace {

using namespace tarnwick;

// Output shaped like `ls -la` lines: mostly ASCII, a few bytes the writer must escape.
std::string LsLikeOutput(std::size_t lines) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    out += "-rw-r--r-- 1 root root 0 Dec 15 16:56 file-" + std::to_string(i);
    if (i % 50 == 0) out += " <a&b>\t\"q\"";
    out += '\n';
  }
  return out;
}

// ---- JSON writer ----

// The "tools/list" result: three tool records with CJK descriptions and sorted schema maps.
void BM_WriterToolsList(benchmark::State& state) {
  const std::vector<mcp::MCPTool> tools = mcp::ToolCatalogue(config::AllowedCommands);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.BeginObject().Key("tools").BeginArray();
    for (const mcp::MCPTool& tool : tools) mcp::EncodeTool(tool, w);
    w.EndArray().EndObject();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriterToolsList);

// A tool-call reply whose text is a command's whole output (escapes for line feeds, tabs,
// quotes and "<", ">", "&").
void BM_WriterCommandOutput(benchmark::State& state) {
  const std::string text = LsLikeOutput(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.BeginObject().Key("content").BeginArray().BeginObject();
    w.Key("text").String(text).Key("type").String("text");
    w.EndObject().EndArray().Key("isError").Bool(false).EndObject();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriterCommandOutput)->Arg(100)->Arg(10000);

// Doubles take the shortest-form path.
void BM_WriterDoubles(benchmark::State& state) {
  const double values[] = {7.0, 0.1, 1e21, 1.5e-7, 123456.789, -2.5e30, 3.141592653589793};
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double d : values) json::AppendDouble(out, d);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(values)));
}
BENCHMARK(BM_WriterDoubles);

// ---- reader with binding ----

// A "tools/list" line as an MCP client sends it, decoded into the request record.
void BM_ReaderToolsListRequest(benchmark::State& state) {
  const std::string_view line = R"({"jsonrpc":"2.0","id":42,"method":"tools/list","params":{}})";
  for (auto _ : state) {
    mcp::JSONRPCRequest req;
    auto ok = mcp::DecodeRequest(line, req);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReaderToolsListRequest);

// A "tools/call" line, then its params bound into the call record.
void BM_ReaderToolsCall(benchmark::State& state) {
  const std::string_view line =
      R"({"jsonrpc":"2.0","id":"c-7","method":"tools/call",)"
      R"("params":{"name":"ping","arguments":{"args":["127.0.0.1"]},"_meta":{"progressToken":3}}})";
  for (auto _ : state) {
    mcp::JSONRPCRequest req;
    auto ok = mcp::DecodeRequest(line, req);
    auto params = mcp::DecodeCallToolParams(req.Params);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(params);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReaderToolsCall);

// The body of POST /api/run bound into RunRequest, keys in another letter case.
void BM_ReaderRunRequest(benchmark::State& state) {
  static const json::Field<api::RunRequest> kFields[] = {
      {"alias", &api::RunRequest::Alias},
      {"args", &api::RunRequest::Args},
  };
  const std::string_view body = R"({"ALIAS":"ping","Args":["127.0.0.1"],"extra":[1,2,{"x":null}]})";
  for (auto _ : state) {
    api::RunRequest req;
    auto ok = json::Decode(body, req, kFields);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReaderRunRequest);

// ---- line cutter ----

// Output arriving in pipe-sized chunks (the runner reads up to 64 KiB at a time).
void BM_LineCutter(benchmark::State& state) {
  const std::string input = LsLikeOutput(20000);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t lines = 0;
  for (auto _ : state) {
    executor::LineCutter cutter;
    lines = 0;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      cutter.Feed(std::string_view(input).substr(at, chunk));
      while (true) {
        auto next = cutter.Next();
        if (!next || !*next) break;
        ++lines;
        benchmark::DoNotOptimize(next->value().data());
      }
    }
    auto last = cutter.Finish();
    benchmark::DoNotOptimize(last);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_LineCutter)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
