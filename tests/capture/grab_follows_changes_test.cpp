// The capturer follows what changes under it: the cursor's picture, and a
// window resized, moved, unmapped and mapped again, put in a frame as a
// window manager does and moved with it. Drawn cursors are solid
// squares of a colour of their own, so where one lies in a picture can be
// told to the pixel. These move the pointer and set cursors, so they run
// alone on the display.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helper_process.h"
#include "settle.h"
#include "lomund/capture/capturer.h"
#include "lomund/platform/x11/connection.h"
#include "lomund/test/counter_pattern.h"

namespace lomund::capture {
namespace {

using namespace std::chrono_literals;
using test::HelperProcess;

constexpr std::uint32_t kWindowColor = 0x336699;
constexpr int kCursorSide = 16;

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb FromHex(std::uint32_t rgb) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb)};
}

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pitch = 0;
  std::vector<std::uint8_t> bytes;
  platform::gfx::Rect changed;  // as the frame says, since the picture before

  Rgb At(int x, int y) const {
    const std::uint8_t* p = bytes.data() + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4;
    return {p[2], p[1], p[0]};
  }
};

// Every picture a capturer delivered, copied.
class Pictures {
 public:
  ICapturer::FrameCallback Callback() {
    return [this](const CapturedFrame& frame) {
      Picture picture{frame.width, frame.height, frame.texture->pitch(),
                      {frame.texture->bytes().begin(), frame.texture->bytes().end()}, frame.changed};
      std::lock_guard lock(mutex_);
      pictures_.push_back(std::move(picture));
      changed_.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return pictures_.size();
  }
  // The first picture from `from` on; nullopt when none came in time.
  std::optional<Picture> Next(std::size_t from) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] { return pictures_.size() > from; })) return std::nullopt;
    return pictures_[from];
  }
  // A picture from `from` on that passes `check`, waited for.
  bool WaitFor(std::size_t from, const std::function<bool(const Picture&)>& check) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      for (std::size_t i = from; i < pictures_.size(); ++i) {
        if (check(pictures_[i])) return true;
      }
      return false;
    });
  }
  // Every picture so far.
  std::vector<Picture> All() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  // Waits until half a second passes without a picture.
  void Settle() { WaitUntilSettled([this] { return count(); }); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Picture> pictures_;
};

void Sync(platform::x11::Connection& x) {
  std::free(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
}

// A solid square cursor of one colour with its hotspot at hot_x, hot_y, set
// on the window.
void SetSquareCursor(platform::x11::Connection& x, xcb_window_t window, Rgb color, int hot_x, int hot_y) {
  xcb_connection_t* c = x.get();
  const xcb_pixmap_t bits = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, bits, x.root(), kCursorSide, kCursorSide);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t one = 1;
  xcb_create_gc(c, gc, bits, XCB_GC_FOREGROUND, &one);
  const xcb_rectangle_t all{0, 0, kCursorSide, kCursorSide};
  xcb_poly_fill_rectangle(c, bits, gc, 1, &all);
  const xcb_cursor_t cursor = xcb_generate_id(c);
  xcb_create_cursor(c, cursor, bits, bits, static_cast<std::uint16_t>(color.r * 257),
                    static_cast<std::uint16_t>(color.g * 257), static_cast<std::uint16_t>(color.b * 257), 0, 0, 0,
                    static_cast<std::uint16_t>(hot_x), static_cast<std::uint16_t>(hot_y));
  xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &cursor);
  xcb_free_cursor(c, cursor);
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, bits);
  Sync(x);
}

// Whether the picture shows the cursor's square, and nothing of it around,
// with its corner at x, y (parts outside the picture left out).
bool ShowsSquareAt(const Picture& picture, Rgb color, Rgb around, int x, int y) {
  for (int row = y - 1; row <= y + kCursorSide; ++row) {
    for (int column = x - 1; column <= x + kCursorSide; ++column) {
      if (row < 0 || column < 0 || row >= static_cast<int>(picture.height) ||
          column >= static_cast<int>(picture.width)) {
        continue;
      }
      const bool inside = row >= y && row < y + kCursorSide && column >= x && column < x + kCursorSide;
      if (picture.At(column, row) != (inside ? color : around)) return false;
    }
  }
  return true;
}

CaptureTarget WindowWithCursor(std::uint32_t window) {
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::Window;
  target.window = WindowHandle(window);
  target.show_cursor = true;
  return target;
}

class GrabFollows : public ::testing::Test {
 protected:
  platform::gfx::DevicePtr device_ = platform::gfx::CreateGraphicsDevice();
  platform::x11::Connection x_;
};

