/*
 * Table tests for the stream URL helpers. UrlPath takes the path part of an rtsp or rtspt URL or
 * of a bare path, and StreamKeyFromUrl takes the stream code from it. StreamUrl builds the address
 * handed to a player. The second test checks the round trip: the code given to StreamUrl is the
 * code StreamKeyFromUrl reads back, with or without a track suffix.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lomund/daemon/stream_url.h"

namespace {

TEST(StreamUrl, PathAndKey) {
  const struct {
    std::string url;
    std::string path;
    std::string key;
  } rows[] = {
      {"rtsp://127.0.0.1:8554/s/ABC/", "/s/ABC", "ABC"},
      {"rtsp://127.0.0.1:8554/s/ABC/trackID=0", "/s/ABC/trackID=0", "ABC"},
      {"rtspt://127.0.0.1:8554/s/CODE/trackID=0", "/s/CODE/trackID=0", "CODE"},
      {"rtsp://127.0.0.1:8554", "/", ""},
      {"rtsp://h:1", "/", ""},
      {"rtsp://", "/", ""},
      {"/s/ABC", "/s/ABC", "ABC"},
      {"/s/CODE", "/s/CODE", "CODE"},
      {"/CODE?x=1", "/CODE?x=1", "CODE"},
      {"/s/CODE?x=1", "/s/CODE?x=1", "CODE"},
      {"rtsp://h:1/s/CODE#part", "/s/CODE#part", "CODE"},
      {"/s", "/s", "s"},
      {"//s//", "//s", "s"},
      {"/", "/", ""},
      {"", "/", ""},
      {"///", "/", ""},
  };
  // From the rows: an empty URL or one with only a host gives path "/" and an empty key. Trailing
  // slashes leave the path ("//s//" gives "//s"). A leading "/s/" and a "/trackID=..." tail are
  // not part of the key. A query or fragment stays in the path but not in the key, and a lone "s"
  // is itself the key.
  for (const auto& row : rows) {
    EXPECT_EQ(lomund::daemon::UrlPath(row.url), row.path) << row.url;
    EXPECT_EQ(lomund::daemon::StreamKeyFromUrl(row.url), row.key) << row.url;
  }
}

// Codes come from links anyone can send: whatever a link's code holds, the
// address handed to the player names that code and no other.
TEST(StreamUrl, AddressGivesItsCodeBack) {
  using namespace std::string_literals;
  const struct {
    std::uint16_t port;
    std::string code;
  } rows[] = {
      {8554, "7K3M9QXZ2ABC"},
      {1, "s"},
      {65535, "trackID=0"},
      {8554, ".."},
      {8554, "."},
      {8554, "s%2Fother"},
      {8554, "%00"},
      {8554, "A B"},
      {8554, "A\r\nCSeq: 9"},
      {8554, "a:b@evil.example"},
      {8554, "\\..\\x"},
      {8554, "rtsp:"},
      {8554, "\xc3\xa9\xe2\x80\xae"},
      {8554, "A\0B"s},
      {8554, std::string(4096, 'A')},
  };
  // The expected URL is the fixed prefix with the code appended byte for byte, so StreamUrl
  // escapes nothing. The key reader must still return the whole code, even one shaped like a
  // track, a path step or a scheme.
  for (const auto& row : rows) {
    const std::string url = lomund::daemon::StreamUrl(row.port, row.code);
    EXPECT_EQ(url, "rtspt://127.0.0.1:" + std::to_string(row.port) + "/s/" + row.code);
    EXPECT_EQ(lomund::daemon::StreamKeyFromUrl(url), row.code) << url;
    // A player asks for a track below the address.
    EXPECT_EQ(lomund::daemon::StreamKeyFromUrl(url + "/trackID=1"), row.code) << url;
  }
}

}  // namespace
