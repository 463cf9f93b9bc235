#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>

#include "lomund/clock.h"
#include "lomund/log.h"
#include "lomund/platform/audio/audio_client.h"
#include "packet_queue.h"
#include "process_tree.h"
#include "pulse_context.h"

namespace lomund::platform::audio {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kServerTimeout{2000};
constexpr std::uint32_t kQueueMilliseconds = 1000;  // what waits for a slow reader
// The bounds of a believable record stream latency. A monitor's is negative,
// by what its sink renders ahead of playing; a positive one beyond a few
// fragments would mean samples heard long before they reached the stream.
// Outside the bounds the stream's timing is not used, so that a bogus report
// cannot move the sound far from its picture.
constexpr std::int64_t kMaxAhead100ns = 5'000'000;
constexpr std::int64_t kMaxBehind100ns = 200'000;
// Record streams keep the server's timing of the stream current between
// reads: their latency is then worked out locally, without asking.
constexpr auto kTimedRecording =
    static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);

bool IsFloat(const WaveFormat& format) {
  return format.bits_per_sample == 32 &&
         (format.format_tag == WAVE_FORMAT_IEEE_FLOAT ||
          (format.format_tag == WAVE_FORMAT_EXTENSIBLE && format.sub_format == SubFormat::IeeeFloat));
}

WaveFormat FromSampleSpec(const pa_sample_spec& spec) {
  WaveFormat format;
  const bool is_float = spec.format == PA_SAMPLE_FLOAT32LE || spec.format == PA_SAMPLE_FLOAT32BE;
  format.format_tag = is_float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  format.channels = spec.channels;
  format.samples_per_sec = spec.rate;
  format.bits_per_sample = static_cast<std::uint16_t>(pa_sample_size_of_format(spec.format) * 8);
  format.block_align = static_cast<std::uint16_t>(format.channels * format.bits_per_sample / 8);
  format.avg_bytes_per_sec = format.block_align * format.samples_per_sec;
  return format;
}

// What both clients share: the server connection, the wanted format and the
// packets waiting for the capture thread.
class PulseClient : public AudioClient, public AudioCaptureClient {
 public:
  explicit PulseClient(std::unique_ptr<PulseContext> context) : context_(std::move(context)) {}
  ~PulseClient() override = default;

