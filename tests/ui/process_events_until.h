#pragma once
// Runs the GUI thread's events while a test waits for what they bring.

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <thread>

namespace lomund::test {

// Runs the event loop until `done` or for `time`; whether `done` held.
template <typename Done>
bool ProcessEventsUntil(std::chrono::milliseconds time, Done done) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace lomund::test
