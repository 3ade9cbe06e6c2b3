// One table of call sequences, run as it stands on both back ends: under wine the real Windows
// calls give the expected results, so the POSIX layer is checked against them.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "tests/support/call_table.h"

namespace {

// Runs scripted sequences of synchronisation calls and compares each result, and where stated the
// last error, with the table. A Script is a list of Steps; each Step names an operation and the
// slot, an index into the fixture's handle array, that it works on. RunStep makes the matching
// plat:: call and folds its outcome into one DWORD, so that handles, BOOLs, counts and wait
// results are all checked the same way. Steps depend on the ones before them through the slots, so
// their order within a script matters. Each script runs as one parameterised test with fresh
// slots.
enum class Op {
  Event,      // slot := CreateEventW(arg & 1 manual, arg & 2 initial, name)
  Mutex,      // slot := CreateMutexW(arg owned, name)
  Semaphore,  // slot := CreateSemaphoreW(arg initial, arg2 maximum, name)
  Timer,      // slot := CreateWaitableTimerW(arg manual)
  Set,
  Reset,
  Pulse,
  ReleaseMutex,
  ReleaseSem,  // result: previous count, or kFalse
  Wait,        // WaitForSingleObject(slot, arg ms)
  WaitMany,    // WaitForMultipleObjects(slots, arg ms)
  Arm,         // SetWaitableTimer relative arg ms
  Cancel,
  Dup,   // arg2 := DuplicateHandle(slot)
  Close,
};

// Equal to TRUE, the default of Step::expect, so a creating step that states no expectation still
// requires a handle.
constexpr DWORD kCreated = 1;   // a handle came back
constexpr DWORD kNull = 0;      // no handle came back
// Stands for a BOOL call that returned FALSE. Zero would not do, because ReleaseSem returns the
// previous count, which may be 0; this value also differs from WAIT_FAILED (0xFFFFFFFF) and from
// any count up to 0x7FFFFFFF.
constexpr DWORD kFalse = 0xFFFF0000u;
using kivtest::kAnyError;
// This index and the next must match the initialisers of SyncTable::slots. Scripts use 0 to 7 for
// their own handles.
constexpr int kNullSlot = 9;    // a slot that always holds the null handle
constexpr int kInvalidSlot = 8; // a slot that always holds INVALID_HANDLE_VALUE

// Rows fill the fields by position, so the order of the members is part of the table's format. For
// example {Op::ReleaseSem, 0, 1, 0, 1} releases slot 0 by one, leaves arg2 unused and expects a
// previous count of 1.
struct Step {
  Op op;
  // Also has to be a valid index for WaitMany, which takes its handles from many, because RunStep
  // binds the slot before it looks at the operation.
  int slot;
  LONG arg = 0;
  LONG arg2 = 0;
  // TRUE suits the plain BOOL calls; waits, semaphore releases and expected failures state their
  // own value.
  DWORD expect = TRUE;
  DWORD error = kAnyError;
  // Null makes an unnamed object.
  const char16_t* name = nullptr;
  // Slots in the order they are passed to the wait. The result counts positions in this list, not
  // slot numbers: with {2, 1}, WAIT_OBJECT_0 + 1 means slot 1.
  std::vector<int> many = {};
};

// The title is shown by SCOPED_TRACE when a step fails, so it says which rule the sequence checks.
struct Script {
  const char* title;
  std::vector<Step> steps;
};

const char16_t kEvtName[] = u"Global\\KivTableTest_Evt";
const char16_t kMutName[] = u"Global\\KivTableTest_Mut";
const char16_t kSemName[] = u"Global\\KivTableTest_Sem";

// The table is built on the first call and then shared, so the parameter range and the test bodies
// index the same list.
const std::vector<Script>& Scripts() {
  // Many rows are there for the state they leave. In the multiple-wait script slot 2 is an
  // auto-reset event that starts set and slot 1 a manual-reset one: the first wait on {2, 1}
  // returns index 0 and clears slot 2, so the same wait repeated returns index 1. For named
  // objects, the second semaphore asks for 0 of 9 but opens the existing one of 2 of 5, so a
  // release through it reports 2.
  static const std::vector<Script> scripts = {
      {"auto-reset event: set releases one wait, reset and pulse leave it clear",
       {{Op::Event, 0, 0},
        {Op::Wait, 0, 0, 0, WAIT_TIMEOUT},
        {Op::Set, 0},
        {Op::Wait, 0, 0, 0, WAIT_OBJECT_0},
        {Op::Wait, 0, 0, 0, WAIT_TIMEOUT},
        {Op::Set, 0},
        {Op::Reset, 0},
        {Op::Wait, 0, 0, 0, WAIT_TIMEOUT},
        {Op::Pulse, 0},
        {Op::Wait, 0, 0, 0, WAIT_TIMEOUT},
        {Op::Close, 0}}},
      {"manual-reset event stays set until reset",
       {{Op::Event, 0, 3},
        {Op::Wait, 0, 0, 0, WAIT_OBJECT_0},
        {Op::Wait, 0, 0, 0, WAIT_OBJECT_0},
        {Op::Reset, 0},
        {Op::Wait, 0, 5, 0, WAIT_TIMEOUT},
        {Op::Set, 0},
        {Op::Pulse, 0},
        {Op::Wait, 0, 0, 0, WAIT_TIMEOUT}}},
      {"a multiple wait reports the lowest signalled index and consumes only it",
       {{Op::Event, 0, 1},
        {Op::Event, 1, 3},
        {Op::Event, 2, 2},
        {Op::WaitMany, 0, 0, 0, WAIT_OBJECT_0 + 1, kAnyError, nullptr, {0, 1, 2}},
        {Op::WaitMany, 0, 0, 0, WAIT_OBJECT_0 + 0, kAnyError, nullptr, {2, 1}},
        {Op::WaitMany, 0, 0, 0, WAIT_OBJECT_0 + 1, kAnyError, nullptr, {2, 1}},
        {Op::Reset, 1},
        {Op::WaitMany, 0, 10, 0, WAIT_TIMEOUT, kAnyError, nullptr, {0, 1, 2}}}},
      {"mutex: recursive for its owner, release by a non-owner fails",
       {{Op::Mutex, 0, 0},
        {Op::ReleaseMutex, 0, 0, 0, kFalse, ERROR_NOT_OWNER},
        {Op::Wait, 0, 0, 0, WAIT_OBJECT_0},
        {Op::Wait, 0, 0, 0, WAIT_OBJECT_0},
        {Op::ReleaseMutex, 0},
        {Op::ReleaseMutex, 0},
        {Op::ReleaseMutex, 0, 0, 0, kFalse, ERROR_NOT_OWNER},
        {Op::Mutex, 1, 1},
        {Op::ReleaseMutex, 1},
        {Op::ReleaseMutex, 1, 0, 0, kFalse, ERROR_NOT_OWNER}}},
      {"semaphore: release reports the previous count and refuses to pass the maximum",
       {{Op::Semaphore, 0, 1, 3},
        {Op::ReleaseSem, 0, 1, 0, 1},
        {Op::ReleaseSem, 0, 2, 0, kFalse, ERROR_TOO_MANY_POSTS},
        {Op::Wait, 0, 0, 0, WAIT_OBJECT_0},
        {Op::Wait, 0, 0, 0, WAIT_OBJECT_0},
        {Op::Wait, 0, 0, 0, WAIT_TIMEOUT},
        {Op::ReleaseSem, 0, 3, 0, 0},
        {Op::ReleaseSem, 0, 1, 0, kFalse, ERROR_TOO_MANY_POSTS},
        {Op::Semaphore, 1, 4, 3, kNull, ERROR_INVALID_PARAMETER},
        {Op::Semaphore, 1, 0x7FFFFFFF, 0x7FFFFFFF},
        {Op::Wait, 1, 0, 0, WAIT_OBJECT_0},
        {Op::ReleaseSem, 1, 1, 0, 0x7FFFFFFE}}},
      {"null, closed and wrong handles fail",
       {{Op::Wait, kNullSlot, 0, 0, WAIT_FAILED, ERROR_INVALID_HANDLE},
        {Op::Event, 0, 0},
        {Op::Close, 0},
        {Op::Wait, 0, 0, 0, WAIT_FAILED, ERROR_INVALID_HANDLE},
        {Op::Close, 0, 0, 0, kFalse, ERROR_INVALID_HANDLE},
        {Op::Event, 1, 2},
        {Op::WaitMany, 0, 0, 0, WAIT_FAILED, ERROR_INVALID_HANDLE, nullptr, {1, kNullSlot}},
        {Op::WaitMany, 0, 0, 0, WAIT_FAILED, ERROR_INVALID_PARAMETER, nullptr, {}},
        {Op::Mutex, 2, 0},
        {Op::Set, 2, 0, 0, kFalse, ERROR_INVALID_HANDLE},
        {Op::ReleaseMutex, 1, 0, 0, kFalse, ERROR_INVALID_HANDLE},
        {Op::ReleaseSem, 1, 1, 0, kFalse, ERROR_INVALID_HANDLE},
        {Op::Close, kNullSlot, 0, 0, kFalse, ERROR_INVALID_HANDLE},
        // INVALID_HANDLE_VALUE is the process's pseudo-handle: closing it does nothing.
        {Op::Close, kInvalidSlot, 0, 0, TRUE}}},
      {"a duplicate is a second handle to the same object",
       {{Op::Event, 0, 0},
        {Op::Dup, 0, 0, 1},
        {Op::Set, 1},
        {Op::Wait, 0, 0, 0, WAIT_OBJECT_0},
        {Op::Close, 0},
        {Op::Set, 1},
        {Op::Wait, 1, 0, 0, WAIT_OBJECT_0},
        {Op::Dup, kNullSlot, 0, 2, kFalse, ERROR_INVALID_HANDLE}}},
      {"one-shot timers: auto-reset releases one wait, manual-reset stays signalled",
       {{Op::Timer, 0, 0},
        {Op::Wait, 0, 0, 0, WAIT_TIMEOUT},
        {Op::Arm, 0, 30},
        {Op::Wait, 0, 0, 0, WAIT_TIMEOUT},
        {Op::Wait, 0, 5000, 0, WAIT_OBJECT_0},
        {Op::Wait, 0, 0, 0, WAIT_TIMEOUT},
        {Op::Timer, 1, 1},
        {Op::Arm, 1, 10},
        {Op::Wait, 1, 5000, 0, WAIT_OBJECT_0},
        {Op::Wait, 1, 0, 0, WAIT_OBJECT_0},
        {Op::Arm, 1, 60000},
        {Op::Wait, 1, 0, 0, WAIT_TIMEOUT},
        {Op::Arm, 0, 20},
        {Op::Cancel, 0},
        {Op::Wait, 0, 60, 0, WAIT_TIMEOUT},
        {Op::Event, 2, 0},
        {Op::Arm, 0, 20},
        {Op::WaitMany, 0, 5000, 0, WAIT_OBJECT_0 + 1, kAnyError, nullptr, {2, 0}}}},
      {"named objects: the first creator fixes the state, later ones open it",
       {{Op::Event, 0, 1, 0, kCreated, ERROR_SUCCESS, kEvtName},
        {Op::Event, 1, 2, 0, kCreated, ERROR_ALREADY_EXISTS, kEvtName},
        {Op::Wait, 1, 0, 0, WAIT_TIMEOUT},
        {Op::Set, 0},
        {Op::Wait, 1, 0, 0, WAIT_OBJECT_0},
        {Op::Wait, 1, 0, 0, WAIT_OBJECT_0},
        {Op::Mutex, 2, 0, 0, kNull, ERROR_INVALID_HANDLE, kEvtName},
        {Op::Semaphore, 3, 2, 5, kCreated, ERROR_SUCCESS, kSemName},
        {Op::Semaphore, 4, 0, 9, kCreated, ERROR_ALREADY_EXISTS, kSemName},
        {Op::ReleaseSem, 4, 1, 0, 2},
        {Op::Mutex, 5, 0, 0, kCreated, ERROR_SUCCESS, kMutName},
        {Op::Mutex, 6, 0, 0, kCreated, ERROR_ALREADY_EXISTS, kMutName},
        {Op::Wait, 5, 0, 0, WAIT_OBJECT_0},
        {Op::Wait, 6, 0, 0, WAIT_OBJECT_0},
        {Op::ReleaseMutex, 6},
        {Op::ReleaseMutex, 5},
        {Op::ReleaseMutex, 5, 0, 0, kFalse, ERROR_NOT_OWNER},
        {Op::Event, 7, 0},
        {Op::WaitMany, 0, 0, 0, WAIT_OBJECT_0 + 1, kAnyError, nullptr, {7, 1, 5}},
        {Op::Reset, 1},
        {Op::WaitMany, 0, 0, 0, WAIT_OBJECT_0 + 2, kAnyError, nullptr, {7, 1, 5}},
        {Op::ReleaseMutex, 5},
        {Op::Close, 0},
        {Op::Close, 1},
        {Op::Event, 0, 2, 0, kCreated, ERROR_SUCCESS, kEvtName},
        {Op::Wait, 0, 0, 0, WAIT_OBJECT_0}}},
      {"names: Local\\ and no prefix name one object, Global\\ another; a backslash after the "
       "prefix is no name",
       {{Op::Event, 0, 0, 0, kCreated, ERROR_SUCCESS, u"Local\\KivTableTest_Ns"},
        {Op::Event, 1, 0, 0, kCreated, ERROR_ALREADY_EXISTS, u"KivTableTest_Ns"},
        {Op::Set, 1},
        {Op::Wait, 0, 0, 0, WAIT_OBJECT_0},
        {Op::Event, 2, 0, 0, kNull, ERROR_PATH_NOT_FOUND, u"Global\\KivTableTest_Ns\\Sub"},
        {Op::Event, 2, 0, 0, kNull, ERROR_PATH_NOT_FOUND, u"Local\\KivTableTest_None\\Sub"},
        {Op::Event, 3, 0, 0, kCreated, ERROR_SUCCESS, u"Global\\KivTableTest_Ns"},
        {Op::Wait, 3, 0, 0, WAIT_TIMEOUT},
        {Op::Mutex, 2, 0, 0, kNull, ERROR_PATH_NOT_FOUND, u"KivTableTest_NoDir\\Sub"}}},
      {"the process's pseudo-handle: a wait on it times out; it counts in a multiple wait",
       {{Op::Wait, kInvalidSlot, 0, 0, WAIT_TIMEOUT},
        {Op::Wait, kInvalidSlot, 20, 0, WAIT_TIMEOUT},
        {Op::Event, 0, 2},
        {Op::WaitMany, 0, 0, 0, WAIT_OBJECT_0 + 1, kAnyError, nullptr, {kInvalidSlot, 0}},
        {Op::WaitMany, 0, 10, 0, WAIT_TIMEOUT, kAnyError, nullptr, {kInvalidSlot}}}},
  };
  return scripts;
}

// The parameter is an index into Scripts(). Gtest builds a new fixture for each one, so no handle
// passes from one script to the next through the slots.
class SyncTable : public ::testing::TestWithParam<size_t> {
 protected:
  // Closes what a script left open. The null and INVALID_HANDLE_VALUE slots are passed over, as
  // are those the test body set to null after a Close step.
  void TearDown() override {
    for (HANDLE h : slots) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) plat::CloseHandle(h);
    }
  }
  // Index 8 holds INVALID_HANDLE_VALUE and index 9 stays null, as kInvalidSlot and kNullSlot
  // expect.
  HANDLE slots[10] = {nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, INVALID_HANDLE_VALUE, nullptr};
};

