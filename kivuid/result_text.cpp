#include "kivuid/result_text.h"

#include "platform/last_error.h"
#include "platform/text.h"

namespace kiv::cli {

namespace {

// Both tables use this type, but `code` differs: the whole HRESULT in kResults, the bare Win32
// number in kErrors.
struct Known {
  uint32_t code;
  const char* name;
  const char* meaning;
};

// HRESULTs that the store, the component runtime and the automation calls give.
constexpr Known kResults[] = {
    {0x00000000u, "S_OK", "done"},
    {0x00000001u, "S_FALSE", "nothing found, nothing to do or nothing changed"},
    {0x80004001u, "E_NOTIMPL", "not implemented"},
    {0x80004002u, "E_NOINTERFACE", "the object does not have the interface asked for"},
    {0x80004003u, "E_POINTER", "a required out-argument is missing"},
    {0x80004004u, "E_ABORT", "the operation was aborted"},
    {0x80004005u, "E_FAIL", "unspecified failure"},
    {0x8000FFFFu, "E_UNEXPECTED", "catastrophic failure"},
    {0x80070005u, "E_ACCESSDENIED", "access is denied"},
    {0x8007000Eu, "E_OUTOFMEMORY", "memory ran out"},
    {0x80070057u, "E_INVALIDARG", "an argument is out of its range"},
    {0x80040110u, "CLASS_E_NOAGGREGATION", "the class does not support aggregation"},
    {0x80040111u, "CLASS_E_CLASSNOTAVAILABLE", "the library does not serve this class"},
    {0x80040154u, "REGDB_E_CLASSNOTREG", "the class is not registered"},
    {0x80040150u, "REGDB_E_READREGDB",
     "the registry cannot be read (damaged, or refused: a hive or its folder that another "
     "account could have written)"},
    {0x800B0004u, "TRUST_E_SUBJECT_NOT_TRUSTED",
     "the server library is refused: another account than its owner and root could have "
     "written it or its folder, or it is not named by its full path"},
    {0x80040200u, "SELFREG_E_TYPELIB", "the type library could not be registered"},
    {0x80040201u, "SELFREG_E_CLASS", "the class could not be registered"},
    {0x800401F0u, "CO_E_NOTINITIALIZED", "the component runtime is not initialised"},
    {0x80010106u, "RPC_E_CHANGED_MODE", "the thread is in another apartment model"},
    {0x8002000Du, "DISP_E_ARRAYISLOCKED", "the array is locked"},
    {0x80020008u, "DISP_E_BADVARTYPE", "bad variant type"},
};

// Win32 errors that the file, folder and library calls give, with the system's texts.
constexpr Known kErrors[] = {
    {2, "ERROR_FILE_NOT_FOUND", "The system cannot find the file specified."},
    {3, "ERROR_PATH_NOT_FOUND", "The system cannot find the path specified."},
    {4, "ERROR_TOO_MANY_OPEN_FILES", "The system cannot open the file."},
    {5, "ERROR_ACCESS_DENIED", "Access is denied."},
    {6, "ERROR_INVALID_HANDLE", "The handle is invalid."},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "Not enough memory resources are available to process this command."},
    {13, "ERROR_INVALID_DATA", "The data is invalid."},
    {14, "ERROR_OUTOFMEMORY", "Not enough memory resources are available to complete this operation."},
    {19, "ERROR_WRITE_PROTECT", "The media is write protected."},
    {21, "ERROR_NOT_READY", "The device is not ready."},
    {29, "ERROR_WRITE_FAULT", "The system cannot write to the specified device."},
    {30, "ERROR_READ_FAULT", "The system cannot read from the specified device."},
    {32, "ERROR_SHARING_VIOLATION", "The process cannot access the file because it is being used by another process."},
    {33, "ERROR_LOCK_VIOLATION", "The process cannot access the file because another process has locked a portion of the file."},
    {39, "ERROR_HANDLE_DISK_FULL", "The disk is full."},
    {50, "ERROR_NOT_SUPPORTED", "The request is not supported."},
    {53, "ERROR_BAD_NETPATH", "The network path was not found."},
    {80, "ERROR_FILE_EXISTS", "The file exists."},
    {336, "ERROR_DIRECTORY_NOT_SUPPORTED", "An operation is not supported on a directory."},
    {87, "ERROR_INVALID_PARAMETER", "The parameter is incorrect."},
    {109, "ERROR_BROKEN_PIPE", "The pipe has been ended."},
    {110, "ERROR_OPEN_FAILED", "The system cannot open the device or file specified."},
    {112, "ERROR_DISK_FULL", "There is not enough space on the disk."},
    {123, "ERROR_INVALID_NAME", "The filename, directory name, or volume label syntax is incorrect."},
    {126, "ERROR_MOD_NOT_FOUND", "The specified module could not be found."},
    {127, "ERROR_PROC_NOT_FOUND", "The specified procedure could not be found."},
    {183, "ERROR_ALREADY_EXISTS", "Cannot create a file when that file already exists."},
    {193, "ERROR_BAD_EXE_FORMAT", "The file is not a valid application."},
    {206, "ERROR_FILENAME_EXCED_RANGE", "The filename or extension is too long."},
    {223, "ERROR_FILE_TOO_LARGE", "The file size exceeds the limit allowed and cannot be saved."},
    {267, "ERROR_DIRECTORY", "The directory name is invalid."},
    {1314, "ERROR_PRIVILEGE_NOT_HELD", "A required privilege is not held by the client."},
    {1460, "ERROR_TIMEOUT", "This operation returned because the timeout period expired."},
};

std::u16string Hex(uint32_t v) {
  constexpr char16_t digits[] = u"0123456789ABCDEF";
  std::u16string out = u"0x";
  // Takes four bits at a time from the top, so there are always eight digits: 5 gives 0x00000005.
  // `shift` must be signed, because the loop ends when it reaches -4.
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(v >> shift) & 0xF]);
  return out;
}

// The code comes separately because an entry of kErrors holds only the low half, while the message
// shows the full HRESULT.
std::u16string Words(const Known& k, uint32_t code) {
  return plat::Utf8ToUtf16(k.name) + u" (" + Hex(code) + u"): " + plat::Utf8ToUtf16(k.meaning);
}

}  // namespace

std::u16string ResultText(HRESULT hr) {
  // The unsigned form matches the table's literals and makes the masks below work on plain bits.
  const uint32_t code = static_cast<uint32_t>(hr);
  // This table must come first. 0x80070005 and 0x80070057 also carry the Win32 errors 5 and 87 of
  // the second table, and the texts here are the ones wanted for them.
  for (const Known& k : kResults) {
    if (k.code == code) return Words(k, code);
  }
  // An upper half of 0x8007 marks a failure that wraps a Win32 error, with the error number in the
  // low 16 bits. 0x80070020 gives 32, which is found as ERROR_SHARING_VIOLATION.
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    for (const Known& k : kErrors) {
      if (k.code == (code & 0xFFFFu)) return Words(k, code);
    }
    // A number without an entry is shown in decimal too: 0x80070040 gives "system error 64
    // (0x80070040)".
    return u"system error " + plat::Utf8ToUtf16(std::to_string(code & 0xFFFFu)) + u" (" +
           Hex(code) + u")";
  }
  // The sign bit of an HRESULT marks failure, so 0x80040155 reads "failure 0x80040155" and 2 reads
  // "result 0x00000002".
  return (hr < 0 ? u"failure " : u"result ") + Hex(code);
}

}  // namespace kiv::cli
