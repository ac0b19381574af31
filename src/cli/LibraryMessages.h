#pragma once

#include <QString>
#include <functional>

// What Qt and the libraries under it say (the decoders' warnings come through Qt) goes where
// parvel-cut's own messages go, a line of its own above the progress bar, and only when
// asked for: a user of a batch has nothing to do about an image's odd colour profile.
namespace LibraryMessages {

// From the start of the process: until deliver() is called, messages are held.
void install();
// With `shown`, the held messages and every later one go to `sink`, from whichever thread
// says them; without, they are dropped. An empty sink drops them from then on.
void deliver(std::function<void(const QString&)> sink, bool shown);

} // namespace LibraryMessages
