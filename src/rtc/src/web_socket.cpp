/*
 * WebSocket is the public face of the connection and forwards every call to a shared Impl. open
 * parses the URL and passes on a redacted copy, which is used in logs and messages. The destructor
 * silences callbacks before it closes.
 */
#include "lomund/rtc/web_socket.h"

#include "lomund/log.h"
#include "lomund/log_text.h"
#include "web_socket_impl.h"

namespace lomund::rtc {

WebSocket::WebSocket() : WebSocket(Configuration{}) {}

WebSocket::WebSocket(Configuration config) : impl_(std::make_shared<Impl>(config)) {}

// Callbacks are dropped first, so none reaches an owner that is being destroyed. A close that is
// still pending runs later on the Impl, because its handlers keep it alive.
WebSocket::~WebSocket() {
  impl_->DropCallbacks();
  if (!impl_->IsClosed()) impl_->ForceClose();
}

void WebSocket::open(const std::string& url) {
  const WebSocketUrl parsed = ParseWebSocketUrl(url);
  const std::string shown = RedactUrl(url);
  // The parser leaves user info out of the connection fields, so the only trace it leaves is this
  // warning.
  if (parsed.hadUserInfo) LOMUND_LOG_WARN("ignoring the user info in the WebSocket URL {}", shown);
  impl_->Open(parsed, shown);
}

bool WebSocket::send(const std::string& text) { return impl_->Send(text); }
bool WebSocket::send(const binary& data) { return impl_->Send(data); }
bool WebSocket::isOpen() const { return impl_->IsOpen(); }
bool WebSocket::isClosed() const { return impl_->IsClosed(); }
void WebSocket::forceClose() { impl_->ForceClose(); }
WebSocket::ConnectFailure WebSocket::connectFailure() const { return impl_->Failure(); }

void WebSocket::onOpen(std::function<void()> callback) { impl_->SetOnOpen(std::move(callback)); }
void WebSocket::onClosed(std::function<void()> callback) { impl_->SetOnClosed(std::move(callback)); }
void WebSocket::onError(std::function<void(std::string)> callback) { impl_->SetOnError(std::move(callback)); }
void WebSocket::onMessage(std::function<void(message_variant)> callback) { impl_->SetOnMessage(std::move(callback)); }

}  // namespace lomund::rtc
