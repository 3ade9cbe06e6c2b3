// By-hand stress of the named kernel objects under kills (POSIX): PROCS worker processes share
// one named mutex, a pulsed manual-reset event and an auto-reset event that passes between
// sleepers in infinite waits, while the driver kills a random worker every few milliseconds
// and starts a new one. Workers 0 (a sleeper) and 1 are never killed, so that a wait left
// behind by a killed signaller shows. It fails on two owners of the mutex at once, a failed
// release of an owned mutex, a failed wait, or a worker that makes no progress for 5 s.
//
//   kill_stress [SECONDS [PROCS]]      defaults: 10 s, 8 processes
//
// Needs KIV_PLATFORM_ROOT (run it through cmake/posix-run.sh). Prints its figures at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "platform/posix/root.h"
#include "platform/last_error.h"
#include "platform/sync.h"

extern char** environ;

namespace {

constexpr int kMaxProcs = 64;
constexpr int64_t kStallNs = 5'000'000'000LL;
constexpr int kSurvivors = 2;  // workers that are never killed

struct Shared {
  std::atomic<uint64_t> ops;
  std::atomic<uint64_t> sections;  // mutex sections entered
  std::atomic<uint64_t> abandoned;
  std::atomic<uint64_t> pulsesSeen;
  std::atomic<uint64_t> autoSeen;
  std::atomic<uint64_t> violations;       // two owners of the mutex at once
  std::atomic<uint64_t> releaseFailures;  // ReleaseMutex of an owned mutex failed
  std::atomic<uint64_t> waitFailures;
  std::atomic<int32_t> inside;  // pid of the mutex owner inside its section, 0 when none
  std::atomic<int64_t> heartbeat[kMaxProcs];
};

static_assert(std::atomic<int64_t>::is_always_lock_free);

const char16_t kMutex[] = u"Global\\KivStress_Mutex";
const char16_t kPulse[] = u"Global\\KivStress_Pulse";
const char16_t kAuto[] = u"Global\\KivStress_Auto";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Shared* MapShared(bool create) {
  const std::string path = plat::posix::MachineRoot() + "/kill_stress.shm";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ::ftruncate(fd, sizeof(Shared)) != 0) return nullptr;
  void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<Shared*>(p);
}

int Worker(int index) {
  Shared* s = MapShared(false);
  HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, kMutex);
  HANDLE pulse = plat::CreateEventW(nullptr, TRUE, FALSE, kPulse);
  HANDLE token = plat::CreateEventW(nullptr, FALSE, FALSE, kAuto);
  if (s == nullptr || !mutex || !pulse || !token) return 3;
  const pid_t me = ::getpid();
  std::minstd_rand random(static_cast<unsigned>(me));
  const bool sleeper = index == 0 || index % 4 == 3;
  for (;;) {
    if (sleeper) {
      // An infinite wait: only a lost hand-off can keep it here.
      const DWORD r = plat::WaitForSingleObject(token, INFINITE);
      if (r == WAIT_OBJECT_0) {
        s->autoSeen.fetch_add(1);
        plat::SetEvent(token);
      } else {
        s->waitFailures.fetch_add(1);
      }
    } else {
      switch (random() % 3) {
        case 0: {
          const DWORD r = plat::WaitForSingleObject(mutex, 2000);
          if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) {
            if (r == WAIT_ABANDONED_0) {
              s->abandoned.fetch_add(1);
              s->inside.store(0);  // its owner died inside the section
            }
            s->sections.fetch_add(1);
            int32_t none = 0;
            if (!s->inside.compare_exchange_strong(none, me)) s->violations.fetch_add(1);
            for (int spin = static_cast<int>(random() % 2000); spin > 0; --spin) {
              std::atomic_signal_fence(std::memory_order_seq_cst);
            }
            int32_t mine = me;
            if (!s->inside.compare_exchange_strong(mine, 0)) s->violations.fetch_add(1);
            if (!plat::ReleaseMutex(mutex)) s->releaseFailures.fetch_add(1);
          } else if (r != WAIT_TIMEOUT) {
            s->waitFailures.fetch_add(1);
          }
          break;
        }
        case 1:
          plat::PulseEvent(pulse);
          plat::SetEvent(token);
          break;
        default: {
          const DWORD r = plat::WaitForSingleObject(pulse, 20);
          if (r == WAIT_OBJECT_0) s->pulsesSeen.fetch_add(1);
          if (r != WAIT_OBJECT_0 && r != WAIT_TIMEOUT) s->waitFailures.fetch_add(1);
          break;
        }
      }
    }
    s->ops.fetch_add(1);
    s->heartbeat[index].store(Now());
  }
}

