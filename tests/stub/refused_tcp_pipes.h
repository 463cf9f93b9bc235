#pragma once
// Names of the TCP form of the pipe that the stub should be refused on, made
// from the name a running service was given.

#include <string>

#include "lomund/daemon/resolve_service.h"

namespace lomund::test {

struct RefusedTcpPipes {
  std::string wrong_token;  // the served name with its token's last digit changed
  std::string closed;       // a port nothing listens on: one just given back
  std::string no_token;     // the served name without its token
};

inline RefusedTcpPipes RefusedTcpPipesBeside(const std::string& served) {
  RefusedTcpPipes pipes;
  pipes.wrong_token = served;
  pipes.wrong_token.back() = pipes.wrong_token.back() == '0' ? '1' : '0';
  {
    daemon::ResolveService gone("tcp://127.0.0.1:0/", [](const std::string&) { return daemon::ResolveResult{}; });
    gone.Start();
    pipes.closed = gone.served_pipe_name();
  }
  pipes.no_token = served.substr(0, served.rfind('/') + 1);
  return pipes;
}

}  // namespace lomund::test
