#pragma once

#include <string_view>

namespace tarnwick::http {

// The Content-Type of a body judged from its first bytes by the WHATWG MIME Sniffing
// rules, giving the same answers as Go's net/http DetectContentType: at most the first 512
// bytes are looked at; HTML signatures are matched case-insensitively after leading white
// space and need a terminating " " or ">"; BOMs give text/plain with their charset; known
// image, audio, video, font and archive signatures give their types; otherwise the
// binary-byte test picks "text/plain; charset=utf-8" or "application/octet-stream".
// Never "application/json". Pure; safe from any thread. The result is a static string.
std::string_view DetectContentType(std::string_view data);

}  // namespace tarnwick::http
