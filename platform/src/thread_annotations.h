// Lock annotations for clang's thread-safety analysis: what a mutex guards, which functions need it held.
// Other compilers see nothing.
#pragma once

#if defined(__has_attribute)
#if __has_attribute(guarded_by)
#define PAL_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef PAL_THREAD_ANNOTATION
#define PAL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PAL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PAL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PAL_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) PAL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PAL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PAL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For what the analysis cannot follow: locks taken in one fork handler and released in another.
#define NO_THREAD_SAFETY_ANALYSIS PAL_THREAD_ANNOTATION(no_thread_safety_analysis)