pid_t Spawn(const char* self, int index, Shared* s) {
  s->heartbeat[index].store(Now());
  std::string arg = std::to_string(index);
  char worker[] = "worker";
  char* argv[] = {const_cast<char*>(self), worker, arg.data(), nullptr};
  pid_t pid = 0;
  return ::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KIV_PLATFORM_ROOT") == nullptr) {
    std::fprintf(stderr, "run through cmake/posix-run.sh (KIV_PLATFORM_ROOT is not set)\n");
    return 2;
  }
  if (argc == 3 && std::strcmp(argv[1], "worker") == 0) return Worker(std::atoi(argv[2]));
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int procs = argc > 2 ? std::atoi(argv[2]) : 8;
  if (procs < kSurvivors + 1) procs = kSurvivors + 1;
  if (procs > kMaxProcs) procs = kMaxProcs;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';
  Shared* s = MapShared(true);
  HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, kMutex);
  HANDLE pulse = plat::CreateEventW(nullptr, TRUE, FALSE, kPulse);
  HANDLE token = plat::CreateEventW(nullptr, FALSE, FALSE, kAuto);
  if (s == nullptr || !mutex || !pulse || !token) return 2;
  pid_t pids[kMaxProcs];
  for (int i = 0; i < procs; ++i) pids[i] = Spawn(self, i, s);
  std::minstd_rand random(12345);
  uint64_t kills = 0;
  uint64_t stalls = 0;
  const int64_t end = Now() + seconds * 1'000'000'000LL;
  while (Now() < end) {
    ::usleep(static_cast<useconds_t>(2000 + random() % 28000));
    const int victim =
        kSurvivors + static_cast<int>(random() % static_cast<unsigned>(procs - kSurvivors));
    if (pids[victim] > 0) {
      ::kill(pids[victim], SIGKILL);
      ::waitpid(pids[victim], nullptr, 0);
      ++kills;
    }
    pids[victim] = Spawn(self, victim, s);
    plat::SetEvent(token);
    const int64_t now = Now();
    for (int i = 0; i < procs; ++i) {
      if (now - s->heartbeat[i].load() > kStallNs) {
        std::fprintf(stderr, "worker %d (pid %d) made no progress for 5 s\n", i, pids[i]);
        ++stalls;
        s->heartbeat[i].store(now);
      }
    }
  }
  for (int i = 0; i < procs; ++i) {
    if (pids[i] > 0) {
      ::kill(pids[i], SIGKILL);
      ::waitpid(pids[i], nullptr, 0);
    }
  }
  // The objects still work for a process that comes after all the kills.
  const DWORD last = plat::WaitForSingleObject(mutex, 5000);
  const bool mutexWorks =
      (last == WAIT_OBJECT_0 || last == WAIT_ABANDONED_0) && plat::ReleaseMutex(mutex);
  const bool eventSet = plat::SetEvent(token);
  const DWORD tokenWait = plat::WaitForSingleObject(token, 0);
  const bool eventWorks = eventSet && tokenWait == WAIT_OBJECT_0;
  if (!mutexWorks || !eventWorks) {
    std::fprintf(stderr, "after the kills: mutex wait %lu, set %d, token wait %lu (last error %lu)\n",
                 static_cast<unsigned long>(last), eventSet ? 1 : 0,
                 static_cast<unsigned long>(tokenWait), static_cast<unsigned long>(plat::GetLastError()));
  }
  std::printf(
      "kill_stress: %d s, %d processes: %llu kills, %llu operations, %llu mutex sections "
      "(%llu abandoned), %llu pulses seen, %llu token passes; violations %llu, failed releases "
      "%llu, failed waits %llu, stalls %llu, objects usable afterwards: %s\n",
      seconds, procs, static_cast<unsigned long long>(kills),
      static_cast<unsigned long long>(s->ops.load()),
      static_cast<unsigned long long>(s->sections.load()),
      static_cast<unsigned long long>(s->abandoned.load()),
      static_cast<unsigned long long>(s->pulsesSeen.load()),
      static_cast<unsigned long long>(s->autoSeen.load()),
      static_cast<unsigned long long>(s->violations.load()),
      static_cast<unsigned long long>(s->releaseFailures.load()),
      static_cast<unsigned long long>(s->waitFailures.load()),
      static_cast<unsigned long long>(stalls), mutexWorks && eventWorks ? "yes" : "NO");
  const bool clean = s->violations.load() == 0 && s->releaseFailures.load() == 0 &&
                     s->waitFailures.load() == 0 && stalls == 0 && mutexWorks && eventWorks;
  return clean ? 0 : 1;
}
