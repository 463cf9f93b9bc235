// Opens one X window as its options say and can play a tone, for the capture
// tests. Prints "window 0x<id>" (or "ready" with --no-window) once set up, then
// runs until its standard input closes, it is signalled, or its window is
// destroyed.
//
//   --title T  --size WxH  --at X,Y  --type normal|dialog|tool|utility
//   --override-redirect  --minimised  --desktop N  --skip-taskbar
//   --color RRGGBB  --pattern (a bar moving across)  --tone HZ  --no-window
//   --pattern-rate RATE  with --pattern: how often the bar moves, 30 times a
//                   second unless given
//   --tone-gaps     with --tone: as a player between tracks, plays the tone for
//                   a second on a stream of its own, closes that stream and
//                   keeps quiet for a second, again and again
//   --counter RATE  a frame counter (lomund/test/counter_pattern.h) drawn RATE
//                   times a second; after each value the X server has drawn,
//                   prints "frame <value> <CLOCK_MONOTONIC ns>" (whoever
//                   started it keeps reading, or drawing stops at a full pipe)
//   --noise         with --counter: noise below the counter, drawn whole at
//                   first and then one band of a twelfth of it afresh with
//                   each counter value, so pictures cost what moving content
//                   does and a keyframe several times a picture
//   --flash-click   once a second a click plays and, at the instant the sound
//                   server plays it, a white bar flashes in the window
//                   (lomund/test/flash_click.h); prints "flash <ns>" with
//                   each click's CLOCK_MONOTONIC time
//   --tray  be the notification area (XEmbed system tray): icons asking to
//           dock are put into the window side by side, 22x22 each from 0,0

#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lomund/test/counter_pattern.h"
#include "lomund/test/flash_click.h"

namespace {

struct Options {
  std::string title;
  std::uint16_t width = 200;
  std::uint16_t height = 150;
  std::int16_t x = 10;  // where the window opens
  std::int16_t y = 10;
  std::string type = "normal";
  bool override_redirect = false;
  bool minimised = false;
  bool skip_taskbar = false;
  long desktop = -1;
  std::uint32_t color = 0x336699;
  bool pattern = false;
  double pattern_rate = 30;
  double counter_rate = 0;  // 0: no counter
  double tone = 0;
  bool tone_gaps = false;
  bool window = true;
  bool tray = false;
  bool flash_click = false;
  bool noise = false;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--title") {
      o.title = next();
    } else if (arg == "--size") {
      unsigned w = 0, h = 0;
      if (std::sscanf(next().c_str(), "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 8192 || h > 8192) std::exit(2);
      o.width = static_cast<std::uint16_t>(w);
      o.height = static_cast<std::uint16_t>(h);
    } else if (arg == "--at") {
      int x = 0, y = 0;
      if (std::sscanf(next().c_str(), "%d,%d", &x, &y) != 2 || x < -8192 || y < -8192 || x > 8192 || y > 8192) std::exit(2);
      o.x = static_cast<std::int16_t>(x);
      o.y = static_cast<std::int16_t>(y);
    } else if (arg == "--type") {
      o.type = next();
    } else if (arg == "--override-redirect") {
      o.override_redirect = true;
    } else if (arg == "--minimised") {
      o.minimised = true;
    } else if (arg == "--skip-taskbar") {
      o.skip_taskbar = true;
    } else if (arg == "--desktop") {
      o.desktop = std::strtol(next().c_str(), nullptr, 10);
    } else if (arg == "--color") {
      o.color = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 16));
    } else if (arg == "--pattern") {
      o.pattern = true;
    } else if (arg == "--pattern-rate") {
      o.pattern_rate = std::strtod(next().c_str(), nullptr);
      if (!(o.pattern_rate > 0 && o.pattern_rate <= 1000)) std::exit(2);
    } else if (arg == "--counter") {
      o.counter_rate = std::strtod(next().c_str(), nullptr);
      if (!(o.counter_rate > 0 && o.counter_rate <= 1000)) std::exit(2);
    } else if (arg == "--tone") {
      o.tone = std::strtod(next().c_str(), nullptr);
    } else if (arg == "--tone-gaps") {
      o.tone_gaps = true;
    } else if (arg == "--no-window") {
      o.window = false;
    } else if (arg == "--tray") {
      o.tray = true;
    } else if (arg == "--noise") {
      o.noise = true;
    } else if (arg == "--flash-click") {
      o.flash_click = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return o;
}

std::atomic<bool> g_stop{false};

// Plays a sine on the default output until g_stop; with `gaps`, a second
// at a time on a new stream, a second apart.
void PlayTone(double frequency, bool gaps, std::atomic<bool>* ready) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  std::vector<float> chunk(480 * 2);
  double phase = 0;
  const double step = 2 * M_PI * frequency / spec.rate;
  while (!g_stop) {
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "x_window_helper", PA_STREAM_PLAYBACK, nullptr, "tone", &spec,
                                      nullptr, nullptr, &error);
    if (stream == nullptr) {
      std::fprintf(stderr, "no sound: %s\n", pa_strerror(error));
      std::exit(3);
    }
    *ready = true;
    for (int written = 0; !g_stop && (!gaps || written < 100); ++written) {
      for (std::size_t i = 0; i < chunk.size(); i += 2) {
        chunk[i] = chunk[i + 1] = static_cast<float>(0.3 * std::sin(phase));
        phase = std::fmod(phase + step, 2 * M_PI);
      }
      if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
    }
    pa_simple_free(stream);
    for (int quiet = 0; gaps && !g_stop && quiet < 100; ++quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gaps) break;
  }
}

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

