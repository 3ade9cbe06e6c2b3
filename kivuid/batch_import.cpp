/*
 * Queues import records and passes them to the store in batches whose size follows the time the
 * calls take. Add fills the queue and runs Send when it holds a batch. Send repeats Call until the
 * records up to the stopping point are decided, then reports them in order and empties the queue.
 * Call copies the chosen records into parallel arrays and gives its duration to Resize, which sets
 * the size Add compares with next. The caller must run Send after the last Add, since the
 * destructor does not send what is still queued.
 */
#include "kivuid/batch_import.h"

#include <utility>

#include "kivuid/store_calls.h"
#include "platform/thread.h"

namespace kiv::cli {

namespace {

// A one-dimensional array, lower bound 0, destroyed by its holder.
class CArray {
 public:
  CArray(VARTYPE vt, size_t count) {
    SAFEARRAYBOUND bound;
    bound.cElements = static_cast<ULONG>(count);
    bound.lLbound = 0;
    psa_ = plat::SafeArrayCreate(vt, 1, &bound);
  }
  explicit CArray(SAFEARRAY* psa) : psa_(psa) {}
  ~CArray() { plat::SafeArrayDestroy(psa_); }
  CArray(const CArray&) = delete;
  CArray& operator=(const CArray&) = delete;
  SAFEARRAY* Get() const { return psa_; }
  // The elements, while the array is locked by `fill`; false when it cannot be locked.
  template <typename T, typename Fill>
  bool With(Fill fill) {
    void* data = nullptr;
    if (psa_ == nullptr || FAILED(plat::SafeArrayAccessData(psa_, &data))) return false;
    fill(static_cast<T*>(data));
    return SUCCEEDED(plat::SafeArrayUnaccessData(psa_));
  }

