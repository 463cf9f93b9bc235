#include "io_thread.h"

#include <optional>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>

namespace lomund::rtc {
namespace {

class NetworkThread {
 public:
  NetworkThread() : thread_([this] { context_.run(); }) {}
  ~NetworkThread() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
};

}  // namespace

boost::asio::io_context& NetworkContext() {
  // OpenSSL's clean-up at exit must run after the thread that uses it has
  // been joined: initialising it first registers its clean-up first.
  static const bool tls_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  static NetworkThread thread;
  (void)tls_ready;
  return thread.context();
}

}  // namespace lomund::rtc
