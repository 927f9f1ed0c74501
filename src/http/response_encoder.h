#pragma once

// The framing of one answer: the handler's status and fields, the body bytes it writes, and
// the bytes that go on the wire for them (status line and fields once, then the body with
// Content-Length, in chunks, or until the connection closes). No I/O: the session asks for
// the bytes of each send and writes them itself. Write, Flush and FlushEach of the
// ResponseWriter all come down to Encode, so a body is framed one way only.
//
//   ResponseEncoder enc;
//   enc.Start({.version = 11});
//   enc.SetHeader("Content-Type", "text/plain");
//   if (!enc.Buffer("hello")) { /* too much to buffer: send enc.Encode({{"hello"}}, false) */ }
//   send(enc.Encode({}, true)); enc.Sent();
//
// Threading: one answer at a time, on one thread; not thread-safe. Lifetime: the views
// Encode returns point into the encoder and into the pieces given; they stay valid until
// Sent, the next Encode or Start.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_head.h"
#include "http/response_head.h"

namespace tarnwick::http {

// What an answer depends on in its request.
struct AnswerTo {
  int version = 11;         // 10 or 11
  bool isHead = false;      // the request was HEAD: fields only, never a body
  bool wantsClose = false;  // the client (or the server) closes after this answer
  bool http10KeepAlive = false;
};

class ResponseEncoder {
 public:
  // Body bytes held back before the answer has to commit to a framing.
  static constexpr std::size_t kBufferLimit = 64 * 1024;

  // `dateNow` gives the Date value (HttpDateNow in the server; a fixed text in tests).
  explicit ResponseEncoder(std::string_view (*dateNow)() = HttpDateNow) : dateNow_(dateNow) {}

  // Starts a new answer to a request shaped like `to`: no status, no fields, no body.
  void Start(const AnswerTo& to);

  // Sets a field, replacing earlier values of the same name (letter case ignored); CR and LF
  // in the value become spaces. Ignored once the head has been encoded.
  void SetHeader(std::string_view name, std::string_view value);

  enum class StatusChange { kSet, kAlreadySet, kOutOfRange };
  // Sets the status (100 to 999) unless one was set already or the head went out.
  StatusChange SetStatus(int status);
  // The status set so far (0 for none; 200 from the first body byte or the head on).
  int Status() const { return status_; }

  // The connection closes after this answer, whatever the client asked (a body that
  // could not be read). Say so before the head is encoded for the answer to tell the client.
  void CloseAfter() { closeAfter_ = true; }
  // Whether the connection closes after this answer (final once the head is encoded).
  bool ClosesAfter() const { return closeAfter_; }

  bool HeadEncoded() const { return headEncoded_; }
  // Body bytes are dropped now: the head went out for HEAD or a status without a body.
  bool DropsBody() const;

  // Holds `data` back (and makes the status 200 if none was set) when it fits the buffer;
  // false, holding nothing, when it does not: then Encode it as a piece.
  bool Buffer(std::string_view data);

  // The bytes that send, in this order: the head if not yet encoded; what Buffer held back
  // followed by `pieces`, each piece its own chunk in a chunked body (the first joined by
  // what was held back; empty ones sent as nothing); when `final`, the body's end (the last
  // chunk). When the head is encoded here with `final`, the body is whole and gets
  // Content-Length. One piece or none goes out as views of the bytes where they are (no
  // copy); several are copied into one buffer, which costs less than a system call per line.
  std::span<const std::string_view> Encode(std::span<const std::string_view> pieces, bool final);

  // The bytes of the last Encode went out (or could not): drops what was held back.
  void Sent();

 private:
  struct OutField {
    std::uint32_t nameAt, nameLen, valueAt, valueLen;
    bool live;
  };
  std::string_view name(const OutField& f) const { return {arena_.data() + f.nameAt, f.nameLen}; }
  std::string_view value(const OutField& f) const {
    return {arena_.data() + f.valueAt, f.valueLen};
  }
  void encodeHead(std::string_view piece, bool final, std::size_t contentLength);
  void add(std::string_view bytes);

  std::string_view (*dateNow_)();
  AnswerTo to_;
  int status_ = 0;
  bool headEncoded_ = false, chunked_ = false, closeAfter_ = false;
  std::string arena_;  // field names and values
  std::vector<OutField> fields_;
  std::vector<HeaderField> liveFields_;  // scratch for the head
  std::string head_;
  std::string held_;    // body bytes held back
  std::string joined_;  // the framed pieces when several go at once
  bool joining_ = false;
  char sizeLine_[24];
  std::array<std::string_view, 8> segments_;
  std::size_t count_ = 0;
};

}  // namespace tarnwick::http
