#pragma once

// Request-path helpers of the router: decoding, the clean form paths are routed in, and
// the escaping of a redirect's Location. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace tarnwick::http {

// Appends the percent-decoded `raw` to `out`. False (out unspecified) when a "%" is not
// followed by two hexadecimal digits. "+" stays "+".
bool UnescapePath(std::string_view raw, std::string& out);

// The clean form of a path that starts with "/": empty and "." segments removed, ".."
// removing the segment before it (never above the root), a trailing "/" kept. A path is
// routed only when it equals its clean form.
std::string CleanPath(std::string_view path);

// `path` escaped for use in a URL: letters, digits and -_.~$&+,/:;=@ stay, every other
// byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);

// `text` with & ' < > " replaced by HTML character references.
std::string HtmlEscape(std::string_view text);

}  // namespace tarnwick::http
