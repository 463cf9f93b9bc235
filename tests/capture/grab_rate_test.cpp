// How often the capturer takes a picture of a window that keeps changing, and
// how soon after a change: the helper draws a frame counter and says when
// each value was drawn; each delivered frame is read back to the value it
// shows. Judged by the helper's own times, so a busy machine drawing or
// grabbing late does not fail them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper_process.h"
#include "lomund/capture/capturable.h"
#include "lomund/capture/capturer.h"
#include "lomund/test/counter_pattern.h"

namespace lomund::capture {
namespace {

using namespace std::chrono_literals;
using test::HelperProcess;

constexpr int kWidth = 320;  // blocks of 20 pixels
constexpr int kHeight = 96;

struct Grab {
  std::int64_t at_ns;                  // the frame's timestamp
  std::optional<std::uint32_t> value;  // the counter it shows
};

// The frames a capturer delivers, each read back to its counter value.
class GrabLog {
 public:
  ICapturer::FrameCallback Callback() {
    return [this](const CapturedFrame& frame) {
      const int rows = test::CounterHeight(kWidth);
      std::vector<std::uint8_t> luma(static_cast<std::size_t>(kWidth) * rows);
      const std::uint8_t* bytes = frame.texture->bytes().data();
      for (int y = 0; y < rows && frame.width == kWidth; ++y) {
        const std::uint8_t* row = bytes + static_cast<std::size_t>(y) * frame.texture->pitch();
        for (int x = 0; x < kWidth; ++x) {
          luma[static_cast<std::size_t>(y) * kWidth + x] =
              static_cast<std::uint8_t>((row[4 * x] + row[4 * x + 1] + row[4 * x + 2]) / 3);
        }
      }
      std::lock_guard lock(mutex_);
      grabs_.push_back({frame.timestamp * 100, test::ReadCounter(luma.data(), kWidth, kWidth)});
    };
  }
  std::vector<Grab> grabs() {
    std::lock_guard lock(mutex_);
    return grabs_;
  }

