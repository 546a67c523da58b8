// Counts every allocation of the process it is preloaded into (LD_PRELOAD): malloc and its
// kin, and with them every operator new, which ends in malloc. The count lives in the first
// eight bytes of the file named by KMCP_ALLOC_COUNT_FILE, shared with whoever maps it, so the
// benchmark driver reads it before and after a stretch of calls without asking the process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace {

std::atomic<uint64_t> early{0};  // until the file is mapped
std::atomic<std::atomic<uint64_t>*> counter{&early};

inline void count() {
  counter.load(std::memory_order_relaxed)->fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void mapCounter() {
  const char* path = std::getenv("KMCP_ALLOC_COUNT_FILE");
  if (!path || !*path) return;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::ftruncate(fd, sizeof(uint64_t)) == 0) {
    void* p = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      auto* shared = static_cast<std::atomic<uint64_t>*>(p);
      shared->store(early.load());
      counter.store(shared);
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t n) {
  count();
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  count();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  count();
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t n) {
  count();
  return __libc_valloc(n);
}
void* pvalloc(size_t n) {
  count();
  return __libc_pvalloc(n);
}

}  // extern "C"
