// Clang's thread-safety attributes as macros, and the mutexes they apply to.
//
// Shared state says which lock guards it (GUARDED_BY), and functions that
// must be called with a lock held say so (REQUIRES, REQUIRES_SHARED); a clang
// build with -Wthread-safety (TARNWICK_THREAD_SAFETY=ON) then checks every
// access at compile time. Other compilers see nothing.
//
// libstdc++'s std::mutex and std::shared_mutex carry no capability
// attributes, so the state that is checked is guarded by the wrappers here:
// Mutex and SharedMutex (and ReadMostlyMutex, platform/read_mostly.h), held
// through MutexLock (exclusive, any kind),
// ReaderLock (shared) and UniqueLock (a Mutex that is let go and taken again
// in the scope), or lock()/unlock() directly. Each wrapper is the standard
// mutex and nothing more. A condition variable waits on the std::unique_lock
// inside a UniqueLock (native()).
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TW_THREAD_ATTR(x) __attribute__((x))
#else
#define TW_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) TW_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY TW_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) TW_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) TW_THREAD_ATTR(pt_guarded_by(x))
#define REQUIRES(...) TW_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TW_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TW_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TW_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TW_THREAD_ATTR(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TW_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TW_THREAD_ATTR(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) TW_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TW_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ATTR(no_thread_safety_analysis)

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // The standard mutex, for a condition variable's wait.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex, or a SharedMutex exclusively, for a scope.
template <typename M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& mu_;
};

// Holds a Mutex for a scope, and lets go of it and takes it again inside
// (around a blocking call, or in a condition variable's wait through
// native(), which hands the standard lock to the wait).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~UniqueLock() RELEASE() {}
  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex (or a ReadMostlyMutex, platform/read_mostly.h) shared
// for a scope.
template <typename M>
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(M& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  M& mu_;
};

}  // namespace platform
