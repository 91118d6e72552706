/*
 * Each record's value leads to the next: name to identifier, identifier to access value, access
 * value to token record. DeleteUser therefore runs RevokeUser while the user record still exists.
 */
#include "server/accounts.h"

#include <string>

namespace server {

const platform::Error ErrNoSuchUser = platform::Error::New("no such user");

platform::Error RevokeUser(storage::DB& store, std::string_view name, AccountChange* change) {
  *change = AccountChange{};
  std::string user, access;
  platform::Error err = store.Get("users", {name}, &user);
  if (err == storage::ErrNotFound) return ErrNoSuchUser;
  if (err) return err;
  err = store.Get("access", {user}, &access);
  // Nothing to revoke is success, so DeleteUser still goes on to the user record.
  if (err == storage::ErrNotFound) return {};
  if (err) return err;
  change->hadAccess = true;
  if (platform::Error del = store.Delete("token", {access})) return del;
  return store.Delete("access", {user});
}

platform::Error DeleteUser(storage::DB& store, std::string_view name, AccountChange* change) {
  if (platform::Error err = RevokeUser(store, name, change)) return err;
  return store.Delete("users", {name});
}

}  // namespace server