  HRESULT GetService(AudioCaptureClient** capture) override {
    if (capture == nullptr) return E_POINTER;
    *capture = this;
    return S_OK;
  }
  HRESULT SetEventHandle(AudioEvent* event) override {
    queue_.SetEvent(event);
    return S_OK;
  }
  HRESULT GetMixFormat(WaveFormat** format) override;
  HRESULT GetNextPacketSize(std::uint32_t* frames) override { return queue_.NextPacketSize(frames); }
  HRESULT GetBuffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                    std::uint64_t* device_position, std::uint64_t* qpc_position) override {
    if (device_position != nullptr) *device_position = 0;
    return queue_.Front(data, frames, flags, qpc_position);
  }
  HRESULT ReleaseBuffer(std::uint32_t frames) override { return queue_.Release(frames); }

 protected:
  // Checks the format and keeps it as the streams' sample spec.
  HRESULT Configure(const WaveFormat* format, REFERENCE_TIME buffer_duration) {
    if (format == nullptr) return E_POINTER;
    if (!IsFloat(*format) || format->channels == 0 || format->channels > PA_CHANNELS_MAX) return E_INVALIDARG;
    spec_ = {PA_SAMPLE_FLOAT32LE, format->samples_per_sec, static_cast<std::uint8_t>(format->channels)};
    if (pa_sample_spec_valid(&spec_) == 0) return E_INVALIDARG;
    period_ = std::chrono::microseconds(buffer_duration / 10);
    fragment_bytes_ = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(period_.count()), &spec_));
    // A turn of the paced loop brings about a fragment, in the pieces the
    // server sent meanwhile; up to two fragments go to the capture thread as
    // one packet.
    queue_.Configure(spec_.channels, spec_.rate * kQueueMilliseconds / 1000, 2 * fragment_bytes_ / FrameBytes());
    return S_OK;
  }
  pa_buffer_attr RecordAttributes() const {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = fragment_bytes_;
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    return attr;
  }
  // With the loop locked: while the capture runs, the loop turns over once
  // per fragment, so that each turn hands on what the server sent in it with
  // one wake of the capture thread.
  void PaceLoop(bool running) { context_->Pace(running ? period_ : std::chrono::microseconds(0)); }
  std::uint32_t FrameBytes() const { return static_cast<std::uint32_t>(pa_frame_size(&spec_)); }
  std::int64_t FramesTo100ns(std::uint64_t frames) const { return SamplesTo100ns(frames, spec_.rate); }
  // A stream position in bytes, from the stream's start.
  std::int64_t IndexTo100ns(std::int64_t index) const {
    return FramesTo100ns(static_cast<std::uint64_t>(index) / FrameBytes());
  }
  // In a callback of the loop: calls EndTurn once the loop has dispatched
  // everything that came in this turn. The server sends a fragment in a few
  // pieces at once, each to its own callback; one end of the turn takes them
  // all.
  void ScheduleEndTurn() {
    pa_mainloop_api* api = context_->api();
    if (end_turn_ != nullptr) {
      api->defer_enable(end_turn_, 1);
      return;
    }
    end_turn_ = api->defer_new(
        api,
        [](pa_mainloop_api* loop, pa_defer_event* event, void* user) {
          loop->defer_enable(event, 0);
          static_cast<PulseClient*>(user)->EndTurn();
        },
        this);
  }
  // Wakes the capture thread for what this turn brought.
  virtual void EndTurn() { queue_.Notify(); }
  // With the loop locked, in a client's destruction: no turn ends into it
  // any more.
  void StopEndingTurns() {
    if (end_turn_ == nullptr) return;
    context_->api()->defer_free(end_turn_);
    end_turn_ = nullptr;
  }
  // Reads every whole fragment the stream holds; `take` gets the samples
  // (null for a hole, which is silence), their frame count and when the
  // first of them is played (steady clock, 100 ns).
  template <typename Take>
  void Drain(pa_stream* stream, Take&& take) {
    const std::uint32_t frame_bytes = FrameBytes();
    std::int64_t played = FirstPlayed(stream);
    while (true) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Nothing left: no data and no hole.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      const auto frames = static_cast<std::uint32_t>(bytes / frame_bytes);
      take(static_cast<const float*>(data), frames, played);
      played += FramesTo100ns(frames);
      pa_stream_drop(stream);
    }
  }
  // Whether a stream's timing has come since it started, and the request
  // for it.
  struct StreamTiming {
    bool timed = false;
    pa_operation* request = nullptr;
    void Cancel() {
      if (request == nullptr) return;
      if (pa_operation_get_state(request) == PA_OPERATION_RUNNING) pa_operation_cancel(request);
      pa_operation_unref(request);
      request = nullptr;
    }
  };
  // Starts (or stops) a stream. The samples of a started stream wait to be
  // read until the server's timing of the running stream has come
  // (`on_timed` with `user` once it has; it sets `timed`): until then
  // libpulse goes on from timing taken while the stream stood, as if it had
  // run all along, and would place the first samples that long in the past.
  static bool Cork(pa_stream* stream, bool cork, StreamTiming& timing, pa_stream_success_cb_t on_timed, void* user) {
    timing.Cancel();
    timing.timed = false;
    pa_operation* operation = pa_stream_cork(stream, cork ? 1 : 0, nullptr, nullptr);
    if (operation == nullptr) return false;
    pa_operation_unref(operation);
    if (!cork) timing.request = pa_stream_update_timing_info(stream, on_timed, user);
    return true;
  }
  // When the first sample the stream holds is played. A sink renders ahead
  // of playing and hands what it renders to its monitor at once, so a
  // monitor's samples arrive before they are heard, by what the sink holds
  // ahead. This is worked out from the server's latest timing as it stands:
  // libpulse's own stream latency counts the sink's lead only once more has
  // been recorded than the sink holds ahead, and then eases towards it over
  // a second, so the first samples of a share would look played up to the
  // whole lead before they are. Without a believable latency, the newest
  // sample is taken to be played now.
  std::int64_t FirstPlayed(pa_stream* stream) const {
    const std::int64_t now = SteadyNow100ns();
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (timing != nullptr && timing->write_index_corrupt == 0 && timing->read_index_corrupt == 0 &&
        timing->write_index >= 0 && timing->read_index >= 0) {
      // How long ago the first sample held was played (negative: how long
      // until it is). When the timing was taken, the sample being played lay
      // the sink's lead before the newest one recorded (after it by what the
      // source still held), and play has run on since.
      const auto in_100ns = [](pa_usec_t usec) { return static_cast<std::int64_t>(usec) * 10; };
      const std::int64_t playing_then = IndexTo100ns(timing->write_index) + in_100ns(timing->source_usec) -
                                        in_100ns(timing->sink_usec);
      const std::int64_t playing_now = playing_then + in_100ns(pa_timeval_age(&timing->timestamp));
      const std::int64_t latency = playing_now - IndexTo100ns(timing->read_index);
      if (latency >= -kMaxAhead100ns && latency <= kMaxBehind100ns) return now - latency;
    }
    return now - FramesTo100ns(pa_stream_readable_size(stream) / FrameBytes());
  }

  std::unique_ptr<PulseContext> context_;
  PacketQueue queue_;
  pa_sample_spec spec_{PA_SAMPLE_FLOAT32LE, 48000, 2};
  std::chrono::microseconds period_{0};  // a fragment's duration
  std::uint32_t fragment_bytes_ = 0;
  pa_defer_event* end_turn_ = nullptr;  // the loop's, made at the first fragment
};

