#pragma once
// The records of `import`, added through the store's bulk interface (IKivUidTsbBulk) in
// batches: one call per batch, so one hold of the shared file and one save, however many
// records it holds. A batch is sized by how long the calls take: it grows while a call takes
// under kFastMs and shrinks when one takes over kSlowMs, so that another process that waits
// for the file is held up by about one call of at most ~100 ms. A halving that does not make
// the next call clearly shorter is undone: that time is the call's fixed part (another
// importer's hold to wait for, its save to reload, the whole-file save), which only more
// calls would multiply. A store without the bulk interface gets one AddUid (and SetUidState
// for a deleted record) per record.
//
// Outcomes are reported in the order the records were queued, each once: added (S_OK),
// found (S_FALSE), or refused (the failure). A batch that the store refuses because of some of
// its records is sent again without them (the store applies a batch all or nothing); without
// keepGoing, only the records before the first refused one are sent again, and the records
// after it are dropped unreported. A batch that fails as a whole (its save, its hold) refuses
// each of its records with that failure.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/ikiv_uid_tsb.h"
#include "server/ikiv_uid_tsb_bulk.h"

namespace kiv::cli {

struct ImportRecord {
  uint64_t line = 0;  // the line number, for the report
  int32_t kind = 0;
  std::u16string name;
  DATE time1 = 0.0;
  DATE time2 = 0.0;
  bool deleted = false;
};

// result: S_OK added, S_FALSE found (id: the record's identifier), or the refusal. live:
// whether the record of id is live; a deleted line is found by a deleted record of its key
// first, else by a live one, which stays live.
using ImportOutcome =
    std::function<void(const ImportRecord& record, HRESULT result, uint64_t id, bool live)>;

class CImportBatches {
 public:
  static constexpr size_t kFirstBatch = 64;
  static constexpr size_t kMaxBatch = 65536;
  static constexpr uint32_t kFastMs = 25;
  static constexpr uint32_t kSlowMs = 80;

  // `store` stays the caller's and outlives this.
  CImportBatches(IKivUidTsb* store, bool keepGoing, ImportOutcome outcome);
  ~CImportBatches();
  CImportBatches(const CImportBatches&) = delete;
  CImportBatches& operator=(const CImportBatches&) = delete;

  // Queues a record and sends the queue once it holds a batch. Add and Send return false
  // once a record was refused without keepGoing: the import stops there.
  bool Add(ImportRecord record);
  // Sends every queued record.
  bool Send();

  bool UsesBulkInterface() const { return bulk_ != nullptr; }
  size_t BatchSize() const { return batch_; }

 private:
  // One bulk call for the queued records at `indices`: the call's result, and each record's
  // outcome into results and ids (every record the call's result when it gave none).
  HRESULT Call(const std::vector<size_t>& indices, std::vector<HRESULT>& results,
               std::vector<uint64_t>& ids);
  // The next batch's size after a call of n records that took `took` ms.
  void Resize(size_t n, uint32_t took);
  // One record through IKivUidTsb.
  HRESULT AddOne(const ImportRecord& record, uint64_t& id);

  IKivUidTsb* store_;
  IKivUidTsbBulk* bulk_ = nullptr;
  bool keepGoing_;
  ImportOutcome outcome_;
  size_t batch_ = kFirstBatch;
  // A halving on trial: the size before it and the time of the call that caused it.
  size_t halvedFrom_ = 0;
  uint32_t halvedTook_ = 0;
  bool halvingPays_ = true;
  std::vector<ImportRecord> queue_;
};

}  // namespace kiv::cli