using lomund::test::kFlashHoldNs;
using lomund::test::kFlashRampNs;

// When the sound server plays the latest click (CLOCK_MONOTONIC ns), 0 before
// the first.
std::atomic<std::int64_t> g_click_played{0};

// Plays silence with a click (10 ms of 2 kHz) once a second until g_stop and
// works out when each click is played: the stream's latency counts to the end
// of what was written. The buffer holds 100 ms, so that a busy machine does
// not starve it (the sound server would then pause and play the click later
// than worked out).
void PlayClicks(std::atomic<bool>* ready) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kChunk = kRate / 100;  // 10 ms
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  buffer.tlength = static_cast<std::uint32_t>(10 * kChunk * 2 * sizeof(float));
  buffer.prebuf = static_cast<std::uint32_t>(-1);
  buffer.minreq = static_cast<std::uint32_t>(kChunk * 2 * sizeof(float));
  buffer.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "x_window_helper", PA_STREAM_PLAYBACK, nullptr, "clicks", &spec, nullptr,
                                    &buffer, &error);
  if (stream == nullptr) {
    std::fprintf(stderr, "no sound: %s\n", pa_strerror(error));
    std::exit(3);
  }
  *ready = true;
  std::vector<float> chunk(kChunk * 2);
  std::uint64_t written = 0;  // frames
  while (!g_stop) {
    std::fill(chunk.begin(), chunk.end(), 0.0f);
    std::int64_t click_at = -1;  // frame within the chunk where a click starts
    for (std::size_t i = 0; i < kChunk; ++i) {
      constexpr std::uint64_t kPeriod = kRate * lomund::test::kFlashPeriodNs / 1'000'000'000;
      const std::uint64_t into_period = (written + i) % kPeriod;
      if (written + i < kPeriod) continue;  // silence first
      if (into_period == 0) click_at = static_cast<std::int64_t>(i);
      if (into_period < kRate / 100) {
        const float value = static_cast<float>(0.8 * std::sin(2 * M_PI * 2000.0 * static_cast<double>(into_period) / kRate));
        chunk[2 * i] = chunk[2 * i + 1] = value;
      }
    }
    if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
    written += kChunk;
    if (click_at >= 0) {
      const pa_usec_t latency = pa_simple_get_latency(stream, &error);
      const std::int64_t after_click_ns =
          static_cast<std::int64_t>(kChunk - static_cast<std::size_t>(click_at)) * 1'000'000'000 / kRate;
      const std::int64_t played = MonotonicNs() + static_cast<std::int64_t>(latency) * 1000 - after_click_ns;
      g_click_played = played;
      std::printf("flash %lld\n", static_cast<long long>(played));
      std::fflush(stdout);
    }
  }
  pa_simple_free(stream);
}

