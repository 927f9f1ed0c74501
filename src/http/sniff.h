#pragma once

#include <string_view>

namespace tarnwick::http {

// The Content-Type of a body judged from its first bytes by the WHATWG MIME Sniffing
// Standard: the rules for identifying a resource with an unknown MIME type (section 7.1),
// with the HTML, XML and PDF patterns of that section and the image, audio/video, font and
// archive patterns of section 6. A server, unlike a browser, knows no more than the bytes,
// so: at most the first 512 bytes are looked at (the standard's resource header); HTML signatures are matched case-insensitively after leading white
// space and need a terminating " " or ">"; BOMs give text/plain with their charset; known
// image, audio, video, font and archive signatures give their types; otherwise the
// binary-byte test picks "text/plain; charset=utf-8" or "application/octet-stream".
// Never "application/json". Pure; safe from any thread. The result is a static string.
std::string_view DetectContentType(std::string_view data);

}  // namespace tarnwick::http