// Makes the one call a step describes and returns its outcome in the encoding used by
// Step::expect. Creating steps and Dup also write to slots, which is how later steps reach the
// objects.
DWORD RunStep(const Step& s, HANDLE* slots) {
  // A reference, so that created() can store the new handle straight into the step's slot.
  HANDLE& h = slots[s.slot];
  // Stores the result even when it is null, so a failed creation also replaces what the slot held.
  auto created = [&](HANDLE made) {
    h = made;
    return made != nullptr ? kCreated : kNull;
  };
  auto boolean = [](BOOL b) { return b ? DWORD{TRUE} : kFalse; };
  switch (s.op) {
    // An arg of 3 gives a manual-reset event that starts set, 2 an auto-reset one that starts set,
    // 1 a manual-reset one that starts clear. The comparison with 0 turns bit value 2 into a
    // proper TRUE.
    case Op::Event: return created(plat::CreateEventW(nullptr, s.arg & 1, (s.arg & 2) != 0, s.name));
    case Op::Mutex: return created(plat::CreateMutexW(nullptr, s.arg, s.name));
    case Op::Semaphore: return created(plat::CreateSemaphoreW(nullptr, s.arg, s.arg2, s.name));
    case Op::Timer: return created(plat::CreateWaitableTimerW(nullptr, s.arg, nullptr));
    case Op::Set: return boolean(plat::SetEvent(h));
    case Op::Reset: return boolean(plat::ResetEvent(h));
    case Op::Pulse: return boolean(plat::PulseEvent(h));
    case Op::ReleaseMutex: return boolean(plat::ReleaseMutex(h));
    case Op::ReleaseSem: {
      // The previous count is returned only on success; on failure kFalse is returned and this -1
      // is never seen.
      LONG previous = -1;
      return plat::ReleaseSemaphore(h, s.arg, &previous) ? static_cast<DWORD>(previous) : kFalse;
    }
    case Op::Wait: return plat::WaitForSingleObject(h, static_cast<DWORD>(s.arg));
    case Op::WaitMany: {
      // An empty list is passed on as a count of 0, which the table expects to fail with
      // ERROR_INVALID_PARAMETER.
      std::vector<HANDLE> hs;
      for (int i : s.many) hs.push_back(slots[i]);
      // FALSE asks for any one of the handles rather than all of them.
      return plat::WaitForMultipleObjects(static_cast<DWORD>(hs.size()), hs.data(), FALSE,
                                          static_cast<DWORD>(s.arg));
    }
    case Op::Arm: {
      LARGE_INTEGER due;
      // A negative due time is relative to now and counts units of 100 ns, 10000 to the
      // millisecond: an arg of 30 becomes -300000. The period of 0 in the call below makes the
      // timer fire once.
      due.QuadPart = -10000LL * s.arg;
      return boolean(plat::SetWaitableTimer(h, &due, 0, nullptr, nullptr, FALSE));
    }
    case Op::Cancel: return boolean(plat::CancelWaitableTimer(h));
    case Op::Dup: {
      HANDLE copy = nullptr;
      const BOOL ok = plat::DuplicateHandle(plat::GetCurrentProcess(), h, plat::GetCurrentProcess(),
                                            &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
      // The target slot changes only on success, so a failed duplication leaves it as it was.
      if (ok) slots[s.arg2] = copy;
      return boolean(ok);
    }
    case Op::Close: {
      const BOOL ok = plat::CloseHandle(h);
      return boolean(ok);  // the slot keeps the stale value on purpose
    }
  }
  // Every enumerator returns inside the switch; this covers a value outside the enum and keeps a
  // return on each path.
  return kFalse;
}

TEST_P(SyncTable, GivesTheWindowsResults) {
  const Script& script = Scripts()[GetParam()];
  SCOPED_TRACE(script.title);
  for (size_t i = 0; i < script.steps.size(); ++i) {
    const Step& s = script.steps[i];
    // The index in the label is the step's position in its script, counted from 0. The call is
    // wrapped in a lambda, and its DWORD is widened to uint64_t, the type the shared step runner
    // takes.
    kivtest::RunStep({"step " + std::to_string(i), [&] { return uint64_t{RunStep(s, slots)}; },
                      s.expect, s.error});
  }
  // Stale (closed) handles must not be closed again by the fixture.
  for (size_t i = 0; i < script.steps.size(); ++i) {
    // RunStep leaves the closed handle's value in the slot so that later steps can try it. Nulling
    // it only after the whole script keeps those steps possible and still makes TearDown pass over
    // the slot.
    if (script.steps[i].op == Op::Close) slots[script.steps[i].slot] = nullptr;
  }
}

// The range excludes its end, so 11 scripts give the parameters 0 to 10. A script added to the
// table gets its test without a change here, but one inserted in the middle shifts the numbers of
// those after it.
INSTANTIATE_TEST_SUITE_P(Scripts, SyncTable, ::testing::Range<size_t>(0, Scripts().size()));

}  // namespace
