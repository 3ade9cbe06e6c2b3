#include "persistence/body_parse.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>

#include "persistence/record_line.h"
#include "platform/parallel.h"

namespace kiv {
namespace {

// The end of the piece that starts at `from`: just after the first CR LF pair that ends at or
// beyond from + pieceChars, or the end of the body.
size_t PieceEnd(std::u16string_view body, size_t from, size_t pieceChars) {
  const size_t n = body.size();
  if (n - from <= pieceChars) return n;
  for (size_t i = from + pieceChars - 1; i + 1 < n; ++i) {
    i = body.find(u'\r', i);
    if (i == std::u16string_view::npos || i + 1 >= n) break;
    if (body[i + 1] == u'\n') return i + 2;
  }
  return n;
}

// A body in memory, handed out in pieces of about four sub-pieces.
class BodyInMemory final : public CBodyPieces {
 public:
  BodyInMemory(std::u16string_view body, size_t pieceChars) : body_(body), pieceChars_(pieceChars) {}
  HRESULT Read(Slot& slot) override {
    if (at_ >= body_.size()) return S_FALSE;
    const size_t end = PieceEnd(body_, at_, pieceChars_);
    slot.text = body_.substr(at_, end - at_);
    at_ = end;
    return S_OK;
  }

 private:
  std::u16string_view body_;
  size_t pieceChars_;
  size_t at_ = 0;
};

constexpr size_t kSubPiecesPerPiece = 4;

struct SubPiece {
  enum State { kWaiting, kParsing, kParsed, kFailed };
  size_t slot = 0;
  std::u16string_view text;
  std::vector<UidRecord> records;
  State state = kWaiting;
};

// Parses the sub-piece's text into its records; false when memory ran out. Its state is the
// caller's to set, under the lock.
bool ParseSubPiece(SubPiece& sub) {
  // Filled through a local vector, so that threads do not share the cache lines of their
  // sub-pieces' vectors.
  std::vector<UidRecord> records;
  records.swap(sub.records);
  bool parsed = true;
  try {
    size_t position = 0;
    for (std::u16string_view line; NextLine(sub.text, position, line);) {
      records.push_back(ReadRecordLine(line));
    }
  } catch (const std::bad_alloc&) {
    parsed = false;
  }
  sub.records.swap(records);
  return parsed;
}

// The state of one ParsePieces call, shared by its threads under `mutex_`. Every thread takes
// the first task it finds in this order: (the calling thread only) hand the first parsed
// sub-piece to the sink; read the next piece into a free slot; follow the next piece read;
// parse the next sub-piece. The stages that keep file order (sink, read, follow) run one at a
// time each; the parse runs on every thread that finds nothing else.
class Pipeline {
 public:
  Pipeline(CBodyPieces& source, size_t pieceChars, RecordSink sink, void* context)
      : source_(source), pieceChars_(pieceChars), sink_(sink), context_(context) {}

  static void Helper(void* self, size_t /*index*/) { static_cast<Pipeline*>(self)->Work(false); }
  static void Lead(void* self) { static_cast<Pipeline*>(self)->Work(true); }

  // After every thread has ended.
  HRESULT Result() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (thrown_) std::rethrow_exception(thrown_);
    return result_;
  }

 private:
  struct SlotState {
    CBodyPieces::Slot slot;
    bool busy = false;      // read or being read, and not yet done with
    size_t unfinished = 0;  // sub-pieces not yet through the sink
    bool followed = false;
  };
  using Lock = std::unique_lock<std::mutex>;

  void Work(bool lead) {
    Lock lock(mutex_);
    while (!stop_) {
      if (lead && !sinking_ && !subs_.empty() && subs_.front().state >= SubPiece::kParsed) {
        Sink(lock);
      } else if (!reading_ && !ended_ && !slots_[reads_ % kBodySlots].busy) {
        Read(lock);
      } else if (!following_ && follows_ < reads_) {
        Follow(lock);
      } else if (parsed_ < sunk_ + subs_.size()) {
        Parse(lock);
      } else if (ended_ && !reading_ && subs_.empty() && !following_ && follows_ == reads_) {
        stop_ = true;
        changed_.notify_all();
      } else {
        changed_.wait(lock);
      }
    }
  }

  void Fail(HRESULT hr) {
    if (SUCCEEDED(result_)) result_ = hr;
    stop_ = true;
  }

  void Release(SlotState& s) {
    if (s.unfinished == 0 && s.followed) s.busy = false;
  }

