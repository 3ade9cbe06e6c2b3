/*
 * Gives scripts a late-bound form of the component: identifiers travel as decimal text, and
 * failures leave a readable error object on the calling thread. A call checks its arguments,
 * forwards to the owning object through object_, and turns the result into types a script can
 * hold. The bulk calls take a longer path: script lists become vectors, then typed arrays, then
 * the bulk interface's results become rows. Names and dispatch ids are resolved by a type
 * description that is loaded on first need and shared by all threads in typeInfo_. References are
 * counted by the owning object.
 */
#include "server/kiv_uid_tsb_automation.h"

#if defined(_WIN32)
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/type_library.h"
#include "server/automation_args.h"
#include "server/ikiv_uid_tsb_bulk.h"
#include "server/interface_args.h"
#include "store/uid_store.h"

namespace kiv {
namespace {

constexpr char16_t kSource[] = u"KivUidTsbIf.KivUidTsb";
// The upper end is 2^64 - 1. A script number is commonly a double, which holds every whole number
// exactly only up to 2^53, so large identifiers need the text form.
constexpr char16_t kIdRange[] = u"(decimal text \"1\" to \"18446744073709551615\")";

// Takes the eight hexadecimal digits from the highest to the lowest: for 0x80070057 the shift by
// 28 gives 8 and the shift by 0 gives 7. Leading zeros stay, so the text is 10 characters long in
// every case.
std::u16string Hex(HRESULT hr) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text = u"0x";
  const auto v = static_cast<uint32_t>(hr);
  for (int shift = 28; shift >= 0; shift -= 4) text.push_back(kDigits[(v >> shift) & 0xF]);
  return text;
}

// Puts an error object on the thread, "<method>: <text>", and gives `hr` back.
HRESULT Fail(HRESULT hr, const char16_t* method, const std::u16string& text) {
  ICreateErrorInfo* create = nullptr;
  // When no error object can be made the caller still gets `hr`, just without a description.
  if (SUCCEEDED(plat::CreateErrorInfo(&create))) {
    const std::u16string description = std::u16string(method) + u": " + text;
    // The same interface for which InterfaceSupportsErrorInfo answers S_OK.
    create->SetGUID(IID_IKivUidTsbAutomation);
    create->SetSource(const_cast<LPOLESTR>(reinterpret_cast<const wchar_t*>(kSource)));
    create->SetDescription(
        const_cast<LPOLESTR>(reinterpret_cast<const wchar_t*>(description.c_str())));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      // SetErrorInfo takes a reference of its own, so both references held here are released
      // afterwards.
      plat::SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return hr;
}

// The error of a failure that no argument of the automation layer explains.
HRESULT FailStore(HRESULT hr, const char16_t* method) {
  // Codes without a text of their own are shown as a number: E_UNEXPECTED reads "the store failed
  // with 0x8000FFFF".
  switch (hr) {
    case E_OUTOFMEMORY: return Fail(hr, method, u"memory ran out");
    case E_ACCESSDENIED:
      return Fail(hr, method, u"the data folder cannot be made ready (access denied)");
    case E_INVALIDARG: return Fail(hr, method, u"an argument is out of its range");
    default: return Fail(hr, method, u"the store failed with " + Hex(hr));
  }
}

// Callers return this before they read any input argument, since a result could not be delivered
// anyway.
HRESULT NoPlace(const char16_t* method) {
  return Fail(E_POINTER, method, u"there is no place for the result");
}

// An argument's text for a description: in quotes, and past 40 characters only its start
// and its length, so that a huge argument makes no huge description.
std::u16string Quote(std::u16string_view text) {
  constexpr size_t kShown = 40;
  // A text of 40 characters is shown whole; one of 45 is shown as its first 40, then "..." and
  // "(45 characters)".
  if (text.size() <= kShown) return u"\"" + std::u16string(text) + u"\"";
  return u"\"" + std::u16string(text.substr(0, kShown)) + u"...\" (" +
         IdText(static_cast<uint64_t>(text.size())) + u" characters)";
}

// An id argument: its whole text as an identifier other than 0.
HRESULT ParseId(BSTR text, const char16_t* method, const char16_t* argument, uint64_t* id) {
  const std::u16string_view view = IdArgText(text);
  if (!ParseIdText(view, id)) {
    return Fail(E_INVALIDARG, method, u"argument " + std::u16string(argument) + u": " +
                                          Quote(view) + u" is not a record identifier " +
                                          kIdRange);
  }
  // The text "0" parses as a number, so it gets past the check above and needs its own refusal and
  // message.
  if (*id == 0) {
    return Fail(E_INVALIDARG, method, u"argument " + std::u16string(argument) +
                                          u": 0 is no record identifier (0 is never handed out)");
  }
  return S_OK;
}

// One record's fields as GetUidInfo gives them; the name is the caller's to free.
struct RecordFields {
  LONG kind = 0;
  // Stays null when no record was found. SysFreeString accepts null, so a caller can free it
  // without a test.
  BSTR name = nullptr;
  DATE time1 = 0.0;
  DATE time2 = 0.0;
};

// The record of the identifier text `id`: S_OK with its fields, S_FALSE when there is none, or
// the failure, reported as `method`'s.
HRESULT FetchRecord(IKivUidTsb* object, BSTR id, const char16_t* method, RecordFields& f) {
  uint64_t value = 0;
  const HRESULT parsed = ParseId(id, method, u"id", &value);
  if (FAILED(parsed)) return parsed;
  // All four fields are fetched even for a caller that wants fewer, so f.name can hold a string
  // that the caller did not ask for and still has to free or hand on.
  const HRESULT hr =
      object->GetUidInfo(static_cast<LONGLONG>(value), &f.kind, &f.name, &f.time1, &f.time2);
  return FAILED(hr) ? FailStore(hr, method) : hr;
}

// A new BSTR of an identifier's text into *out; E_OUTOFMEMORY with *out null.
HRESULT IdResult(const char16_t* method, uint64_t id, BSTR* out) {
  // Callers get S_OK here whichever success code the store gave, so the identifier's text is what
  // carries the outcome to the script.
  const std::u16string text = IdText(id);
  *out = plat::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : FailStore(E_OUTOFMEMORY, method);
}

// Turns a success code into the script's yes or no: S_OK is true and S_FALSE is false. Failures
// also come out false, so callers test FAILED first and report those separately.
VARIANT_BOOL Bool(HRESULT hr) { return hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE; }

// A name argument of AddUid and UpdateUid: not empty, and one that a record can hold.
HRESULT CheckName(BSTR name, const char16_t* method) {
  // NameText also supplies the name that the object hands to the store, so the check sees exactly
  // the text that would be stored. A null BSTR and a text that starts with a NUL both count as
  // empty here.
  const std::u16string_view text = NameText(name);
  if (text.empty()) return Fail(E_INVALIDARG, method, u"argument name: the name is empty");
  if (!IsStorableName(text)) {
    return Fail(E_INVALIDARG, method,
                u"argument name: a tab or a CR LF pair cannot be stored in a name");
  }
  return S_OK;
}

// A property of a script object (DISPATCH_PROPERTYGET by name) into *out, which is VT_EMPTY.
HRESULT Property(IDispatch* object, const std::u16string& name, VARIANT* out) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(reinterpret_cast<const wchar_t*>(name.c_str()))};
  DISPID id = DISPID_UNKNOWN;
  // Late binding takes two steps: the name is turned into a dispatch id, and that id is then read
  // as a property without arguments.
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  return object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr);
}

