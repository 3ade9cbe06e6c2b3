#include "platform/parallel.h"

#include <atomic>

#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace plat {
namespace {

struct Shared {
  void (*work)(void*, size_t);
  void* context;
  size_t count;
  std::atomic<size_t> next{0};
  // Helpers that are done with this object; a helper touches it no more after counting.
  std::atomic<size_t> ended{0};
};

// Takes indices until none is left.
void Drain(Shared& s) {
  for (size_t i = s.next.fetch_add(1); i < s.count; i = s.next.fetch_add(1)) s.work(s.context, i);
}

unsigned Helper(void* arg) {
  Shared& s = *static_cast<Shared*>(arg);
  Drain(s);
  s.ended.fetch_add(1, std::memory_order_release);
  return 0;
}

constexpr size_t kMaxHelpers = 63;
constexpr int kJoinTries = 100;

// Joins and closes the started threads when the call ends. A join whose wait fails is tried
// again (kJoinTries in all, a millisecond apart); should it never succeed, the call waits until
// every helper has counted itself done, so the shared state outlives its last use.
class Helpers {
 public:
  explicit Helpers(Shared& s) : shared(s) {}
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() {
    bool joined = true;
    for (size_t k = 0; k < started; ++k) {
      DWORD r = WaitForSingleObject(handles[k].Get(), INFINITE);
      for (int tries = 1; r != WAIT_OBJECT_0 && tries < kJoinTries; ++tries) {
        Sleep(1);
        r = WaitForSingleObject(handles[k].Get(), INFINITE);
      }
      if (r != WAIT_OBJECT_0) joined = false;
      handles[k].Close();
    }
    while (!joined && shared.ended.load(std::memory_order_acquire) < started) Sleep(1);
  }
  void Start() {
    DWORD id = 0;
    if (HANDLE h = BeginThreadEx(&Helper, &shared, &id)) handles[started++].Reset(h);
  }

 private:
  Shared& shared;
  UniqueHandle handles[kMaxHelpers];
  size_t started = 0;
};

}  // namespace

void ParallelFor(size_t count, unsigned threads, void (*work)(void*, size_t), void* context,
                 void (*lead)(void*), void* leadContext) {
  Shared s{work, context, count};
  // No more helpers than indices beside the calling thread's share (none while it leads).
  size_t helpers = threads > 1 ? threads - 1 : 0;
  if (helpers > kMaxHelpers) helpers = kMaxHelpers;
  const size_t callerShare = lead == nullptr && count > 0 ? 1 : 0;
  if (helpers > count - callerShare) helpers = count - callerShare;
  Helpers started(s);
  for (size_t k = 0; k < helpers; ++k) started.Start();
  if (lead != nullptr) lead(leadContext);
  Drain(s);
  // ~Helpers: every helper has ended before the call returns.
}

}  // namespace plat
