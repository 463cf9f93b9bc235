#include <gtest/gtest.h>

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
  for (const auto& row : rows) {
    EXPECT_EQ(lomund::daemon::UrlPath(row.url), row.path) << row.url;
    EXPECT_EQ(lomund::daemon::StreamKeyFromUrl(row.url), row.key) << row.url;
  }
}

}  // namespace
