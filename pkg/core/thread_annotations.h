#pragma once
// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// lock guards a field, which a function needs held or takes. Other
// compilers see nothing; the test command compiles the locking packages
// with clang to check them.

#if defined(__clang__)
#define TORVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TORVEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TORVEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TORVEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TORVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TORVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TORVEX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TORVEX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TORVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TORVEX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TORVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TORVEX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TORVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TORVEX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TORVEX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TORVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TORVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TORVEX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TORVEX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TORVEX_THREAD_ANNOTATION(no_thread_safety_analysis)