// Walks a script's own array object (JScript's [a, b]): its length, then its elements "0",
// "1", ... in order, calling take(position, element, &why) for each (the element valid during
// the call only). The walk stops at the first element that is missing or that take refuses,
// so a huge length with nothing behind it costs one call. E_INVALIDARG with `problem`: the
// object is null, has no whole length (`notAList`), is longer than a list can be, or element N
// is missing (`missing`) or refused ("element N " + why).
template <typename Take>
HRESULT WalkScriptArray(IDispatch* array, Take take, const char16_t* notAList,
                        const char16_t* missing, std::u16string* problem) {
  if (array == nullptr) {
    *problem = u"is a null object";
    return E_INVALIDARG;
  }
  VARIANT length;
  plat::VariantInit(&length);
  uint64_t count = 0;
  const HRESULT hr = Property(array, u"length", &length);
  // The length is converted to a number before its variant is cleared, and the clearing happens on
  // both outcomes.
  const bool counted = SUCCEEDED(hr) && IdFromElement(length, &count);
  plat::VariantClear(&length);
  if (!counted) {
    *problem = notAList;
    return E_INVALIDARG;
  }
  // The count of a SAFEARRAY dimension is a 32-bit ULONG, so a longer list could not be passed on.
  if (count > ULONG{0xFFFFFFFF}) {
    *problem = u"is longer than a list can be";
    return E_INVALIDARG;
  }
  std::u16string why;
  for (uint64_t i = 0; i < count; ++i) {
    VARIANT element;
    plat::VariantInit(&element);
    // The position is turned into a property name. With a length of 3 and just two elements behind
    // it, the read of "2" fails and the walk ends with an error for element 2.
    const bool present = SUCCEEDED(Property(array, IdText(i), &element));
    const bool ok = present && take(static_cast<size_t>(i), element, &why);
    // Cleared before the outcome is looked at, so a refused element is freed too. This is why
    // `take` has to copy what it wants to keep.
    plat::VariantClear(&element);
    if (!ok) {
      *problem = u"element " + IdText(i) + u" " + (present ? why : std::u16string(missing));
      return E_INVALIDARG;
    }
  }
  return S_OK;
}

// The identifiers of a script's own array object, each an identifier text or a whole number.
HRESULT ReadScriptArray(IDispatch* array, std::vector<uint64_t>* ids, std::u16string* problem) {
  ids->clear();
  bool outOfMemory = false;
  const HRESULT hr = WalkScriptArray(
      array,
      [&](size_t, const VARIANT& element, std::u16string* why) {
        uint64_t id = 0;
        if (!IdFromElement(element, &id)) {
          *why = u"is not an identifier";
          return false;
        }
        // An exception must not pass through WalkScriptArray, which still has to clear the
        // element. The failure is noted in a flag, and false stops the walk in the normal way.
        try {
          ids->push_back(id);
        } catch (...) {
          outOfMemory = true;
          return false;
        }
        return true;
      },
      u"is not an array of identifiers", u"is not an identifier", problem);
  // Tested before hr, because the walk reports E_INVALIDARG for a stop caused by lack of memory
  // just as for a bad element. The problem text is dropped since it would blame the element.
  if (outOfMemory) {
    ids->clear();
    problem->clear();
    return E_OUTOFMEMORY;
  }
  // A refused list leaves nothing behind, not even the elements read before the bad one.
  if (FAILED(hr)) ids->clear();
  return hr;
}

