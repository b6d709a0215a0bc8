// SPDX-License-Identifier: MIT
// What a fixed window of either program needs from the toolkit beyond its
// controls: its flags, its font, and a descriptor watched by its event loop.
#pragma once

#include <QFont>
#include <QStringList>
#include <Qt>
#include <functional>

class QObject;
class QSocketNotifier;

namespace veltrane::qtshared {

// A window of fixed size: a title bar with the system menu, minimize and
// close, and nothing to maximize it with.
Qt::WindowFlags FixedWindowFlags();

// The platform's general font in the first of `families` present (any sans
// serif failing them); the caller sets the size its layout was made for.
QFont SansSerifFont(const QStringList& families);

// Runs `on_readable` on the window's thread each time `fd` becomes readable;
// the notifier belongs to `owner`. Null, and nothing watched, for fd < 0.
QSocketNotifier* WhenReadable(QObject* owner, int fd, std::function<void()> on_readable);

}  // namespace veltrane::qtshared