 private:
  SAFEARRAY* psa_ = nullptr;
};

size_t ElementCount(SAFEARRAY* psa) {
  // Bounds 0 and 63 give 64. A failure gives 0, which matches no batch, since Send makes no call
  // with nothing pending.
  LONG lower = 0, upper = -1;
  if (FAILED(plat::SafeArrayGetLBound(psa, 1, &lower)) ||
      FAILED(plat::SafeArrayGetUBound(psa, 1, &upper))) {
    return 0;
  }
  return static_cast<size_t>(static_cast<int64_t>(upper) - lower + 1);
}

}  // namespace

CImportBatches::CImportBatches(IKivUidTsb* store, bool keepGoing, ImportOutcome outcome)
    : store_(store), keepGoing_(keepGoing), outcome_(std::move(outcome)) {
  if (FAILED(store_->QueryInterface(IID_IKivUidTsbBulk, reinterpret_cast<void**>(&bulk_)))) {
    bulk_ = nullptr;
  }
}

CImportBatches::~CImportBatches() {
  if (bulk_ != nullptr) bulk_->Release();
}

bool CImportBatches::Add(ImportRecord record) {
  queue_.push_back(std::move(record));
  return queue_.size() < batch_ || Send();
}

HRESULT CImportBatches::AddOne(const ImportRecord& r, uint64_t& id) {
  bool added = false;
  HRESULT hr = AddRecord(store_, r.kind, r.name, r.time1, r.time2, id, added);
  // Only a record that was just added is marked deleted; one that was found keeps its state. A
  // failure to mark it becomes the outcome.
  if (SUCCEEDED(hr) && added && r.deleted) {
    if (const HRESULT marked = store_->SetUidState(static_cast<LONGLONG>(id), 1, 1);
        FAILED(marked)) {
      hr = marked;
    }
  }
  if (SUCCEEDED(hr)) hr = added ? S_OK : S_FALSE;
  return hr;
}

HRESULT CImportBatches::Call(const std::vector<size_t>& indices, std::vector<HRESULT>& results,
                             std::vector<uint64_t>& ids) {
  const size_t n = indices.size();
  // Set before anything can fail: an early return then gives each record the call's own failure,
  // which Send takes as a refusal of the whole batch.
  results.assign(n, E_OUTOFMEMORY);
  ids.assign(n, 0);
  CArray kinds(VT_I4, n), names(VT_BSTR, n), times1(VT_DATE, n), times2(VT_DATE, n),
      states(VT_I4, n);
  bool made = kinds.With<LONG>([&](LONG* v) {
    for (size_t i = 0; i < n; ++i) v[i] = queue_[indices[i]].kind;
  });
  // With reports only the locking, so a failed string allocation is carried out of the fill in
  // this flag. The strings belong to the array and are freed with it.
  bool named = true;
  made = made && names.With<BSTR>([&](BSTR* v) {
    for (size_t i = 0; i < n; ++i) {
      const std::u16string& text = queue_[indices[i]].name;
      v[i] = plat::SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
      named = named && v[i] != nullptr;
    }
  });
  made = made && named && times1.With<DATE>([&](DATE* v) {
    for (size_t i = 0; i < n; ++i) v[i] = queue_[indices[i]].time1;
  });
  made = made && times2.With<DATE>([&](DATE* v) {
    for (size_t i = 0; i < n; ++i) v[i] = queue_[indices[i]].time2;
  });
  made = made && states.With<LONG>([&](LONG* v) {
    for (size_t i = 0; i < n; ++i) v[i] = queue_[indices[i]].deleted ? 1 : 0;
  });
  if (!made) return E_OUTOFMEMORY;

  SAFEARRAY* idsOut = nullptr;
  SAFEARRAY* resultsOut = nullptr;
  const DWORD start = plat::GetTickCount();
  const HRESULT hr = bulk_->AddUids(kinds.Get(), names.Get(), times1.Get(), times2.Get(),
                                    states.Get(), &idsOut, &resultsOut);
  const uint32_t took = plat::GetTickCount() - start;
  Resize(n, took);

  CArray gotIds(idsOut), gotResults(resultsOut);
  // The call's result stands for each record unless the store gave back two arrays of exactly n
  // elements; copying n from a shorter one would read past its end.
  results.assign(n, hr);
  if (idsOut != nullptr && resultsOut != nullptr && ElementCount(idsOut) == n &&
      ElementCount(resultsOut) == n) {
    gotIds.With<ULONGLONG>([&](ULONGLONG* v) { ids.assign(v, v + n); });
    gotResults.With<LONG>([&](LONG* v) { results.assign(v, v + n); });
  }
  return hr;
}

void CImportBatches::Resize(size_t n, uint32_t took) {
  if (halvedFrom_ != 0) {
    // The call after a halving: when it did not take clearly less, the time was the call's
    // fixed part (waiting for the hold, reloading another process's save, the save itself),
    // which a smaller batch does not shorten: back to the size before, and no more halving
    // until calls are quick again.
    if (took * 4 > halvedTook_ * 3) {
      // A call of 100 ms followed by one of 80 comes here (320 > 300). One of 75 does not (300 is
      // not above 300), and the smaller size stays.
      batch_ = halvedFrom_;
      halvingPays_ = false;
    }
    halvedFrom_ = 0;
    return;
  }
  if (took < kFastMs) {
    halvingPays_ = true;
    // Only a call that filled the batch suggests that a larger one would be quick too: 64 records
    // in 20 ms give 128, while a resend of 10 leaves the size alone.
    if (n >= batch_ && batch_ < kMaxBatch) batch_ *= 2;
  } else if (took > kSlowMs && halvingPays_ && batch_ > 1) {
    halvedFrom_ = batch_;
    halvedTook_ = took;
    batch_ /= 2;
  }
}

bool CImportBatches::Send() {
  const size_t n = queue_.size();
  std::vector<HRESULT> outcome(n, S_OK);
  std::vector<uint64_t> id(n, 0);
  std::vector<bool> decided(n, false);
  size_t end = n;  // the records from here on are dropped, unreported
  bool stop = false;
  // Decides record i as refused with hr; without keepGoing the import stops there.
  auto refuse = [&](size_t i, HRESULT hr) {
    outcome[i] = hr;
    decided[i] = true;
    // Each round refuses in rising order, so its first refusal sets end, and i < end keeps the
    // later ones from moving it up again.
    if (!keepGoing_ && i < end) {
      end = i + 1;
      stop = true;
    }
  };
  if (bulk_ == nullptr) {
    for (size_t i = 0; i < end; ++i) {
      outcome[i] = AddOne(queue_[i], id[i]);
      decided[i] = true;
      if (FAILED(outcome[i])) refuse(i, outcome[i]);
    }
  }
  while (bulk_ != nullptr) {
    std::vector<size_t> pending;
    for (size_t i = 0; i < end; ++i) {
      if (!decided[i]) pending.push_back(i);
    }
    if (pending.empty()) break;
    std::vector<HRESULT> results;
    std::vector<uint64_t> ids;
    const HRESULT hr = Call(pending, results, ids);
    if (SUCCEEDED(hr)) {
      for (size_t k = 0; k < pending.size(); ++k) {
        outcome[pending[k]] = results[k];
        id[pending[k]] = ids[k];
        decided[pending[k]] = true;
      }
      break;
    }
    // Refused for some of its records (the others carry E_ABORT), or as a whole (every
    // record carries the call's failure).
    bool whole = true, own = false;
    // own is set by a record with a failure of its own. When all carry E_ABORT there is none to
    // leave out, so the whole batch is refused; the loop would otherwise repeat the same call.
    for (const HRESULT r : results) {
      whole = whole && r == hr;
      own = own || r != E_ABORT;
    }
    whole = whole || !own;
    for (size_t k = 0; k < pending.size(); ++k) {
      // Say records 0 to 3 come back as abort, refused, abort, refused. With keepGoing, 0 and 2
      // are sent again; without it end becomes 2 and only 0 is.
      if (whole || results[k] != E_ABORT) refuse(pending[k], whole ? hr : results[k]);
    }
  }
  for (size_t i = 0; i < end; ++i) {
    bool live = !queue_[i].deleted;
    if (queue_[i].deleted && outcome[i] == S_FALSE) {
      // A deleted line may have been found as a live record, so the store is asked. If that call
      // fails the record is reported as not live.
      LONG deleted = 1;
      live = store_->IsUidDeleted(static_cast<LONGLONG>(id[i]), &deleted) == S_OK && deleted == 0;
    }
    outcome_(queue_[i], outcome[i], id[i], live);
  }
  queue_.clear();
  return !stop;
}

}  // namespace kiv::cli
