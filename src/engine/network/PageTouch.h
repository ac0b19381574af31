#pragma once

#include <cstddef>

// Writes a zero into every page of [data, data + bytes), the pages shared among `threads` of
// the forward's team, so that a buffer's first use does not fault them in one at a time.
void touchPages(void* data, std::size_t bytes, int threads);
