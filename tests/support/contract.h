// Checks shared by the store kinds' tests.
#pragma once

#include <map>
#include <string>

#include "storage/db.h"

namespace testsupport {

// Many threads at once Set, Get and List their own records in one store and
// check that each reads back exactly what it wrote. ns is a prefix that keeps
// the records apart from other tests on a shared server (each thread works
// in namespace ns + "t" + its number). A listing must hold exactly the keys
// the thread has written so far: bare, or composite ones that all end with
// one of them behind one common namespace prefix. withList is false for
// kinds that cannot list.
void CheckConcurrentUse(storage::DB& db, const std::string& ns, bool withList = true, int threads = 8,
                        int rounds = 200);

// Many threads at once Create one key in namespace ns, each with a value of
// its own, for rounds keys in turn, every other thread through a CreateMany
// page that holds the record between two of its own: of each key exactly one
// Create succeeds, every other answers storage::ErrExists, and the stored
// value is the winner's.
void CheckConcurrentCreate(storage::DB& db, const std::string& ns, int threads = 8, int rounds = 20);

// Every record that Scan gives under prefix, as "namespace|key" -> value
// (a record given twice must come with the same value), read in pages of
// pageSize; fails the test on a scan error, a record that is not under
// prefix or a page larger than pageSize.
std::map<std::string, std::string> ScanUnder(storage::DB& db, const std::string& prefix, size_t pageSize = 7);

}  // namespace testsupport