  void Read(Lock& lock) {
    SlotState& s = slots_[reads_ % kBodySlots];
    s.busy = true;
    reading_ = true;
    lock.unlock();
    const HRESULT hr = source_.Read(s.slot);
    lock.lock();
    reading_ = false;
    if (hr != S_OK) {
      s.busy = false;
      if (FAILED(hr)) Fail(hr);
      ended_ = true;
    } else {
      s.unfinished = 0;
      s.followed = false;
      try {
        const std::u16string_view text = s.slot.text;
        for (size_t at = 0; at < text.size();) {
          const size_t end = PieceEnd(text, at, pieceChars_);
          subs_.emplace_back();
          subs_.back().slot = reads_ % kBodySlots;
          subs_.back().text = text.substr(at, end - at);
          ++s.unfinished;
          at = end;
        }
      } catch (const std::bad_alloc&) {
        Fail(E_OUTOFMEMORY);
      }
      ++reads_;
    }
    changed_.notify_all();
  }

  void Follow(Lock& lock) {
    SlotState& s = slots_[follows_ % kBodySlots];
    following_ = true;
    lock.unlock();
    source_.Follow(s.slot);
    lock.lock();
    following_ = false;
    ++follows_;
    s.followed = true;
    Release(s);
    changed_.notify_all();
  }

  void Parse(Lock& lock) {
    SubPiece& sub = subs_[parsed_ - sunk_];
    ++parsed_;
    sub.state = SubPiece::kParsing;
    if (!spares_.empty()) {
      sub.records.swap(spares_.back());
      spares_.pop_back();
    }
    lock.unlock();
    const bool parsed = ParseSubPiece(sub);
    lock.lock();
    sub.state = parsed ? SubPiece::kParsed : SubPiece::kFailed;
    if (&sub == &subs_.front()) changed_.notify_all();
  }

  void Sink(Lock& lock) {
    SubPiece& sub = subs_.front();
    sinking_ = true;
    lock.unlock();
    HRESULT hr = E_OUTOFMEMORY;
    std::exception_ptr thrown;
    if (sub.state == SubPiece::kParsed) {
      try {
        hr = sink_(context_, sub.records);
      } catch (...) {
        thrown = std::current_exception();
        hr = E_FAIL;
      }
    }
    sub.records.clear();
    lock.lock();
    if (thrown) thrown_ = thrown;
    sinking_ = false;
    SlotState& s = slots_[sub.slot];
    --s.unfinished;
    Release(s);
    if (spares_.size() < kSpares && sub.records.capacity() > 0) {
      try {
        spares_.emplace_back().swap(sub.records);
      } catch (const std::bad_alloc&) {
      }
    }
    subs_.pop_front();
    ++sunk_;
    if (FAILED(hr)) Fail(hr);
    changed_.notify_all();
  }

  static constexpr size_t kSpares = kBodySlots * kSubPiecesPerPiece;

  CBodyPieces& source_;
  const size_t pieceChars_;
  const RecordSink sink_;
  void* const context_;

  std::mutex mutex_;
  std::condition_variable changed_;
  SlotState slots_[kBodySlots];
  // The sub-pieces not yet through the sink, in file order; the first is number sunk_. A
  // deque keeps the sub-pieces in place while others are added and taken off.
  std::deque<SubPiece> subs_;
  std::vector<std::vector<UidRecord>> spares_;  // emptied record vectors, for their capacity
  size_t sunk_ = 0;    // sub-pieces through the sink
  size_t parsed_ = 0;  // sub-pieces taken for parsing
  size_t reads_ = 0;   // pieces read
  size_t follows_ = 0;  // pieces followed
  bool reading_ = false, following_ = false, sinking_ = false;
  bool ended_ = false;  // no piece is left (or a read failed)
  bool stop_ = false;
  HRESULT result_ = S_OK;
  std::exception_ptr thrown_;
};

}  // namespace

HRESULT ParsePieces(CBodyPieces& source, const BodyParse& how, RecordSink sink, void* context) {
  const unsigned threads = how.threads > 0 ? how.threads : 1;
  const size_t pieceChars = how.pieceChars > 1 ? how.pieceChars : 2;
  Pipeline pipeline(source, pieceChars, sink, context);
  plat::ParallelFor(threads - 1, threads, &Pipeline::Helper, &pipeline, &Pipeline::Lead, &pipeline);
  return pipeline.Result();
}

HRESULT ParseBody(std::u16string_view body, const BodyParse& how, RecordSink sink, void* context) {
  const size_t pieceChars = how.pieceChars > 1 ? how.pieceChars : 2;
  const size_t chunk = pieceChars <= SIZE_MAX / kSubPiecesPerPiece ? pieceChars * kSubPiecesPerPiece
                                                                    : SIZE_MAX;
  BodyInMemory source(body, chunk);
  return ParsePieces(source, how, sink, context);
}

size_t CompleteLinesLength(std::u16string_view text) {
  for (size_t i = text.size(); i >= 2; --i) {
    if (text[i - 1] == u'\n' && text[i - 2] == u'\r') return i;
  }
  return 0;
}

}  // namespace kiv
