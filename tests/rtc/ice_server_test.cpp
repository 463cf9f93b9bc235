/*
 * Table-driven checks of how an IceServer is built from a URL string. The first test feeds
 * accepted forms and compares the type, host, port, credentials and relay transport the
 * constructor fills in. The second feeds rejected forms and expects std::invalid_argument with an
 * exact message. That message must never contain the password "secret", so credentials are dropped
 * before the URL is quoted.
 */
#include "lomund/rtc/ice_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace lomund::rtc {
namespace {

using Type = IceServer::Type;
using Relay = IceServer::RelayType;

// The expected values show the defaults: port 3478 when none is given, and TurnUdp unless the
// query says transport=tcp. Brackets are stripped from IPv6 hosts, and percent escapes are decoded
// in the user and password.
TEST(IceServer, ReadsTheUrlsUsersAndPresetsGive) {
  struct Case {
    std::string url;
    Type type;
    std::string host;
    std::uint16_t port;
    std::string user;
    std::string pass;
    Relay relay;
  };
  // A worked case: "turn:user:p@ss@h:5000" splits at the last '@', so the password is "p@ss" and
  // the host is "h". In "turn:us%40er:p%3Ass%2F@h", %40, %3A and %2F decode to '@', ':' and '/',
  // giving "us@er" and "p:ss/".
  const std::vector<Case> cases = {
      {"stun:stun.l.google.com:19302", Type::Stun, "stun.l.google.com", 19302, "", "", Relay::TurnUdp},
      {"stun.cloudflare.com", Type::Stun, "stun.cloudflare.com", 3478, "", "", Relay::TurnUdp},
      {"STUN:198.18.0.1", Type::Stun, "198.18.0.1", 3478, "", "", Relay::TurnUdp},
      {"stun://198.18.0.1:1234", Type::Stun, "198.18.0.1", 1234, "", "", Relay::TurnUdp},
      {"turn:198.18.0.1", Type::Turn, "198.18.0.1", 3478, "", "", Relay::TurnUdp},
      {"TURN:relay.example.org:3479", Type::Turn, "relay.example.org", 3479, "", "", Relay::TurnUdp},
      {"turn:u:p@198.18.0.1:3478?transport=tcp", Type::Turn, "198.18.0.1", 3478, "u", "p", Relay::TurnTcp},
      {"turn:u:p@198.18.0.1?transport=udp", Type::Turn, "198.18.0.1", 3478, "u", "p", Relay::TurnUdp},
      {"turn:us%40er:p%3Ass%2F@h", Type::Turn, "h", 3478, "us@er", "p:ss/", Relay::TurnUdp},
      {"turn:user:p@ss@h:5000", Type::Turn, "h", 5000, "user", "p@ss", Relay::TurnUdp},
      {"turn:user@h", Type::Turn, "h", 3478, "user", "", Relay::TurnUdp},
      {"turn:[::1]:3478", Type::Turn, "::1", 3478, "", "", Relay::TurnUdp},
      {"stun:[2001:db8::1]", Type::Stun, "2001:db8::1", 3478, "", "", Relay::TurnUdp},
      {"turn:h:65535", Type::Turn, "h", 65535, "", "", Relay::TurnUdp},
  };
  for (const Case& c : cases) {
    // The URL is streamed into each expectation so a failure names the case that broke.
    const IceServer server(c.url);
    EXPECT_EQ(server.type, c.type) << c.url;
    EXPECT_EQ(server.hostname, c.host) << c.url;
    EXPECT_EQ(server.port, c.port) << c.url;
    EXPECT_EQ(server.username, c.user) << c.url;
    EXPECT_EQ(server.password, c.pass) << c.url;
    EXPECT_EQ(server.relayType, c.relay) << c.url;
  }
}

// Quoted URLs keep the scheme and host but drop the user part. For example, "turn:u:secret@:3478"
// is reported as "turn::3478".
TEST(IceServer, BadUrlsThrowWithoutTheirCredentials) {
  struct Case {
    std::string url;
    std::string message;
  };
  // Schemes match only in all lower or all upper case, so "Turn" is rejected. Ports must lie in 1
  // to 65535 and be digits, and an empty port after ':' is rejected.
  const std::vector<Case> cases = {
      {"turns:198.18.0.1", "TURN over TLS is not supported"},
      {"TURNS:u:secret@198.18.0.1", "TURN over TLS is not supported"},
      {"turn:u:secret@198.18.0.1?transport=tls", "TURN over TLS is not supported"},
      {"Turn:198.18.0.1", "Unknown ICE server protocol: Turn"},
      {"http:198.18.0.1", "Unknown ICE server protocol: http"},
      {"turn:198.18.0.1:70000", "Invalid ICE server port in URL: 70000"},
      {"turn:u:secret@198.18.0.1:65536", "Invalid ICE server port in URL: 65536"},
      {"turn:198.18.0.1:0", "Invalid ICE server port in URL: 0"},
      {"turn:198.18.0.1:port", "Invalid ICE server port in URL: port"},
      {"turn:198.18.0.1:", "Invalid ICE server port in URL: "},
      {"", "Invalid ICE server URL: "},
      {"turn:", "Invalid ICE server URL: turn:"},
      {"turn:u:secret@", "Invalid ICE server URL: turn:"},
      {"turn:u:se/cret@", "Invalid ICE server URL: turn:"},
      {"turn://u:se?cret@", "Invalid ICE server URL: turn:"},
      {"turn:u:se#cret@", "Invalid ICE server URL: turn:"},
      {"turn:u:secret@:3478", "Invalid ICE server URL: turn::3478"},
      {"turn:u:%zzsecret@198.18.0.1", "Invalid ICE server URL: turn:198.18.0.1"},
      {"turn:u:secret%2@198.18.0.1", "Invalid ICE server URL: turn:198.18.0.1"},
      {"turn:[::1", "Invalid ICE server URL: turn:[::1"},
      {"turn:[::1]x", "Invalid ICE server URL: turn:[::1]x"},
      {"turn:u:secret@198.18.0.1?transport=sctp", "Unknown ICE server transport: sctp"},
      // A blank or a character no name holds: nothing could resolve it.
      {"my.turn.server 3478", "Invalid ICE server URL: my.turn.server 3478"},
      {"turn:u:secret@my.turn.server 3478", "Invalid ICE server URL: turn:my.turn.server 3478"},
      {"stun:stun.example.net;3478", "Invalid ICE server URL: stun:stun.example.net;3478"},
      {"turn:[::1 ]", "Invalid ICE server URL: turn:[::1 ]"},
  };
  for (const Case& c : cases) {
    try {
      IceServer server(c.url);
      // Reached only if the constructor returned, which counts as a failure without stopping the
      // loop.
      ADD_FAILURE() << c.url << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.url;
      EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("secret"))) << c.url;
    }
  }
}

}  // namespace
}  // namespace lomund::rtc