 private:
  std::mutex mutex_;
  std::vector<Grab> grabs_;
};

// Reads the helper's "frame <value> <ns>" lines until `count` have come.
std::map<std::uint32_t, std::int64_t> ReadDraws(HelperProcess& helper, std::size_t count) {
  std::map<std::uint32_t, std::int64_t> drawn;
  while (drawn.size() < count) {
    const std::string line = helper.ReadLine(20s);
    unsigned value = 0;
    long long ns = 0;
    if (std::sscanf(line.c_str(), "frame %u %lld", &value, &ns) == 2) drawn[value] = ns;
  }
  return drawn;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// What a capturer of `frame_rate` took of the helper drawing its counter
// `draw_rate` times a second, while `draws` values were drawn.
struct Recording {
  std::map<std::uint32_t, std::int64_t> drawn;  // value: when (CLOCK_MONOTONIC ns)
  std::vector<Grab> grabs;
};
Recording Record(const std::string& draw_rate, std::uint32_t frame_rate, std::size_t draws) {
  HelperProcess helper =
      HelperProcess::Helper({"--title", "lomund " + draw_rate + " Hz", "--size", "320x96", "--counter", draw_rate});
  const platform::gfx::DevicePtr device = platform::gfx::CreateGraphicsDevice();
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::Window;
  target.window = WindowHandle(helper.window());
  auto capturer = CreateWgcCapturer(device.get(), target, frame_rate);
  GrabLog log;
  capturer->Start(log.Callback());
  Recording recording{ReadDraws(helper, draws), {}};
  ReadDraws(helper, 1);  // the last one has been grabbed by the time the next is drawn
  capturer->Stop();
  recording.grabs = log.grabs();
  return recording;
}

TEST(GrabRate, AWindowDrawing60TimesASecondIsTaken30TimesASecondForA30FrameShare) {
  // Three seconds of drawing at 60 a second, after the first one.
  const Recording recording = Record("60", 30, 181);
  const std::map<std::uint32_t, std::int64_t>& drawn = recording.drawn;

  const std::int64_t from = drawn.begin()->second;
  const std::int64_t to = drawn.rbegin()->second;
  const double seconds = static_cast<double>(to - from) / 1e9;
  const auto draws = static_cast<double>(drawn.size() - 1);
  std::vector<double> behind_ms;  // how long after its value was drawn each grab came
  int grabs = 0;
  for (const Grab& grab : recording.grabs) {
    if (grab.at_ns <= from || grab.at_ns > to) continue;
    ++grabs;
    if (!grab.value) continue;
    const auto value = drawn.find(*grab.value);
    if (value != drawn.end()) behind_ms.push_back(static_cast<double>(grab.at_ns - value->second) / 1e6);
  }
  const std::string seen = std::to_string(grabs) + " grabs of " + std::to_string(drawn.size() - 1) +
                           " pictures drawn in " + std::to_string(seconds) + " s";
  // Never more than the frame rate: a slower machine only grabs less.
  EXPECT_LE(grabs, 30 * seconds + 2) << seen;
  // And when the helper kept its pace, about one of every two pictures.
  if (draws >= 50 * seconds) {
    EXPECT_LE(grabs, draws * 0.6) << seen;
  }
  // Yet it keeps up: about one of every two, or the frame rate when the
  // helper was held up and drew fewer.
  EXPECT_GE(grabs, 0.5 * std::min(draws / 2, 30 * seconds)) << seen;
  // Each shows a picture drawn shortly before: changes are gathered, not
  // queued behind each other.
  ASSERT_GE(behind_ms.size(), static_cast<std::size_t>(grabs) / 2) << "most grabs show a whole counter";
  EXPECT_LT(Median(behind_ms), 20.0) << seen;
}

TEST(GrabRate, AWindowDrawingFasterThanTheFrameRateIsTakenJustAfterItDraws) {
  // Thirty pictures a second, taken by a capturer of seven frames a second.
  // The two rates share no period, so the moments a grab may come fall
  // evenly between the helper's drawings: the picture already drawn by then
  // is anywhere from 0 to 33 ms old, 17 ms in the middle. The next one comes
  // within the half frame (71 ms) around its frame's time that the grab
  // listens for it, and taking that one just after it is drawn shows it as old
  // as the machine's own delay from drawing to grab.
  const Recording recording = Record("30", 7, 121);
  std::vector<double> behind_ms;
  for (const Grab& grab : recording.grabs) {
    const auto drawn = grab.value ? recording.drawn.find(*grab.value) : recording.drawn.end();
    if (drawn != recording.drawn.end() && drawn != recording.drawn.begin()) {
      behind_ms.push_back(static_cast<double>(grab.at_ns - drawn->second) / 1e6);
    }
  }
  std::string seen;
  for (const double behind : behind_ms) seen += std::to_string(behind) + " ms ";
  ASSERT_GE(behind_ms.size(), 10u) << seen;
  // A busy machine's own delay may take a few ms of this; the picture
  // already drawn would add 17 ms to that.
  EXPECT_LT(Median(behind_ms), 13.0) << seen;
}

TEST(GrabRate, AWindowThatKeepsChangingIsTakenAtTheFramesTimes) {
  // Drawn 250 times a second, taken at 30 frames a second: each picture goes
  // out in the frame whose time lies nearest its grab, the frames an
  // interval apart from the first picture, so a picture grabbed away from
  // its frame's time is stamped off by as much. Taken within a quarter frame
  // (8 ms) of it; grabbing at the start of each frame's half of the grid
  // would be about half a frame (17 ms) off.
  const Recording recording = Record("250", 30, 500);
  const std::vector<Grab>& grabs = recording.grabs;
  ASSERT_GE(grabs.size(), 20u);
  constexpr double kFrameMs = 1000.0 / 30;
  std::vector<double> off_ms;
  std::string seen;
  for (std::size_t i = 1; i < grabs.size(); ++i) {
    const double since_first = static_cast<double>(grabs[i].at_ns - grabs[0].at_ns) / 1e6;
    off_ms.push_back(std::abs(since_first - std::round(since_first / kFrameMs) * kFrameMs));
    seen += std::to_string(off_ms.back()) + " ms ";
  }
  // A busy machine's own delay may add a few ms to this.
  EXPECT_LT(Median(off_ms), 12.0) << seen;
}

TEST(GrabRate, AChangeAfterAQuietSpellIsTakenAtOnceNotAtTheNextFrameSlot) {
  // Two pictures a second, taken by a capturer of five frames a second: each
  // change comes after a spell longer than a frame, and is grabbed as it is
  // reported rather than at a slot up to 200 ms later.
  const Recording recording = Record("2", 5, 9);
  const std::vector<Grab>& grabs = recording.grabs;
  std::vector<double> delays_ms;
  for (auto [value, at_ns] : recording.drawn) {
    if (value < 2) continue;  // the capture was still starting
    const auto first = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.value == value; });
    ASSERT_NE(first, grabs.end()) << "value " << value << " never grabbed";
    delays_ms.push_back(static_cast<double>(first->at_ns - at_ns) / 1e6);
  }
  std::string seen;
  for (const double delay : delays_ms) seen += std::to_string(delay) + " ms ";
  // Halfway to the next slot is 100 ms on average.
  EXPECT_LT(Median(delays_ms), 40.0) << seen;
}

}  // namespace
}  // namespace lomund::capture
