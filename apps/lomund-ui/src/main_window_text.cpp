/*
 * Each function maps one value to a translated string through QObject::tr and keeps no state, so
 * the main window may call them in any order and as often as it likes.
 */
#include "main_window_text.h"

#include <QObject>

namespace lomund::ui {

QString FormatDuration(std::int64_t seconds) {
  if (seconds < 60) return QObject::tr("%1s").arg(seconds);
  const std::int64_t minutes = seconds / 60;
  // Minutes go past 59 only here, and the seconds are dropped. For 3725 seconds, minutes is 62,
  // which gives "1h 02m", with the minutes padded to two digits.
  if (minutes >= 60) return QObject::tr("%1h %2m").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
  // For 61 seconds this gives "1m 1s", with the seconds not padded.
  return QObject::tr("%1m %2s").arg(minutes).arg(seconds % 60);
}

QString FormatRate(std::uint32_t kbps) {
  if (kbps == 0) return QStringLiteral("-");
  if (kbps < 1000) return QObject::tr("%1 kbps").arg(kbps);
  // QString::number always writes a "." whatever the locale. For 2500 this gives "2.5 Mbps", and
  // for 1999 it rounds to "2.0 Mbps".
  return QObject::tr("%1 Mbps").arg(QString::number(kbps / 1000.0, 'f', 1));
}

QString PeerStateText(std::uint32_t state) {
  switch (state) {
    case 0: return QObject::tr("connecting");
    case 1: return QObject::tr("watching");
    case 2: return QObject::tr("failed");
    case 3: return QObject::tr("closed");
    default: return QObject::tr("unknown");
  }
}

QString SignalFailureWords(transport::SignalFailure failure) {
  using transport::SignalFailure;
  switch (failure) {
    case SignalFailure::certificate_not_trusted: return QObject::tr("certificate not trusted");
    case SignalFailure::refused: return QObject::tr("refused");
    case SignalFailure::no_such_host: return QObject::tr("no such host");
    case SignalFailure::no_answer: return QObject::tr("no answer");
    case SignalFailure::none:
    case SignalFailure::other: break;
  }
  // Both none and other leave the switch here, so the caller gets an empty string.
  return {};
}

QString ScreenCastLabel(const platform::portal::SourceDescription& source, std::uint32_t requested_types) {
  namespace portal = platform::portal;
  // If the request asks for both kinds, or for any other mask, the source's own type decides
  // instead.
  const bool one_kind = requested_types == portal::kMonitorSource || requested_types == portal::kWindowSource;
  const std::uint32_t kind = one_kind ? requested_types : source.source_type;
  const QString what = kind == portal::kWindowSource ? QObject::tr("a window") : QObject::tr("your screen");
  // The size is left out when the portal gave none, or when either side is zero.
  if (!source.has_size || source.width == 0 || source.height == 0) return what;
  return QObject::tr("%1 (%2x%3)").arg(what).arg(source.width).arg(source.height);
}

}  // namespace lomund::ui
