#include "fuzz_bytes.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTA_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTA_FUZZ_ASAN 1
#endif

#if defined(KESTA_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace kesta::test {

#if defined(KESTA_FUZZ_ASAN)
void PoisonGuard(const void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void UnpoisonGuard(const void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
void PoisonGuard(const void*, size_t) {}
void UnpoisonGuard(const void*, size_t) {}
#endif

}  // namespace kesta::test
