#pragma once

#include <QtGlobal>
#include <cstdint>
#include <vector>

// The subject label of every cell of a grid, row by row, top row first, no padding:
// 0 background, 1..N the subjects. The grid need not have the image's resolution.
struct LabelMap {
    qint64 width = 0;
    qint64 height = 0;
    std::vector<std::uint8_t> data; // width * height labels

    std::uint8_t at(qint64 column, qint64 row) const { return data[row * width + column]; }
    bool operator==(const LabelMap&) const = default;
};
