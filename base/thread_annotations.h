// Annotations for clang's thread-safety analysis (-Wthread-safety), under
// the names Abseil gives them with the project's prefix: VELTRA_GUARDED_BY
// is ABSL_GUARDED_BY, and so on. Own macros rather than Abseil's header, so
// that the installed headers (and the core) include no third-party header.
// Other compilers see nothing.
//
//   mutable base::Mutex mu_;
//   int count_ VELTRA_GUARDED_BY(mu_) = 0;
//   void bump() VELTRA_EXCLUSIVE_LOCKS_REQUIRED(mu_);
#ifndef VELTRA_BASE_THREAD_ANNOTATIONS_H_
#define VELTRA_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VELTRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTRA_THREAD_ANNOTATION(x)
#endif

// A data member that may be read or written only with `x` held.
#define VELTRA_GUARDED_BY(x) VELTRA_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee may be touched only with `x` held.
#define VELTRA_PT_GUARDED_BY(x) VELTRA_THREAD_ANNOTATION(pt_guarded_by(x))

// A function that must be called with the capabilities held (exclusively,
// or at least shared), or without them.
#define VELTRA_EXCLUSIVE_LOCKS_REQUIRED(...) \
  VELTRA_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define VELTRA_SHARED_LOCKS_REQUIRED(...) \
  VELTRA_THREAD_ANNOTATION(shared_locks_required(__VA_ARGS__))
#define VELTRA_LOCKS_EXCLUDED(...) VELTRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A type that is a capability (a mutex), and a type that holds one for its
// lifetime (a scoped lock).
#define VELTRA_LOCKABLE VELTRA_THREAD_ANNOTATION(lockable)
#define VELTRA_SCOPED_LOCKABLE VELTRA_THREAD_ANNOTATION(scoped_lockable)

// Functions that take or release a capability (this one when no argument
// is given).
#define VELTRA_EXCLUSIVE_LOCK_FUNCTION(...) \
  VELTRA_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#define VELTRA_SHARED_LOCK_FUNCTION(...) VELTRA_THREAD_ANNOTATION(shared_lock_function(__VA_ARGS__))
#define VELTRA_EXCLUSIVE_TRYLOCK_FUNCTION(...) \
  VELTRA_THREAD_ANNOTATION(exclusive_trylock_function(__VA_ARGS__))
#define VELTRA_SHARED_TRYLOCK_FUNCTION(...) \
  VELTRA_THREAD_ANNOTATION(shared_trylock_function(__VA_ARGS__))
#define VELTRA_UNLOCK_FUNCTION(...) VELTRA_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))

// Tells the analysis the capability is held; checks nothing at run time.
#define VELTRA_ASSERT_EXCLUSIVE_LOCK(...) \
  VELTRA_THREAD_ANNOTATION(assert_exclusive_lock(__VA_ARGS__))

// Turns the analysis off for one function (say why beside it).
#define VELTRA_NO_THREAD_SAFETY_ANALYSIS VELTRA_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VELTRA_BASE_THREAD_ANNOTATIONS_H_