// A list argument: a script array object (also by reference) or what ReadIdList takes.
HRESULT ReadList(const VARIANT& in, std::vector<uint64_t>* ids, std::u16string* problem) {
  const VARIANT* v = &in;
  // One level of reference is followed, the form in which a script engine may pass a variable.
  if (V_VT(v) == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
  if (V_VT(v) == VT_DISPATCH) return ReadScriptArray(v->pdispVal, ids, problem);
  if (V_VT(v) == (VT_BYREF | VT_DISPATCH)) {
    return ReadScriptArray(v->ppdispVal ? *v->ppdispVal : nullptr, ids, problem);
  }
  // ReadIdList gets the argument as it came, with its reference still around it.
  return ReadIdList(in, ids, problem);
}

// ---- The lists of the bulk methods.

// Walks the elements of a list argument in order, calling take(position, element, &why) for
// each (position from 0; the element is valid during the call only). A list is an array of
// VARIANT, VT_I4, VT_R8, VT_DATE or VT_BSTR (or a reference to one), or a script's own array
// object (its length, then its elements "0", "1", ...). E_INVALIDARG with `problem` when the
// argument is no list or take refuses an element ("element N " + why); a failing array or
// property call, passed on.
template <typename Take>
HRESULT WalkList(const VARIANT& in, Take take, std::u16string* problem) {
  const VARIANT* v = &in;
  if (V_VT(v) == (VT_BYREF | VT_VARIANT)) {
    // Unlike Deref, a null reference is reported with its own text here.
    if (v->pvarVal == nullptr) {
      *problem = u"is a null reference";
      return E_INVALIDARG;
    }
    v = v->pvarVal;
  }
  if (V_VT(v) == VT_DISPATCH || V_VT(v) == (VT_BYREF | VT_DISPATCH)) {
    IDispatch* array = V_VT(v) == VT_DISPATCH ? v->pdispVal
                                               : (v->ppdispVal ? *v->ppdispVal : nullptr);
    return WalkScriptArray(array, take, u"is not a list", u"is missing", problem);
  }
  std::u16string why;
  const VARTYPE vt = V_VT(v);
  SAFEARRAY* array = nullptr;
  if ((vt & VT_ARRAY) != 0) {
    // With VT_BYREF the variant holds the address of the caller's array pointer, which can itself
    // be null; that null is refused below.
    array = (vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : V_ARRAY(v);
  }
  const VARTYPE element = vt & VT_TYPEMASK;
  // The element type decides how the raw data is stepped through, so a type the switch below
  // cannot read is refused before the array is locked.
  if (array == nullptr || (element != VT_VARIANT && element != VT_I4 && element != VT_R8 &&
                           element != VT_DATE && element != VT_BSTR)) {
    *problem = u"is not a list";
    return E_INVALIDARG;
  }
  void* data = nullptr;
  size_t count = 0;
  LONG lower = 0;
  const HRESULT hr = LockVector(array, element, &data, &count, &lower, problem);
  // A success code other than S_OK means there is nothing to walk: the list counts as empty, and
  // `take` is not called. The unlock below belongs to the S_OK case alone.
  if (hr != S_OK) return SUCCEEDED(hr) ? S_OK : hr;
  for (size_t i = 0; i < count; ++i) {
    // Not cleared after use: a BSTR in it still belongs to the array, and VariantClear would free
    // it a second time.
    VARIANT view;  // the element as a variant that owns nothing
    plat::VariantInit(&view);
    V_VT(&view) = element;
    switch (element) {
      case VT_I4: view.lVal = static_cast<const LONG*>(data)[i]; break;
      case VT_R8: view.dblVal = static_cast<const double*>(data)[i]; break;
      case VT_DATE: view.date = static_cast<const DATE*>(data)[i]; break;
      case VT_BSTR: view.bstrVal = static_cast<BSTR*>(data)[i]; break;
      // Reached for VT_VARIANT, whose elements are passed straight from the array in the next
      // statement.
      default: break;
    }
    const VARIANT& e = element == VT_VARIANT ? static_cast<const VARIANT*>(data)[i] : view;
    if (!take(i, e, &why)) {
      // Unlocked on this way out too, since an array that stays locked cannot be destroyed by its
      // owner.
      plat::SafeArrayUnaccessData(array);
      *problem = u"element " + IdText(i) + u" " + why;
      return E_INVALIDARG;
    }
  }
  plat::SafeArrayUnaccessData(array);
  return S_OK;
}

// Follows one level of reference. A null reference comes back unchanged, and its callers then
// treat it as a type they do not know.
const VARIANT& Deref(const VARIANT& v) {
  return V_VT(&v) == (VT_BYREF | VT_VARIANT) && v.pvarVal != nullptr ? *v.pvarVal : v;
}

// A whole number in LONG's range: the integer types, or a double that is one.
bool LongOf(const VARIANT& in, int32_t* n) {
  const VARIANT& v = Deref(in);
  int64_t value = 0;
  switch (V_VT(&v)) {
    case VT_I1: value = v.cVal; break;
    case VT_UI1: value = v.bVal; break;
    case VT_I2: value = v.iVal; break;
    case VT_UI2: value = v.uiVal; break;
    case VT_I4: value = v.lVal; break;
    case VT_UI4: value = v.ulVal; break;
    case VT_I8: value = v.llVal; break;
    case VT_R8:
      // Written as a negated range test so that NaN, for which every comparison is false, is
      // refused. The range is checked before the cast, because casting a double too large for
      // int64_t is undefined. 7.0 gives 7, while 2.5 fails the floor test.
      if (!(v.dblVal >= -2147483648.0 && v.dblVal <= 2147483647.0) ||
          std::floor(v.dblVal) != v.dblVal) {
        return false;
      }
      value = static_cast<int64_t>(v.dblVal);
      break;
    default: return false;
  }
  // Matters for VT_UI4 and VT_I8, which can hold more than a LONG: 3000000000 is refused instead
  // of turning negative.
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *n = static_cast<int32_t>(value);
  return true;
}

// A time: a DATE, or a number of days as a DATE counts them.
bool DateOf(const VARIANT& in, DATE* d) {
  const VARIANT& v = Deref(in);
  // Numbers are taken as they stand, since a DATE is itself a double counting days: 1.5 is a day
  // and a half after its zero point. Text is refused, so no locale-dependent parsing takes place.
  switch (V_VT(&v)) {
    case VT_DATE: *d = v.date; return true;
    case VT_R8: *d = v.dblVal; return true;
    case VT_R4: *d = v.fltVal; return true;
    case VT_I2: *d = v.iVal; return true;
    case VT_I4: *d = v.lVal; return true;
    default: return false;
  }
}

// The fields of the records of one bulk call, read from its lists.
struct BulkLists {
  std::vector<int32_t> kinds;
  std::vector<std::u16string> names;
  std::vector<DATE> times1;
  std::vector<DATE> times2;
  std::vector<int32_t> states;
  // Tells a list of states that was left out from one that was given but is empty; the second must
  // still match the other lists in length.
  bool hasStates = false;
};

// Reads one list into `out` by `convert`, naming `argument` in the error.
template <typename T, typename Convert>
HRESULT ReadField(const char16_t* method, const char16_t* argument, const VARIANT& list,
                  std::vector<T>* out, Convert convert) {
  std::u16string problem;
  bool noMemory = false;  // no exception crosses WalkList, which may hold an array's lock
  const HRESULT hr = WalkList(
      list,
      [&](size_t, const VARIANT& e, std::u16string* why) {
        try {
          T value{};
          // `convert` fills `why` when it refuses, and WalkList puts the element's position in
          // front of it.
          if (!convert(e, &value, why)) return false;
          out->push_back(std::move(value));
          return true;
        } catch (const std::bad_alloc&) {
          noMemory = true;
          return false;
        }
      },
      &problem);
  // Has to come before the E_INVALIDARG test: running out of memory stopped the walk by refusing
  // an element, so hr says E_INVALIDARG then as well.
  if (noMemory) return FailStore(E_OUTOFMEMORY, method);
  // Here `problem` says what is wrong with the list, and the argument's name goes in front, as in
  // "argument kinds: element 2 is not a whole number (a kind)".
  if (hr == E_INVALIDARG) {
    return Fail(hr, method, u"argument " + std::u16string(argument) + u": " + problem);
  }
  return FAILED(hr) ? FailStore(hr, method) : S_OK;
}

// The lists of AddUids (adding) or FindUids, read and checked as AddUid and FindUid check
// their arguments; an error names the argument and the element.
HRESULT ReadBulkLists(const char16_t* method, bool adding, const VARIANT& kinds,
                      const VARIANT& names, const VARIANT& times1, const VARIANT* times2,
                      const VARIANT* states, BulkLists* lists) {
  // The reason is set in advance and matters only when false is returned.
  const auto kind = [](const VARIANT& e, int32_t* n, std::u16string* why) {
    *why = u"is not a whole number (a kind)";
    return LongOf(e, n);
  };
  const auto name = [adding](const VARIANT& in, std::u16string* n, std::u16string* why) {
    const VARIANT& e = Deref(in);
    if (V_VT(&e) != VT_BSTR) {
      *why = u"is not a text";
      return false;
    }
    const std::u16string_view text = NameText(e.bstrVal);
    // Applies to adding alone: a search may carry an empty or unstorable name, which goes on to
    // the store as it is.
    if (adding && text.empty()) {
      *why = u"is an empty name";
      return false;
    }
    if (adding && !IsStorableName(text)) {
      *why = u"holds a tab or a CR LF pair, which cannot be stored in a name";
      return false;
    }
    *n = std::u16string(text);
    return true;
  };
  const auto time = [adding](const VARIANT& e, DATE* d, std::u16string* why) {
    *why = u"is not a time";
    if (!DateOf(e, d)) return false;
    // A time of 0 is refused for adding, in both time lists, while a search passes it on.
    if (adding && *d == 0.0) {
      *why = u"is 0, no time";
      return false;
    }
    return true;
  };
  try {
    // The lists are read one after the other, so with several bad arguments the error names the
    // first one in this order.
    if (HRESULT hr = ReadField(method, u"kinds", kinds, &lists->kinds, kind); FAILED(hr)) {
      return hr;
    }
    if (HRESULT hr = ReadField(method, u"names", names, &lists->names, name); FAILED(hr)) {
      return hr;
    }
    if (HRESULT hr = ReadField(method, u"times1", times1, &lists->times1, time); FAILED(hr)) {
      return hr;
    }
    if (times2 != nullptr) {
      if (HRESULT hr = ReadField(method, u"times2", *times2, &lists->times2, time); FAILED(hr)) {
        return hr;
      }
    }
    if (states != nullptr) {
      lists->hasStates = true;
      const auto state = [](const VARIANT& e, int32_t* n, std::u16string* why) {
        *why = u"is not a whole number (a state)";
        return LongOf(e, n);
      };
      if (HRESULT hr = ReadField(method, u"states", *states, &lists->states, state);
          FAILED(hr)) {
        return hr;
      }
    }
  } catch (const std::bad_alloc&) {
    // Covers the texts and vectors built outside ReadField's own handler, so that no exception
    // reaches the script engine.
    return FailStore(E_OUTOFMEMORY, method);
  }
  // kinds is the measure for the other lists. With 3 kinds and 2 names the error reads "argument
  // names: 2 elements, but kinds has 3". Later steps pair the lists by position, which works only
  // with equal lengths.
  const size_t count = lists->kinds.size();
  const auto sameCount = [&](const char16_t* argument, size_t n) -> HRESULT {
    if (n == count) return S_OK;
    return Fail(E_INVALIDARG, method,
                u"argument " + std::u16string(argument) + u": " + IdText(n) +
                    u" elements, but kinds has " + IdText(count) +
                    u" (the lists of one call hold as many elements each)");
  };
  if (HRESULT hr = sameCount(u"names", lists->names.size()); FAILED(hr)) return hr;
  if (HRESULT hr = sameCount(u"times1", lists->times1.size()); FAILED(hr)) return hr;
  if (times2 != nullptr) {
    if (HRESULT hr = sameCount(u"times2", lists->times2.size()); FAILED(hr)) return hr;
  }
  // An empty list of states next to 3 kinds is refused here; states left out altogether skip the
  // check.
  if (lists->hasStates) {
    if (HRESULT hr = sameCount(u"states", lists->states.size()); FAILED(hr)) return hr;
  }
  return S_OK;
}

// A SAFEARRAY destroyed with its holder.
struct ArrayHolder {
  SAFEARRAY* array = nullptr;
  ArrayHolder() = default;
  // Copying is ruled out because two holders of one array would destroy it twice.
  ArrayHolder(const ArrayHolder&) = delete;
  ArrayHolder& operator=(const ArrayHolder&) = delete;
  ~ArrayHolder() {
    if (array != nullptr) plat::SafeArrayDestroy(array);
  }
};

// A one-dimensional array of `vt` from `values`, by put(element data, i); false when no memory.
template <typename T, typename Put>
bool MakeTyped(VARTYPE vt, const std::vector<T>& values, Put put, ArrayHolder* out) {
  // An empty vector is allowed and makes an array with 0 elements.
  SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), 0};
  out->array = plat::SafeArrayCreate(vt, 1, &bound);
  if (out->array == nullptr) return false;
  void* data = nullptr;
  // On each failure the array stays in `out`, whose destructor then destroys it.
  if (FAILED(plat::SafeArrayAccessData(out->array, &data))) return false;
  bool ok = true;
  // Stops at the first element that cannot be made. The unlock below still runs, because a locked
  // array cannot be destroyed.
  for (size_t i = 0; i < values.size() && ok; ++i) ok = put(data, i, values[i]);
  plat::SafeArrayUnaccessData(out->array);
  return ok;
}

