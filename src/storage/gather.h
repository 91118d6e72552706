// Waiting for a batch of asynchronous store calls: a blocking caller (a
// page of a copy, a page of a scan) starts them all, so that a kind that
// queues them on its connections pipelines them, and waits once for all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "storage/db.h"

namespace storage {

// Calls start(i, done) for i = 0..n-1 in order, at most window of them
// unanswered at a time (a kind with a deadline per call, memcache's
// 100 ms, would time out a queue of thousands); each call answers through
// its done exactly once, on any thread. Returns once all have answered,
// with call i's outcome in (*errs)[i] (errs resized to n). A blocking call:
// never made on an event loop, whose completions it may wait for.
void Gather(size_t n, const std::function<void(size_t, DB::Done)>& start, std::vector<Error>* errs,
            size_t window = SIZE_MAX);

}  // namespace storage
