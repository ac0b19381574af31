#pragma once

#include <vector>

// Bilinear resizing of plain (nchw) fp32 planes, as ONNX's linear Resize with half_pixel
// coordinates, the edge repeated beyond it. oneDNN's kernel vectorises over channels, and a
// single plane (the model's last, 512 to 1024) took it 1.6 ms on two Zen 5 cores and 3.1 ms on
// twelve. Ours shares the rows out over the OpenMP team and interpolates each input row across
// once for the output rows that read it.
class PlaneResize final {
public:
    PlaneResize(int planes, int height, int width, int outHeight, int outWidth);

    void run(const float* src, float* dst) const;

private:
    // An output position's two input neighbours and the second one's weight.
    struct Tap {
        int i0, i1;
        float w;
    };
    static std::vector<Tap> taps(int length, int outLength);

    int planes_, height_, width_, outHeight_, outWidth_;
    std::vector<Tap> rows_, columns_;
};