bool MakeLongs(const std::vector<int32_t>& values, ArrayHolder* out) {
  return MakeTyped(VT_I4, values, [](void* d, size_t i, int32_t v) {
    static_cast<LONG*>(d)[i] = v;
    return true;
  }, out);
}

bool MakeDates(const std::vector<DATE>& values, ArrayHolder* out) {
  return MakeTyped(VT_DATE, values, [](void* d, size_t i, DATE v) {
    static_cast<DATE*>(d)[i] = v;
    return true;
  }, out);
}

bool MakeNames(const std::vector<std::u16string>& values, ArrayHolder* out) {
  return MakeTyped(VT_BSTR, values, [](void* d, size_t i, const std::u16string& v) {
    // When this fails a null is stored and the filling stops. SafeArrayCreate zeroes its data, so
    // the later slots are null as well, and destroying the array frees just the strings made so
    // far.
    BSTR b = plat::SysAllocStringLen(v.data(), static_cast<UINT>(v.size()));
    static_cast<BSTR*>(d)[i] = b;  // the array frees it
    return b != nullptr;
  }, out);
}

// The error of a bulk call the store refused: the record that caused it (the one whose result
// is not E_ABORT), or the call's failure.
HRESULT FailBulk(HRESULT hr, const char16_t* method, SAFEARRAY* results) {
  void* data = nullptr;
  LONG upper = -1;
  if (results != nullptr && SUCCEEDED(plat::SafeArrayGetUBound(results, 1, &upper)) &&
      SUCCEEDED(plat::SafeArrayAccessData(results, &data))) {
    const LONG* r = static_cast<const LONG*>(data);
    for (LONG i = 0; i <= upper; ++i) {
      // With the results E_ABORT, E_INVALIDARG, E_ABORT the loop passes over element 0 and reports
      // element 1. That record's own code becomes the result of the method in place of `hr`.
      if (FAILED(r[i]) && r[i] != E_ABORT) {
        // Copied before the unlock, after which the array's data must no longer be read.
        const HRESULT own = r[i];
        plat::SafeArrayUnaccessData(results);
        const std::u16string cause = own == E_INVALIDARG ? u"a field is out of its range"
                                                         : u"the store gives " + Hex(own);
        return Fail(own, method,
                    u"element " + IdText(static_cast<uint64_t>(i)) +
                        u" of the lists: the record is refused (" + cause +
                        u"); nothing was applied");
      }
    }
    plat::SafeArrayUnaccessData(results);
  }
  // Reached when there is no results array, when it cannot be read, or when no record in it stands
  // out as the cause.
  return FailStore(hr, method);
}

