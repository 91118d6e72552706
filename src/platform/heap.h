// Giving freed heap memory back to the system.
//
// glibc's allocator hands back by itself only the free top of each arena.
// Pages freed in the middle of an arena (the buffers of many connections
// that ended at about the same time, among blocks still in use) stay
// resident until malloc_trim returns them. Code that frees much notes it
// here; once enough was freed since the last trim, the one caller told so
// arranges a trim soon after, off its hot path, so what a burst of clients
// made grow comes back once they are gone, in one pass.
//
// The bound: at most kHeapReturnAfter bytes noted as freed stay resident
// without a trim arranged.
//
// Concurrency: any thread may call both; the count is atomic, and of the
// callers that reach the threshold together exactly one is told to trim.
#pragma once

#include <cstddef>

namespace platform {

inline constexpr size_t kHeapReturnAfter = size_t{4} << 20;

// Notes n bytes just given back to the allocator. True (once, until the
// next TrimHeap) when the bytes noted since the last trim reach
// kHeapReturnAfter: the caller then calls TrimHeap, now or soon.
bool HeapFreed(size_t n);

// Returns the free pages of every arena to the system and starts counting
// again. Takes each arena's lock in turn: a call on a large fragmented heap
// takes a few milliseconds.
void TrimHeap();

}  // namespace platform
