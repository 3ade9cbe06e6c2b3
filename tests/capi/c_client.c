/* The flat C API from a C program: the header compiles as C (no C++ in it), every entry point
   links by its C name, a store cannot be created before the component is registered, and
   after the component's own DllRegisterServer one record is added, found and read back; then
   threads create handles at once and work on one shared handle and their own.
     c_client SERVER_LIBRARY        (in a private machine root: cmake/posix-run.sh) */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "capi/kiv_uid_tsb_c.h"

static int failures = 0;
#define CHECK(ok)                                              \
  do {                                                         \
    if (!(ok)) {                                               \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #ok); \
      ++failures;                                              \
    }                                                          \
  } while (0)

enum { kThreads = 4, kEach = 40 };
static KivUidTsbStore* shared = NULL;
static int threadFailures[kThreads];

/* Adds kEach records through the shared handle and kEach through a handle of its own, reads
   every name back and lists the store now and then. */
static void* Worker(void* arg) {
  const int t = (int)(size_t)arg;
  KivUidTsbStore* own = NULL;
  int i;
  if (KivUidTsbCreate(&own) != 0) {
    threadFailures[t]++;
    return NULL;
  }
  for (i = 0; i < 2 * kEach; ++i) {
    KivUidTsbStore* store = (i % 2) ? own : shared;
    char text[32];
    char* name = NULL;
    uint64_t id = 0;
    uint64_t* ids = NULL;
    size_t count = 0;
    snprintf(text, sizeof text, "thread %d record %d", t, i);
    if (KivUidTsbAddUid(store, 100 + t, text, 46024.5, 46025.5, &id) != 0 || id == 0) {
      threadFailures[t]++;
    }
    if (KivUidTsbGetUidInfo(store, id, NULL, &name, NULL, NULL) != 0 || name == NULL ||
        strcmp(name, text) != 0) {
      threadFailures[t]++;
    }
    KivUidTsbFree(name);
    if (i % 16 == 0) {
      if (KivUidTsbGetUidList(store, &ids, &count) != 0 || count == 0) threadFailures[t]++;
      KivUidTsbFree(ids);
    }
  }
  KivUidTsbRelease(own);
  return NULL;
}

int main(int argc, char** argv) {
  /* Every entry point, by its C name. */
  void (*const entries[])(void) = {
      (void (*)(void))KivUidTsbCreate,        (void (*)(void))KivUidTsbRelease,
      (void (*)(void))KivUidTsbFree,          (void (*)(void))KivUidTsbGetUidCount,
      (void (*)(void))KivUidTsbGetDeletedUidCount, (void (*)(void))KivUidTsbAddUid,
      (void (*)(void))KivUidTsbGetUidList,    (void (*)(void))KivUidTsbGetDeletedUidList,
      (void (*)(void))KivUidTsbFindUid,       (void (*)(void))KivUidTsbGetUidInfo,
      (void (*)(void))KivUidTsbDeleteUid,     (void (*)(void))KivUidTsbIsUidDeleted,
      (void (*)(void))KivUidTsbDeleteUids,    (void (*)(void))KivUidTsbUpdateUid,
      (void (*)(void))KivUidTsbSetUidState,   (void (*)(void))KivUidTsbFlush};
  size_t i;
  KivUidTsbStore* store = NULL;
  int32_t hr;
  for (i = 0; i < sizeof entries / sizeof entries[0]; ++i) CHECK(entries[i] != NULL);

  if (argc != 2) return 2;
  hr = KivUidTsbCreate(&store);
  CHECK(hr == (int32_t)0x80040154u && store == NULL);
  {
    void* server = dlopen(argv[1], RTLD_NOW);
    int32_t (*reg)(void) = NULL;
    uint64_t id = 0, found = 0;
    int32_t kind = 0;
    char* name = NULL;
    double t1 = 0.0, t2 = 0.0;
    CHECK(server != NULL);
    if (server == NULL) return 1;
    *(void**)&reg = dlsym(server, "DllRegisterServer");
    CHECK(reg != NULL && reg() == 0);
    hr = KivUidTsbCreate(&store);
    CHECK(hr == 0 && store != NULL);
    if (store == NULL) return 1;
    CHECK(KivUidTsbAddUid(store, 7, "c client", 46024.5, 46025.5, &id) == 0 && id != 0);
    CHECK(KivUidTsbFindUid(store, 7, "c client", 46024.5, &found) == 0 && found == id);
    CHECK(KivUidTsbGetUidInfo(store, id, &kind, &name, &t1, &t2) == 0);
    CHECK(kind == 7 && name != NULL && strcmp(name, "c client") == 0);
    CHECK(t1 == 46024.5 && t2 == 46025.5);
    KivUidTsbFree(name);
    {
      pthread_t threads[kThreads];
      int32_t before = 0, after = 0;
      CHECK(KivUidTsbGetUidCount(store, &before) == 0);
      shared = store;
      for (i = 0; i < kThreads; ++i) {
        CHECK(pthread_create(&threads[i], NULL, Worker, (void*)i) == 0);
      }
      for (i = 0; i < kThreads; ++i) {
        pthread_join(threads[i], NULL);
        CHECK(threadFailures[i] == 0);
      }
      CHECK(KivUidTsbGetUidCount(store, &after) == 0);
      CHECK(after == before + kThreads * 2 * kEach);
    }
    KivUidTsbRelease(store);
    dlclose(server);
  }
  if (failures == 0) printf("c_client: all checks passed\n");
  return failures;
}
