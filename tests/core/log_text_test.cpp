#include <gtest/gtest.h>

#include "lomund/log_text.h"

namespace {

TEST(LogText, RedactUrlDropsUserInfo) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"wss://user:secret@signal.example/signal?x=1", "wss://signal.example/signal?x=1"},
      {"https://u@host/", "https://host/"},
      {"https://host/p@th", "https://host/p@th"},
      {"http://a@b@host:80/", "http://host:80/"},
      {"turn:u:p@198.18.0.1:3478?transport=tcp", "turn:198.18.0.1:3478?transport=tcp"},
      {"TURN:u:p@host", "TURN:host"},
      {"stun:stun.example:3478", "stun:stun.example:3478"},
      {"u:p@host:3478", "host:3478"},
      {"turn:u:p/s?s#s@host:3478?transport=udp", "turn:host:3478?transport=udp"},
      {"u:p/ss@host", "host"},
      {"rtsp://127.0.0.1:8554/s/CODE", "rtsp://127.0.0.1:8554/s/CODE"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(lomund::RedactUrl(row.in), row.out) << row.in;
}

TEST(LogText, OutsideTextLosesCredentialsAndControlCharacters) {
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"GET https://user:abcdefghijklmnopqrstuvwxyz@host/", "GET https://host/"},
      {"DESCRIBE rtsp://u:p@127.0.0.1/s/A RTSP/1.0", "DESCRIBE rtsp://127.0.0.1/s/A RTSP/1.0"},
      {"a http://x:y@h/ and ws://k@h2?q", "a http://h/ and ws://h2?q"},
      {"/s/CODE/\nInjected:1", "/s/CODE/?Injected:1"},
      {"tab\there\r\x7f", "tab?here??"},
      {std::string("nul\0x", 5), "nul?x"},
      {"https://u:p@host\nhttps://v:q@other/", "https://host?https://other/"},
      {"://@weird", "://@weird"},
      {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},
  };
  for (const auto& row : rows) EXPECT_EQ(lomund::OutsideTextForLog(row.in), row.out) << row.in;
}

}  // namespace
