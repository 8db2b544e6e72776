// Which sanitizers this test binary was built with, for the few tests whose observable outcome they change.
#pragma once

// GCC names the sanitizers by macro, clang by feature.
#if defined(__has_feature)
#define AGENT_HAS_FEATURE(feature) __has_feature(feature)
#else
#define AGENT_HAS_FEATURE(feature) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || AGENT_HAS_FEATURE(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || AGENT_HAS_FEATURE(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
