#pragma once
// The progress bar of long work (import, export, check) on the error stream, redrawn at every
// whole percent; shown only when the error stream is a terminal, the work has at least 1000
// steps and --quiet was not given.
#include <cstddef>
#include <string>

#include "kivuid/command.h"
#include "kivuid/values.h"

namespace kiv::cli {

// Removes its bar when it goes out of scope.
class CProgress {
 public:
  // `rowsOnTerminal`: the work writes its rows to standard output, so the bar is not shown when
  // that is the same terminal.
  CProgress(const Invocation& inv, const char16_t* what, size_t total, bool rowsOnTerminal = false)
      : inv_(inv), what_(what), total_(total),
        shown_(inv.env.errIsTerminal && !inv.quiet && total >= kLongWork &&
               !(rowsOnTerminal && inv.env.outIsTerminal)) {}
  ~CProgress() { Clear(); }
  CProgress(const CProgress&) = delete;
  CProgress& operator=(const CProgress&) = delete;

  // Removes the bar, so that a message can take its line.
  void Clear() {
    if (shown_ && drawn_) inv_.env.err(u"\r" + std::u16string(kWidth + 40, u' ') + u"\r");
    drawn_ = false;
  }

  void At(size_t done) {
    if (!shown_) return;
    const size_t percent = done * 100 / total_;
    if (drawn_ && percent == percent_) return;
    percent_ = percent;
    drawn_ = true;
    const size_t filled = percent * kWidth / 100;
    inv_.env.err(std::u16string(1, u'\r') + what_ + u" [" + std::u16string(filled, u'#') +
                 std::u16string(kWidth - filled, u' ') + u"] " + DecimalText(percent) + u"% " +
                 DecimalText(done) + u"/" + DecimalText(total_));
  }

 private:
  static constexpr size_t kLongWork = 1000;  // lines or records
  static constexpr size_t kWidth = 30;
  const Invocation& inv_;
  const char16_t* what_;
  size_t total_;
  bool shown_;
  bool drawn_ = false;
  size_t percent_ = 0;
};

}  // namespace kiv::cli
