/*
 * Keeps a fixed table of fault rules that tests arm and platform calls consult. A ScopedFault
 * claims a free slot under the mutex and gives it back when destroyed. Fire counts the call in
 * each matching rule, then lets the newest one alone decide whether the call fails.
 */
#include "platform/fault.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/last_error.h"

namespace plat::fault {
namespace {

struct Rule {
  bool active = false;
  // The pointer is kept, not a copy, so the string must outlive the rule.
  const char* call = nullptr;
  DWORD error = 0;
  uint64_t skip = 0;
  uint64_t times = 0;
  uint64_t seen = 0;
  uint64_t fired = 0;
  uint64_t order = 0;  // arming sequence: the newest matching rule decides
};

constexpr int kMaxRules = 32;

// Guards rules; armed counts the active rules so that Fire can skip the lock when none is.
std::mutex rulesMutex;
Rule rules[kMaxRules];
std::atomic<int> armed{0};
uint64_t nextOrder = 1;

}  // namespace

ScopedFault::ScopedFault(const char* call, DWORD error, uint64_t skip, uint64_t times) {
  std::lock_guard<std::mutex> guard(rulesMutex);
  for (int i = 0; i < kMaxRules; ++i) {
    if (!rules[i].active) {
      rules[i] = Rule{true, call, error, skip, times, 0, 0, nextOrder++};
      slot_ = i;
      armed.fetch_add(1, std::memory_order_release);
      return;
    }
  }
  throw std::length_error("too many fault rules");
}

ScopedFault::~ScopedFault() {
  std::lock_guard<std::mutex> guard(rulesMutex);
  rules[slot_].active = false;
  armed.fetch_sub(1, std::memory_order_release);
}

uint64_t ScopedFault::Seen() const {
  std::lock_guard<std::mutex> guard(rulesMutex);
  return rules[slot_].seen;
}

uint64_t ScopedFault::Fired() const {
  std::lock_guard<std::mutex> guard(rulesMutex);
  return rules[slot_].fired;
}

bool Fire(const char* call) {
  if (armed.load(std::memory_order_acquire) == 0) return false;
  DWORD error = 0;
  {
    std::lock_guard<std::mutex> guard(rulesMutex);
    Rule* match = nullptr;
    for (int i = 0; i < kMaxRules; ++i) {
      Rule& r = rules[i];
      if (!r.active || (std::strcmp(r.call, call) != 0 && std::strcmp(r.call, "*") != 0)) continue;
      ++r.seen;
      // Freed slots are reused, so a rule's position says nothing about its age.
      if (match == nullptr || r.order > match->order) match = &r;
    }
    if (match == nullptr) return false;
    // Zero-based number of this call under the deciding rule: with skip 2 and times 1, calls 0 and
    // 1 pass, 2 fails and 3 passes again.
    const uint64_t index = match->seen - 1;
    if (index < match->skip) return false;
    if (match->times != 0 && index - match->skip >= match->times) return false;
    ++match->fired;
    error = match->error;
  }
  if (error == kExitProcess) std::_Exit(kExitProcessCode);
  SetLastError(error);
  return true;
}

}  // namespace plat::fault
