#pragma once

class QIODevice;

// Whether the JPEG stream read from device reaches its end-of-image marker. The JPEG decoder
// fills a stream cut short with grey and reports success, so truncation is found here: the
// marker segments and the entropy-coded data of every scan are walked, without decoding.
// Anything after the marker (thumbnails, appended video) is not read.
bool jpegReachesEnd(QIODevice& device);
