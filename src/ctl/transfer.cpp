/*
 * Moves pages of records from a source to a store, and counts or compares them. In WriteAll the
 * calling thread fills a bounded queue, the writers empty it, and settle turns a Create result
 * into one tally entry; pages.mu guards the queue and its end, and one condition variable serves
 * both sides. CountAll and CompareWith start no threads of their own. Trouble with single records
 * goes to the Reporter, which prints a limited number of lines.
 */
#include "ctl/transfer.h"

#include <openssl/sha.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

namespace ctl {

namespace {

constexpr size_t kQueuedPages = 8;

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

std::string Describe(const storage::Record& r) {
  std::string ns = r.ns;
  if (r.key == "token") {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(r.ns.data()), r.ns.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    ns = "sha256:";
    // Six digest bytes give 12 hex digits, high half first: 0x3f becomes "3f". That tells tokens
    // apart in a report without showing them.
    for (int i = 0; i < 6; ++i) {
      ns.push_back(kHex[digest[i] >> 4]);
      ns.push_back(kHex[digest[i] & 15]);
    }
  }
  std::string out = "key \"";
  out.append(r.key).append("\" in namespace \"").append(ns).append("\"");
  return out;
}

void Reporter::Line(const std::string& what, uint64_t* count) {
  platform::MutexLock lock(mu_);
  // Each call counts, but only the first 20 print. The count is changed under mu_, so callers on
  // several threads may share one.
  if (++*count <= kMaxLines) printLine(what);
}

void Reporter::Conflict(const storage::Record& r) {
  Line("conflict: " + Describe(r) + " holds another value there; left as it is", &conflicts_);
}

void Reporter::Failure(const storage::Record& r, const platform::Error& err) {
  Line("error: " + Describe(r) + ": " + err.message(), &failures_);
}

void Reporter::Finish() {
  platform::MutexLock lock(mu_);
  // 25 conflicts end as "... and 5 more conflicts"; exactly 20 add no line. Counts that outside
  // callers pass to Line are theirs and are not summed up here.
  if (conflicts_ > kMaxLines) printLine("... and " + std::to_string(conflicts_ - kMaxLines) + " more conflicts");
  if (failures_ > kMaxLines) printLine("... and " + std::to_string(failures_ - kMaxLines) + " more errors");
}

platform::Error WriteAll(const Source& source, storage::DB& target, const WriteOptions& opts, Tally* tally,
                         Reporter* report) {
  // The pages read and not yet written, handed from the reading thread to
  // the writers under mu.
  struct Pages {
    platform::Mutex mu;
    std::deque<std::vector<storage::Record>> queue GUARDED_BY(mu);
    bool ended GUARDED_BY(mu) = false;  // no more pages come
  } pages;
  std::condition_variable changed;
  std::atomic<bool> stop{false};

  // What the record's Create gave decides the rest.
  auto settle = [&](const storage::Record& r, platform::Error err) {
    if (!err) {
      ++tally->created;
      return;
    }
    if (err == storage::ErrExists) {
      std::string there;
      // err now holds the result of Get: a failed read skips the branches below and is reported as
      // a failure of this record.
      err = target.Get(r.key, {r.ns}, &there);
      if (!err && there == r.value) {
        ++tally->same;
        return;
      }
      if (!err && !opts.overwrite) {
        ++tally->conflicts;
        report->Conflict(r);
        return;
      }
      if (!err) {
        err = target.Set(r.key, storage::Value(r.value), {r.ns});
        if (!err) {
          ++tally->overwritten;
          return;
        }
      }
    }
    report->Failure(r, err);
    if (++tally->errors >= opts.maxErrors) {
      // The reader may be waiting for room in the queue, which the writers
      // leaving now will never make.
      {
        platform::MutexLock lock(pages.mu);
        // stop is atomic, yet it is set under the lock: a thread that has just tested it and is
        // not asleep yet would otherwise miss the notify.
        stop = true;
      }
      changed.notify_all();
    }
  };

  std::vector<std::thread> writers;
  // At least one writer runs even when threads is 0; without any, the reader would wait for ever
  // once the queue is full.
  for (int i = 0; i < std::max(1, opts.threads); ++i) {
    writers.emplace_back([&] {
      for (;;) {
        std::vector<storage::Record> page;
        {
          platform::UniqueLock lock(pages.mu);
          changed.wait(lock.native(),
                       [&]() REQUIRES(pages.mu) { return !pages.queue.empty() || pages.ended || stop; });
          // After ended, pages still queued are written first; stop leaves them unwritten.
          if (pages.queue.empty() || stop) return;
          page = std::move(pages.queue.front());
          pages.queue.pop_front();
        }
        // Reader and writers wait on the same variable, so notify_one could wake a writer when it
        // is the reader that needs the room.
        changed.notify_all();
        std::vector<platform::Error> errs;
        target.CreateMany(page, &errs);
        for (size_t i = 0; i < page.size(); ++i) {
          if (stop) break;
          settle(page[i], errs[i]);
        }
      }
    });
  }

  // Returned just to make the source give up; the caller gets the message built after the join
  // instead.
  static const platform::Error kStopped = platform::Error::New("stopped");
  platform::Error err = source([&](std::vector<storage::Record>& page) -> platform::Error {
    tally->read += page.size();
    platform::UniqueLock lock(pages.mu);
    changed.wait(lock.native(), [&]() REQUIRES(pages.mu) { return pages.queue.size() < kQueuedPages || stop; });
    if (stop) return kStopped;
    pages.queue.push_back(std::move(page));
    page.clear();
    changed.notify_all();
    return {};
  });
  {
    platform::MutexLock lock(pages.mu);
    // Also set when the source failed: the writers still finish the queued pages, and the join
    // would hang without it.
    pages.ended = true;
  }
  changed.notify_all();
  for (auto& t : writers) t.join();
  if (stop) {
    return platform::Error::New("stopped after " + std::to_string(tally->errors.load()) +
                                " failed records (the first ones are listed above)");
  }
  return err;
}

void Counts::add(const storage::Record& r) {
  if (r.key == "users") ++users;
  else if (r.key == "access") ++access;
  else if (r.key == "token") ++token;
  else ++other;
}

platform::Error CountAll(const Source& source, Counts* counts, std::atomic<uint64_t>* progress) {
  return source([&](std::vector<storage::Record>& page) -> platform::Error {
    for (const storage::Record& r : page) counts->add(r);
    if (progress) *progress += page.size();
    return {};
  });
}

platform::Error CompareWith(const Source& source, storage::DB& other, Comparison* out, Reporter* report,
                            const std::string& missingWhere, std::atomic<uint64_t>* progress) {
  uint64_t differs = 0, missing = 0;
  std::string there;
  return source([&](std::vector<storage::Record>& page) -> platform::Error {
    for (const storage::Record& r : page) {
      platform::Error err = other.Get(r.key, {r.ns}, &there);
      if (err == storage::ErrNotFound) {
        ++out->missing;
        report->Line("missing: " + Describe(r) + " is not in " + missingWhere, &missing);
      } else if (err) {
        // Any other read error ends the comparison, since it says neither that the record is
        // missing nor that it differs.
        return platform::Error::New("reading " + Describe(r) + ": " + err.message());
      } else if (there == r.value) {
        ++out->same;
      } else {
        ++out->differ;
        report->Line("differs: " + Describe(r) + " holds another value in " + missingWhere, &differs);
      }
    }
    if (progress) *progress += page.size();
    return {};
  });
}

}  // namespace ctl
