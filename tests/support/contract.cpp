/*
 * Drives one open store from several threads, or through a paged scan, and reports what breaks the
 * expected results as gtest failures. Both concurrent checks take their keys from one fixed-width
 * generator, and the listing check relies on that width to cut a key from whatever namespace
 * prefix precedes it. Worker threads leave their outcomes in shared variables that the calling
 * thread reads only after joining them. The namespaces passed in must start without these records,
 * since leftovers would upset the listing counts and the single-winner rule.
 */
#include "support/contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

// Keys of one width, so that no key of a round is a suffix of another one's
// ("k1" would be of "k11") and a composite key names its record unambiguously.
std::string roundKey(int i) {
  // Zero padding also makes byte order equal numeric order, which checkListing needs after
  // sorting: 7 gives "k000007", 12 gives "k000012". The width holds for i from 0 to 999999.
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  return buf;
}

// Empty when keys are exactly the first n round keys, bare or each behind one
// common prefix; otherwise what is wrong.
std::string checkListing(const std::vector<std::string>& keys, int n) {
  // Equal counts must be settled first: the final loop indexes suffixes up to n - 1.
  if (keys.size() != static_cast<size_t>(n))
    return "listed " + std::to_string(keys.size()) + " keys, wrote " + std::to_string(n);
  const size_t width = roundKey(0).size();
  std::vector<std::string> suffixes;
  std::string prefix;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    // Without this check the unsigned subtraction below would wrap around for a short key.
    if (k.size() < width) return "listed key \"" + k + "\" is none of ours";
    std::string p = k.substr(0, k.size() - width);
    if (i == 0) prefix = p;
    if (p != prefix) return "listed keys \"" + keys[0] + "\" and \"" + k + "\" have different namespace prefixes";
    suffixes.push_back(k.substr(k.size() - width));
  }
  // Stores may list in any order. As the count already matches, a duplicate shows up as a gap: for
  // n = 3, keys 0, 0, 2 fail at index 1, where k000001 was due.
  std::sort(suffixes.begin(), suffixes.end());
  for (int i = 0; i < n; ++i) {
    if (suffixes[i] != roundKey(i)) return "listed key ending \"" + suffixes[i] + "\" where " + roundKey(i) + " was due";
  }
  return "";
}

}  // namespace

void CheckConcurrentUse(storage::DB& db, const std::string& ns, bool withList, int threads, int rounds) {
  std::mutex mu;  // guards firstFailure
  std::string firstFailure;
  std::atomic<int> failures{0};
  auto fail = [&](std::string what) {
    // Every failure is counted but only the first text is kept, so a broken store gives one
    // message.
    ++failures;
    std::lock_guard lock(mu);
    if (firstFailure.empty()) firstFailure = std::move(what);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string myNs = ns + "t" + std::to_string(t);
      std::string got;
      for (int i = 0; i < rounds; ++i) {
        std::string key = roundKey(i);
        std::string value = "v" + std::to_string(t) + "-" + std::to_string(i);
        if (storage::Error err = db.Set(key, value, {myNs})) fail("Set " + key + ": " + err.message());
        if (storage::Error err = db.Get(key, {myNs}, &got)) {
          fail("Get " + key + ": " + err.message());
        } else if (got != value) {
          fail("Get " + key + " gave \"" + got + "\", not \"" + value + "\"");
        }
        // Listing on every 20th round and the last keeps the cost down: 200 rounds list at 0, 20,
        // ..., 180 and 199. After round i the namespace holds keys 0 to i, hence i + 1.
        if (withList && (i % 20 == 0 || i == rounds - 1)) {
          std::vector<std::string> keys;
          if (storage::Error err = db.List({myNs}, {}, &keys)) {
            fail("List: " + err.message());
          } else if (std::string why = checkListing(keys, i + 1); !why.empty()) {
            fail("List in " + myNs + ": " + why);
          }
        }
      }
    });
  }
  // Once all threads are joined, firstFailure can be read without the lock.
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0) << "first failure: " << firstFailure;
}

void CheckConcurrentCreate(storage::DB& db, const std::string& ns, int threads, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    const std::string key = roundKey(i);
    // Each thread writes only its own element, so the vector needs no lock.
    std::vector<storage::Error> errs(threads);
    std::barrier start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const std::string value = "by" + std::to_string(t);
        start.arrive_and_wait();
        if (t % 2 == 0) {
          errs[t] = db.Create(key, value, {ns});
          return;
        }
        const std::string own = ns + "-" + key + "-" + std::to_string(t);
        // The contested record sits at index 1, so its outcome is pageErrs[1]. The neighbours'
        // namespace contains key and thread number, so nobody competes for them and both must
        // succeed even when the middle one is refused.
        const storage::Record page[] = {{own, "users", "a"}, {ns, key, value}, {own, "access", "b"}};
        std::vector<storage::Error> pageErrs;
        db.CreateMany(page, &pageErrs);
        errs[t] = pageErrs.at(1);
        EXPECT_FALSE(pageErrs[0]) << own << ": " << pageErrs[0];
        EXPECT_FALSE(pageErrs[2]) << own << ": " << pageErrs[2];
      });
    }
    for (auto& th : pool) th.join();
    int winner = -1, won = 0;
    for (int t = 0; t < threads; ++t) {
      if (!errs[t]) {
        winner = t;
        ++won;
      } else {
        EXPECT_EQ(errs[t], storage::ErrExists) << key << " by " << t;
      }
    }
    // The fatal assertion returns here, before winner, still -1 if nobody won, is used below.
    ASSERT_EQ(won, 1) << key << ": exactly one Create must succeed";
    std::string got;
    ASSERT_FALSE(db.Get(key, {ns}, &got)) << key;
    EXPECT_EQ(got, "by" + std::to_string(winner)) << key;
  }
}

std::map<std::string, std::string> ScanUnder(storage::DB& db, const std::string& prefix, size_t pageSize) {
  std::map<std::string, std::string> found;
  size_t largest = 0;
  storage::Error err = db.Scan(prefix, pageSize, [&](std::vector<storage::Record>& page) {
    largest = std::max(largest, page.size());
    for (storage::Record& r : page) {
      EXPECT_TRUE(r.ns.starts_with(prefix)) << r.ns << " is not under " << prefix;
      // emplace leaves an existing entry alone, so a repeated record is compared with the value
      // seen first.
      auto [it, fresh] = found.emplace(r.ns + "|" + r.key, r.value);
      EXPECT_TRUE(fresh || it->second == r.value) << it->first << " given twice with different values";
    }
    return storage::Error();
  });
  EXPECT_FALSE(err) << err;
  EXPECT_LE(largest, pageSize) << "a page larger than asked for";
  return found;
}

}  // namespace testsupport
