// The named-object segment rewritten between the calls of several threads (POSIX): no crash,
// no sanitizer report, no call that takes longer than the bound, and every call an answer or
// an error. Three threads run named calls (events, a mutex, a semaphore, waits mixing private
// and named objects, opens and closes) while the main thread writes words of the input into
// the segment through a mapping of its own, as another process of the machine group could.
// Input: its bytes dealt out in turn to four streams; streams 0-2 are the threads' calls (one
// byte each), stream 3 the writes (four bytes of offset, four of value each; the offset's low
// two bits choose the region: the header, lock, hand-off and process slots; the waiter
// records; anywhere).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/posix/named_objects.h"
#include "platform/posix/root.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest one call may take: a stalled segment lock is waited out for
// kLockStallMs, and a wait here asks for at most a few milliseconds.
constexpr int64_t kBoundMs = plat::posix::named::kLockStallMs + 3000;

const char16_t* const kNames[3] = {u"Global\\KivFz_Event", u"Global\\KivFz_Mutex",
                                   u"Global\\KivFz_Sem"};

// The segment as another process maps it. The descriptor is never closed: closing a
// descriptor of the segment file would drop this process's own byte-range locks.
struct Mapping {
  volatile uint32_t* words = nullptr;
  size_t count = 0;
};

Mapping& Segment() {
  static Mapping m = [] {
    Mapping made;
    HANDLE first = plat::CreateEventW(nullptr, TRUE, FALSE, u"Global\\KivFz_Attach");
    KIV_FUZZ_CHECK(first != nullptr);
    const int fd = ::open((plat::posix::MachineRoot() + "/kernel/objects").c_str(), O_RDWR);
    struct stat st {};
    KIV_FUZZ_CHECK(fd >= 0 && ::fstat(fd, &st) == 0);
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                     MAP_SHARED, fd, 0);
    KIV_FUZZ_CHECK(p != MAP_FAILED);
    made.words = static_cast<volatile uint32_t*>(p);
    made.count = static_cast<size_t>(st.st_size) / 4;
    return made;
  }();
  return m;
}

// A call's answer: TRUE, or FALSE with an error.
void CheckBool(BOOL ok) { KIV_FUZZ_CHECK(ok || plat::GetLastError() != ERROR_SUCCESS); }

// A wait's answer on n handles, of which position `mutexAt` (or none, -1) is a mutex.
void CheckWait(DWORD r, DWORD n, int mutexAt) {
  if (r == WAIT_FAILED) {
    KIV_FUZZ_CHECK(plat::GetLastError() != ERROR_SUCCESS);
    return;
  }
  KIV_FUZZ_CHECK(r == WAIT_TIMEOUT || r - WAIT_OBJECT_0 < n ||
                 (mutexAt >= 0 && r == WAIT_ABANDONED_0 + static_cast<DWORD>(mutexAt)));
}

HANDLE Open(int which) {
  HANDLE h = which == 0   ? plat::CreateEventW(nullptr, FALSE, FALSE, kNames[0])
             : which == 1 ? plat::CreateMutexW(nullptr, FALSE, kNames[1])
                          : plat::CreateSemaphoreW(nullptr, 1, 5, kNames[2]);
  if (h == nullptr) KIV_FUZZ_CHECK(plat::GetLastError() != ERROR_SUCCESS);
  return h;
}

