// The shared store errors. Each exists once in the process and is compared by
// identity: a store that reports a missing record returns ErrNotFound itself,
// so callers can tell "missing" from every other failure with ==.
#pragma once

#include "platform/error.h"

namespace storage {

using Error = platform::Error;

// The key, or its whole namespace, holds no record.
extern const Error ErrNotFound;  // "not found"
// The factory has no store for the kind, or a stored value has an unusable type.
extern const Error ErrNotImpl;  // "not implemented"
// Create found a record already stored under the key.
extern const Error ErrExists;  // "already exists"
// A store did not answer an exchange of its start-up within the deadline
// its kind sets (the redis kinds: the first List, the service's start-up
// pass). The service cannot start on such a store.
extern const Error ErrStartDeadline;  // "no answer within 10s at start"
// Any call after Close, in the kinds that are not usable once closed
// (bolt, leveldb, redis, dynomite, minio).
extern const Error ErrClosed;  // "store closed"
// A call that had to wait and found no worker to make it (OnWorkers: the
// pool's queue full, or no thread could start): it did nothing. The HTTP
// service answers such a request 503 as the server's own refusal.
extern const Error ErrNoWorker;  // "no worker free"
// Declared beside the other two; no store kind returns it.
extern const Error ErrCantConnect;  // "cannot connect"

}  // namespace storage
