#include "lomund/frame_trace.h"

namespace lomund::frame_trace {

namespace detail {
// Holds the trace sink in an atomic, so threads can read it while SetSink replaces it; it starts
// null.
std::atomic<Sink> sink{nullptr};
}

void SetSink(Sink sink) { detail::sink.store(sink); }

}  // namespace lomund::frame_trace
