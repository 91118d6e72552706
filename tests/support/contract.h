// Checks shared by the store kinds' tests.
#pragma once

#include "storage/db.h"

namespace testsupport {

// Many threads at once Set, Get and List their own records in one store and
// check that each reads back exactly what it wrote. ns is a prefix that keeps
// the records apart from other tests on a shared server. withList is false
// for kinds that cannot list.
void CheckConcurrentUse(storage::DB& db, const std::string& ns, bool withList = true, int threads = 8,
                        int rounds = 200);

}  // namespace testsupport
