#pragma once

class QIODevice;

// Whether an image file stops before its data does. The JPEG, GIF and BMP decoders return
// what they managed to decode of a file cut short (a JPEG padded with grey, a GIF or BMP left
// partly blank) and report success, so the structure of those three is walked here, without
// decoding; the other decoders fail on their own. Reads the device from its current position.
bool isTruncated(QIODevice& device);
