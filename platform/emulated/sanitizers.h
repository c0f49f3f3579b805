// Which sanitizers the build runs under, as __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__: g++
// defines them itself, clang only answers __has_feature, so they are defined here for clang too.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
#define __SANITIZE_THREAD__ 1
#endif
#endif
