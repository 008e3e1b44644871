// heap_census: preloaded into a server (LD_PRELOAD), counts live heap blocks by usable size so
// that a memory figure can be split into what holds it. Whenever the file HEAP_CENSUS_DIR/dump
// appears, the census is written to HEAP_CENSUS_DIR/census-N.txt ("usable-size count bytes" per
// line) and the trigger is removed. Calls through to glibc's own allocator entry points, which
// need no symbol lookup and so no allocation while the census starts.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

constexpr size_t kGranule = 8;
constexpr size_t kBuckets = 16384;  // usable sizes up to 128 KiB apart; larger share the last

std::atomic<long> liveBlocks[kBuckets];
std::atomic<long> liveBytes[kBuckets];

void count(void* block, long sign) {
  if (block == nullptr) return;
  size_t size = malloc_usable_size(block);
  size_t bucket = size / kGranule < kBuckets ? size / kGranule : kBuckets - 1;
  liveBlocks[bucket].fetch_add(sign, std::memory_order_relaxed);
  liveBytes[bucket].fetch_add(sign * static_cast<long>(size), std::memory_order_relaxed);
}

void dump(const std::string& dir, int serial) {
  std::string path = dir + "/census-" + std::to_string(serial) + ".txt";
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return;
  for (size_t i = 0; i < kBuckets; ++i) {
    long blocks = liveBlocks[i].load(std::memory_order_relaxed);
    if (blocks != 0) {
      std::fprintf(out, "%zu %ld %ld\n", i * kGranule, blocks,
                   liveBytes[i].load(std::memory_order_relaxed));
    }
  }
  std::fclose(out);
}

void watch(std::string dir) {
  std::string trigger = dir + "/dump";
  for (int serial = 0;; ::usleep(20'000)) {
    if (::access(trigger.c_str(), F_OK) != 0) continue;
    dump(dir, serial++);
    ::unlink(trigger.c_str());
  }
}

__attribute__((constructor)) void startWatch() {
  const char* dir = std::getenv("HEAP_CENSUS_DIR");
  if (dir != nullptr) std::thread(watch, std::string(dir)).detach();
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  count(block, 1);
  return block;
}

void free(void* block) {
  count(block, -1);
  __libc_free(block);
}

void* calloc(size_t n, size_t size) {
  void* block = __libc_calloc(n, size);
  count(block, 1);
  return block;
}

void* realloc(void* block, size_t size) {
  count(block, -1);
  void* moved = __libc_realloc(block, size);
  count(moved != nullptr ? moved : (size == 0 ? nullptr : block), 1);
  return moved;
}

void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  count(block, 1);
  return block;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = memalign(alignment, size);
  return *out != nullptr ? 0 : 12;  // ENOMEM
}

}  // extern "C"
