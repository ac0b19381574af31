/*
 * Lays out buffers with known lifetimes in one arena, greedily. Buffers are added, widened and
 * nested first; place() then fixes where the roots go, and offset() adds up the chain of parents,
 * so its answers hold only after place(). A later change to a buffer calls for another place().
 */
#include "ArenaPlan.h"

#include <algorithm>

namespace {

std::size_t aligned(std::size_t bytes) {
    // Rounds up: 1 and 4096 give 4096, 4097 gives 8192, 0 stays 0.
    return (bytes + ArenaPlan::kAlignment - 1) / ArenaPlan::kAlignment * ArenaPlan::kAlignment;
}

} // namespace

int ArenaPlan::add(std::size_t bytes, int first, int last) {
    buffers_.push_back({bytes, first, std::max(first, last)});
    return int(buffers_.size()) - 1;
}

void ArenaPlan::extend(int buffer, std::size_t bytes, int first, int last) {
    Buffer& b = buffers_[buffer];
    b.bytes = std::max(b.bytes, bytes);
    b.first = std::min(b.first, first);
    b.last = std::max(b.last, last);
}

int ArenaPlan::root(int buffer) const {
    while (buffers_[buffer].parent >= 0)
        buffer = buffers_[buffer].parent;
    return buffer;
}

bool ArenaPlan::nest(int child, int parent, std::size_t offset) {
    // Past the first test the child is a root, so comparing it with the parent's root rules out a
    // cycle, on which root() and offset() would never end.
    if (buffers_[child].parent >= 0 || root(parent) == child ||
        offset + buffers_[child].bytes > buffers_[parent].bytes)
        return false;
    buffers_[child].parent = parent;
    buffers_[child].offset = offset;
    return true;
}

std::size_t ArenaPlan::offset(int buffer) const {
    std::size_t total = 0;
    for (; buffer >= 0; buffer = buffers_[buffer].parent)
        total += buffers_[buffer].offset;
    return total;
}

std::size_t ArenaPlan::place() {
    // A root lives while any buffer nested in it does.
    std::vector<Buffer> roots = buffers_;
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        // Widened in the copy only, so a second place() starts from the lifetimes as given.
        Buffer& r = roots[root(int(i))];
        r.first = std::min(r.first, buffers_[i].first);
        r.last = std::max(r.last, buffers_[i].last);
    }
    std::vector<int> order;
    for (std::size_t i = 0; i < buffers_.size(); ++i)
        if (buffers_[i].parent < 0)
            order.push_back(int(i));
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return roots[a].bytes > roots[b].bytes; });

    size_ = 0;
    std::vector<int> placed;
    std::vector<const Buffer*> meeting;
    for (const int b : order) {
        Buffer& buffer = roots[b];
        meeting.clear();
        for (const int p : placed)
            if (roots[p].first <= buffer.last && buffer.first <= roots[p].last)
                meeting.push_back(&roots[p]);
        std::sort(meeting.begin(), meeting.end(),
                  [](const Buffer* x, const Buffer* y) { return x->offset < y->offset; });
        std::size_t at = 0;
        for (const Buffer* other : meeting) {
            // With neighbours at 0 to 4096 and from 12288 on, 5000 bytes round to 8192 and fit at
            // 4096.
            if (at + aligned(buffer.bytes) <= other->offset)
                break;
            // Neighbours whose own lifetimes are apart may overlap, so a shorter one must not move
            // the position back.
            at = std::max(at, other->offset + aligned(other->bytes));
        }
        buffer.offset = at;
        buffers_[b].offset = at;
        size_ = std::max(size_, at + aligned(buffer.bytes));
        placed.push_back(b);
    }
    return size_;
}
