// Outside text as it may appear in a log line or an error text.
#pragma once

#include <string>
#include <string_view>

namespace lomund {

// The URL without the user info of its authority ("user[:password]@"), which
// can carry credentials. Takes "scheme://user@host/…", the ICE form
// "turn:user:pass@host:port" and a bare "user:pass@host". Anything else comes
// back unchanged.
std::string RedactUrl(std::string_view url);

// Text from outside (a request line, a URI, a peer's message) made fit for a
// log: every URL in it loses its user info, then every control character
// (below 0x20, and 0x7F) becomes '?', so the text can neither carry a
// credential into the log nor forge or split a line.
std::string OutsideTextForLog(std::string_view text);

}  // namespace lomund
