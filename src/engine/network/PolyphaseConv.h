#pragma once

// A dilated convolution as an undilated one over the phases of its input: with dilation d, an
// output pixel reads only input pixels of its own residue modulo d, so the input split into
// its d x d subsampled phases (a batch of d * d images) and convolved without dilation gives
// every output pixel, interleaved back, and our Winograd kernel can run it. The phases are
// nChw8c or nChw16c, as that kernel takes them; input and output blocked or nchw (block 1).
class PolyphaseConv final {
public:
    // Along one axis: the input's size, the padding before it, the dilation, the kernel's
    // size and the output's size.
    struct Axis {
        int size = 0, pad = 0, dilation = 1, kernel = 3, outSize = 0;
        int first = 0;     // the first phase position, in strides of the dilation from 0
        int phaseSize = 0; // the phases' size, padding included (their convolution pads none)
        int phaseOut = 0;  // what their convolution gives

        Axis() = default;
        Axis(int size, int pad, int dilation, int kernel, int outSize);
    };

    // images x channels in, in blocks of `inBlock` (16, 8 or 1); the same images x `outputs`
    // out, in blocks of `outBlock`; the phases in blocks of `phaseBlock` (16 or 8).
    PolyphaseConv(int images, int channels, int outputs, int inBlock, int outBlock, int phaseBlock,
                  const Axis& y, const Axis& x);

    // The phases' batch: images * dilation_y * dilation_x.
    int phases() const;
    const Axis& y() const { return y_; }
    const Axis& x() const { return x_; }

    // src to the phases (phases() x channels, phaseSize), zero where a phase reaches outside
    // the input.
    void split(const float* src, float* to) const;
    // The phases' outputs back to dst, adding `residual` (dst's shape) where it is not null.
    void merge(const float* from, const float* residual, float* dst) const;

private:
    void splitPlane(const float* src, float* to, int plane) const;
    void mergePlane(const float* from, const float* residual, float* dst, int plane) const;

    int images_, channels_, outputs_, inBlock_, outBlock_, block_;
    Axis y_, x_;
};
