#pragma once
// From an RTSP request URI to the registry key of the stream it names.

#include <string>

namespace lomund::daemon {

// The path part of an RTSP URI without trailing '/' ("/" at least); query and
// fragment are kept. Text without "://" is taken as a path.
std::string UrlPath(const std::string& url);

// The share code a URI or path names: "rtspt://h:p/s/CODE/trackID=0" and
// "/s/CODE" give "CODE"; "/" gives "".
std::string StreamKeyFromUrl(const std::string& url);

}  // namespace lomund::daemon
