// A POST /api/run body through the first-value decoder and the RunRequest binding, the
// way the run endpoint reads it: chunk by chunk as the body arrives, stopping at the end
// of the first JSON value.
//
// Input layout: byte 0 selects the size bound (0: the endpoint's 1 MiB; otherwise that
// many bytes, so the bound itself gets exercised); then a chunking recipe (see
// fuzz_util.h); the rest is the body. Checked: the outcome (decoded record, or refused
// as undecodable, or refused as too large) does not depend on the chunking; a decoded
// record holds only valid UTF-8; and the bytes the decoder took, read again by the
// whole-text parser, give the same record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.h"
#include "fuzz_util.h"
#include "json/reader.h"

namespace {

namespace json = tarnwick::json;
using tarnwick::api::RunRequest;

const json::Field<RunRequest> kFields[] = {
    {"alias", &RunRequest::Alias},
    {"args", &RunRequest::Args},
};

enum class Kind { kDecoded, kUndecodable, kTooLarge };

struct Outcome {
  Kind kind = Kind::kUndecodable;
  std::string alias;
  std::vector<std::string> args;
  std::size_t used = 0;  // bytes taken by the first value, when decoded
  bool operator==(const Outcome& o) const {
    return kind == o.kind && alias == o.alias && args == o.args;
  }
};

Outcome Decode(std::string_view body, const std::vector<std::size_t>& sizes, std::size_t max) {
  json::FirstValueParser parser(max);
  Outcome out;
  // As the endpoint does: feed until the value is done; an empty read is the end.
  std::vector<std::string_view> chunks = tarnwick::fuzz::Chunks(body, sizes);
  chunks.push_back({});
  for (std::string_view chunk : chunks) {
    if (parser.Done()) break;
    if (chunk.empty()) {
      if (!parser.Finish()) return out;
      break;
    }
    auto used = parser.Write(chunk);
    if (!used) {
      out.kind = used.error() == json::FirstValueParser::kTooLarge ? Kind::kTooLarge
                                                                    : Kind::kUndecodable;
      return out;
    }
  }
  // An empty chunk in the middle is not the end of the body for the endpoint (its reads
  // never yield an empty chunk before the end), so only a finished parser counts here.
  if (!parser.Done()) return out;
  out.used = parser.BytesUsed();
  RunRequest req;
  if (!json::Bind(parser.Release(), req, kFields)) return out;
  out.kind = Kind::kDecoded;
  out.alias = std::move(req.Alias);
  out.args = std::move(req.Args);
  return out;
}

void Check(bool ok, const char* what) { tarnwick::fuzz::Check(ok, "fuzz_run_request", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t max =
      input[0] == 0 ? tarnwick::api::kMaxRunBody : static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  std::vector<std::size_t> sizes = tarnwick::fuzz::TakeChunkSizes(input);
  // Empty chunks are what the endpoint never sees before the end of the body.
  std::erase(sizes, 0);

  const Outcome whole = Decode(input, {}, max);
  const Outcome chunked = Decode(input, sizes, max);
  Check(whole == chunked, "the outcome depends on the chunking");
  if (whole.kind != Kind::kDecoded) return 0;

  Check(tarnwick::fuzz::ValidUtf8(whole.alias), "alias is not valid UTF-8");
  for (const std::string& arg : whole.args) {
    Check(tarnwick::fuzz::ValidUtf8(arg), "an argument is not valid UTF-8");
  }
  Check(whole.used <= input.size() && whole.used <= max, "used more bytes than given");
  RunRequest again;
  Check(json::Decode(input.substr(0, whole.used), again, kFields).has_value(),
        "the whole-text parser refuses the first value");
  Check(again.Alias == whole.alias && again.Args == whole.args,
        "the whole-text parser reads the first value differently");
  return 0;
}
