#pragma once

// libgomp's threads wait for the next parallel region spinning, 300,000 times by default, before
// they sleep: 7-9 ms of a core after a two-thread region on Zen 5, after every forward, kept
// from the analysis, the decoders and the writers. 30,000 spins (under 1 ms) still outlast the
// gaps between a forward's layers; 10,000 did not on twelve threads (the fp32 forward 3 %
// slower). On two Zen 5 cores drop-to-result took 1.18-1.19x the forward against 1.19-1.20x.
namespace OmpWaiting {

// libgomp reads its environment only as it is loaded, before main(): where GOMP_SPINCOUNT is
// not set, this sets it and starts the program again in the same process (same pid,
// descriptors and arguments). Called first thing in main(); returns if the restart fails.
void startWithShortWaits(char** argv);

} // namespace OmpWaiting