// The rows of a bulk call's result: (i, 0) the identifier's text, (i, 1) the result.
HRESULT BulkRows(const char16_t* method, SAFEARRAY* ids, SAFEARRAY* results, VARIANT* out) {
  LONG upper = -1;
  HRESULT hr = plat::SafeArrayGetUBound(ids, 1, &upper);
  if (FAILED(hr)) return FailStore(hr, method);
  // The upper bound is inclusive: 2 means three rows, and -1, the bound of an empty array with
  // lower bound 0, gives 0 rows.
  const ULONG n = static_cast<ULONG>(upper + 1);
  SAFEARRAYBOUND bounds[2] = {{n, 0}, {2, 0}};
  ArrayHolder rows;
  rows.array = plat::SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (rows.array == nullptr) return FailStore(E_OUTOFMEMORY, method);
  void* rowData = nullptr;
  void* idData = nullptr;
  void* resultData = nullptr;
  hr = plat::SafeArrayAccessData(rows.array, &rowData);
  if (FAILED(hr)) return FailStore(hr, method);
  hr = plat::SafeArrayAccessData(ids, &idData);
  if (SUCCEEDED(hr)) {
    hr = plat::SafeArrayAccessData(results, &resultData);
    // If the second lock fails, the first is undone at once, so that after this block either both
    // arrays are locked or neither is.
    if (FAILED(hr)) plat::SafeArrayUnaccessData(ids);
  }
  if (FAILED(hr)) {
    // SafeArrayDestroy refuses a locked array, so the lock goes before the holder's destructor
    // runs.
    plat::SafeArrayUnaccessData(rows.array);
    return FailStore(hr, method);
  }
  // The first index runs fastest: element (i, j) is i + j * n.
  VARIANT* e = static_cast<VARIANT*>(rowData);
  for (ULONG i = 0; i < n && SUCCEEDED(hr); ++i) {
    const std::u16string text = IdText(static_cast<const uint64_t*>(idData)[i]);
    BSTR b = plat::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (b == nullptr) {
      // Leaves the loop only, so the three unlocks below still run. The holder then destroys the
      // rows, including the texts already placed in them.
      hr = E_OUTOFMEMORY;
      break;
    }
    V_VT(&e[i]) = VT_BSTR;
    e[i].bstrVal = b;
    // The second column starts after all n texts: with n = 3, row 1 has its text in e[1] and its
    // result in e[4].
    V_VT(&e[n + i]) = VT_I4;
    e[n + i].lVal = static_cast<const LONG*>(resultData)[i];
  }
  plat::SafeArrayUnaccessData(results);
  plat::SafeArrayUnaccessData(ids);
  plat::SafeArrayUnaccessData(rows.array);
  if (FAILED(hr)) return FailStore(hr, method);
  // `out` is written only once nothing can fail any more, so a failure leaves it as the caller set
  // it.
  V_VT(out) = VT_ARRAY | VT_VARIANT;
  V_ARRAY(out) = rows.array;
  // The array belongs to `out` now; without this the holder would destroy it on return.
  rows.array = nullptr;
  return S_OK;
}

// A bulk call: the lists read, the typed arrays made, IKivUidTsbBulk called, the rows made.
HRESULT Bulk(IKivUidTsb* object, const char16_t* method, bool adding, const VARIANT& kinds,
             const VARIANT& names, const VARIANT& times1, const VARIANT* times2,
             const VARIANT* states, VARIANT* out) {
  BulkLists lists;
  if (HRESULT hr = ReadBulkLists(method, adding, kinds, names, times1, times2, states, &lists);
      FAILED(hr)) {
    return hr;
  }
  // Holders, so that the typed arrays are destroyed on every way out below.
  ArrayHolder k, n, t1, t2, s;
  bool made = false;
  try {
    // The chain stops at the first array that cannot be made. t2 stays null for a search, and s
    // stays null when no states were given, which is how AddUids learns that they were left out.
    made = MakeLongs(lists.kinds, &k) && MakeNames(lists.names, &n) &&
           MakeDates(lists.times1, &t1) && (!adding || MakeDates(lists.times2, &t2)) &&
           (!lists.hasStates || MakeLongs(lists.states, &s));
  } catch (const std::bad_alloc&) {
    made = false;
  }
  if (!made) return FailStore(E_OUTOFMEMORY, method);
  IKivUidTsbBulk* bulk = nullptr;
  // The bulk interface is part of the same object, so these calls work on the same store as the
  // single ones.
  HRESULT hr = object->QueryInterface(IID_IKivUidTsbBulk, reinterpret_cast<void**>(&bulk));
  if (FAILED(hr)) return FailStore(hr, method);
  ArrayHolder ids, results;
  hr = adding ? bulk->AddUids(k.array, n.array, t1.array, t2.array, s.array, &ids.array,
                              &results.array)
              : bulk->FindUids(k.array, n.array, t1.array, &ids.array, &results.array);
  bulk->Release();
  // A failing call may still have filled the results, and FailBulk looks there for the record to
  // blame.
  if (FAILED(hr)) return FailBulk(hr, method, results.array);
  if (ids.array == nullptr || results.array == nullptr) return FailStore(E_UNEXPECTED, method);
  return BulkRows(method, ids.array, results.array, out);
}

