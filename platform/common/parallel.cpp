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
};

// Takes indices until none is left.
void Drain(Shared& s) {
  for (size_t i = s.next.fetch_add(1); i < s.count; i = s.next.fetch_add(1)) s.work(s.context, i);
}

unsigned Helper(void* arg) {
  Drain(*static_cast<Shared*>(arg));
  return 0;
}

constexpr size_t kMaxHelpers = 63;

// Joins and closes the started threads when the call ends.
class Helpers {
 public:
  Helpers() = default;
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() {
    for (size_t k = 0; k < started; ++k) {
      WaitForSingleObject(handles[k], INFINITE);
      CloseHandle(handles[k]);
    }
  }
  void Start(Shared& s) {
    DWORD id = 0;
    if (HANDLE h = BeginThreadEx(&Helper, &s, &id)) handles[started++] = h;
  }

 private:
  HANDLE handles[kMaxHelpers] = {};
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
  Helpers started;
  for (size_t k = 0; k < helpers; ++k) started.Start(s);
  if (lead != nullptr) lead(leadContext);
  Drain(s);
  // ~Helpers: every helper has ended before the call returns.
}

}  // namespace plat
