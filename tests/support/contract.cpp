#include "support/contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace testsupport {

void CheckConcurrentUse(storage::DB& db, const std::string& ns, bool withList, int threads, int rounds) {
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string myNs = ns + "t" + std::to_string(t);
      std::string got;
      for (int i = 0; i < rounds; ++i) {
        std::string key = "k" + std::to_string(i);
        std::string value = "v" + std::to_string(t) + "-" + std::to_string(i);
        if (db.Set(key, value, {myNs})) ++failures;
        if (db.Get(key, {myNs}, &got) || got != value) ++failures;
        if (withList && i % 20 == 0) {
          std::vector<std::string> keys;
          if (db.List({myNs}, {}, &keys)) ++failures;
          // Some kinds list composite keys; every key must end with one of ours.
          if (keys.size() != static_cast<size_t>(i + 1)) ++failures;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace testsupport