// An optional argument left out (or given as Empty or Null).
bool Missing(const VARIANT& in) {
  const VARIANT& v = Deref(in);
  // Script engines mark an omitted optional argument as VT_ERROR with this code. JScript's
  // undefined arrives as Empty and its null as Null, so passing either has the same effect as
  // leaving the argument out. An empty array is not missing.
  return (V_VT(&v) == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND) || V_VT(&v) == VT_EMPTY ||
         V_VT(&v) == VT_NULL;
}

}  // namespace

// typeInfo_ holds one reference of its own, taken when TypeInfo stored the pointer.
CKivUidTsbAutomation::~CKivUidTsbAutomation() {
  if (ITypeInfo* info = typeInfo_.load()) info->Release();
}

// Called from the owning object's QueryInterface. For an unknown interface it returns false and
// leaves *ppv alone, so the owner can go on with its other interfaces.
bool CKivUidTsbAutomation::Answer(REFIID riid, void** ppv) {
  if (IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IKivUidTsbAutomation)) {
    *ppv = static_cast<IKivUidTsbAutomation*>(this);
  } else if (IsEqualIID(riid, IID_ISupportErrorInfo)) {
    *ppv = static_cast<ISupportErrorInfo*>(&errors_);
  } else {
    return false;
  }
  // The parts have no count of their own: a reference to any of them keeps the whole object alive.
  object_->AddRef();
  return true;
}

HRESULT CKivUidTsbAutomation::QueryInterface(REFIID riid, void** ppv) {
  // Going back to the owner makes each part answer with the same set of interfaces and the same
  // IUnknown pointer, as COM's identity rule requires.
  return object_->QueryInterface(riid, ppv);
}
ULONG CKivUidTsbAutomation::AddRef() { return object_->AddRef(); }
ULONG CKivUidTsbAutomation::Release() { return object_->Release(); }

HRESULT CKivUidTsbAutomation::CErrorSupport::QueryInterface(REFIID riid, void** ppv) {
  return object_->QueryInterface(riid, ppv);
}
ULONG CKivUidTsbAutomation::CErrorSupport::AddRef() { return object_->AddRef(); }
ULONG CKivUidTsbAutomation::CErrorSupport::Release() { return object_->Release(); }
HRESULT CKivUidTsbAutomation::CErrorSupport::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IKivUidTsbAutomation) ? S_OK : S_FALSE;
}

// Gives a pointer without a reference for the caller: it stays valid as long as this object, and
// whoever hands it out adds a reference first. Several threads may load at the same time, but one
// result is kept.
ITypeInfo* CKivUidTsbAutomation::TypeInfo(HRESULT* hr) {
  if (ITypeInfo* info = typeInfo_.load()) return info;
  // The type library of the module that holds this code (the server library, or a test
  // program built with the same resources).
  const HMODULE module = plat::ModuleFromAddress(reinterpret_cast<const void*>(&Fail));
  std::u16string path(32768, u'\0');
  const DWORD n = plat::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  // GetModuleFileNameW gives 0 on failure and the full buffer size when the path was cut off; a
  // cut path would name the wrong file.
  if (n == 0 || n >= path.size()) {
    *hr = E_UNEXPECTED;
    return nullptr;
  }
  path.resize(n);
  ITypeLib* library = nullptr;
  *hr = plat::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
  if (FAILED(*hr)) return nullptr;
  ITypeInfo* info = nullptr;
  *hr = library->GetTypeInfoOfGuid(IID_IKivUidTsbAutomation, &info);
  // The type description keeps its library alive, so the library's own reference can go.
  library->Release();
  if (FAILED(*hr)) return nullptr;
  ITypeInfo* expected = nullptr;
  // The first thread to get here stores its pointer. For a later one the exchange fails and writes
  // the stored pointer into `expected`, which is then returned so that all threads use the same
  // description.
  if (!typeInfo_.compare_exchange_strong(expected, info)) {
    info->Release();  // another thread loaded it first
    return expected;
  }
  return info;
}

HRESULT CKivUidTsbAutomation::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CKivUidTsbAutomation::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  HRESULT hr = S_OK;
  ITypeInfo* own = TypeInfo(&hr);
  if (own == nullptr) return hr;
  // TypeInfo lends its pointer, while the caller of this method will release what it gets.
  own->AddRef();
  *info = own;
  return S_OK;
}

HRESULT CKivUidTsbAutomation::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (names == nullptr || ids == nullptr) return E_INVALIDARG;
  // The names are checked one by one because the type description is handed the whole array.
  for (UINT i = 0; i < count; ++i) {
    if (names[i] == nullptr) return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  ITypeInfo* info = TypeInfo(&hr);
  if (info == nullptr) return hr;
  return info->GetIDsOfNames(names, count, ids);
}

HRESULT CKivUidTsbAutomation::Invoke(DISPID id, REFIID riid, LCID, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* badArgument) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  // The dispatch reads the arrays by the counts: counts without their arrays are refused.
  if (params == nullptr || (params->cArgs != 0 && params->rgvarg == nullptr) ||
      (params->cNamedArgs != 0 && params->rgdispidNamedArgs == nullptr) ||
      params->cNamedArgs > params->cArgs) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  ITypeInfo* info = TypeInfo(&hr);
  if (info == nullptr) return hr;
  plat::SetErrorInfo(0, nullptr);  // no error object of an earlier call is taken for this one
  // The type description unpacks the arguments and calls the matching method of this interface. If
  // that method fails, the error object that Fail left on the thread is used to fill `exception`.
  return info->Invoke(static_cast<IKivUidTsbAutomation*>(this), id, flags, params, result,
                      exception, badArgument);
}

HRESULT CKivUidTsbAutomation::GetUidCount(LONG* count) {
  if (count == nullptr) return NoPlace(u"GetUidCount");
  const HRESULT hr = object_->GetUidCount(count);
  return FAILED(hr) ? FailStore(hr, u"GetUidCount") : S_OK;
}

HRESULT CKivUidTsbAutomation::GetDeletedUidCount(LONG* count) {
  if (count == nullptr) return NoPlace(u"GetDeletedUidCount");
  const HRESULT hr = object_->GetDeletedUidCount(count);
  return FAILED(hr) ? FailStore(hr, u"GetDeletedUidCount") : S_OK;
}

