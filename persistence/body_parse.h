#pragma once
// The records of a data-file body, parsed on several threads.
//
// ParseBody gives exactly the records of ReadRecordLine over SplitLines(body), in file order.
// The body is cut after CR LF pairs into sub-pieces of about `pieceChars` code units (every
// CR LF pair ends a line or lies in a run between lines, so no line spans a cut). ParsePieces
// does the same for a body that arrives in pieces (the data file, read a piece at a time).
//
// The work runs on `threads` threads that live for the whole call: the calling thread and up
// to threads - 1 started ones (plat::ParallelFor). Up to kBodySlots pieces are in hand at a time:
// while the sub-pieces of one are parsed, the next ones are read and followed (the source's
// ordered work on a piece, the data file's digest), and the parsed sub-pieces go to `sink`, one
// at a time, in file order, on the calling thread. So beside what the sink keeps, at most
// kBodySlots pieces and their records exist (with the defaults, 4 sub-pieces of about 2,300 records
// each per piece). The sink may move the records out of the vector.
//
// Results: S_OK; E_OUTOFMEMORY when a sub-piece could not be parsed for lack of memory (the sink
// has then received the sub-pieces before it and no other); the failure of a piece's read;
// any failure the sink returns, which ends the parse. What the sink throws passes through,
// after every thread has ended.
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/types.h"
#include "store/uid_record.h"

namespace kiv {

struct BodyParse {
  unsigned threads = 1;
  size_t pieceChars = size_t{1} << 18;
};

using RecordSink = HRESULT (*)(void* context, std::vector<UidRecord>& records);

HRESULT ParseBody(std::u16string_view body, const BodyParse& how, RecordSink sink, void* context);

// The same with any callable HRESULT(std::vector<UidRecord>&).
template <class Sink>
HRESULT ParseBody(std::u16string_view body, const BodyParse& how, Sink&& sink) {
  auto call = [](void* context, std::vector<UidRecord>& records) -> HRESULT {
    return (*static_cast<std::remove_reference_t<Sink>*>(context))(records);
  };
  return ParseBody(body, how, call, &sink);
}

// A body that arrives in pieces. Both calls come one at a time, each kind in body order, from
// any of the parse's threads; neither may throw.
class CBodyPieces {
 public:
  // What a piece is held in between its read and the end of its parse; the parse keeps kBodySlots.
  struct Slot {
    std::vector<char16_t> buffer;  // the source's storage for the piece, kept from piece to piece
    std::u16string_view text;      // whole lines (the body's last piece may end without CR LF)
    size_t from = 0, bytes = 0;    // for Follow: the bytes of the buffer this piece brought
  };

  // The next piece into `slot`: S_OK with its text (which may be empty); S_FALSE when no piece
  // is left; a failure ends the parse.
  virtual HRESULT Read(Slot& slot) = 0;
  // After Read of `slot` gave S_OK, in the order of the reads: the source's ordered work on the
  // piece, beside the parse of its text and the reads of the next pieces. The slot is not
  // reused before it returns.
  virtual void Follow(const Slot& /*slot*/) {}

 protected:
  ~CBodyPieces() = default;
};

inline constexpr size_t kBodySlots = 4;

HRESULT ParsePieces(CBodyPieces& source, const BodyParse& how, RecordSink sink, void* context);

template <class Sink>
HRESULT ParsePieces(CBodyPieces& source, const BodyParse& how, Sink&& sink) {
  auto call = [](void* context, std::vector<UidRecord>& records) -> HRESULT {
    return (*static_cast<std::remove_reference_t<Sink>*>(context))(records);
  };
  return ParsePieces(source, how, call, &sink);
}

// The length of the longest prefix of `text` that ends just after a CR LF pair; 0 when there is
// none (a line longer than the text, or no line end yet). Parsing that prefix and then the rest
// of the body gives the records of the whole, so a body can be read and parsed in pieces of
// bounded size, each piece's text after the cut carried over to the front of the next.
size_t CompleteLinesLength(std::u16string_view text);

}  // namespace kiv