// How much of the flash's strip is white at `now` for a flash whose click
// plays at `click`, in pixels from its left edge.
int FlashWidth(std::int64_t now, std::int64_t click, int strip) {
  if (click == 0 || now < click || now >= click + kFlashRampNs + kFlashHoldNs) return 0;
  if (now >= click + kFlashRampNs) return strip;
  return static_cast<int>((now - click) * strip / kFlashRampNs);
}

// Redraws the flash's bar when its width changed.
void DrawFlash(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t white, xcb_gcontext_t black, const Options& o,
               int& drawn) {
  const lomund::test::FlashStrip strip = lomund::test::FlashStripOf(o.width, o.height);
  const int width = FlashWidth(MonotonicNs(), g_click_played.load(), strip.width);
  if (width == drawn) return;
  drawn = width;
  const auto x = static_cast<std::int16_t>(strip.x);
  const auto y = static_cast<std::int16_t>(strip.y);
  const auto h = static_cast<std::uint16_t>(strip.height);
  const xcb_rectangle_t bar{x, y, static_cast<std::uint16_t>(width), h};
  const xcb_rectangle_t rest{static_cast<std::int16_t>(x + width), y, static_cast<std::uint16_t>(strip.width - width), h};
  if (bar.width > 0) xcb_poly_fill_rectangle(c, w, white, 1, &bar);
  if (rest.width > 0) xcb_poly_fill_rectangle(c, w, black, 1, &rest);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

void SetAtoms(xcb_connection_t* c, xcb_window_t w, const char* property, xcb_atom_t type,
              const std::vector<std::uint32_t>& values) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom(c, property), type, 32,
                      static_cast<std::uint32_t>(values.size()), values.data());
}

xcb_window_t OpenWindow(xcb_connection_t* c, xcb_screen_t* screen, const Options& o) {
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t values[] = {o.color, o.override_redirect ? 1u : 0u, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, o.x, o.y, o.width, o.height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  if (!o.title.empty()) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(o.title.size()), o.title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(o.title.size()), o.title.data());
  }
  const std::string type = "_NET_WM_WINDOW_TYPE_" + [&] {
    std::string upper = o.type;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return upper;
  }();
  SetAtoms(c, w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {Atom(c, type.c_str())});
  SetAtoms(c, w, "_NET_WM_PID", XCB_ATOM_CARDINAL, {static_cast<std::uint32_t>(getpid())});
  std::vector<std::uint32_t> state;
  if (o.minimised) {
    // No window manager runs under the tests: say what one would.
    SetAtoms(c, w, "WM_STATE", Atom(c, "WM_STATE"), {3u, XCB_WINDOW_NONE});
    state.push_back(Atom(c, "_NET_WM_STATE_HIDDEN"));
  }
  if (o.skip_taskbar) state.push_back(Atom(c, "_NET_WM_STATE_SKIP_TASKBAR"));
  if (!state.empty()) SetAtoms(c, w, "_NET_WM_STATE", XCB_ATOM_ATOM, state);
  if (o.desktop >= 0) SetAtoms(c, w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {static_cast<std::uint32_t>(o.desktop)});
  xcb_map_window(c, w);
  xcb_flush(c);
  return w;
}

// Takes the screen's system tray selection and tells the clients so.
void BecomeTray(xcb_connection_t* c, xcb_screen_t* screen, xcb_window_t w) {
  const xcb_atom_t selection = Atom(c, "_NET_SYSTEM_TRAY_S0");
  SetAtoms(c, w, "_NET_SYSTEM_TRAY_VISUAL", XCB_ATOM_VISUALID, {screen->root_visual});
  SetAtoms(c, w, "_NET_SYSTEM_TRAY_ORIENTATION", XCB_ATOM_CARDINAL, {0u});
  xcb_set_selection_owner(c, w, selection, XCB_CURRENT_TIME);
  xcb_client_message_event_t manager{};
  manager.response_type = XCB_CLIENT_MESSAGE;
  manager.format = 32;
  manager.window = screen->root;
  manager.type = Atom(c, "MANAGER");
  manager.data.data32[0] = XCB_CURRENT_TIME;
  manager.data.data32[1] = selection;
  manager.data.data32[2] = w;
  xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
  xcb_flush(c);
}

