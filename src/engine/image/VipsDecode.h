#pragma once

#include "Compositor.h"

#include <QByteArray>
#include <QStringList>

// The decoding behind Compositor::load() and loadData() for every format libvips reads for
// us: an allow-list of its loaders, the others blocked; each file checked on its header before
// its pixels are read; decoded in one pipeline that shrinks on load, bounds, turns, converts to
// sRGB and to 8 bits, and that a stop or the time budget kills between its tiles.
namespace VipsDecode {

// Decodes as Compositor::load() describes. It returns when `options` stop the decode or its
// budget runs out, even where the decoder cannot be stopped before it has the whole frame:
// such a decode is left to end on its own thread, and its result is dropped.
Compositor::Loaded decode(const QByteArray& bytes, double maxSide,
                          const Compositor::LoadOptions& options);

// The file name patterns of the formats on the allow-list whose loader this libvips has.
QStringList filePatterns();

// Decodes given up on that are still running.
int abandoned();

// The Qt logging category the decoders' warnings go to, off by default.
inline constexpr char kWarnings[] = "parvel.decode";

} // namespace VipsDecode