HRESULT PulseClient::GetMixFormat(WaveFormat** format) {
  if (format == nullptr) return E_POINTER;
  LoopLock lock(*context_);
  struct Query {
    PulseContext* context;
    bool done = false;
    std::string sink;
    std::optional<pa_sample_spec> spec;
  } query{context_.get(), false, {}, std::nullopt};
  pa_operation* info = pa_context_get_server_info(
      context_->context(),
      [](pa_context*, const pa_server_info* server, void* user) {
        auto* q = static_cast<Query*>(user);
        if (server != nullptr && server->default_sink_name != nullptr) q->sink = server->default_sink_name;
        q->done = true;
        q->context->Signal();
      },
      &query);
  if (info == nullptr) return context_->LastError();
  if (!context_->Finish(info, [&] { return query.done; }, kServerTimeout)) return HRESULT_TIMEOUT;
  query.done = false;
  pa_operation* sink = pa_context_get_sink_info_by_name(
      context_->context(), query.sink.empty() ? nullptr : query.sink.c_str(),
      [](pa_context*, const pa_sink_info* sink, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        if (sink != nullptr && !q->spec) q->spec = sink->sample_spec;
        if (eol != 0) {
          q->done = true;
          q->context->Signal();
        }
      },
      &query);
  if (sink == nullptr) return context_->LastError();
  if (!context_->Finish(sink, [&] { return query.done; }, kServerTimeout)) return HRESULT_TIMEOUT;
  if (!query.spec) return HResultFromPulse(PA_ERR_NOENTITY);
  *format = new WaveFormat(FromSampleSpec(*query.spec));
  return S_OK;
}

// Everything the default output plays, from its monitor.
class DeviceClient final : public PulseClient {
 public:
  using PulseClient::PulseClient;
  ~DeviceClient() override;

  HRESULT Initialize(AUDCLNT_SHAREMODE mode, std::uint32_t flags, REFERENCE_TIME buffer_duration,
                     REFERENCE_TIME periodicity, const WaveFormat* format, const void* session) override;
  HRESULT Start() override { return Cork(false); }
  HRESULT Stop() override;

 private:
  HRESULT Cork(bool cork);
  void EndTurn() override;

  pa_stream* stream_ = nullptr;
  StreamTiming timing_;
};

DeviceClient::~DeviceClient() {
  LoopLock lock(*context_);
  StopEndingTurns();
  if (stream_ != nullptr) {
    timing_.Cancel();
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
}

HRESULT DeviceClient::Initialize(AUDCLNT_SHAREMODE, std::uint32_t, REFERENCE_TIME buffer_duration, REFERENCE_TIME,
                                 const WaveFormat* format, const void*) {
  if (stream_ != nullptr) return E_FAIL;
  if (const HRESULT hr = Configure(format, buffer_duration); Failed(hr)) return hr;
  LoopLock lock(*context_);
  stream_ = pa_stream_new(context_->context(), "lomund loopback", &spec_, nullptr);
  if (stream_ == nullptr) return context_->LastError();
  pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* user) { static_cast<PulseContext*>(user)->Signal(); }, context_.get());
  // What a turn of the loop brought is read at its end, as one packet.
  pa_stream_set_read_callback(
      stream_, [](pa_stream*, std::size_t, void* user) { static_cast<DeviceClient*>(user)->ScheduleEndTurn(); },
      this);
  const pa_buffer_attr attr = RecordAttributes();
  const auto stream_flags = static_cast<pa_stream_flags_t>(kTimedRecording | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, stream_flags) < 0) return context_->LastError();
  const bool settled = context_->Wait(
      [&] {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      kServerTimeout);
  if (!settled) return HRESULT_TIMEOUT;
  return pa_stream_get_state(stream_) == PA_STREAM_READY ? S_OK : context_->LastError();
}