HRESULT CKivUidTsbAutomation::AddUid(LONG reserved, LONG kind, BSTR name, DATE time1,
                                     DATE time2, BSTR* id) {
  static constexpr char16_t kMethod[] = u"AddUid";
  if (id == nullptr) return NoPlace(kMethod);
  *id = nullptr;
  // The checks in this method exist for their messages: they name the argument at fault, whereas a
  // refusal by the store gives just a general text.
  if (const HRESULT bad = CheckName(name, kMethod); FAILED(bad)) return bad;
  if (time1 == 0.0) return Fail(E_INVALIDARG, kMethod, u"argument time1: 0 is no time");
  if (time2 == 0.0) return Fail(E_INVALIDARG, kMethod, u"argument time2: 0 is no time");
  LONGLONG found = 0;
  const HRESULT hr = object_->AddUid(reserved, kind, name, time1, time2, &found);
  if (FAILED(hr)) return FailStore(hr, kMethod);
  return IdResult(kMethod, static_cast<uint64_t>(found), id);
}

HRESULT CKivUidTsbAutomation::ListIds(const char16_t* method, bool deletedOnes, VARIANT* ids) {
  if (ids == nullptr) return NoPlace(method);
  plat::VariantInit(ids);
  VARIANT raw;
  plat::VariantInit(&raw);
  // Without identifiers the object answers S_FALSE and leaves `raw` empty. That is no failure
  // here: the list stays empty and is packed like any other.
  HRESULT hr = deletedOnes ? object_->GetDeletedUidList(&raw) : object_->GetUidList(&raw);
  if (FAILED(hr)) return FailStore(hr, method);
  std::vector<uint64_t> list;
  if (V_VT(&raw) != VT_EMPTY) {
    hr = UnpackIdList(raw, &list);
    // Cleared before the result is tested, so the array is freed on both ways out.
    plat::VariantClear(&raw);
    if (FAILED(hr)) return FailStore(hr, method);
  }
  hr = PackIdTexts(list, ids);
  return FAILED(hr) ? FailStore(hr, method) : S_OK;
}

HRESULT CKivUidTsbAutomation::GetUidList(VARIANT* ids) {
  return ListIds(u"GetUidList", /*deletedOnes=*/false, ids);
}

HRESULT CKivUidTsbAutomation::GetDeletedUidList(VARIANT* ids) {
  return ListIds(u"GetDeletedUidList", /*deletedOnes=*/true, ids);
}

HRESULT CKivUidTsbAutomation::FindUid(LONG reserved, LONG kind, BSTR name, DATE time1,
                                      BSTR* id) {
  static constexpr char16_t kMethod[] = u"FindUid";
  if (id == nullptr) return NoPlace(kMethod);
  *id = nullptr;
  LONGLONG found = 0;
  // The name and time are not checked here as in AddUid; a search with an empty name or a time of
  // 0 goes to the store unchanged.
  const HRESULT hr = object_->FindUid(reserved, kind, name, time1, &found);
  if (FAILED(hr)) return FailStore(hr, kMethod);
  // When the store succeeds but leaves the identifier at 0, the script gets the text "0" and no
  // error.
  return IdResult(kMethod, static_cast<uint64_t>(found), id);
}

HRESULT CKivUidTsbAutomation::GetUidInfo(BSTR id, VARIANT* kind, VARIANT* name, VARIANT* time1,
                                         DATE* time2) {
  static constexpr char16_t kMethod[] = u"GetUidInfo";
  if (kind) plat::VariantInit(kind);
  if (name) plat::VariantInit(name);
  if (time1) plat::VariantInit(time1);
  if (time2) *time2 = 0.0;
  if (!kind && !name && !time1 && !time2) return NoPlace(kMethod);
  RecordFields f;
  const HRESULT hr = FetchRecord(object_, id, kMethod, f);
  // An unknown record is no failure: the defaults in `f` are then delivered, which are kind 0, an
  // empty name and times of 0. GetUidRecord lets a script tell that case apart, as it returns
  // Empty.
  if (FAILED(hr)) return hr;
  BSTR n = f.name;
  if (kind) {
    V_VT(kind) = VT_I4;
    kind->lVal = f.kind;
  }
  if (name) {
    // A script then gets an empty text, not a null string.
    if (n == nullptr) n = plat::SysAllocString(u"");
    if (n == nullptr) return FailStore(E_OUTOFMEMORY, kMethod);
    V_VT(name) = VT_BSTR;
    name->bstrVal = n;
    n = nullptr;
  }
  // Frees the fetched name when the caller did not want it. After the handover above n is null and
  // this does nothing.
  plat::SysFreeString(n);
  if (time1) {
    V_VT(time1) = VT_DATE;
    time1->date = f.time1;
  }
  if (time2) *time2 = f.time2;
  return S_OK;
}

HRESULT CKivUidTsbAutomation::GetUidRecord(BSTR id, VARIANT* fields) {
  static constexpr char16_t kMethod[] = u"GetUidRecord";
  if (fields == nullptr) return NoPlace(kMethod);
  plat::VariantInit(fields);
  RecordFields f;
  const HRESULT hr = FetchRecord(object_, id, kMethod, f);
  if (FAILED(hr)) return hr;
  if (hr != S_OK) return S_OK;  // no such record: Empty
  BSTR n = f.name;
  // Four elements in the fixed order kind, name, time1, time2, each a variant of its own type.
  SAFEARRAYBOUND bound{4, 0};
  SAFEARRAY* array = plat::SafeArrayCreate(VT_VARIANT, 1, &bound);
  void* data = nullptr;
  if (array == nullptr || FAILED(plat::SafeArrayAccessData(array, &data))) {
    // The array has not taken the name yet, so it is freed separately.
    plat::SysFreeString(n);
    plat::SafeArrayDestroy(array);
    return FailStore(E_OUTOFMEMORY, kMethod);
  }
  VARIANT* e = static_cast<VARIANT*>(data);
  V_VT(&e[0]) = VT_I4;
  e[0].lVal = f.kind;
  V_VT(&e[1]) = VT_BSTR;
  e[1].bstrVal = n;  // the array owns it now
  V_VT(&e[2]) = VT_R8;  // the DATE's value: not every engine takes VT_DATE in an array
  e[2].dblVal = f.time1;
  V_VT(&e[3]) = VT_R8;
  e[3].dblVal = f.time2;
  plat::SafeArrayUnaccessData(array);
  V_VT(fields) = VT_ARRAY | VT_VARIANT;
  V_ARRAY(fields) = array;
  return S_OK;
}

