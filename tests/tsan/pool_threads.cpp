// Linked into the test programs of a ThreadSanitizer build only.
//
// The task pool is a oneTBB built without TSan: the hand-over of a task from
// the thread that spawns it to the worker that runs it, and the join back,
// happen inside the library where TSan cannot see them, so every access of a
// pool worker would look unordered against the spawning thread. The pool's
// worker threads are therefore started with their memory accesses ignored.
// What stays checked is every other thread against every other: the calling
// threads (tests that train, predict or update from several threads at once,
// each with the pool tasks it runs itself) and the threads the library starts
// on its own. Checking the pool's tasks too needs a oneTBB built with TSan.
#include <dlfcn.h>
#include <pthread.h>

#include <cstring>

extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* ignored_thread(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  __tsan_ignore_thread_begin();
  void* result = start.routine(start.arg);
  __tsan_ignore_thread_end();  // a thread may not end with ignores on
  return result;
}

bool called_from_pool(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "libtbb") != nullptr;
}

}  // namespace

// Takes the place of the TSan runtime's own interceptor, which it calls.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!called_from_pool(__builtin_return_address(0))) return next(thread, attr, routine, arg);
  auto* start = new Start{routine, arg};
  const int created = next(thread, attr, ignored_thread, start);
  if (created != 0) delete start;
  return created;
}