void DeviceClient::EndTurn() {
  if (stream_ == nullptr || !timing_.timed) return;
  Drain(stream_, [this](const float* samples, std::uint32_t frames, std::int64_t played) {
    if (samples == nullptr) {
      queue_.PushSilence(frames, played);
    } else {
      queue_.Push(samples, frames, played);
    }
  });
  queue_.Notify();
}

HRESULT DeviceClient::Cork(bool cork) {
  LoopLock lock(*context_);
  PaceLoop(false);
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return E_FAIL;
  const bool done = PulseClient::Cork(
      stream_, cork, timing_,
      [](pa_stream*, int, void* user) {
        auto* self = static_cast<DeviceClient*>(user);
        self->timing_.timed = true;
        self->ScheduleEndTurn();
      },
      this);
  if (!done) return context_->LastError();
  PaceLoop(!cork);
  return S_OK;
}

HRESULT DeviceClient::Stop() {
  const HRESULT hr = Cork(true);
  queue_.SetEvent(nullptr);
  queue_.Clear();
  return hr;
}

// The sound of one process tree: one monitor stream per playing stream of
// the tree, summed into packets. The tree's streams are followed as they
// come, go, pause and move between sinks; while none of them plays, silence
// goes out in their place, so that the capture runs on like a device.
class ProcessClient final : public PulseClient {
 public:
  ProcessClient(std::unique_ptr<PulseContext> context, std::uint32_t pid)
      : PulseClient(std::move(context)), pid_(pid) {}
  ~ProcessClient() override;

  HRESULT Initialize(AUDCLNT_SHAREMODE mode, std::uint32_t flags, REFERENCE_TIME buffer_duration,
                     REFERENCE_TIME periodicity, const WaveFormat* format, const void* session) override;
  HRESULT GetMixFormat(WaveFormat**) override { return E_NOTIMPL; }
  HRESULT Start() override;
  HRESULT Stop() override;

 private:
  struct Input {
    ProcessClient* owner = nullptr;
    std::uint32_t index = 0;  // the sink input's
    bool corked = false;      // the sink input's: it plays nothing, and its monitor gets nothing
    pa_stream* stream = nullptr;
    bool was_ready = false;
    std::deque<float> samples;
    std::int64_t played_to = 0;  // when the sample after the last one held is played
    StreamTiming timing;
    steady_clock::time_point last_data;
  };

  void Track(pa_operation* lookup);
  void LookUp(std::uint32_t index);
  void Consider(const pa_sink_input_info& info);
  void Attach(std::uint32_t index, bool corked);
  void Detach(std::uint32_t index);
  static void CorkInput(Input& input, bool cork);
  void OnData(Input& input);
  void Mix();
  void Push(const float* samples, std::uint32_t frames, std::int64_t played);
  void CorkAll(bool cork);
  void ArmSilence();
  void FillSilence();

  std::uint32_t pid_;
  bool started_ = false;
  std::map<std::uint32_t, std::unique_ptr<Input>> inputs_;  // by sink input index
  std::vector<pa_operation*> lookups_;  // info requests for new streams, cancelled at destruction
  std::vector<float> mixed_;
  std::int64_t pushed_to_ = 0;  // when the sample after the last packet pushed is played
  bool silence_holds_ = false;  // the last packet pushed was silence in the streams' place
  steady_clock::time_point last_sound_;  // when a stream of the tree last gave samples
  pa_time_event* silence_timer_ = nullptr;
};

// How long a stream may send nothing before the mix stops waiting for it.
constexpr milliseconds kStaleInput{50};
constexpr std::uint32_t kMaxInputMilliseconds = 500;
// How long the tree's streams may give nothing before silence stands in for
// them, and how often that is checked.
constexpr milliseconds kSilenceAfter{200};
constexpr std::int64_t kSilenceAfter100ns = 2'000'000;
constexpr pa_usec_t kSilenceCheckUsec = 20 * PA_USEC_PER_MSEC;

