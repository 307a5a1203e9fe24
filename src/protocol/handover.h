// Hand-overs through the gRPC library, made visible to ThreadSanitizer.
//
// The gRPC library (and its dependencies) is not built with
// ThreadSanitizer, so the synchronisation inside it is invisible: an object
// written on one thread, handed to the library as a completion tag and
// taken back on another thread (the completion driver's, a server's
// callback thread) looks like a data race when it is not. A thread calls
// `handing_over(tag)` after its last write and before the library can see
// the tag; the thread that gets the tag back calls `taken_over(tag)` before
// it touches anything. Together they order the two threads as the library
// does.
//
// In any other build both are empty inline functions: no cost, no effect.
// Thread-safety: any thread; several hand-overs of one tag may overlap.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TOLVEK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVEK_THREAD_SANITIZER 1
#endif
#endif

#ifdef TOLVEK_THREAD_SANITIZER
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

namespace tolvek_protocol {

// Everything this thread did so far happens before what a thread does after
// its `taken_over(tag)`.
inline void handing_over([[maybe_unused]] const void* tag) {
#ifdef TOLVEK_THREAD_SANITIZER
  __tsan_release(const_cast<void*>(tag));
#endif
}

inline void taken_over([[maybe_unused]] const void* tag) {
#ifdef TOLVEK_THREAD_SANITIZER
  __tsan_acquire(const_cast<void*>(tag));
#endif
}

}  // namespace tolvek_protocol