HRESULT CKivUidTsbAutomation::DeleteUid(BSTR id, VARIANT_BOOL purge, VARIANT_BOOL* found) {
  static constexpr char16_t kMethod[] = u"DeleteUid";
  if (found == nullptr) return NoPlace(kMethod);
  *found = VARIANT_FALSE;
  uint64_t value = 0;
  HRESULT hr = ParseId(id, kMethod, u"id", &value);
  if (FAILED(hr)) return hr;
  hr = object_->DeleteUid(static_cast<LONGLONG>(value), purge);
  // Failures become errors, and `found` tells the success codes apart: true for S_OK, false for
  // S_FALSE.
  if (FAILED(hr)) return FailStore(hr, kMethod);
  *found = Bool(hr);
  return S_OK;
}

HRESULT CKivUidTsbAutomation::IsUidDeleted(BSTR id, LONG* deleted) {
  static constexpr char16_t kMethod[] = u"IsUidDeleted";
  if (deleted == nullptr) return NoPlace(kMethod);
  *deleted = 0;
  uint64_t value = 0;
  HRESULT hr = ParseId(id, kMethod, u"id", &value);
  if (FAILED(hr)) return hr;
  hr = object_->IsUidDeleted(static_cast<LONGLONG>(value), deleted);
  return FAILED(hr) ? FailStore(hr, kMethod) : S_OK;
}

HRESULT CKivUidTsbAutomation::DeleteUids(VARIANT ids, VARIANT_BOOL purge, VARIANT_BOOL* found) {
  static constexpr char16_t kMethod[] = u"DeleteUids";
  if (found == nullptr) return NoPlace(kMethod);
  *found = VARIANT_FALSE;
  std::vector<uint64_t> list;
  std::u16string problem;
  HRESULT hr = ReadList(ids, &list, &problem);
  // E_INVALIDARG comes with a text about the list in `problem`; other failures have none and get
  // the general wording.
  if (hr == E_INVALIDARG) return Fail(hr, kMethod, u"argument ids: " + problem);
  if (FAILED(hr)) return FailStore(hr, kMethod);
  if (list.empty()) return Fail(E_INVALIDARG, kMethod, u"argument ids: the list is empty");
  // The whole list is checked before the store sees it: 5, 0, 9 is refused because of element 1,
  // and 5 is not deleted either.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == 0) {
      return Fail(E_INVALIDARG, kMethod,
                  u"argument ids: element " + IdText(i) + u" is 0, no record identifier");
    }
  }
  VARIANT packed;
  plat::VariantInit(&packed);
  hr = PackIdList(list, &packed);
  // The list is not empty at this point, so S_FALSE from PackIdList means that the array could not
  // be created. It is turned into a failure, because otherwise the script would take it for
  // success.
  if (hr != S_OK) return FailStore(FAILED(hr) ? hr : E_OUTOFMEMORY, kMethod);
  hr = object_->DeleteUids(&packed, purge);
  // The object has copied the identifiers out of the array during the call, so it can be freed
  // whatever the result was.
  plat::VariantClear(&packed);
  if (FAILED(hr)) return FailStore(hr, kMethod);
  *found = Bool(hr);
  return S_OK;
}

HRESULT CKivUidTsbAutomation::UpdateUid(BSTR id, LONG kind, BSTR name, DATE time1,
                                        BSTR* idOut) {
  static constexpr char16_t kMethod[] = u"UpdateUid";
  if (idOut == nullptr) return NoPlace(kMethod);
  *idOut = nullptr;
  uint64_t value = 0;
  HRESULT hr = ParseId(id, kMethod, u"id", &value);
  if (FAILED(hr)) return hr;
  if (const HRESULT bad = CheckName(name, kMethod); FAILED(bad)) return bad;
  // Checked after the identifier and the name, so an error about either of those comes first.
  if (kind == 0) return Fail(E_INVALIDARG, kMethod, u"argument kind: 0 is no kind");
  LONGLONG found = 0;
  hr = object_->UpdateUid(static_cast<LONGLONG>(value), kind, name, time1, &found);
  if (FAILED(hr)) return FailStore(hr, kMethod);
  return IdResult(kMethod, static_cast<uint64_t>(found), idOut);
}

HRESULT CKivUidTsbAutomation::SetUidState(BSTR id, LONG mask, LONG state,
                                          VARIANT_BOOL* changed) {
  static constexpr char16_t kMethod[] = u"SetUidState";
  if (changed == nullptr) return NoPlace(kMethod);
  *changed = VARIANT_FALSE;
  uint64_t value = 0;
  HRESULT hr = ParseId(id, kMethod, u"id", &value);
  if (FAILED(hr)) return hr;
  // Refused here to give the script a reason; the object would answer the same code without naming
  // the argument.
  if (mask == 0) {
    return Fail(E_INVALIDARG, kMethod, u"argument mask: 0 names no state (1 is deleted)");
  }
  hr = object_->SetUidState(static_cast<LONGLONG>(value), mask, state);
  if (FAILED(hr)) return FailStore(hr, kMethod);
  *changed = Bool(hr);
  return S_OK;
}

HRESULT CKivUidTsbAutomation::Flush(VARIANT reserved, VARIANT_BOOL* saved) {
  static constexpr char16_t kMethod[] = u"Flush";
  if (saved == nullptr) return NoPlace(kMethod);
  *saved = VARIANT_FALSE;
  // The object ignores the reserved value. A success other than S_OK reaches the script as false,
  // without an error.
  const HRESULT hr = object_->Flush(&reserved);
  if (FAILED(hr)) return FailStore(hr, kMethod);
  *saved = Bool(hr);
  return S_OK;
}

HRESULT CKivUidTsbAutomation::AddUids(VARIANT kinds, VARIANT names, VARIANT times1,
                                      VARIANT times2, VARIANT states, VARIANT* results) {
  static constexpr char16_t kMethod[] = u"AddUids";
  if (results == nullptr) return NoPlace(kMethod);
  // Emptied before the lists are read, so a failing call leaves Empty behind.
  plat::VariantInit(results);
  // The pointers refer to this method's own by-value arguments, which outlive the call. times2 is
  // passed in every case and must therefore be a list, while states may be left out.
  return Bulk(object_, kMethod, /*adding=*/true, kinds, names, times1, &times2,
              Missing(states) ? nullptr : &states, results);
}

HRESULT CKivUidTsbAutomation::FindUids(VARIANT kinds, VARIANT names, VARIANT times1,
                                       VARIANT* results) {
  static constexpr char16_t kMethod[] = u"FindUids";
  if (results == nullptr) return NoPlace(kMethod);
  plat::VariantInit(results);
  // The two nulls stand for times2 and states, which a search does not have; Bulk then neither
  // reads them nor makes arrays for them.
  return Bulk(object_, kMethod, /*adding=*/false, kinds, names, times1, nullptr, nullptr,
              results);
}

}  // namespace kiv
#endif
