// A preloaded counter of heap allocations: every malloc, calloc, realloc, aligned allocation
// and operator new of the process is counted, then handed on to the allocator the process
// would have used. At exit the total goes to the file named by KIV_ALLOC_COUNT_OUT.
//
// Built and used by run.sh (mode `counts`): a run with requests less a run without gives the
// allocations per request.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <stddef.h>

static atomic_ulong allocations;

typedef void* (*malloc_fn)(size_t);
typedef void* (*calloc_fn)(size_t, size_t);
typedef void* (*realloc_fn)(void*, size_t);
typedef int (*memalign_fn)(void**, size_t, size_t);
typedef void* (*aligned_fn)(size_t, size_t);

static malloc_fn next_malloc;
static calloc_fn next_calloc;
static realloc_fn next_realloc;
static memalign_fn next_posix_memalign;
static aligned_fn next_aligned_alloc;
static aligned_fn next_memalign;

// dlsym may allocate (calloc) before next_calloc is known: a small static area answers it.
static char bootstrap[4096];
static size_t bootstrap_used;

static void resolve(void) {
  if (next_malloc) return;
  next_calloc = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
  next_malloc = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
  next_realloc = (realloc_fn)dlsym(RTLD_NEXT, "realloc");
  next_posix_memalign = (memalign_fn)dlsym(RTLD_NEXT, "posix_memalign");
  next_aligned_alloc = (aligned_fn)dlsym(RTLD_NEXT, "aligned_alloc");
  next_memalign = (aligned_fn)dlsym(RTLD_NEXT, "memalign");
}

void* malloc(size_t n) {
  resolve();
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return next_malloc(n);
}

void* calloc(size_t count, size_t n) {
  if (!next_calloc) {
    if (!next_malloc && bootstrap_used + count * n <= sizeof bootstrap) {
      void* p = bootstrap + bootstrap_used;
      bootstrap_used += (count * n + 15) & ~(size_t)15;
      return p;
    }
    resolve();
  }
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return next_calloc(count, n);
}

void* realloc(void* p, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return next_realloc(p, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return next_posix_memalign(out, align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return next_aligned_alloc(align, n);
}

void* memalign(size_t align, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return next_memalign(align, n);
}

void free(void* p) {
  if ((char*)p >= bootstrap && (char*)p < bootstrap + sizeof bootstrap) return;
  static void (*next_free)(void*);
  if (!next_free) next_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  next_free(p);
}

// operator new and delete, which an allocator library may define without going through malloc.
void* _Znwm(size_t n) { return malloc(n ? n : 1); }
void* _Znam(size_t n) { return malloc(n ? n : 1); }
void* _ZnwmSt11align_val_t(size_t n, size_t align) {
  void* p = NULL;
  return posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n ? n : 1) ? NULL : p;
}
void* _ZnamSt11align_val_t(size_t n, size_t align) { return _ZnwmSt11align_val_t(n, align); }
void* _ZnwmRKSt9nothrow_t(size_t n, const void* tag) { (void)tag; return malloc(n ? n : 1); }
void* _ZnamRKSt9nothrow_t(size_t n, const void* tag) { (void)tag; return malloc(n ? n : 1); }
void _ZdlPv(void* p) { free(p); }
void _ZdaPv(void* p) { free(p); }
void _ZdlPvm(void* p, size_t n) { (void)n; free(p); }
void _ZdaPvm(void* p, size_t n) { (void)n; free(p); }
void _ZdlPvSt11align_val_t(void* p, size_t a) { (void)a; free(p); }
void _ZdaPvSt11align_val_t(void* p, size_t a) { (void)a; free(p); }
void _ZdlPvmSt11align_val_t(void* p, size_t n, size_t a) { (void)n; (void)a; free(p); }
void _ZdaPvmSt11align_val_t(void* p, size_t n, size_t a) { (void)n; (void)a; free(p); }

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("KIV_ALLOC_COUNT_OUT");
  if (!path) return;
  FILE* f = fopen(path, "w");
  if (!f) return;
  fprintf(f, "%lu\n", atomic_load(&allocations));
  fclose(f);
}
