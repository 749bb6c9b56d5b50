// Mutexes and locks that say what they guard. With clang and -Wthread-safety the compiler
// checks that a member marked GUARDED_BY(m) is touched only with m held, that a function
// marked REQUIRES(m) is called only with m held and one marked EXCLUDES(m) only without it.
// Other compilers see the plain standard types: the macros expand to nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KILN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KILN_THREAD_ANNOTATION(x)
#endif

/// A type that is a lock (a mutex): GUARDED_BY and REQUIRES name objects of it.
#define CAPABILITY(name) KILN_THREAD_ANNOTATION(capability(name))
/// An RAII type that holds a capability from its construction to its destruction.
#define SCOPED_CAPABILITY KILN_THREAD_ANNOTATION(scoped_lockable)
/// The member is read and written only with `m` held.
#define GUARDED_BY(m) KILN_THREAD_ANNOTATION(guarded_by(m))
/// What the pointer member points to is read and written only with `m` held.
#define PT_GUARDED_BY(m) KILN_THREAD_ANNOTATION(pt_guarded_by(m))
/// This lock is taken before those (when both are held).
#define ACQUIRED_BEFORE(...) KILN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
/// The function is called with the capabilities held (exclusively).
#define REQUIRES(...) KILN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// The function is called with the capabilities held at least shared.
#define REQUIRES_SHARED(...) KILN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
/// The function takes the capabilities itself: the caller must not hold them.
#define EXCLUDES(...) KILN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// The function acquires the capabilities (exclusively) and returns holding them.
#define ACQUIRE(...) KILN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// The function acquires the capabilities shared and returns holding them.
#define ACQUIRE_SHARED(...) KILN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
/// The function releases the capabilities (held exclusively).
#define RELEASE(...) KILN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// The function releases the capabilities (held shared).
#define RELEASE_SHARED(...) KILN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
/// The function releases the capabilities however they are held.
#define RELEASE_GENERIC(...) KILN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
/// The function returns the capability that guards something else (an accessor).
#define RETURN_CAPABILITY(x) KILN_THREAD_ANNOTATION(lock_returned(x))
/// The function is left unchecked; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS KILN_THREAD_ANNOTATION(no_thread_safety_analysis)

/// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

/// A std::condition_variable that waits on a Mutex the caller holds. The caller tests its
/// condition itself, with the mutex held, so that the analysis sees the guarded state read
/// under its lock:
///     while (!ready_ && changed_.waitUntil(mutex_, deadline)) {}
class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void notifyOne() noexcept { changed_.notify_one(); }
  void notifyAll() noexcept { changed_.notify_all(); }

  /// Gives `mutex` up until notified (or woken spuriously) or until `deadline`, and holds it
  /// again before it returns. False once the deadline has passed.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool inTime = changed_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();  // still held, by the caller
    return inTime;
  }

 private:
  std::condition_variable changed_;
};

/// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

/// A std::shared_mutex the analysis knows as a lock: many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

/// Holds a SharedMutex shared (as a reader) for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

/// Holds a SharedMutex exclusively (as the writer) for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};