ProcessClient::~ProcessClient() {
  LoopLock lock(*context_);
  pa_context_set_subscribe_callback(context_->context(), nullptr, nullptr);
  if (silence_timer_ != nullptr) context_->api()->time_free(silence_timer_);
  for (pa_operation* lookup : lookups_) {
    pa_operation_cancel(lookup);
    pa_operation_unref(lookup);
  }
  while (!inputs_.empty()) Detach(inputs_.begin()->first);
  StopEndingTurns();
}

void ProcessClient::Track(pa_operation* lookup) {
  std::erase_if(lookups_, [](pa_operation* done) {
    if (pa_operation_get_state(done) == PA_OPERATION_RUNNING) return false;
    pa_operation_unref(done);
    return true;
  });
  lookups_.push_back(lookup);
}

HRESULT ProcessClient::Initialize(AUDCLNT_SHAREMODE, std::uint32_t, REFERENCE_TIME buffer_duration, REFERENCE_TIME,
                                  const WaveFormat* format, const void*) {
  if (const HRESULT hr = Configure(format, buffer_duration); Failed(hr)) return hr;
  LoopLock lock(*context_);
  pa_context_set_subscribe_callback(
      context_->context(),
      [](pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* user) {
        auto* self = static_cast<ProcessClient*>(user);
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
          self->Detach(index);
        } else if (type == PA_SUBSCRIPTION_EVENT_NEW) {
          self->LookUp(index);
        } else if (type == PA_SUBSCRIPTION_EVENT_CHANGE && self->inputs_.contains(index)) {
          self->LookUp(index);  // paused, resumed or moved
        }
      },
      this);
  pa_operation* subscribe = pa_context_subscribe(context_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
  if (subscribe == nullptr) return context_->LastError();
  pa_operation_unref(subscribe);
  struct Listing {
    ProcessClient* self;
    bool done = false;
  } listing{this, false};
  pa_operation* list = pa_context_get_sink_input_info_list(
      context_->context(),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
        auto* l = static_cast<Listing*>(user);
        if (info != nullptr) l->self->Consider(*info);
        if (eol != 0) {
          l->done = true;
          l->self->context_->Signal();
        }
      },
      &listing);
  if (list == nullptr) return context_->LastError();
  return context_->Finish(list, [&] { return listing.done; }, kServerTimeout) ? S_OK : HRESULT_TIMEOUT;
}

void ProcessClient::LookUp(std::uint32_t index) {
  pa_operation* info = pa_context_get_sink_input_info(
      context_->context(), index,
      [](pa_context*, const pa_sink_input_info* info, int, void* user) {
        if (info != nullptr) static_cast<ProcessClient*>(user)->Consider(*info);
      },
      this);
  if (info != nullptr) Track(info);
}

// A new sink input, or news of one of ours. One of ours whose monitor
// stream the server ended (the input moved to another sink, or its sink
// went) is captured again where it plays now.
void ProcessClient::Consider(const pa_sink_input_info& info) {
  if (const auto known = inputs_.find(info.index); known != inputs_.end()) {
    known->second->corked = info.corked != 0;
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(known->second->stream))) return;
    LOMUND_LOG_INFO("the sound server ended the capture of sink input {}; capturing it again", info.index);
    Detach(info.index);
  }
  const char* process = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  if (process == nullptr) return;
  char* end = nullptr;
  const unsigned long pid = std::strtoul(process, &end, 10);
  if (end == process || *end != '\0' || pid == 0 || pid > 0xFFFFFFFFul) return;
  if (IsInProcessTree(static_cast<std::uint32_t>(pid), pid_)) Attach(info.index, info.corked != 0);
}

