#include "persistence/body_parse.h"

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

struct Round {
  Piece* pieces;
};

void ParsePiece(void* context, size_t index) {
  Piece& piece = static_cast<Round*>(context)->pieces[index];
  try {
    const std::vector<std::u16string_view> lines = SplitLines(piece.text);
    piece.records.reserve(lines.size());
    for (std::u16string_view line : lines) piece.records.push_back(ReadRecordLine(line));
  } catch (const std::bad_alloc&) {
    piece.records = {};
    piece.failed = true;
  }
}

}  // namespace

HRESULT ParseBody(std::u16string_view body, const BodyParse& how, RecordSink sink, void* context) {
  const unsigned threads = how.threads > 0 ? how.threads : 1;
  const size_t pieceChars = how.pieceChars > 1 ? how.pieceChars : 2;
  std::vector<Piece> pieces;
  try {
    pieces.resize(threads);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  size_t at = 0;
  while (at < body.size()) {
    size_t count = 0;
    for (; count < threads && at < body.size(); ++count) {
      const size_t end = PieceEnd(body, at, pieceChars);
      pieces[count].text = body.substr(at, end - at);
      pieces[count].failed = false;
      at = end;
    }
    Round round{pieces.data()};
    plat::ParallelFor(count, threads, &ParsePiece, &round);
    for (size_t k = 0; k < count; ++k) {
      if (pieces[k].failed) return E_OUTOFMEMORY;
      const HRESULT hr = sink(context, pieces[k].records);
      pieces[k].records.clear();
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

}  // namespace kiv