// A dock request: the icon goes into the tray window, next to the last one.
void Dock(xcb_connection_t* c, xcb_window_t tray, const xcb_client_message_event_t& message, int& docked) {
  static const xcb_atom_t opcode = Atom(c, "_NET_SYSTEM_TRAY_OPCODE");
  if (message.type != opcode || message.data.data32[1] != 0) return;  // SYSTEM_TRAY_REQUEST_DOCK
  const xcb_window_t icon = message.data.data32[2];
  const auto x = static_cast<std::int16_t>(24 * docked++);
  xcb_reparent_window(c, icon, tray, x, 0);
  const std::uint32_t size[] = {22, 22};
  xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  xcb_map_window(c, icon);
  xcb_flush(c);
}

void DrawPattern(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t gc, const Options& o, int frame) {
  const std::uint16_t bar = std::max<std::uint16_t>(8, o.width / 10);
  const auto at = [&](int n) { return static_cast<std::int16_t>((n * 7) % std::max(1, o.width - bar)); };
  const std::int16_t x = at(frame);
  // Only the bar's old place is cleared, as a program repaints only what changed.
  if (frame == 0) {
    xcb_clear_area(c, 0, w, 0, 0, o.width, o.height);
  } else {
    xcb_clear_area(c, 0, w, at(frame - 1), 0, bar, o.height);
  }
  const xcb_rectangle_t rect{x, 0, bar, o.height};
  xcb_poly_fill_rectangle(c, w, gc, 1, &rect);
  xcb_flush(c);
}

// Draws the counter's blocks, waits until the X server has drawn them and
// says when. Each block is painted over, never cleared first, so a picture
// taken half-way fails the pattern's check row.
void DrawCounter(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t white, xcb_gcontext_t black, const Options& o,
                 std::uint32_t value) {
  const int size = lomund::test::CounterBlockSize(o.width);
  std::vector<xcb_rectangle_t> bright, dark;
  for (int bit = 0; bit < lomund::test::kCounterBits; ++bit) {
    const bool set = ((value >> (lomund::test::kCounterBits - 1 - bit)) & 1u) != 0;
    const auto x = static_cast<std::int16_t>(bit * size);
    const auto side = static_cast<std::uint16_t>(size);
    (set ? bright : dark).push_back({x, 0, side, side});
    (set ? dark : bright).push_back({x, static_cast<std::int16_t>(size), side, side});
  }
  xcb_poly_fill_rectangle(c, w, white, static_cast<std::uint32_t>(bright.size()), bright.data());
  xcb_poly_fill_rectangle(c, w, black, static_cast<std::uint32_t>(dark.size()), dark.data());
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("frame %u %lld\n", value, static_cast<long long>(MonotonicNs()));
  std::fflush(stdout);
}

// Noise in rows [top, bottom) of a 24-bit window, in requests small enough
// for any server.
void DrawNoise(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t gc, const Options& o, int top, int bottom,
               std::uint32_t& seed) {
  const int strip = std::max(1, 200'000 / (4 * o.width));
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(o.width) * static_cast<std::size_t>(strip));
  for (int y = top; y < bottom; y += strip) {
    const int rows = std::min(strip, bottom - y);
    for (std::size_t i = 0; i < static_cast<std::size_t>(o.width) * static_cast<std::size_t>(rows); ++i) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      pixels[i] = seed & 0xFFFFFF;
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, gc, o.width, static_cast<std::uint16_t>(rows), 0,
                  static_cast<std::int16_t>(y), 0, 24, static_cast<std::uint32_t>(o.width * rows * 4),
                  reinterpret_cast<const std::uint8_t*>(pixels.data()));
  }
}

// Milliseconds until the next draw is due, rounded up.
int MillisecondsUntil(std::int64_t due_ns) {
  const std::int64_t left = due_ns - MonotonicNs();
  return left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
}

