// The other process of the cross-process kernel-object tests. Commands:
//   wait EVENT READY MS    open the manual-reset event EVENT, release the semaphore READY,
//                          wait up to MS: exit 0 when signalled, 1 on time-out
//   hold MUTEX READY       take the mutex MUTEX, release READY, then sleep until killed
//   release SEM N          release N units of SEM: exit with the previous count
//   take SEM MS            wait once on SEM: exit 0 when a unit was taken, 1 on time-out
//   echo PING PONG READY   forever: wait for the event PING, then set the auto-reset PONG
//   die-locked EVENT       POSIX: set EVENT, then end while holding the named-object lock
//   set EVENT MS           after MS milliseconds, set the manual-reset event EVENT
//   probe EVENT            open EVENT (asking for it non-signalled): exit 2 when it already
//                          existed, +1 when it was signalled; then reset it
//   trymutex MUTEX         try once to take MUTEX: exit 0 when taken, 1 when not
//   queue MUTEX READY TICKETS MS
//                          open MUTEX, release READY, then wait up to MS in one wait on MUTEX
//                          and a private event of its own; once it has MUTEX, release one
//                          unit of the semaphore TICKETS, hold MUTEX 20 ms and let it go: exit
//                          with the semaphore's previous count (its turn), 90 when the wait
//                          did not give it MUTEX
//   open EVENT             open or create EVENT: exit 0, or 1 for ERROR_ACCESS_DENIED,
//                          2 for ERROR_INVALID_DATA, 4 for ERROR_DISK_FULL, 3 for another error
//   lock-loop MS           POSIX: for MS milliseconds, take the named-object lock, hold it
//                          1 ms, let it go, and set and wait on an event between: exit 0 (a
//                          call that fails is an answer too)
//   hold-lock MS MARKER    POSIX: take the named-object lock, write the file MARKER, hold the
//                          lock MS milliseconds, let it go: exit 0, 3 when the lock failed
//   hold-mutex NAME MARKER [PATH]
//                          take the named mutex NAME, open and close the file PATH when
//                          given (exit 6 when that fails), write the file MARKER, sleep until
//                          killed
//   wait-both NAME MS READY GO
//                          POSIX: open the manual-reset event NAME and a private event, write
//                          the file READY, wait for the file GO, then wait up to MS on both:
//                          exit with the milliseconds the wait took / 20 (at most 99) when it
//                          timed out, 101 when it failed, 102 on another result
//   hold-mutex-forked NAME MARKER
//                          POSIX: take the named mutex NAME, fork a child that opens NAME, sets
//                          the named event Global\KivForked_Child, writes MARKER.child and
//                          ends after 10 s; write the child's pid to MARKER, sleep until killed
//   take-mutex NAME MS     wait up to MS on the named mutex NAME: exit 0 when taken, 5 when
//                          taken abandoned, 1 on time-out, 4 when the wait failed with
//                          ERROR_TIMEOUT, 3 on another failure
//   set-event NAME         open the manual-reset event NAME and set it: exit 0, 4 when a call
//                          failed with ERROR_TIMEOUT, 3 on another failure
//   many-waits NAME N MARKER
//                          POSIX: N threads wait up to 30 s on the manual-reset event NAME;
//                          once every wait is blocked or refused, write the file MARKER; exit
//                          0 when all were signalled, 1 when some were refused with
//                          ERROR_NO_SYSTEM_RESOURCES, 3 on another result
//   fill PREFIX COUNT READY
//                          create the events PREFIX0 .. PREFIX<COUNT-1>, release READY, then
//                          sleep until killed
//   kill-at POINT KIND NAME READY
//                          POSIX: open NAME (KIND event, pulse, mutex - taken at once - or
//                          semaphore), release READY, wait until a named wait is blocked,
//                          then signal NAME with a fault armed on the kill point POINT, which
//                          ends the process there; exit 0 when it did not
//   open-file PATH ACCESS SHARE DISPOSITION
//                          CreateFileW with these arguments (numbers in C notation), then
//                          close: exit 0 when it opened, else its last error
//   hold-file PATH ACCESS SHARE READY DONE
//                          open PATH as open-file does (exit with the last error when it
//                          fails), release READY, wait up to 60 s for the manual-reset event
//                          DONE, then read from the start: exit 100 + the bytes read (at most
//                          64), 99 when the read fails
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/last_error.h"
#if !defined(_WIN32)
#include <unistd.h>

