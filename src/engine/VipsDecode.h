#pragma once

#include "Compositor.h"

#include <QByteArray>

// The decoding behind Compositor::load() and loadData() for every format libvips reads for
// us: an allow-list of its loaders, the others blocked; each file checked on its header before
// its pixels are read; decoded in one pipeline that shrinks on load, bounds, turns, converts to
// sRGB and to 8 bits, and that a stop or the time budget kills between its tiles.
namespace VipsDecode {

// Whether the bytes are of a format on the allow-list.
bool recognises(const QByteArray& bytes);

// Decodes as Compositor::load() describes; the bytes must stay as they are until it returns.
Compositor::Loaded decode(const QByteArray& bytes, double maxSide,
                          const Compositor::LoadOptions& options);

} // namespace VipsDecode
