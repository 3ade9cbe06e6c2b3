#pragma once
// The records of a data-file body, parsed on several threads.
//
// ParseBody gives exactly the records of ReadRecordLine over SplitLines(body), in file order.
// The body is cut after CR LF pairs into pieces of about `pieceChars` code units (every CR LF
// pair ends a line or lies in a run between lines, so no line spans a cut); rounds of up to
// 4 * `threads` pieces are parsed at the same time and handed to `sink` on the calling thread,
// one piece at a time, in file order, while the next round is being parsed. At most two
// rounds' records exist beside what the sink keeps (with the defaults, about 2 * 4 * threads *
// 2,300 records). The sink may move the records out of the vector.
//
// Results: S_OK; E_OUTOFMEMORY when a piece could not be parsed for lack of memory (the sink
// has then received the pieces before it and no other); any failure the sink returns, which
// ends the parse. What the sink throws passes through, after every thread has ended.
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

// The length of the longest prefix of `text` that ends just after a CR LF pair; 0 when there is
// none (a line longer than the text, or no line end yet). Parsing that prefix and then the rest
// of the body gives the records of the whole, so a body can be read and parsed in pieces of
// bounded size, each piece's text after the cut carried over to the front of the next.
size_t CompleteLinesLength(std::u16string_view text);

}  // namespace kiv
