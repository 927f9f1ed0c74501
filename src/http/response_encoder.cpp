/*
 * Collects one answer's status, fields and early body bytes, then turns them into the segments of
 * each send. Start resets the state; SetHeader and SetStatus shape the head until the first Encode
 * freezes it. That call passes the known length and first bytes to ComposeResponseHead, whose
 * verdict on chunking and closing governs the later calls. Held bytes stay in place while their
 * views are being sent, so Sent must follow each send, or the next Encode would emit them again.
 */
#include "http/response_encoder.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tarnwick::http {

namespace {

// Sniffing looks at no more than this many first bytes (see sniff.h).
constexpr std::size_t kSniffBytes = 512;

// "1a2b\r\n" into `out`; its length.
std::size_t FormatSizeLine(char* out, std::size_t size) {
  // Sixteen hex digits hold any 64-bit size, so with CR and LF at most 18 of the caller's 24 bytes
  // are used. A size of 6699 gives the "1a2b" above.
  auto r = std::to_chars(out, out + 16, size, 16);
  r.ptr[0] = '\r';
  r.ptr[1] = '\n';
  return static_cast<std::size_t>(r.ptr + 2 - out);
}

}  // namespace

void ResponseEncoder::Start(const AnswerTo& to) {
  to_ = to;
  status_ = 0;
  headEncoded_ = chunked_ = closeAfter_ = false;
  arena_.clear();
  fields_.clear();
  held_.clear();
  // One long answer's buffer is not kept for every answer after it.
  if (held_.capacity() > 4 * kBufferLimit) held_.shrink_to_fit();
  count_ = 0;
}

void ResponseEncoder::SetHeader(std::string_view name, std::string_view value) {
  if (headEncoded_) return;
  for (OutField& f : fields_) {
    // The old entry is marked dead, not erased; its text stays in the arena until Start, and the
    // replacement takes its place at the end of the order.
    if (f.live && EqualFold(this->name(f), name)) f.live = false;
  }
  OutField f{};
  // Offsets, not views, because the arena may reallocate as it grows.
  f.nameAt = static_cast<std::uint32_t>(arena_.size());
  AppendCanonicalName(arena_, name);
  f.nameLen = static_cast<std::uint32_t>(arena_.size() - f.nameAt);
  f.valueAt = static_cast<std::uint32_t>(arena_.size());
  // A line end inside a value would let a handler's input forge header fields.
  for (char c : value) arena_.push_back(c == '\r' || c == '\n' ? ' ' : c);
  f.valueLen = static_cast<std::uint32_t>(value.size());
  f.live = true;
  fields_.push_back(f);
}

ResponseEncoder::StatusChange ResponseEncoder::SetStatus(int status) {
  if (status_ != 0 || headEncoded_) return StatusChange::kAlreadySet;
  if (status < 100 || status > 999) return StatusChange::kOutOfRange;
  status_ = status;
  return StatusChange::kSet;
}

bool ResponseEncoder::DropsBody() const {
  return headEncoded_ && (to_.isHead || !BodyAllowedForStatus(status_));
}

bool ResponseEncoder::Buffer(std::string_view data) {
  if (status_ == 0) status_ = 200;
  // The limit itself still fits: with 65,000 bytes held, 536 more are taken and 537 are refused.
  if (held_.size() + data.size() > kBufferLimit) return false;
  held_.append(data);
  return true;
}

// `piece` is the first piece of the body after what was held back, for sniffing a type.
void ResponseEncoder::encodeHead(std::string_view piece, bool final, std::size_t contentLength) {
  if (status_ == 0) status_ = 200;
  std::string_view first = held_;
  char sniff[kSniffBytes];
  if (first.size() < kSniffBytes && !piece.empty()) {
    // Tops the sample up to 512 bytes: with 500 held and a piece of 100, 12 are copied.
    const std::size_t take = std::min(kSniffBytes - first.size(), piece.size());
    std::memcpy(sniff, first.data(), first.size());
    std::memcpy(sniff + first.size(), piece.data(), take);
    first = std::string_view(sniff, first.size() + take);
  }
  liveFields_.clear();
  for (const OutField& f : fields_) {
    if (f.live) liveFields_.push_back({name(f), value(f)});
  }
  ResponseHeadSpec spec;
  spec.status = status_;
  spec.requestVersion = to_.version;
  spec.isHead = to_.isHead;
  spec.closeAfter = closeAfter_ || to_.wantsClose;
  spec.http10KeepAlive = to_.http10KeepAlive;
  spec.bodyComplete = final;
  spec.contentLength = contentLength;
  spec.firstBytes = first;
  spec.date = dateNow_();
  head_.clear();
  const ResponseFraming framing = ComposeResponseHead(spec, liveFields_, head_);
  chunked_ = framing.chunked;
  closeAfter_ = framing.closeAfter;
  headEncoded_ = true;
}

void ResponseEncoder::add(std::string_view bytes) {
  if (bytes.empty()) return;
  if (joining_) {
    joined_ += bytes;
  } else {
    segments_[count_++] = bytes;
  }
}

std::span<const std::string_view> ResponseEncoder::Encode(std::span<const std::string_view> pieces,
                                                          bool final) {
  count_ = 0;
  if (!headEncoded_) {
    std::size_t length = held_.size();
    for (std::string_view p : pieces) length += p.size();
    encodeHead(pieces.empty() ? std::string_view() : pieces[0], final, length);
    segments_[count_++] = head_;
  }
  joining_ = pieces.size() > 1;
  joined_.clear();
  if (!to_.isHead && BodyAllowedForStatus(status_)) {
    // Without pieces, what was held back goes out as a piece of its own.
    const std::size_t n = std::max<std::size_t>(pieces.size(), 1);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view piece = i < pieces.size() ? pieces[i] : std::string_view();
      const std::string_view before = i == 0 ? std::string_view(held_) : std::string_view();
      // A zero-size chunk would end a chunked body early, so empty pieces must not reach the size
      // line.
      if (before.size() + piece.size() == 0) continue;
      if (chunked_) {
        char line[24];
        // A joined line is copied at once, so a local will do; otherwise the segment views it
        // after return, hence the member. Held "ab" with pieces "cde" and "f" is framed as chunks
        // of 5 and 1.
        char* at = joining_ ? line : sizeLine_;
        add(std::string_view(at, FormatSizeLine(at, before.size() + piece.size())));
      }
      add(before);
      add(piece);
      if (chunked_) add("\r\n");
    }
  }
  if (final && chunked_) add("0\r\n\r\n");
  // Viewed after the last append, since growth could move the buffer.
  if (joining_ && !joined_.empty()) segments_[count_++] = joined_;
  return std::span<const std::string_view>(segments_.data(), count_);
}

void ResponseEncoder::Sent() {
  held_.clear();
  if (joined_.capacity() > 4 * kBufferLimit) std::string().swap(joined_);
}

}  // namespace tarnwick::http