#include "platform/posix/named_objects.h"
#endif
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

std::u16string Wide(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

HANDLE OpenSemaphore(const char* name) {
  return plat::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, Wide(name).c_str());
}

void Ready(const char* name) {
  HANDLE ready = OpenSemaphore(name);
  plat::ReleaseSemaphore(ready, 1, nullptr);
  plat::CloseHandle(ready);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string command = argv[1];
  if (command == "wait" && argc == 5) {
    HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, Wide(argv[2]).c_str());
    Ready(argv[3]);
    const DWORD r = plat::WaitForSingleObject(event, static_cast<DWORD>(std::atoi(argv[4])));
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 3;
  }
  if (command == "hold" && argc == 4) {
    HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, Wide(argv[2]).c_str());
    if (plat::WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return 3;
    Ready(argv[3]);
    for (;;) plat::Sleep(1000);
  }
  if (command == "release" && argc == 4) {
    HANDLE sem = OpenSemaphore(argv[2]);
    LONG previous = -1;
    if (!plat::ReleaseSemaphore(sem, std::atoi(argv[3]), &previous)) return 99;
    return static_cast<int>(previous);
  }
  if (command == "take" && argc == 4) {
    HANDLE sem = OpenSemaphore(argv[2]);
    const DWORD r = plat::WaitForSingleObject(sem, static_cast<DWORD>(std::atoi(argv[3])));
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 3;
  }
  if (command == "echo" && argc == 5) {
    HANDLE ping = plat::CreateEventW(nullptr, TRUE, FALSE, Wide(argv[2]).c_str());
    HANDLE pong = plat::CreateEventW(nullptr, FALSE, FALSE, Wide(argv[3]).c_str());
    Ready(argv[4]);
    while (plat::WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0) plat::SetEvent(pong);
    return 3;
  }