void ProcessClient::Attach(std::uint32_t index, bool corked) {
  auto input = std::make_unique<Input>();
  input->owner = this;
  input->index = index;
  input->corked = corked;
  input->last_data = steady_clock::now();
  input->stream = pa_stream_new(context_->context(), "lomund application loopback", &spec_, nullptr);
  if (input->stream == nullptr) return;
  pa_stream_set_monitor_stream(input->stream, index);
  // A stream that becomes ready after Start or Stop follows the latest one.
  // One that fails after it ran was ended by the server (a move, a sink
  // gone): the input is looked up again and, while it still plays,
  // captured again.
  pa_stream_set_state_callback(
      input->stream,
      [](pa_stream* stream, void* user) {
        auto* in = static_cast<Input*>(user);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) {
          in->was_ready = true;
          CorkInput(*in, !in->owner->started_);
        } else if (state == PA_STREAM_FAILED && in->was_ready) {
          in->was_ready = false;
          in->owner->LookUp(in->index);
        }
      },
      input.get());
  pa_stream_set_read_callback(
      input->stream,
      [](pa_stream*, std::size_t, void* user) {
        auto* in = static_cast<Input*>(user);
        in->owner->OnData(*in);
      },
      input.get());
  const pa_buffer_attr attr = RecordAttributes();
  auto flags = static_cast<pa_stream_flags_t>(kTimedRecording | PA_STREAM_DONT_MOVE |
                                              (started_ ? 0 : PA_STREAM_START_CORKED));
  if (pa_stream_connect_record(input->stream, nullptr, &attr, flags) < 0) {
    LOMUND_LOG_WARN("could not capture sink input {}: {}", index, pa_strerror(pa_context_errno(context_->context())));
    pa_stream_unref(input->stream);
    return;
  }
  inputs_.emplace(index, std::move(input));
}

void ProcessClient::Detach(std::uint32_t index) {
  auto it = inputs_.find(index);
  if (it == inputs_.end()) return;
  pa_stream* stream = it->second->stream;
  it->second->timing.Cancel();
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  inputs_.erase(it);
  Mix();  // the others need not wait for it any more
  ScheduleEndTurn();
}

void ProcessClient::OnData(Input& input) {
  if (!input.timing.timed) return;
  const std::size_t limit = static_cast<std::size_t>(spec_.rate) * kMaxInputMilliseconds / 1000 * spec_.channels;
  Drain(input.stream, [&](const float* samples, std::uint32_t frames, std::int64_t played) {
    const std::size_t count = static_cast<std::size_t>(frames) * spec_.channels;
    if (samples == nullptr) {
      input.samples.insert(input.samples.end(), count, 0.0f);
    } else {
      input.samples.insert(input.samples.end(), samples, samples + count);
    }
    input.played_to = played + FramesTo100ns(frames);
  });
  if (input.samples.size() > limit) {
    input.samples.erase(input.samples.begin(), input.samples.begin() + static_cast<std::ptrdiff_t>(input.samples.size() - limit));
  }
  input.last_data = steady_clock::now();
  last_sound_ = input.last_data;
  Mix();
  ScheduleEndTurn();
}

void ProcessClient::Mix() {
  const std::size_t packet = static_cast<std::size_t>(spec_.rate) / 100 * spec_.channels;  // 10 ms
  const auto now = steady_clock::now();
  while (true) {
    bool any_full = false;
    for (const auto& [index, input] : inputs_) {
      if (input->samples.size() >= packet) {
        any_full = true;
      } else if (now - input->last_data < kStaleInput) {
        return;  // wait for this one
      }
    }
    if (!any_full) return;
    // The packet is played when the first of the streams it is made of plays
    // the first sample it gives.
    std::int64_t played = 0;
    for (const auto& [index, input] : inputs_) {
      if (input->samples.size() < packet) continue;
      played = input->played_to - FramesTo100ns(input->samples.size() / spec_.channels);
      break;
    }
    mixed_.assign(packet, 0.0f);
    for (auto& [index, input] : inputs_) {
      const std::size_t take = std::min(packet, input->samples.size());
      for (std::size_t i = 0; i < take; ++i) mixed_[i] += input->samples[i];
      input->samples.erase(input->samples.begin(), input->samples.begin() + static_cast<std::ptrdiff_t>(take));
    }
    Push(mixed_.data(), static_cast<std::uint32_t>(packet / spec_.channels), played);
  }
}

