#pragma once
// The address a player plays a share through, and back from an RTSP request
// URI to the registry key of the stream it names.

#include <cstdint>
#include <string>

namespace lomund::daemon {

// The address of the share `code` on the loopback RTSP server at `port`:
// "rtspt://127.0.0.1:PORT/s/CODE". StreamKeyFromUrl gives the code back for
// any code that is not empty and holds none of '/', '?' and '#'.
std::string StreamUrl(std::uint16_t port, const std::string& code);

// The path part of an RTSP URI without trailing '/' ("/" at least); query and
// fragment are kept. Text without "://" is taken as a path.
std::string UrlPath(const std::string& url);

// The share code a URI or path names: "rtspt://h:p/s/CODE/trackID=0" and
// "/s/CODE" give "CODE"; "/" gives "".
std::string StreamKeyFromUrl(const std::string& url);

}  // namespace lomund::daemon
