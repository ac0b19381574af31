#pragma once

// libgomp's threads wait for the next parallel region spinning, 300,000 times by default (about
// 7 ms of a core on Zen 5), before they sleep: after every forward that kept cores from the
// analysis, the decoders and the writers. 10,000 spins still outlast the gaps between a
// forward's layers. On two Zen 5 cores drop-to-result took 1.17x the forward against
// 1.18-1.19x and parvel-cut 1-2 % less time; the forward alone, the same.
namespace OmpWaiting {

// libgomp reads its environment only as it is loaded, before main(): where GOMP_SPINCOUNT is
// not set, this sets it and starts the program again in the same process (same pid,
// descriptors and arguments). Called first thing in main(); returns if the restart fails.
void startWithShortWaits(char** argv);

} // namespace OmpWaiting
