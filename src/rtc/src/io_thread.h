// The one network thread every WebSocket runs on.
#pragma once

#include <boost/asio/io_context.hpp>

namespace lomund::rtc {

// Started on first use; stopped and joined when the program exits, after the
// last connection.
boost::asio::io_context& NetworkContext();

}  // namespace lomund::rtc