TEST_F(GrabFollows, CursorsNewPictureShowsInTheNextPicture) {
  HelperProcess helper = HelperProcess::Helper({"--title", "lomund cursor shapes", "--size", "200x160", "--at", "40,30",
                                                "--color", "336699"});
  const xcb_window_t window = helper.window();
  constexpr int kPointerX = 90;  // in the window
  constexpr int kPointerY = 70;
  SetSquareCursor(x_, window, FromHex(0xff0000), 0, 0);
  xcb_warp_pointer(x_.get(), XCB_NONE, window, 0, 0, 0, 0, kPointerX, kPointerY);
  Sync(x_);
  auto capturer = CreateWgcCapturer(device_.get(), WindowWithCursor(window));
  Pictures pictures;
  capturer->Start(pictures.Callback());
  ASSERT_TRUE(pictures.WaitFor(0, [](const Picture& p) {
    return ShowsSquareAt(p, FromHex(0xff0000), FromHex(kWindowColor), kPointerX, kPointerY);
  }));

  struct Shape {
    std::uint32_t color;
    int hot_x, hot_y;
  };
  const std::vector<Shape> shapes = {{0x00ff00, 3, 5}, {0x0000ff, 15, 15}, {0xffff00, 0, 9}, {0xff00ff, 8, 0}};
  for (const Shape& shape : shapes) {
    pictures.Settle();  // nothing else left to grab
    const std::size_t before = pictures.count();
    SetSquareCursor(x_, window, FromHex(shape.color), shape.hot_x, shape.hot_y);
    const std::optional<Picture> next = pictures.Next(before);
    ASSERT_TRUE(next.has_value()) << "no picture after the cursor became " << std::hex << shape.color;
    EXPECT_TRUE(ShowsSquareAt(*next, FromHex(shape.color), FromHex(kWindowColor), kPointerX - shape.hot_x,
                              kPointerY - shape.hot_y))
        << "cursor " << std::hex << shape.color;
  }
  capturer->Stop();
}

// The first pixel where `later` differs from `earlier` outside `later`'s
// changed area, as "x,y"; empty when there is none.
std::string ChangeOutside(const Picture& earlier, const Picture& later) {
  const platform::gfx::Rect& changed = later.changed;
  for (std::uint32_t y = 0; y < later.height; ++y) {
    for (std::uint32_t x = 0; x < later.width; ++x) {
      const bool inside = x >= changed.left && x < changed.right && y >= changed.top && y < changed.bottom;
      const int column = static_cast<int>(x), row = static_cast<int>(y);
      if (!inside && earlier.At(column, row) != later.At(column, row)) {
        return std::to_string(x) + "," + std::to_string(y);
      }
    }
  }
  return {};
}

TEST_F(GrabFollows, TheCursorIsAChangeOnlyWhenItMovesOrTakesAnotherPicture) {
  constexpr int kWidth = 320;
  HelperProcess helper = HelperProcess::Helper({"--title", "lomund still cursor", "--size", "320x240", "--at", "40,30",
                                                "--color", "336699", "--counter", "20"});
  const xcb_window_t window = helper.window();
  SetSquareCursor(x_, window, FromHex(0xff0000), 0, 0);
  xcb_warp_pointer(x_.get(), XCB_NONE, window, 0, 0, 0, 0, 200, 180);
  Sync(x_);
  auto capturer = CreateWgcCapturer(device_.get(), WindowWithCursor(window));
  Pictures pictures;
  capturer->Start(pictures.Callback());
  const auto shows = [](std::uint32_t color, int x, int y) {
    return [=](const Picture& p) { return ShowsSquareAt(p, FromHex(color), FromHex(kWindowColor), x, y); };
  };
  ASSERT_TRUE(pictures.WaitFor(0, shows(0xff0000, 200, 180)));

  // While only the counter along the top is drawn, the cursor standing below
  // it is no part of what changed.
  const std::size_t still_from = pictures.count();
  ASSERT_TRUE(pictures.Next(still_from + 5).has_value()) << "pictures of the counter";
  const auto counter = static_cast<std::uint32_t>(test::CounterHeight(kWidth));
  const std::vector<Picture> still = pictures.All();
  for (std::size_t i = still_from; i <= still_from + 5; ++i) {
    EXPECT_LE(still[i].changed.bottom, counter)
        << "picture " << i << " changed down to row " << still[i].changed.bottom;
  }

  // Moved, and then given another picture in place: the frames say so.
  xcb_warp_pointer(x_.get(), XCB_NONE, window, 0, 0, 0, 0, 90, 120);
  Sync(x_);
  ASSERT_TRUE(pictures.WaitFor(still_from, shows(0xff0000, 90, 120)));
  SetSquareCursor(x_, window, FromHex(0x00ff00), 0, 0);
  ASSERT_TRUE(pictures.WaitFor(still_from, shows(0x00ff00, 90, 120)));
  capturer->Stop();

  // Every picture differs from the one before only where its frame says.
  const std::vector<Picture> all = pictures.All();
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].width != all[i - 1].width || all[i].height != all[i - 1].height) continue;
    const std::string outside = ChangeOutside(all[i - 1], all[i]);
    EXPECT_TRUE(outside.empty()) << "picture " << i << " of " << all.size() << " changed at " << outside
                                 << ", outside what its frame says";
  }
}