void Calls(const std::vector<uint8_t>& script) {
  HANDLE h[3] = {Open(0), Open(1), Open(2)};
  HANDLE local = plat::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  KIV_FUZZ_CHECK(local != nullptr);
  int held = 0;  // times this thread owns the mutex
  for (const uint8_t b : script) {
    const auto start = Clock::now();
    const int which = b / 16 % 3;
    if (h[which] == nullptr && b % 16 != 9) h[which] = Open(which);
    HANDLE x = h[which];
    switch (b % 16) {
      case 0: if (h[0]) CheckBool(plat::SetEvent(h[0])); break;
      case 1: if (h[0]) CheckBool(plat::ResetEvent(h[0])); break;
      case 2: if (h[0]) CheckBool(plat::PulseEvent(h[0])); break;
      case 3:
        if (h[1]) {
          const DWORD r = plat::WaitForSingleObject(h[1], b % 3);
          CheckWait(r, 1, 0);
          if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) ++held;
        }
        break;
      case 4:
        if (h[1] && held > 0) {
          --held;
          CheckBool(plat::ReleaseMutex(h[1]));  // a rewritten owner makes it ERROR_NOT_OWNER
        }
        break;
      case 5:
        if (h[2]) {
          LONG previous = -1;
          const BOOL ok = plat::ReleaseSemaphore(h[2], 1 + b / 48, &previous);
          CheckBool(ok);
          if (ok) KIV_FUZZ_CHECK(previous >= 0 && previous < 5);
        }
        break;
      case 6:
      case 7:
        if (x) CheckWait(plat::WaitForSingleObject(x, b % 4), 1, which == 1 ? 0 : -1);
        break;
      case 8:
        if (h[0] && h[1] && h[2]) {
          HANDLE all[4] = {local, h[0], h[1], h[2]};
          const DWORD r = plat::WaitForMultipleObjects(4, all, FALSE, b % 3);
          CheckWait(r, 4, 2);
          if (r == WAIT_OBJECT_0 + 2 || r == WAIT_ABANDONED_0 + 2) ++held;
          if (r == WAIT_OBJECT_0) plat::ResetEvent(local);
        }
        break;
      case 9:
        if (x) {
          if (which == 1) held = 0;  // a closed mutex handle leaves the thread owning it
          CheckBool(plat::CloseHandle(x));
          h[which] = nullptr;
        }
        break;
      case 10: {
        const std::u16string name = u"Global\\KivFz_New" + std::u16string(1, u'A' + b % 7);
        HANDLE fresh = plat::CreateSemaphoreW(nullptr, 0, 3, name.c_str());
        if (fresh != nullptr) {
          CheckWait(plat::WaitForSingleObject(fresh, 0), 1, -1);
          CheckBool(plat::CloseHandle(fresh));
        } else {
          KIV_FUZZ_CHECK(plat::GetLastError() != ERROR_SUCCESS);
        }
        break;
      }
      case 11: plat::SetEvent(local); break;
      default: std::this_thread::yield(); break;
    }
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    KIV_FUZZ_CHECK(ms < kBoundMs);
  }
  for (HANDLE each : h) {
    if (each != nullptr) CheckBool(plat::CloseHandle(each));
  }
  plat::CloseHandle(local);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Mapping& m = Segment();
  std::vector<uint8_t> streams[4];
  for (size_t i = 0; i < size; ++i) streams[i % 4].push_back(data[i]);
  std::atomic<int> running{3};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      Calls(streams[t]);
      --running;
    });
  }
  size_t tables = 0;
  size_t end = 0;
  plat::posix::named::TablesRange(&tables, &end);
  const size_t waiters = end / 4 - plat::posix::named::kWaiterRecords * 40;  // 160-byte records
  kivfuzz::Reader writes(streams[3].data(), streams[3].size());
  while (running.load() > 0 && writes.Left() >= 8) {
    const size_t pick = static_cast<size_t>(writes.Bits(4));
    const size_t at = pick % 4 == 0   ? pick / 4 % (tables / 4)
                      : pick % 4 == 1 ? waiters + pick / 4 % (m.count - waiters)
                                      : pick / 4 % m.count;
    const uint32_t value = static_cast<uint32_t>(writes.Bits(4));
    __atomic_store_n(const_cast<uint32_t*>(&m.words[at]), value, __ATOMIC_RELAXED);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  for (std::thread& t : threads) t.join();
  return 0;
}