// When the draw after one due at `due` is due: a late draw pushes the next
// one back rather than drawing two at once.
std::int64_t NextDue(std::int64_t due, std::int64_t period) {
  return std::max(due + period, MonotonicNs() + period / 2);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::atomic<bool> tone_ready{false};
  std::thread tone;
  if (o.tone > 0 || o.flash_click) {
    tone = o.flash_click ? std::thread(PlayClicks, &tone_ready)
                         : std::thread(PlayTone, o.tone, o.tone_gaps, &tone_ready);
    while (!tone_ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  xcb_connection_t* c = nullptr;
  xcb_window_t window = XCB_WINDOW_NONE;
  xcb_gcontext_t gc = XCB_NONE;
  xcb_gcontext_t white = XCB_NONE;
  xcb_gcontext_t black = XCB_NONE;
  if (o.window) {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
      std::fprintf(stderr, "no display\n");
      return 3;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = OpenWindow(c, screen, o);
    if (o.tray) BecomeTray(c, screen, window);
    gc = xcb_generate_id(c);
    const std::uint32_t foreground = o.color ^ 0xFFFFFF;
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, &foreground);
    if (o.counter_rate > 0 || o.flash_click) {
      const std::uint32_t white_pixel = 0xFFFFFF, black_pixel = 0x000000;
      white = xcb_generate_id(c);
      xcb_create_gc(c, white, window, XCB_GC_FOREGROUND, &white_pixel);
      black = xcb_generate_id(c);
      xcb_create_gc(c, black, window, XCB_GC_FOREGROUND, &black_pixel);
    }
    // Wait until the server has mapped it.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("window 0x%x\n", window);
  } else {
    std::printf("ready\n");
  }
  std::fflush(stdout);

  int frame = 0;
  const bool counting = c != nullptr && o.counter_rate > 0;
  const auto counter_period = counting ? static_cast<std::int64_t>(1e9 / o.counter_rate) : 0;
  std::uint32_t counter = 0;
  std::int64_t counter_due = MonotonicNs();
  const auto pattern_period = static_cast<std::int64_t>(1e9 / o.pattern_rate);
  std::int64_t pattern_due = MonotonicNs();
  int docked = 0;
  int flash_drawn = 0;
  const int noise_top = lomund::test::CounterHeight(o.width);
  const int noise_band = std::max(1, (o.height - noise_top) / 12);
  int next_band = 0;
  std::uint32_t noise_seed = 2463534242u;
  if (counting && o.noise) DrawNoise(c, window, gc, o, noise_top, o.height, noise_seed);
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {c ? xcb_get_file_descriptor(c) : -1, POLLIN, 0}};
  while (true) {
    // A flash is redrawn every 2 ms, so its rise is drawn in small steps.
    const int timeout = counting        ? MillisecondsUntil(counter_due)
                        : o.flash_click ? 2
                        : o.pattern     ? MillisecondsUntil(pattern_due)
                                        : 1000;
    if (poll(fds, c ? 2 : 1, timeout) < 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      char byte;
      if (read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    if (c != nullptr) {
      bool gone = xcb_connection_has_error(c) != 0;
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const auto type = event->response_type & 0x7F;
        if (type == XCB_DESTROY_NOTIFY && reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window) {
          gone = true;
        }
        if (type == XCB_CLIENT_MESSAGE && o.tray) {
          Dock(c, window, *reinterpret_cast<xcb_client_message_event_t*>(event), docked);
        }
        std::free(event);
      }
      if (gone) break;
      if (o.pattern && MonotonicNs() >= pattern_due) {
        DrawPattern(c, window, gc, o, frame++);
        pattern_due = NextDue(pattern_due, pattern_period);
      }
      if (o.flash_click) DrawFlash(c, window, white, black, o, flash_drawn);
      if (counting && MonotonicNs() >= counter_due) {
        if (o.noise) {
          const int top = noise_top + next_band * noise_band;
          DrawNoise(c, window, gc, o, top, std::min<int>(o.height, top + noise_band), noise_seed);
          next_band = (next_band + 1) % 12;
        }
        DrawCounter(c, window, white, black, o, counter++);
        counter_due = NextDue(counter_due, counter_period);
      }
    }
  }
  g_stop = true;
  if (tone.joinable()) tone.join();
  if (c != nullptr) xcb_disconnect(c);
  return 0;
}
