#pragma once
// Hand-over edges that ThreadSanitizer cannot see by itself. GLib's mutexes and conditions wait on
// futexes directly, so data we pass through GStreamer or GLib to a callback on another of their
// threads looks unsynchronised to it. The sending side calls tsan_release(key) before the hand-over
// and the receiving callback tsan_acquire(key) on entry, both with the same key (the address of
// the object handed over). Without ThreadSanitizer both compile to nothing.

#if defined(__SANITIZE_THREAD__)
#define RAVIK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RAVIK_TSAN 1
#endif
#endif

#ifdef RAVIK_TSAN
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

namespace ravik {

inline void tsan_release([[maybe_unused]] const void* key) {
#ifdef RAVIK_TSAN
  __tsan_release(const_cast<void*>(key));
#endif
}

inline void tsan_acquire([[maybe_unused]] const void* key) {
#ifdef RAVIK_TSAN
  __tsan_acquire(const_cast<void*>(key));
#endif
}

// A callback's side of a hand-over: acquires on entry and releases on exit, so what it did is seen
// by the side that acquires the key next (the owner, once the library has stopped calling).
class TsanHandover {
 public:
  explicit TsanHandover(const void* key) : key_(key) { tsan_acquire(key_); }
  ~TsanHandover() { tsan_release(key_); }
  TsanHandover(const TsanHandover&) = delete;
  TsanHandover& operator=(const TsanHandover&) = delete;

 private:
  [[maybe_unused]] const void* key_;
};

}  // namespace ravik
