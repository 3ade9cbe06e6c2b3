#include "persistence/body_parse.h"

#include <exception>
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

struct Piece {
  std::u16string_view text;
  std::vector<UidRecord> records;
  bool failed = false;
};

// One round: up to kPiecesPerThread * threads consecutive pieces, taken by the threads one at a
// time, so that a thread that starts late or is held up leaves its pieces to the others.
constexpr size_t kPiecesPerThread = 4;

struct Round {
  std::vector<Piece> pieces;
  size_t count = 0;
};

void ParsePiece(void* context, size_t index) {
  Piece& piece = static_cast<Round*>(context)->pieces[index];
  // Filled through a local vector, so that threads do not share the cache line of their
  // pieces' vectors; the vector keeps its capacity from round to round.
  std::vector<UidRecord> records;
  records.swap(piece.records);
  try {
    size_t position = 0;
    for (std::u16string_view line; NextLine(piece.text, position, line);) {
      records.push_back(ReadRecordLine(line));
    }
    piece.records.swap(records);
  } catch (const std::bad_alloc&) {
    piece.failed = true;
  }
}

// Hands a parsed round to the sink, in order; runs on the calling thread while the helpers
// parse the next round, so nothing it throws may leave it before they are joined.
struct Delivery {
  Round* round;
  RecordSink sink;
  void* context;
  HRESULT result = S_OK;
  std::exception_ptr thrown;
};

void Deliver(void* p) {
  auto& d = *static_cast<Delivery*>(p);
  try {
    for (size_t k = 0; k < d.round->count && SUCCEEDED(d.result); ++k) {
      Piece& piece = d.round->pieces[k];
      d.result = piece.failed ? E_OUTOFMEMORY : d.sink(d.context, piece.records);
      piece.records.clear();
    }
  } catch (...) {
    d.thrown = std::current_exception();
  }
}

}  // namespace

HRESULT ParseBody(std::u16string_view body, const BodyParse& how, RecordSink sink, void* context) {
  const unsigned threads = how.threads > 0 ? how.threads : 1;
  const size_t perRound = kPiecesPerThread * threads;
  const size_t pieceChars = how.pieceChars > 1 ? how.pieceChars : 2;
  Round rounds[2];
  try {
    rounds[0].pieces.resize(perRound);
    rounds[1].pieces.resize(perRound);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  size_t at = 0;
  auto cut = [&](Round& round) {
    round.count = 0;
    for (; round.count < perRound && at < body.size(); ++round.count) {
      const size_t end = PieceEnd(body, at, pieceChars);
      round.pieces[round.count].text = body.substr(at, end - at);
      round.pieces[round.count].failed = false;
      at = end;
    }
  };
  // Round k + 1 is parsed while round k goes to the sink.
  size_t current = 0;
  cut(rounds[current]);
  plat::ParallelFor(rounds[current].count, threads, &ParsePiece, &rounds[current]);
  while (rounds[current].count > 0) {
    Round& next = rounds[1 - current];
    cut(next);
    Delivery delivery{&rounds[current], sink, context, S_OK, nullptr};
    plat::ParallelFor(next.count, threads, &ParsePiece, &next, &Deliver, &delivery);
    if (delivery.thrown) std::rethrow_exception(delivery.thrown);
    if (FAILED(delivery.result)) return delivery.result;
    current = 1 - current;
  }
  return S_OK;
}

size_t CompleteLinesLength(std::u16string_view text) {
  for (size_t i = text.size(); i >= 2; --i) {
    if (text[i - 1] == u'\n' && text[i - 2] == u'\r') return i;
  }
  return 0;
}

}  // namespace kiv