#if !defined(_WIN32)
  if (command == "die-locked") {
    HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, Wide(argv[2]).c_str());
    plat::SetEvent(event);
    if (!plat::posix::named::Lock()) return 3;
    return 0;  // ends with the lock held: the next process to take it must repair
  }
  if (command == "lock-loop" && argc == 3) {
    HANDLE event = plat::CreateEventW(nullptr, FALSE, FALSE, u"Global\\KivLoop_Event");
    const DWORD until = plat::GetTickCount() + static_cast<DWORD>(std::atoi(argv[2]));
    while (static_cast<int32_t>(until - plat::GetTickCount()) > 0) {
      if (plat::posix::named::Lock()) {
        plat::Sleep(1);
        plat::posix::named::Unlock();
      }
      plat::SetEvent(event);
      plat::WaitForSingleObject(event, 1);
    }
    return 0;
  }
  if (command == "hold-lock" && argc == 4) {
    if (!plat::posix::named::Lock()) return 3;
    std::ofstream(argv[3]) << "held\n";
    plat::Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    plat::posix::named::Unlock();
    return 0;
  }
  if (command == "many-waits" && argc == 5) {
    const std::u16string name = Wide(argv[2]);
    HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (event == nullptr || !plat::posix::named::Lock()) return 3;
    const uint32_t before = plat::posix::named::WaitersOn(name.data(), name.size());
    plat::posix::named::Unlock();
    const int n = std::atoi(argv[3]);
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        const DWORD r = plat::WaitForSingleObject(event, 30000);
        if (r == WAIT_FAILED && plat::GetLastError() == ERROR_NO_SYSTEM_RESOURCES) {
          ++refused;
        } else if (r != WAIT_OBJECT_0) {
          ++other;
        }
      });
    }
    for (int i = 0; i < 20000; ++i) {
      if (!plat::posix::named::Lock()) return 3;
      const uint32_t now = plat::posix::named::WaitersOn(name.data(), name.size());
      plat::posix::named::Unlock();
      if (static_cast<int>(now - before) + refused.load() >= n) break;
      plat::Sleep(1);
    }
    std::ofstream(argv[4]) << "blocked\n";
    for (std::thread& t : threads) t.join();
    return other.load() != 0 ? 3 : refused.load() != 0 ? 1 : 0;
  }
  if (command == "kill-at" && argc == 6) {
    const std::string kind = argv[3];
    const std::u16string name = Wide(argv[4]);
    HANDLE h = kind == "mutex"       ? plat::CreateMutexW(nullptr, FALSE, name.c_str())
               : kind == "semaphore" ? plat::CreateSemaphoreW(nullptr, 0, 10, name.c_str())
                                     : plat::CreateEventW(nullptr, kind == "pulse", FALSE, name.c_str());
    if (h == nullptr) return 3;
    if (kind == "mutex" && plat::WaitForSingleObject(h, 10000) != WAIT_OBJECT_0) return 3;
    Ready(argv[5]);
    bool blocked = false;
    for (int i = 0; i < 10000 && !blocked; ++i) {
      if (!plat::posix::named::Lock()) return 3;
      blocked = plat::posix::named::WaitersOn(name.data(), name.size()) > 0;
      plat::posix::named::Unlock();
      if (!blocked) plat::Sleep(1);
    }
    if (!blocked) return 4;
    plat::fault::ScopedFault kill(argv[2], ERROR_GEN_FAILURE);
    if (kind == "mutex") plat::ReleaseMutex(h);
    if (kind == "semaphore") plat::ReleaseSemaphore(h, 1, nullptr);
    if (kind == "event") plat::SetEvent(h);
    if (kind == "pulse") plat::PulseEvent(h);
    return 0;
  }
#endif
  if (command == "fill" && argc == 5) {
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      const std::string name = argv[2] + std::to_string(i);
      if (plat::CreateEventW(nullptr, TRUE, FALSE, Wide(name.c_str()).c_str()) == nullptr) return 3;
    }
    Ready(argv[4]);
    for (;;) plat::Sleep(1000);
  }
  if (command == "hold-mutex" && (argc == 4 || argc == 5)) {
    HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, Wide(argv[2]).c_str());
    if (mutex == nullptr || plat::WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return 3;
    if (argc == 5) {
      // Another descriptor of the segment file, opened and closed as any program may.
      HANDLE file = plat::CreateFileW(Wide(argv[4]).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE || !plat::CloseHandle(file)) return 6;
    }
    std::ofstream(argv[3]) << "held\n";
    for (;;) plat::Sleep(1000);
  }
#if !defined(_WIN32)
  if (command == "wait-both" && argc == 6) {
    HANDLE named = plat::CreateEventW(nullptr, TRUE, FALSE, Wide(argv[2]).c_str());
    HANDLE local = plat::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (named == nullptr || local == nullptr) return 103;
    std::ofstream(argv[4]) << "ready\n";
    while (::access(argv[5], F_OK) != 0) plat::Sleep(1);
    const HANDLE both[2] = {local, named};
    const DWORD start = plat::GetTickCount();
    const DWORD r = plat::WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(std::atoi(argv[3])));
    const DWORD took = plat::GetTickCount() - start;
    if (r != WAIT_TIMEOUT) return r == WAIT_FAILED ? 101 : 102;
    return static_cast<int>(std::min<DWORD>(took / 20, 99));
  }
  if (command == "hold-mutex-forked" && argc == 4) {
    HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, Wide(argv[2]).c_str());
    if (mutex == nullptr || plat::WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return 3;
    const pid_t child = ::fork();
    if (child == 0) {
      // The child uses named objects of its own, then outlives its parent a while.
      HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, u"Global\\KivForked_Child");
      HANDLE same = plat::CreateMutexW(nullptr, FALSE, Wide(argv[2]).c_str());
      if (event == nullptr || same == nullptr || !plat::SetEvent(event)) ::_exit(3);
      std::ofstream(std::string(argv[3]) + ".child") << "made\n";
      plat::Sleep(10000);
      ::_exit(0);
    }
    std::ofstream(argv[3]) << child << "\n";
    for (;;) plat::Sleep(1000);
  }
