#pragma once
// ffmpeg's own count of the frames it has put out, read from the progress
// reports it writes ten times a second to a file of this object's.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace lomund::bench {

class FfmpegProgress {
 public:
  FfmpegProgress() {
    if (mkdtemp(folder_) != nullptr) path_ = std::string(folder_) + "/progress";
  }
  ~FfmpegProgress() {
    if (path_.empty()) return;
    std::remove(path_.c_str());
    rmdir(folder_);
  }
  FfmpegProgress(const FfmpegProgress&) = delete;
  FfmpegProgress& operator=(const FfmpegProgress&) = delete;

  // Options to put before ffmpeg's inputs.
  std::vector<std::string> Options() const { return {"-progress", path_, "-stats_period", "0.1"}; }

  // The last reported frame count; -1 before the first report.
  int Frames() const {
    std::ifstream file(path_);
    int frames = -1;
    for (std::string line; std::getline(file, line);) {
      if (line.rfind("frame=", 0) == 0) frames = std::atoi(line.c_str() + 6);
    }
    return frames;
  }

 private:
  char folder_[32] = "/tmp/lomund-ffmpeg.XXXXXX";
  std::string path_;
};

}  // namespace lomund::bench
