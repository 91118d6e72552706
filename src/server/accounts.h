// Taking a user's access back, and removing a user: the two changes of the
// service's records that only an operator makes (the management port's
// POST /users/<name>/revoke and /delete, and tarnwickctl's revoke and
// delete, both run these).
//
// The records (see users.cpp and authorize.cpp): the user record, key
// "users" in the namespace of the name (value: the user identifier); the
// access record, key "access" in the namespace of the identifier (value: the
// access value); the token record, key "token" in the namespace of the
// access value.
//
// Revoke removes the token record, then the access record, so that the next
// authorization makes a new access value and token. Delete does the same
// and then removes the user record. The token goes first: a run cut short
// leaves the access record, through which a second run still finds the
// token. Both are blocking store calls (made off the event loops).
#pragma once

#include <string_view>

#include "platform/error.h"
#include "storage/db.h"

namespace server {

// No user record for the name.
extern const platform::Error ErrNoSuchUser;  // "no such user"

// What a revoke or a delete found and removed.
struct AccountChange {
  bool hadAccess = false;  // an access record was there (and is gone now)
};

// ErrNoSuchUser when the name has no user record; the store's error when a
// read or a delete fails (what was deleted before it stays deleted).
platform::Error RevokeUser(storage::DB& store, std::string_view name, AccountChange* change);
platform::Error DeleteUser(storage::DB& store, std::string_view name, AccountChange* change);

}  // namespace server