#endif
  if (command == "take-mutex" && argc == 4) {
    HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, Wide(argv[2]).c_str());
    const DWORD r = mutex == nullptr ? WAIT_FAILED
                                     : plat::WaitForSingleObject(mutex, static_cast<DWORD>(std::atoi(argv[3])));
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_ABANDONED_0) return 5;
    if (r == WAIT_TIMEOUT) return 1;
    return plat::GetLastError() == ERROR_TIMEOUT ? 4 : 3;
  }
  if (command == "set-event") {
    HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, Wide(argv[2]).c_str());
    if (event != nullptr && plat::SetEvent(event)) return 0;
    return plat::GetLastError() == ERROR_TIMEOUT ? 4 : 3;
  }
  if (command == "queue" && argc == 6) {
    HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, Wide(argv[2]).c_str());
    HANDLE local = plat::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE tickets = OpenSemaphore(argv[4]);
    if (mutex == nullptr || local == nullptr || tickets == nullptr) return 91;
    Ready(argv[3]);
    const HANDLE both[2] = {mutex, local};
    const DWORD r = plat::WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(std::atoi(argv[5])));
    if (r != WAIT_OBJECT_0) return 90;
    LONG turn = -1;
    plat::ReleaseSemaphore(tickets, 1, &turn);
    plat::Sleep(20);
    plat::ReleaseMutex(mutex);
    return static_cast<int>(turn);
  }
  if (command == "trymutex") {
    HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, Wide(argv[2]).c_str());
    return plat::WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 ? 0 : 1;
  }
  if (command == "open") {
    HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, Wide(argv[2]).c_str());
    if (event != nullptr) return 0;
    const DWORD error = plat::GetLastError();
    return error == ERROR_ACCESS_DENIED ? 1 : error == ERROR_INVALID_DATA ? 2
         : error == ERROR_DISK_FULL     ? 4
                                        : 3;
  }
  if (command == "set" && argc == 4) {
    HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, Wide(argv[2]).c_str());
    plat::Sleep(static_cast<DWORD>(std::atoi(argv[3])));
    return plat::SetEvent(event) ? 0 : 3;
  }
  if ((command == "open-file" && argc == 6) || (command == "hold-file" && argc == 7)) {
    auto number = [](const char* text) { return static_cast<DWORD>(std::strtoul(text, nullptr, 0)); };
    HANDLE file = plat::CreateFileW(Wide(argv[2]).c_str(), number(argv[3]), number(argv[4]),
                                    nullptr, command == "open-file" ? number(argv[5]) : OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return static_cast<int>(plat::GetLastError());
    if (command == "open-file") return plat::CloseHandle(file) ? 0 : 3;
    HANDLE done = plat::CreateEventW(nullptr, TRUE, FALSE, Wide(argv[6]).c_str());
    Ready(argv[5]);
    const bool released = plat::WaitForSingleObject(done, 60000) == WAIT_OBJECT_0;
    char buffer[64];
    DWORD got = 0;
    const bool read = plat::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 &&
                      plat::ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    plat::CloseHandle(done);
    plat::CloseHandle(file);
    return !released ? 98 : !read ? 99 : 100 + static_cast<int>(got);
  }
  if (command == "probe") {
    HANDLE event = plat::CreateEventW(nullptr, TRUE, FALSE, Wide(argv[2]).c_str());
    const bool existed = plat::GetLastError() == ERROR_ALREADY_EXISTS;
    const bool signalled = plat::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    plat::ResetEvent(event);
    return (existed ? 2 : 0) + (signalled ? 1 : 0);
  }
  return 100;
}