TEST_F(GrabFollows, WindowResizedMovedAndMappedAgainIsGrabbedWhole) {
  HelperProcess helper = HelperProcess::Helper({"--title", "lomund changing window", "--size", "200x100", "--at",
                                                "10,10", "--color", "336699"});
  const xcb_window_t window = helper.window();
  const Rgb cursor = FromHex(0xff0000);
  SetSquareCursor(x_, window, cursor, 0, 0);
  xcb_warp_pointer(x_.get(), XCB_NONE, window, 0, 0, 0, 0, 30, 40);
  Sync(x_);
  auto capturer = CreateWgcCapturer(device_.get(), WindowWithCursor(window));
  Pictures pictures;
  capturer->Start(pictures.Callback());

  // A window manager's frame, as one would put the window in.
  const xcb_window_t frame = xcb_generate_id(x_.get());
  const std::uint32_t frame_color = 0x202020;
  xcb_create_window(x_.get(), XCB_COPY_FROM_PARENT, frame, x_.root(), 400, 300, 300, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, x_.screen()->root_visual, XCB_CW_BACK_PIXEL, &frame_color);
  xcb_map_window(x_.get(), frame);
  const auto configure_window = [&](xcb_window_t which, std::uint16_t mask, std::vector<std::uint32_t> values) {
    return [this, which, mask, values] { xcb_configure_window(x_.get(), which, mask, values.data()); };
  };
  const auto configure = [&](std::uint16_t mask, std::vector<std::uint32_t> values) {
    return configure_window(window, mask, std::move(values));
  };
  const auto remap_in = [&](std::uint32_t color) {
    return [this, window, color] {
      xcb_unmap_window(x_.get(), window);
      Sync(x_);
      xcb_change_window_attributes(x_.get(), window, XCB_CW_BACK_PIXEL, &color);
      xcb_map_window(x_.get(), window);
    };
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::uint32_t width, height;
    std::uint32_t color;
    int pointer_x, pointer_y;  // in the window
  };
  const std::vector<Step> steps = {
      {"as opened", [] {}, 200, 100, kWindowColor, 30, 40},
      {"grown", configure(XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, {260, 140}), 260, 140, kWindowColor,
       230, 110},
      {"moved", configure(XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {300, 200}), 260, 140, kWindowColor, 60, 70},
      {"unmapped and mapped", remap_in(0x994411), 260, 140, 0x994411, 100, 20},
      {"shrunk and moved",
       configure(XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                 {500, 50, 120, 90}),
       120, 90, 0x994411, 10, 75},
      {"moved and mapped again", [&] {
         configure(XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {20, 400})();
         remap_in(0x118844)();
       }, 120, 90, 0x118844, 40, 30},
      {"put in a frame", [&] { xcb_reparent_window(x_.get(), window, frame, 5, 20); }, 120, 90, 0x118844, 70, 50},
      {"frame moved", configure_window(frame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {100, 500}), 120, 90,
       0x118844, 20, 60},
  };
  for (const Step& step : steps) {
    const std::size_t before = pictures.count();
    step.change();
    Sync(x_);
    xcb_warp_pointer(x_.get(), XCB_NONE, window, 0, 0, 0, 0, static_cast<std::int16_t>(step.pointer_x),
                     static_cast<std::int16_t>(step.pointer_y));
    Sync(x_);
    const Rgb color = FromHex(step.color);
    EXPECT_TRUE(pictures.WaitFor(before, [&](const Picture& p) {
      return p.width == step.width && p.height == step.height && p.At(0, 0) == color &&
             p.At(static_cast<int>(step.width) - 1, static_cast<int>(step.height) - 1) == color &&
             ShowsSquareAt(p, cursor, color, step.pointer_x, step.pointer_y);
    })) << step.what;
  }
  capturer->Stop();
  xcb_destroy_window(x_.get(), frame);
  Sync(x_);
}

}  // namespace
}  // namespace lomund::capture
