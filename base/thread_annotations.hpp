#pragma once
// Lock contracts written where they hold, in clang's thread-safety attributes, so that clang
// checks them (the clang pass runs with -Werror=thread-safety): a member says which lock
// guards it, a function which locks it needs held or must not hold. Under g++ they expand to
// nothing. A lock clang can reason about is a type marked as a capability: quorvel::Mutex
// (base/mutex.hpp) and quorvel::Guarded (base/guarded.hpp); libstdc++'s std::mutex is not.
//
// Lambdas are checked as functions of their own, holding nothing: one that touches a guarded
// member says what it needs (`[&]() REQUIRES(mu_) { return done_; }`).
#if defined(__clang__)
#define QUORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVEL_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock.
#define CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(capability(x))
// On a type: an object that holds a lock from its construction to its end (or its unlock()).
#define SCOPED_CAPABILITY QUORVEL_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the lock held.
#define GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock member: taken only after (before) the locks named.
#define ACQUIRED_AFTER(...) QUORVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) QUORVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: called with the locks held, and returns with them held.
#define REQUIRES(...) QUORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: takes the locks (none named: the object's own) and returns holding them.
#define ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: releases the locks it was called holding.
#define RELEASE(...) QUORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: takes the lock when it returns `b`.
#define TRY_ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: called without the locks (it takes them itself).
#define EXCLUDES(...) QUORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: ends the process unless the lock is held, so it is held after the call.
#define ASSERT_CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(assert_capability(x))
// On a function: returns a reference to the lock named.
#define RETURN_CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(lock_returned(x))
// On a function: its body is not checked. Only for the few lock primitives whose own body the
// analysis cannot follow; the reason is said beside each use.
#define NO_THREAD_SAFETY_ANALYSIS QUORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