// `samples` null: silence standing in for the tree's streams. Sound that
// follows such silence goes on from where the silence ends, so that the
// samples go on counting time: a gap before it is filled with silence, and
// what it holds for time the silence already took is dropped.
void ProcessClient::Push(const float* samples, std::uint32_t frames, std::int64_t played) {
  if (samples == nullptr) {
    queue_.PushSilence(frames, played);
    silence_holds_ = true;
    pushed_to_ = played + FramesTo100ns(frames);
    return;
  }
  if (silence_holds_) {
    // Frames in a stretch of time, at most a second's.
    const auto frames_in = [&](std::int64_t time) {
      return static_cast<std::uint32_t>(std::min<std::int64_t>(time * spec_.rate / 10'000'000, spec_.rate));
    };
    if (played >= pushed_to_) {
      const std::uint32_t gap = frames_in(played - pushed_to_);
      if (gap > 0) queue_.PushSilence(gap, pushed_to_);
      played = pushed_to_ + FramesTo100ns(gap);
    } else {
      const std::uint32_t taken = std::min(frames_in(pushed_to_ - played), frames);
      if (taken == frames) return;
      samples += static_cast<std::size_t>(taken) * spec_.channels;
      frames -= taken;
      played = pushed_to_;
    }
    silence_holds_ = false;
  }
  queue_.Push(samples, frames, played);
  pushed_to_ = played + FramesTo100ns(frames);
}

void ProcessClient::ArmSilence() {
  const pa_usec_t due = pa_rtclock_now() + kSilenceCheckUsec;
  if (silence_timer_ != nullptr) {
    pa_context_rttime_restart(context_->context(), silence_timer_, due);
    return;
  }
  silence_timer_ = pa_context_rttime_new(
      context_->context(), due,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* self = static_cast<ProcessClient*>(user);
        if (!self->started_) return;
        self->FillSilence();
        self->ArmSilence();
      },
      this);
}

// Silent packets up to now, 10 ms each, while none of the tree's streams
// plays (there is none, each is paused, or its capture has ended) and none
// has given samples for a while. A stream that plays is waited for, however
// late its samples come. Nothing once the connection to the server is lost:
// the capture has stopped then, and must not look as if it ran on.
void ProcessClient::FillSilence() {
  for (const auto& [index, input] : inputs_) {
    if (!input->corked && PA_STREAM_IS_GOOD(pa_stream_get_state(input->stream))) return;
  }
  if (steady_clock::now() - last_sound_ < kSilenceAfter) return;
  if (pa_context_get_state(context_->context()) != PA_CONTEXT_READY) return;
  const std::int64_t now = SteadyNow100ns();
  const std::uint32_t packet = spec_.rate / 100;
  const std::int64_t duration = FramesTo100ns(packet);
  std::int64_t played = std::max(pushed_to_, now - kSilenceAfter100ns);
  bool pushed = false;
  for (; played + duration <= now; played += duration) {
    Push(nullptr, packet, played);
    pushed = true;
  }
  if (pushed) ScheduleEndTurn();
}

void ProcessClient::CorkInput(Input& input, bool cork) {
  Cork(
      input.stream, cork, input.timing,
      [](pa_stream*, int, void* user) {
        auto* in = static_cast<Input*>(user);
        in->timing.timed = true;
        in->owner->OnData(*in);
      },
      &input);
}

void ProcessClient::CorkAll(bool cork) {
  for (auto& [index, input] : inputs_) {
    if (pa_stream_get_state(input->stream) == PA_STREAM_READY) CorkInput(*input, cork);
  }
}

HRESULT ProcessClient::Start() {
  LoopLock lock(*context_);
  started_ = true;
  last_sound_ = steady_clock::now();  // the streams get their time to give sound first
  CorkAll(false);
  ArmSilence();
  PaceLoop(true);
  return S_OK;
}

HRESULT ProcessClient::Stop() {
  {
    LoopLock lock(*context_);
    started_ = false;
    CorkAll(true);
    PaceLoop(false);
  }
  queue_.SetEvent(nullptr);
  queue_.Clear();
  return S_OK;
}

}  // namespace

HRESULT ActivateDeviceClient(AudioClientPtr* client, int timeout_ms) {
  if (client == nullptr) return E_POINTER;
  std::unique_ptr<PulseContext> context;
  if (const HRESULT hr = PulseContext::Connect(timeout_ms, &context); Failed(hr)) return hr;
  *client = std::make_unique<DeviceClient>(std::move(context));
  return S_OK;
}

HRESULT ActivateProcessClient(std::uint32_t pid, AudioClientPtr* client, int timeout_ms) {
  if (client == nullptr) return E_POINTER;
  if (!ProcessExists(pid)) return HResultFromErrno(ESRCH);
  std::unique_ptr<PulseContext> context;
  if (const HRESULT hr = PulseContext::Connect(timeout_ms, &context); Failed(hr)) return hr;
  *client = std::make_unique<ProcessClient>(std::move(context), pid);
  return S_OK;
}

}  // namespace lomund::platform::audio
