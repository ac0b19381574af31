#pragma once

#include <cstddef>
#include <vector>

// Packs buffers into one arena by their lifetimes: two buffers share bytes only if they are
// never alive at the same time. A buffer may be nested in another at a fixed offset (a part
// of a concatenation written in place); it then lives wherever its parent is placed, and the
// parent stays alive for as long as any of its parts.
class ArenaPlan final {
public:
    static constexpr std::size_t kAlignment = 4096;

    // A buffer of `bytes`, alive from step `first` to step `last`, both included.
    int add(std::size_t bytes, int first, int last);
    // Widens a buffer's lifetime and size to cover another use of it.
    void extend(int buffer, std::size_t bytes, int first, int last);
    // Places `child` inside `parent` at `offset` bytes. Returns false, changing nothing, when
    // that cannot be: the child is nested already, is the parent or one of its ancestors, or
    // does not fit.
    bool nest(int child, int parent, std::size_t offset);
    bool nested(int buffer) const { return buffers_[buffer].parent >= 0; }

    // Places every buffer, largest first, at the lowest offset that meets no buffer alive at
    // the same time. Returns the arena's size.
    std::size_t place();
    std::size_t offset(int buffer) const;
    std::size_t size() const { return size_; }

private:
    struct Buffer {
        std::size_t bytes;
        int first, last;
        int parent = -1;
        std::size_t offset = 0; // in the parent, or in the arena for a root
    };
    int root(int buffer) const;

    std::vector<Buffer> buffers_;
    std::size_t size_ = 0;
};
