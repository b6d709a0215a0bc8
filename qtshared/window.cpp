// SPDX-License-Identifier: MIT
#include "qtshared/window.h"

#include <QFontDatabase>
#include <QSocketNotifier>

namespace veltrane::qtshared {

// Supplies window flags, a font with fallbacks, and a descriptor watch tied to its owner's
// lifetime.
Qt::WindowFlags FixedWindowFlags() {
  // CustomizeWindowHint turns off the default title-bar hints, so a button left out of this list
  // is not requested.
  return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
}

QFont SansSerifFont(const QStringList& families) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setFamilies(families);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

QSocketNotifier* WhenReadable(QObject* owner, int fd, std::function<void()> on_readable) {
  if (fd < 0) return nullptr;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
  // With `owner` as the context object, Qt drops the connection when the owner is destroyed.
  QObject::connect(notifier, &QSocketNotifier::activated, owner, std::move(on_readable));
  return notifier;
}

}  // namespace veltrane::qtshared
