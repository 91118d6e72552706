#include "storage/errors.h"

namespace storage {

const Error ErrNotFound = Error::New("not found");
const Error ErrNotImpl = Error::New("not implemented");
const Error ErrExists = Error::New("already exists");
const Error ErrStartDeadline = Error::New("no answer within 10s at start");
const Error ErrClosed = Error::New("store closed");
const Error ErrNoWorker = Error::New("no worker free");
const Error ErrCantConnect = Error::New("cannot connect");

}  // namespace storage
