#include "thread/plugin_handle.h"

#include <thread>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/sync.h"

namespace {

using kiv::CPluginEvent;
using kiv::CPluginHandle;
using kiv::CPluginMutex;
using kiv::CPluginMutexLock;

TEST(PluginHandle, CloseOnAnEmptyWrapperIsTrueAndLeavesTheNameEmpty) {
  CPluginEvent event;
  EXPECT_TRUE(event.Close());
  EXPECT_FALSE(event.IsHeld());
  EXPECT_TRUE(event.Name().empty());
  EXPECT_FALSE(event.Wait(0));
}

TEST(PluginHandle, EventWaitFollowsTheResetMode) {
  CPluginEvent manual;
  manual.Create(nullptr, /*manualReset=*/true, /*initialState=*/true);
  ASSERT_TRUE(manual.IsHeld());
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
  CPluginEvent autoReset;
  autoReset.Create(nullptr, /*manualReset=*/false, /*initialState=*/true);
  EXPECT_TRUE(autoReset.Wait(0));
  EXPECT_FALSE(autoReset.Wait(0));
  autoReset.Set();
  EXPECT_TRUE(autoReset.Wait(0));
}

TEST(PluginHandle, CreateAgainClosesTheFirstObjectAndForgetsTheName) {
  CPluginEvent event;
  event.Create(u"Global\\KivPluginHandleTest_Evt", /*manualReset=*/true, /*initialState=*/true);
  ASSERT_TRUE(event.IsHeld());
  EXPECT_EQ(u"Global\\KivPluginHandleTest_Evt", event.Name());
  event.Create(nullptr, /*manualReset=*/true, /*initialState=*/false);
  ASSERT_TRUE(event.IsHeld());
  EXPECT_TRUE(event.Name().empty());
  // The named one is gone: a new creation of that name starts afresh (non-signalled).
  CPluginEvent again;
  again.Create(u"Global\\KivPluginHandleTest_Evt", /*manualReset=*/true, /*initialState=*/false);
  EXPECT_FALSE(again.Wait(0));
}

TEST(PluginHandle, FailedCreationLeavesTheWrapperEmpty) {
  CPluginEvent event;
  CPluginMutex mutex;
  {
    plat::fault::ScopedFault f("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
    plat::fault::ScopedFault g("CreateMutexW", ERROR_ACCESS_DENIED);
    event.Create(u"Global\\KivPluginHandleTest_Failed", /*manualReset=*/true,
                 /*initialState=*/true);
    mutex.Create(nullptr, u"Global\\KivPluginHandleTest_FailedMut");
  }
  EXPECT_FALSE(event.IsHeld());
  EXPECT_TRUE(event.Name().empty());
  EXPECT_FALSE(mutex.IsHeld());
  EXPECT_FALSE(mutex.Wait(0));
  EXPECT_FALSE(mutex.Release());
}

TEST(PluginHandle, FailedCloseReportsFalseButForgetsTheHandle) {
  CPluginEvent event;
  event.Create(nullptr, /*manualReset=*/false, /*initialState=*/false);
  const HANDLE h = event.Handle();
  {
    plat::fault::ScopedFault f("CloseHandle", ERROR_INVALID_HANDLE);
    EXPECT_FALSE(event.Close());
  }
  EXPECT_FALSE(event.IsHeld());
  EXPECT_TRUE(plat::CloseHandle(h));  // the fault kept it open; not closed twice by the wrapper
}

TEST(PluginMutex, CountsAcquisitionsAndZeroesOnARefusedRelease) {
  CPluginMutex mutex;
  mutex.Create(nullptr, nullptr);
  ASSERT_TRUE(mutex.IsHeld());
  EXPECT_TRUE(mutex.Wait(0));
  EXPECT_TRUE(mutex.Wait(0));
  EXPECT_EQ(2, mutex.RecursionCount());
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(1, mutex.RecursionCount());
  bool otherReleased = true;
  // The raw call bypasses the wrapper, so this refusal leaves the count at 1.
  std::thread([&] { otherReleased = plat::ReleaseMutex(mutex.Handle()) != FALSE; }).join();
  EXPECT_FALSE(otherReleased);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(0, mutex.RecursionCount());
  mutex.Wait(0);
  mutex.Wait(0);
  std::thread([&] { EXPECT_FALSE(mutex.Release()); }).join();
  EXPECT_EQ(0, mutex.RecursionCount());  // the refusal zeroed it although this thread owns twice
  // Release goes by the system's answer, not by the count: at count 0 the two acquisitions still
  // owned come back, and a third call is refused.
  EXPECT_TRUE(mutex.Release());
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release());
}

TEST(PluginMutex, AnAbandonedMutexIsAcquiredWithTheCountSetToOne) {
  CPluginMutex mutex;
  mutex.Create(nullptr, u"Global\\KivPluginHandleTest_Abandoned");
  EXPECT_TRUE(mutex.Wait(0));
  EXPECT_TRUE(mutex.Wait(0));
  EXPECT_TRUE(mutex.Release());
  EXPECT_TRUE(mutex.Release());
  mutex.Wait(0);
  mutex.Wait(0);
  mutex.Wait(0);  // count 3, then given up behind the wrapper's back
  // The raw releases free the mutex while the count stays at 3. The helper thread then takes it
  // and ends without releasing, which abandons it; the next Wait must restart the count at 1
  // instead of going on to 4.
  for (int i = 0; i < 3; ++i) plat::ReleaseMutex(mutex.Handle());
  std::thread([&] { plat::WaitForSingleObject(mutex.Handle(), 0); }).join();
  EXPECT_TRUE(mutex.Wait(1000));
  EXPECT_EQ(1, mutex.RecursionCount());
  EXPECT_TRUE(mutex.Release());
}

TEST(PluginMutexLock, ReleasesExactlyItsOwnAcquisitions) {
  CPluginMutex mutex;
  mutex.Create(nullptr, nullptr);
  {
    CPluginMutexLock lock(&mutex, 0);
    EXPECT_EQ(1, lock.Count());
    // Three asked, one held: one succeeds, two are refused and zero the mutex's count.
    EXPECT_TRUE(lock.Release(3));
    EXPECT_EQ(0, lock.Count());
    EXPECT_EQ(0, mutex.RecursionCount());
    // With nothing held, asking for one release is false, and so is asking for none.
    EXPECT_FALSE(lock.Release(1));
    EXPECT_FALSE(lock.Release(0));
    EXPECT_TRUE(lock.Lock(0));
    EXPECT_TRUE(lock.Lock(0));
    EXPECT_EQ(2, lock.Count());
  }
  // Scope exit gave both back: another thread can take it.
  bool otherGot = false;
  std::thread([&] {
    otherGot = plat::WaitForSingleObject(mutex.Handle(), 0) == WAIT_OBJECT_0;
    if (otherGot) plat::ReleaseMutex(mutex.Handle());
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(PluginMutexLock, AHolderWhoseWaitFailedGivesBackNothing) {
  CPluginMutex mutex;
  mutex.Create(nullptr, nullptr);
  HANDLE release = plat::CreateEventW(nullptr, /*manualReset=*/TRUE, /*initialState=*/FALSE,
                                      nullptr);
  HANDLE held = plat::CreateEventW(nullptr, /*manualReset=*/TRUE, /*initialState=*/FALSE,
                                   nullptr);
  std::thread owner([&] {
    plat::WaitForSingleObject(mutex.Handle(), 0);
    plat::SetEvent(held);
    plat::WaitForSingleObject(release, INFINITE);
    plat::ReleaseMutex(mutex.Handle());
  });
  plat::WaitForSingleObject(held, INFINITE);
  {
    CPluginMutexLock lock(&mutex, 0);
    EXPECT_EQ(0, lock.Count());
  }
  EXPECT_EQ(0, mutex.RecursionCount());
  plat::SetEvent(release);
  owner.join();
  CPluginMutexLock empty(&mutex);
  EXPECT_EQ(0, empty.Count());
  plat::CloseHandle(release);
  plat::CloseHandle(held);
}

}  // namespace
