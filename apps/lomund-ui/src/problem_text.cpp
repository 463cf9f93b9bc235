/*
 * Turns start-up failures into translated sentences that name the cause and the flag or variable
 * to change. StartFailureText uses dynamic_cast to tell the daemon's PortUnavailable apart from
 * any other exception. The port and pipe texts map known errno values to plain reasons and fall
 * back to the system's own strerror message for any other value.
 */
#include "problem_text.h"

#include <QObject>
#include <cerrno>
#include <cstring>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/platform/pipe/local_pipe.h"

namespace lomund::ui {
namespace {

// strerror returns text in the local 8-bit encoding, so it is decoded that way rather than as
// UTF-8.
QString ErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

}  // namespace

QString StartFailureText(const std::exception& error) {
  // A pointer dynamic_cast yields null for any other exception type, so every such error gets the
  // generic message with its what() text.
  const auto* port = dynamic_cast<const daemon::PortUnavailable*>(&error);
  if (port == nullptr) {
    return QObject::tr("Something on this computer stopped Lomund from starting:\n\n%1")
        .arg(QString::fromUtf8(error.what()));
  }
  switch (port->error()) {
    case EADDRINUSE:
      return QObject::tr("Port %1 is in use by another program. Start Lomund with --rtsp-port and another port.")
          .arg(QString::number(port->port()));
    case EACCES:
      return QObject::tr("Lomund may not listen on port %1. Start Lomund with --rtsp-port and a port from 1024 up.")
          .arg(QString::number(port->port()));
    default:
      return QObject::tr("Lomund can't listen on port %1 (%2). Start Lomund with --rtsp-port and another port.")
          .arg(QString::number(port->port()), ErrorText(port->error()));
  }
}

QString PipeProblemText(const std::string& pipe_name, int error) {
  platform::pipe::SocketPath path;
  // SocketPathFor returning 0 means the name resolved to a socket path, which is then shown.
  // Otherwise the name is shown exactly as it was given.
  const QString where = platform::pipe::SocketPathFor(pipe_name.c_str(), path) == 0 ? QString::fromLocal8Bit(path)
                                                                                     : QString::fromStdString(pipe_name);
  QString why;
  switch (error) {
    case EADDRINUSE:
      why = QObject::tr("another program, perhaps another Lomund, listens there");
      break;
    case EACCES:
    // EACCES and EPERM get the same reason, about the folder's owner and permissions.
    case EPERM:
      why = QObject::tr("its folder has to be yours, and open to you alone");
      break;
    case EINVAL:
      why = QObject::tr("that is not a pipe name (\\\\.\\pipe\\ and a name, or a path)");
      break;
    case ENAMETOOLONG:
      why = QObject::tr("the path is too long for a socket");
      break;
    default:
      why = ErrorText(error);
  }
  return QObject::tr("Lomund can't listen on its pipe %1: %2. The Linux lomund-stub asks there and gets no answer. "
                     "Start Lomund with --pipe and another pipe.")
      .arg(where, why);
}

QString MissingVRChatFolderText(const std::filesystem::path& prefix) {
  // An empty prefix means that neither a Steam library nor WINEPREFIX gave a location, so there is
  // no folder to name in the message.
  if (prefix.empty()) {
    return QObject::tr("Not sharing. Lomund couldn't find VRChat: no Steam library holds its Wine prefix "
                       "(steamapps/compatdata/438100/pfx) and WINEPREFIX is not set, so share links won't play. Start "
                       "Lomund with LOMUND_VRCHAT_PREFIX naming VRChat's Wine prefix.");
  }
  // With a prefix, the message names the prefix and the expected Tools path under it.
  return QObject::tr("Not sharing. Lomund looked for VRChat's Tools folder in %1 (drive_c/users/<user>/AppData/"
                     "LocalLow/VRChat/VRChat/Tools) and it isn't there, so share links won't play. Start VRChat once, "
                     "or start Lomund with LOMUND_VRCHAT_PREFIX naming VRChat's Wine prefix.")
      .arg(QString::fromStdString(prefix.string()));
}

}  // namespace lomund::ui
