#pragma once
// Result codes in words, for kivuid's messages: the code's name, its value and what it means,
// as "E_INVALIDARG (0x80070057): an argument is out of its range". A system error carried in
// an HRESULT is named by its Win32 name with the system's text for it.
#include <string>

#include "platform/types.h"

namespace kiv::cli {

std::u16string ResultText(HRESULT hr);

}  // namespace kiv::cli
