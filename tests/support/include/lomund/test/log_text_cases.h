#pragma once
// Outside text and what a log may show of it: URL user info dropped, control
// characters replaced by '?'. lomund-ui's helper and the stub's own copy are
// both checked against this one table.

#include <string>
#include <vector>

namespace lomund::test {

struct LogTextCase {
  std::string in;
  std::string out;
};

inline std::vector<LogTextCase> LogTextCases() {
  return {
      {"GET https://user:abcdefghijklmnopqrstuvwxyz@host/", "GET https://host/"},
      {"DESCRIBE rtsp://u:p@127.0.0.1/s/A RTSP/1.0", "DESCRIBE rtsp://127.0.0.1/s/A RTSP/1.0"},
      {"a http://x:y@h/ and ws://k@h2?q", "a http://h/ and ws://h2?q"},
      {"/s/CODE/\nInjected:1", "/s/CODE/?Injected:1"},
      {"tab\there\r\x7f", "tab?here??"},
      {std::string("nul\0x", 5), "nul?x"},
      {"https://u:p@host\nhttps://v:q@other/", "https://host?https://other/"},
      {"://@weird", "://@weird"},
      {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},
      {"\"https://u:p@host/x\" -j", "\"https://host/x\" -j"},
      {"https://a@b@host:80/p@th", "https://host:80/p@th"},
      {"x:https://u@h/", "x:https://h/"},
      {"https://user@host\t-j", "https://host?-j"},
      {"https://us\"er:pw@host/", "https://host/"},
  };
}

}  // namespace lomund::test
