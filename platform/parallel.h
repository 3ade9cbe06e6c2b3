#pragma once
// Work spread over several threads for one call, the same on both back ends.
//  - ParallelFor runs work(context, i) once for every i in [0, count) and returns when all have
//    run. The calling thread takes part; up to threads - 1 more are started for the call
//    (BeginThreadEx, at most 63) and have ended when it returns. A thread that cannot be
//    started leaves its share to the others, so the call cannot fail. With `lead`, the calling
//    thread first runs lead(leadContext) while the helpers work, then joins them. Neither
//    `work` nor `lead` may throw.
//  - ProcessorCount: the processors this process may run on (its affinity: a process pinned
//    to one core gets 1, so that it does not start threads only to take turns), at least 1.
#include <cstddef>

namespace plat {

void ParallelFor(size_t count, unsigned threads, void (*work)(void* context, size_t index),
                 void* context, void (*lead)(void* leadContext) = nullptr,
                 void* leadContext = nullptr);

unsigned ProcessorCount();

}  // namespace plat
