// The server as its clients see it: registered by the platform's own tool (regsvr32 under
// wine; on linux the child program through the platform's library calls), then created with
// CoCreateInstance only. Each registration case runs the tool as a real child process in this
// program's private machine (wine prefix or machine root).
#if !defined(_WIN32)
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/root.h"
#include "tests/support/forked_child.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/automation.h"
#include "platform/class_loader.h"
#include "platform/com.h"
#include "platform/marshal.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "server/ikiv_uid_tsb.h"
#include "server/ikiv_uid_tsb_bulk.h"
#include "tests/server/client/run_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/registry_helpers.h"
#include "tests/support/hresult.h"

namespace {

using kivtest::KeyExists;
using kivtest::ReadString;

// The library as the registry names it.
std::string Library() {
#if defined(_WIN32)
  std::string path = "Z:" KIV_SERVER_LIBRARY;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
#else
  return KIV_SERVER_LIBRARY;
#endif
}

std::string Child() {
#if defined(_WIN32)
  return kivtest::ProgramDirectory() + "server_child.exe";
#else
  return kivtest::ProgramDirectory() + "server_child";
#endif
}

int RunChild(std::vector<std::string> args) { return kivtest::RunProgram(Child(), args); }

// The platform's registration tool: regsvr32 on Windows; the child program elsewhere.
int Register() {
#if defined(_WIN32)
  return kivtest::RunProgram("C:\\windows\\system32\\regsvr32.exe", {"/s", Library()});
#else
  return RunChild({"register", Library()});
#endif
}
int Unregister() {
#if defined(_WIN32)
  return kivtest::RunProgram("C:\\windows\\system32\\regsvr32.exe", {"/s", "/u", Library()});
#else
  return RunChild({"unregister", Library()});
#endif
}
int RegisterPerUser(bool install) {
#if defined(_WIN32)
  std::vector<std::string> args = {"/s", "/n", "/i:user", Library()};
  if (!install) args.insert(args.begin() + 1, "/u");
  return kivtest::RunProgram("C:\\windows\\system32\\regsvr32.exe", args);
#else
  return RunChild({"install", Library(), install ? "1" : "0", "user"});
#endif
}

const std::u16string kClsid = kiv::kClsidKivUidTsbText;
const std::u16string kIid = kiv::kIidIKivUidTsbText;
const std::u16string kBulkIid = kiv::kIidIKivUidTsbBulkText;
const std::u16string kAppId = kiv::kAppIdText;
const std::u16string kMachineClasses = u"Software\\Classes\\";
const std::u16string kUserClasses = u"Software\\Classes\\";

std::u16string Text(HKEY root, const std::u16string& path, const char16_t* name) {
  std::u16string text;
  const LSTATUS s = ReadString(root, path, name, &text);
  return s == ERROR_SUCCESS ? text : u"<error " + plat::Utf8ToUtf16(std::to_string(s)) + u">";
}

bool ClassRegistered(HKEY root) {
  return KeyExists(root, u"Software\\Classes\\CLSID\\" + kClsid);
}

// The keys of the application and class scripts below `root`'s classes.
void ExpectServerKeys(HKEY root) {
  const std::u16string c = u"Software\\Classes\\";
  EXPECT_EQ(u"KivUidTsbIf", Text(root, c + u"AppID\\" + kAppId, u""));
  EXPECT_EQ(kAppId, Text(root, c + u"AppID\\KivUidTsbIf.DLL", u"AppID"));
  EXPECT_EQ(u"KivUidTsb Class", Text(root, c + u"CLSID\\" + kClsid, u""));
  const std::u16string server = c + u"CLSID\\" + kClsid + u"\\InprocServer32";
  EXPECT_EQ(plat::Utf8ToUtf16(Library()), Text(root, server, u""));
  EXPECT_EQ(u"Both", Text(root, server, u"ThreadingModel"));
}

// The library's five entry points, found by name as the class loader and the registration
// tools find them.
const char* const kEntryPoints[] = {"DllCanUnloadNow", "DllGetClassObject", "DllInstall",
                                    "DllRegisterServer", "DllUnregisterServer"};

#if defined(_WIN32)
// The library name and the exported names of a 64-bit image's export table, read from the
// file as a linker or a loader reads it; false when the image does not have one.
bool ReadExportTable(const std::string& image, std::string* library,
                     std::vector<std::string>* names) {
  auto u16 = [&](size_t at) -> uint32_t {
    return at + 2 <= image.size() ? static_cast<uint8_t>(image[at]) |
                                        static_cast<uint8_t>(image[at + 1]) << 8
                                  : 0;
  };
  auto u32 = [&](size_t at) -> uint32_t { return u16(at) | u16(at + 2) << 16; };
  const size_t pe = u32(0x3C);
  if (image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return false;
  const size_t sections = u16(pe + 6), optional = pe + 24, optionalSize = u16(pe + 20);
  if (u16(optional) != 0x20B) return false;  // PE32+
  const uint32_t exportRva = u32(optional + 112);
  auto offsetOf = [&](uint32_t rva) -> size_t {
    for (size_t i = 0; i < sections; ++i) {
      const size_t h = optional + optionalSize + 40 * i;
      const uint32_t va = u32(h + 12), size = std::max(u32(h + 8), u32(h + 16));
      if (rva >= va && rva < va + size) return rva - va + u32(h + 20);
    }
    return image.size();
  };
  auto text = [&](uint32_t rva) {
    const size_t at = offsetOf(rva);
    return at < image.size() ? std::string(image.c_str() + at) : std::string();
  };
  if (exportRva == 0) return false;
  const size_t dir = offsetOf(exportRva);
  *library = text(u32(dir + 12));
  const uint32_t count = u32(dir + 24), table = u32(dir + 32);
  for (uint32_t i = 0; i < count; ++i) names->push_back(text(u32(offsetOf(table) + 4 * i)));
  return true;
}
#endif

TEST(LibraryFile, ExportsItsEntryPointsByNameAndCarriesItsResources) {
  const std::u16string path = plat::Utf8ToUtf16(Library());
  HMODULE module = plat::LoadLibraryExW(path.c_str(), nullptr, 0);
  ASSERT_NE(nullptr, module);
  for (const char* name : kEntryPoints) {
    EXPECT_NE(nullptr, plat::GetProcAddress(module, name)) << name;
  }
#if defined(_WIN32)
  std::string library;
  std::vector<std::string> names;
  std::string image;
  ASSERT_TRUE(kivtest::ReadFileBytes(plat::Utf8ToUtf16(Library()), &image));
  ASSERT_TRUE(ReadExportTable(image, &library, &names));
  EXPECT_EQ("KivUidTsbIf64.dll", library);
  EXPECT_EQ(std::vector<std::string>(std::begin(kEntryPoints), std::end(kEntryPoints)), names)
      << "the five entry points by name and nothing else";
  // String 100 is the fifth of the sixteen counted strings of table block 7.
  std::string block;
  ASSERT_TRUE(plat::LoadResourceBytes(module, u"#6", 7, &block));
  size_t at = 0;
  for (int i = 0; i < 4 && at + 2 <= block.size(); ++i) {
    at += 2 + 2 * (static_cast<uint8_t>(block[at]) | static_cast<uint8_t>(block[at + 1]) << 8);
  }
  ASSERT_LE(at + 2, block.size());
  const size_t length = static_cast<uint8_t>(block[at]) | static_cast<uint8_t>(block[at + 1]) << 8;
  std::u16string string100;
  for (size_t i = 0; i < length && at + 3 + 2 * i < block.size(); ++i) {
    string100 += static_cast<char16_t>(static_cast<uint8_t>(block[at + 2 + 2 * i]) |
                                       static_cast<uint8_t>(block[at + 3 + 2 * i]) << 8);
  }
  EXPECT_EQ(u"KivUidTsbIf", string100);
  std::string manifest;
  ASSERT_TRUE(plat::LoadResourceBytes(module, u"#24", 2, &manifest));
  EXPECT_NE(std::string::npos, manifest.find("level=\"asInvoker\"")) << manifest;
#endif
  EXPECT_TRUE(plat::FreeLibrary(module));
}

TEST(RegistrationTool, RegistersMachineWideAndRemovesAgain) {
  ASSERT_EQ(0, Register());
  ExpectServerKeys(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(ClassRegistered(HKEY_CURRENT_USER));
#if defined(_WIN32)
  // The marshalling class of the interface, served by the same library.
  EXPECT_EQ(u"IKivUidTsb", Text(HKEY_CLASSES_ROOT, u"Interface\\" + kIid, u""));
  EXPECT_EQ(kIid, Text(HKEY_CLASSES_ROOT, u"Interface\\" + kIid + u"\\ProxyStubClsid32", u""));
  EXPECT_EQ(plat::Utf8ToUtf16(Library()),
            Text(HKEY_CLASSES_ROOT, u"CLSID\\" + kIid + u"\\InprocServer32", u""));
#endif
#if defined(_WIN32)
  // The bulk interface, marshalled by the same class.
  EXPECT_EQ(u"IKivUidTsbBulk", Text(HKEY_CLASSES_ROOT, u"Interface\\" + kBulkIid, u""));
  EXPECT_EQ(kIid,
            Text(HKEY_CLASSES_ROOT, u"Interface\\" + kBulkIid + u"\\ProxyStubClsid32", u""));
#endif
  ASSERT_EQ(0, Unregister());
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Interface\\" + kBulkIid));
  EXPECT_FALSE(ClassRegistered(HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClasses + u"AppID\\" + kAppId));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClasses + u"AppID\\KivUidTsbIf.DLL"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClasses + u"AppID"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClasses + u"CLSID"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Interface\\" + kIid));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + kIid));
  EXPECT_EQ(0, Unregister()) << "removing what is not registered succeeds";
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Interface\\" + kIid))
      << "the marshalling class, never registered this time, ends absent";
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Interface\\" + kBulkIid));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + kIid));
}

TEST(RegistrationTool, UserRegistersBelowTheUsersClassesOnly) {
  ASSERT_EQ(0, RegisterPerUser(true));
  ExpectServerKeys(HKEY_CURRENT_USER);
  EXPECT_FALSE(ClassRegistered(HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClasses + u"AppID\\" + kAppId));
  ASSERT_EQ(0, RegisterPerUser(false));
  EXPECT_FALSE(ClassRegistered(HKEY_CURRENT_USER));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUserClasses + u"AppID\\" + kAppId));
}

// DllInstall switches to per-user registration only for the whole text "user", any case.
TEST(RegistrationTool, DllInstallTextDecidesWhereTheKeysGo) {
  struct Case {
    const char* text;  // nullptr: no text at all
    bool perUser;
  };
  const Case cases[] = {{"USER", true}, {"users", false}, {"use", false},
                        {"user ", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : std::string("no text"));
    std::vector<std::string> install = {"install", Library(), "1"};
    std::vector<std::string> remove = {"install", Library(), "0"};
    if (c.text != nullptr) {
      install.push_back(c.text);
      remove.push_back(c.text);
    }
    ASSERT_EQ(0, RunChild(install));
    EXPECT_EQ(c.perUser, ClassRegistered(HKEY_CURRENT_USER));
    EXPECT_EQ(!c.perUser, ClassRegistered(HKEY_LOCAL_MACHINE));
    ASSERT_EQ(0, RunChild(remove));
    EXPECT_FALSE(ClassRegistered(HKEY_CURRENT_USER));
    EXPECT_FALSE(ClassRegistered(HKEY_LOCAL_MACHINE));
  }
}

#if !defined(_WIN32)
// A registration or removal killed at any of its registry calls leaves hives that read, and
// the next registration or removal completes the work.
TEST(RegistrationTool, AToolKilledAtAnyCallLeavesAHiveThatTheNextRunCompletes) {
  int kills = 0;
  for (bool install : {true, false}) {
    for (int at = 0;; ++at) {
      ::setenv("KIV_CHILD_KILL_AT", std::to_string(at).c_str(), 1);
      const int code = RunChild({install ? "register" : "unregister", Library()});
      ::unsetenv("KIV_CHILD_KILL_AT");
      ASSERT_TRUE(code == 0 || code == 77) << "kill point " << at << ": " << code;
      if (code == 0) break;  // the work ended before the kill point
      ++kills;
      DWORD subkeys = 0;
      EXPECT_EQ(ERROR_SUCCESS, plat::RegQueryInfoKeyW(HKEY_LOCAL_MACHINE, nullptr, nullptr,
                                                      nullptr, &subkeys, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr,
                                                      nullptr))
          << "kill point " << at;
      ASSERT_EQ(0, RunChild({install ? "register" : "unregister", Library()}));
      if (install) {
        ExpectServerKeys(HKEY_LOCAL_MACHINE);
        ASSERT_EQ(0, Unregister());
      } else {
        EXPECT_FALSE(ClassRegistered(HKEY_LOCAL_MACHINE));
        ASSERT_EQ(0, Register());
      }
    }
    if (install) {
      ASSERT_EQ(0, Register());
    }
  }
  EXPECT_GE(kills, 10) << "every registry call of both is a kill point";
  EXPECT_FALSE(ClassRegistered(HKEY_LOCAL_MACHINE));
}
#endif

// The library registered from a folder whose name holds quotes, percent signs, braces,
// blanks and non-ASCII letters, and from one beyond MAX_PATH characters: the class key names
// the path exactly and a client process creates the object from there (on Windows only below
// MAX_PATH, the class loader's limit).
namespace fs = std::filesystem;
fs::path PathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string Utf8Of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

TEST(RegistrationTool, ModulePathsWithScriptCharactersAndBeyondMaxPathRegisterAsTheyAre) {
  const fs::path library = PathOf(Library());
#if defined(_WIN32)
  const std::string odd = "it's 100% {x} %MODULE% \xC3\xBC";  // Windows names hold no '"'
#else
  const std::string odd = "it's \"q\" 100% {x} %MODULE% \xC3\xBC";
#endif
#if defined(_WIN32)
  const fs::path base = fs::temp_directory_path() / PathOf("kiv-odd-paths");  // the run's prefix
#else
  const fs::path base = PathOf(plat::posix::MachineRoot()) / PathOf("odd-paths");
#endif
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::path deep = base;
  while (Utf8Of(deep).size() < 300) deep /= PathOf("segment-of-a-long-path");
  for (const fs::path& dir : {base / PathOf(odd), deep}) {
    ASSERT_TRUE(fs::create_directories(dir, ec) || fs::is_directory(dir)) << ec.message();
    const fs::path copy = dir / library.filename();
    ASSERT_TRUE(fs::copy_file(library, copy, fs::copy_options::overwrite_existing, ec))
        << ec.message();
    const std::string path = Utf8Of(copy);
    SCOPED_TRACE(path);
#if defined(_WIN32)
    ASSERT_EQ(0, kivtest::RunProgram("C:\\windows\\system32\\regsvr32.exe", {"/s", path}));
#else
    ASSERT_EQ(0, RunChild({"register", path}));
#endif
    EXPECT_EQ(plat::Utf8ToUtf16(path),
              Text(HKEY_LOCAL_MACHINE, kMachineClasses + u"CLSID\\" + kClsid + u"\\InprocServer32", u""));
#if defined(_WIN32)
    // The platform's class loader reads an in-process server's path only up to MAX_PATH.
    const bool loadable = path.size() < 260;
#else
    const bool loadable = true;
#endif
    if (loadable) {
      EXPECT_EQ(0, RunChild({"add", "51", "odd path " + std::to_string(path.size())}));
    }
#if defined(_WIN32)
    EXPECT_EQ(0, kivtest::RunProgram("C:\\windows\\system32\\regsvr32.exe", {"/s", "/u", path}));
#else
    EXPECT_EQ(0, RunChild({"unregister", path}));
#endif
    EXPECT_FALSE(ClassRegistered(HKEY_LOCAL_MACHINE));
  }
  fs::remove_all(base, ec);
}

// Processes registering the server at once all succeed and leave it registered; processes
// removing it at once all succeed and leave nothing.
TEST(RegistrationTool, ProcessesRegisteringAndRemovingAtOnceAllSucceed) {
  constexpr int kProcesses = 6;
  for (int round = 0; round < 3; ++round) {
    for (bool install : {true, false}) {
      std::atomic<int> failed{0};
      std::vector<std::thread> tools;
      for (int i = 0; i < kProcesses; ++i) {
        tools.emplace_back([&] {
          if (RunChild({install ? "register" : "unregister", Library()}) != 0) ++failed;
        });
      }
      for (std::thread& t : tools) t.join();
      EXPECT_EQ(0, failed.load()) << "round " << round << (install ? " registering" : " removing");
      if (install) {
        ExpectServerKeys(HKEY_LOCAL_MACHINE);
      } else {
        EXPECT_FALSE(ClassRegistered(HKEY_LOCAL_MACHINE));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClasses + u"AppID\\KivUidTsbIf.DLL"));
      }
    }
  }
}

// Two processes writing one key at once lose none of each other's values.
TEST(RegistryAcrossProcesses, ConcurrentWritersLoseNothing) {
  const std::string key = "Software\\KivTest\\Concurrent";
  std::thread other([&] { EXPECT_EQ(0, RunChild({"values", key, "b", "40"})); });
  EXPECT_EQ(0, RunChild({"values", key, "a", "40"}));
  other.join();
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < 40; ++i) {
      const std::u16string name = plat::Utf8ToUtf16(prefix + std::to_string(i));
      EXPECT_EQ(name, Text(HKEY_LOCAL_MACHINE, plat::Utf8ToUtf16(key), name.c_str()));
    }
  }
  plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, plat::Utf8ToUtf16(key).c_str());
}

// A writer killed at any moment leaves every value whole: as it was before a write or after.
TEST(RegistryAcrossProcesses, AWriterKilledMidWriteLeavesNothingHalfWritten) {
  const std::string key = "Software\\KivTest\\Flood";
  const std::u16string wideKey = plat::Utf8ToUtf16(key);
  for (int round = 0; round < 8; ++round) {
    plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, wideKey.c_str());
    kivtest::RunningProgram writer(Child(), {"flood", key});
    ASSERT_TRUE(writer.Started());
    // Killed once it has written every value at least once, a little later each round.
    std::u16string last;
    for (int waited = 0; waited < 60000 && ReadString(HKEY_LOCAL_MACHINE, wideKey, u"v7", &last) !=
                                               ERROR_SUCCESS;
         waited += 5) {
      ASSERT_EQ(-1, writer.Wait(5)) << "the writer ended by itself";
    }
    EXPECT_EQ(-1, writer.Wait(3 * round));
    writer.Kill();
    int whole = 0;
    for (int i = 0; i < 8; ++i) {
      const std::u16string name = u"v" + plat::Utf8ToUtf16(std::to_string(i));
      std::u16string text;
      const LSTATUS s = ReadString(HKEY_LOCAL_MACHINE, wideKey, name.c_str(), &text);
      if (s == ERROR_FILE_NOT_FOUND) continue;
      ASSERT_EQ(ERROR_SUCCESS, s) << "round " << round;
      const size_t repeats = text.size() / name.size();
      EXPECT_TRUE(repeats >= 20000 && repeats <= 20006 && text.size() % name.size() == 0)
          << "round " << round << ": " << text.size() << " characters";
      std::u16string expected;
      for (size_t r = 0; r < repeats; ++r) expected += name;
      EXPECT_TRUE(text == expected) << "round " << round << ": value " << i << " is torn";
      ++whole;
    }
    EXPECT_EQ(8, whole) << "every value was written before the kill and stays whole";
  }
  EXPECT_EQ(0, RunChild({"values", key, "after", "1"})) << "the hive takes writes afterwards";
  plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, wideKey.c_str());
}

// A thread with COM initialised for the multithreaded apartment, for the scope.
class ComThread {
 public:
  explicit ComThread(DWORD model = COINIT_MULTITHREADED) {
    EXPECT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, model)));
  }
  ~ComThread() { plat::CoUninitialize(); }
};

IKivUidTsb* Create() {
  IKivUidTsb* object = nullptr;
  EXPECT_HR(S_OK, plat::CoCreateInstance(CLSID_KivUidTsb, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IKivUidTsb, reinterpret_cast<void**>(&object)));
  return object;
}

BSTR Name(const std::string& text) { return plat::SysAllocString(plat::Utf8ToUtf16(text).c_str()); }

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0, Register()); }
  static void TearDownTestSuite() { EXPECT_EQ(0, Unregister()); }
  ComThread com_;
};

TEST_F(ClientTest, ThreadsOfTheProcessShareOneObjectUntilItsLastRelease) {
  IKivUidTsb* first = nullptr;
  IKivUidTsb* second = nullptr;
  std::thread a([&] {
    ComThread com;
    first = Create();
  });
  std::thread b([&] {
    ComThread com;
    second = Create();
  });
  a.join();
  b.join();
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(3u, first->AddRef());
  EXPECT_EQ(2u, first->Release());
  EXPECT_EQ(1u, second->Release());
  EXPECT_EQ(0u, first->Release());
  IKivUidTsb* next = Create();
  ASSERT_NE(nullptr, next);
  LONG count = -1;
  EXPECT_HR(S_OK, next->GetUidCount(&count));
  EXPECT_EQ(0u, next->Release());
}

TEST_F(ClientTest, AggregationIsRefused) {
  IKivUidTsb* outer = Create();
  ASSERT_NE(nullptr, outer);
  void* object = reinterpret_cast<void*>(1);
  EXPECT_HR(CLASS_E_NOAGGREGATION,
            plat::CoCreateInstance(CLSID_KivUidTsb, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(0u, outer->Release());
}

TEST_F(ClientTest, CanUnloadNowWhenNothingIsHeld) {
  // The library the class loader loaded: loading it again gives the same module.
  const std::u16string path = plat::Utf8ToUtf16(Library());
  IKivUidTsb* warm = Create();  // the class loader has the library loaded from here on
  ASSERT_NE(nullptr, warm);
  HMODULE module = plat::LoadLibraryExW(path.c_str(), nullptr, 0);
  ASSERT_NE(nullptr, module);
  typedef HRESULT (*CanUnloadNow)();
  const auto canUnloadNow = plat::GetProcAddressAs<CanUnloadNow>(module, "DllCanUnloadNow");
  ASSERT_NE(nullptr, canUnloadNow);
  EXPECT_HR(S_FALSE, canUnloadNow()) << "a client holds the object";
  EXPECT_EQ(0u, warm->Release());
  EXPECT_HR(S_OK, canUnloadNow());

  IClassFactory* factory = nullptr;
  ASSERT_HR(S_OK, plat::CoGetClassObject(CLSID_KivUidTsb, CLSCTX_INPROC_SERVER, nullptr,
                                         IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  EXPECT_HR(S_FALSE, canUnloadNow()) << "a client holds the factory";
  EXPECT_HR(S_OK, factory->LockServer(TRUE));
  factory->Release();
  EXPECT_HR(S_FALSE, canUnloadNow()) << "locked";
  ASSERT_HR(S_OK, plat::CoGetClassObject(CLSID_KivUidTsb, CLSCTX_INPROC_SERVER, nullptr,
                                         IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  EXPECT_HR(S_OK, factory->LockServer(FALSE));
  factory->Release();
  EXPECT_HR(S_OK, canUnloadNow());
  plat::FreeLibrary(module);
  plat::CoFreeUnusedLibraries();
}

// The shared object's store is the machine's: what one process flushes, another finds.
TEST_F(ClientTest, ARecordAddedAndFlushedInOneProcessIsFoundInAnother) {
  const std::string name = "cross-process " + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  IKivUidTsb* object = Create();
  ASSERT_NE(nullptr, object);
  BSTR text = Name(name);
  LONGLONG id = 0;
  EXPECT_HR(S_OK, object->AddUid(0, 41, text, 46000.25, 46000.75, &id));
  VARIANT reserved;
  plat::VariantInit(&reserved);
  EXPECT_TRUE(SUCCEEDED(object->Flush(&reserved)));
  plat::SysFreeString(text);
  EXPECT_EQ(0, RunChild({"find", "41", name})) << "the other process finds the record";
  EXPECT_EQ(0, RunChild({"add", "42", name + " back"}));
  text = Name(name + " back");
  LONGLONG back = 0;
  EXPECT_HR(S_OK, object->FindUid(0, 42, text, 46000.25, &back));
  plat::SysFreeString(text);
  object->Release();
}

// The class loader: what the registry names decides, the per-user registration first; the
// library stays loaded while anything of it is held.
class ClassLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0, Register()); }
  static void TearDownTestSuite() { EXPECT_EQ(0, Unregister()); }
  ComThread com_;
};

TEST_F(ClassLoaderTest, ClassesThatAreNotRegisteredOrWhoseLibraryIsMissingFail) {
  // A class that nobody registers.
  const CLSID unknown = {0x7A1C0E55, 0x51D2, 0x4B0E, {0x9C, 0x11, 0x5E, 0x3F, 0x08, 0xD1, 0xE5, 0x01}};
  void* object = reinterpret_cast<void*>(1);
  EXPECT_HR(REGDB_E_CLASSNOTREG,
            plat::CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  EXPECT_EQ(nullptr, object);

  // A per-user registration naming a library that does not exist hides the machine-wide one.
  const std::u16string userKey = u"Software\\Classes\\CLSID\\" + kClsid + u"\\InprocServer32";
  plat::ScopedKey k;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_CURRENT_USER, userKey.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr));
#if defined(_WIN32)
  const std::u16string missing = u"C:\\nowhere\\missing.dll";
#else
  const std::u16string missing = u"/nowhere/missing.so";
#endif
  ASSERT_EQ(ERROR_SUCCESS, plat::RegSetValueExW(k.Get(), nullptr, 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(missing.c_str()),
                                                static_cast<DWORD>((missing.size() + 1) * 2)));
  k.Reset();
  const HRESULT hr = plat::CoCreateInstance(CLSID_KivUidTsb, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IKivUidTsb, &object);
  plat::RegDeleteTreeW(HKEY_CURRENT_USER, (u"Software\\Classes\\CLSID\\" + kClsid).c_str());
#if defined(_WIN32)
  if (hr == S_OK) {
    static_cast<IUnknown*>(object)->Release();
    GTEST_SKIP() << "this host's class lookup does not read HKCU\\Software\\Classes (wine)";
  }
#endif
  EXPECT_TRUE(FAILED(hr)) << kivtest::DescribeHResult(hr);
  EXPECT_EQ(nullptr, object);
}

#if !defined(_WIN32)
// Windows unloads a free-threaded library only some minutes after it became unused; the POSIX
// loader does so at once.
TEST_F(ClassLoaderTest, TheLibraryIsUnloadedOnlyWhenItsDllCanUnloadNowAllows) {
  IKivUidTsb* object = Create();
  ASSERT_NE(nullptr, object);
  // An address inside the library, to tell whether it is still loaded.
  void** table = *reinterpret_cast<void***>(object);
  const void* code = table[3];
  ASSERT_NE(nullptr, plat::ModuleFromAddress(code));
  plat::CoFreeUnusedLibraries();
  LONG count = -1;
  EXPECT_HR(S_OK, object->GetUidCount(&count)) << "still loaded while the object is held";
  EXPECT_EQ(0u, object->Release());
  plat::CoFreeUnusedLibraries();
  EXPECT_EQ(nullptr, plat::ModuleFromAddress(code)) << "unloaded once nothing is held";
  IKivUidTsb* again = Create();
  ASSERT_NE(nullptr, again) << "loaded once more on the next request";
  EXPECT_HR(S_OK, again->GetUidCount(&count));
  EXPECT_EQ(0u, again->Release());
}

// server_child with `args` in a forked process, with the machine root `root`, as account
// `uid` when it is not 0; its exit code, or 200 when it did not exit.
int RunChildAs(const std::vector<std::string>& args, const std::string& root, uid_t uid) {
  const kivtest::ChildAccount account{uid, uid, {}};
  return kivtest::RunForkedChild(Child(), args, root, uid != 0 ? &account : nullptr);
}

// The registry of a machine root that this account cannot write (another account's, or a
// read-only one) can still be read: a machine-wide registration is seen by every account.
// A machine root that cannot be made fails the registry's calls with an error.
TEST_F(ClassLoaderTest, AMachineRootThatCannotBeWrittenIsStillRead) {
  const std::string key = "CLSID\\" + plat::Utf16ToUtf8(kClsid) + "\\InprocServer32";
  const std::string root = plat::posix::MachineRoot();
  EXPECT_EQ(0, RunChildAs({"query", key}, root, 0));
  char file[] = "/tmp/kiv-noroot.XXXXXX";
  const int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(1, RunChildAs({"query", key}, std::string(file) + "/root", 0));
  EXPECT_EQ(1, RunChildAs({"register", Library()}, std::string(file) + "/root", 0));
  ::unlink(file);
  if (::geteuid() != 0) {
    GTEST_SKIP() << "acting as another account needs root (setuid in a forked child)";
  }
  uid_t other = 0;
  for (uid_t id = 62100; id < 63100 && other == 0; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) other = id;
  }
  ASSERT_NE(0u, other);
  struct stat st {};
  ASSERT_EQ(0, ::stat(root.c_str(), &st));
  ASSERT_EQ(0, ::chmod(root.c_str(), 0755));  // every account may read the root, none write it
  EXPECT_EQ(0, RunChildAs({"query", key}, root, other));
  ::chmod(root.c_str(), st.st_mode & 07777);
}

// The file of the C library this process runs with (the loader resolves the links to it).
std::string LibcPath() {
  Dl_info info{};
  return ::dladdr(reinterpret_cast<void*>(&::getpid), &info) != 0 && info.dli_fname != nullptr
             ? std::string(info.dli_fname)
             : std::string("/nowhere/libc.so.6");
}

// A library that another account could have written is never loaded: one that others may
// write, one in a folder that others may write (even with the sticky bit), one of another
// owner. The same library, trusted, is loaded (its DllGetClassObject answers E_UNEXPECTED).
TEST_F(ClassLoaderTest, ALibraryThatAnotherAccountCouldHaveWrittenIsRefused) {
  const CLSID fake = {0x7A1C0E55, 0x51D2, 0x4B0E, {0x9C, 0x11, 0x5E, 0x3F, 0x08, 0xD1, 0xE5, 0x06}};
  const std::u16string classKey = u"Software\\Classes\\CLSID\\{7A1C0E55-51D2-4B0E-9C11-5E3F08D1E506}";
  char dir[] = "/tmp/kiv-trust.XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  ASSERT_EQ(0, ::chmod(dir, 0755));
  const std::string library = std::string(dir) + "/server.so";
  std::filesystem::copy_file(KIV_BAD_SERVER_LIBRARY, library);
  plat::ScopedKey k;
  ASSERT_EQ(ERROR_SUCCESS,
            plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (classKey + u"\\InprocServer32").c_str(), 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr));
  const std::u16string p = plat::Utf8ToUtf16(library);
  ASSERT_EQ(ERROR_SUCCESS, plat::RegSetValueExW(k.Get(), nullptr, 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(p.c_str()),
                                                static_cast<DWORD>((p.size() + 1) * 2)));
  k.Reset();
  ::setenv("KIV_BAD_SERVER", "fail", 1);
  struct Case {
    const char* what;
    mode_t file, folder;
    uid_t owner;  // 0: this account
    gid_t group;  // 0: this account's; else a group that is no account's private group
  };
  const Case cases[] = {
      {"the group may write the library", 0775, 0755, 0, 65534},
      {"everyone may write the library", 0757, 0755, 0, 0},
      {"the group may write its folder", 0755, 0775, 0, 65534},
      {"everyone may write its sticky folder", 0755, 01777, 0, 0},
      {"another account owns the library", 0755, 0755, 65534, 0},
      {"trusted", 0755, 0755, 0, 0},
  };
  for (const Case& c : cases) {
    // Giving a file away, or to a group this account is not in, needs root.
    if ((c.owner != 0 || c.group != 0) && ::geteuid() != 0) continue;
    const gid_t group = c.group != 0 ? c.group : ::getegid();
    ASSERT_EQ(0, ::chown(library.c_str(), c.owner != 0 ? c.owner : ::geteuid(), group));
    ASSERT_EQ(0, ::chown(dir, ::geteuid(), group));
    ASSERT_EQ(0, ::chmod(library.c_str(), c.file));
    ASSERT_EQ(0, ::chmod(dir, c.folder));
    void* object = reinterpret_cast<void*>(1);
    const HRESULT expected = c.file == 0755 && c.folder == 0755 && c.owner == 0
                                 ? E_UNEXPECTED
                                 : TRUST_E_SUBJECT_NOT_TRUSTED;
    EXPECT_HR(expected, plat::CoCreateInstance(fake, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                               &object))
        << c.what;
    EXPECT_EQ(nullptr, object);
    if (expected != E_UNEXPECTED) {
      EXPECT_EQ(nullptr, ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD)) << c.what;
    }
  }
  ::unsetenv("KIV_BAD_SERVER");
  plat::CoFreeUnusedLibraries();
  plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, classKey.c_str());
  ::unlink(library.c_str());
  ::rmdir(dir);
}

// A registered library that cannot serve the class fails the request with an error and
// leaves the out pointer null: a missing file, a file that is no library, a library without
// the entry point, an entry point that fails or that answers S_OK without an object. The
// per-user key is the one read only where it exists: a per-user class key without
// InprocServer32 leaves the machine-wide one in force.
TEST_F(ClassLoaderTest, LibrariesThatCannotServeTheClassFailTheRequest) {
  const CLSID fake = {0x7A1C0E55, 0x51D2, 0x4B0E, {0x9C, 0x11, 0x5E, 0x3F, 0x08, 0xD1, 0xE5, 0x03}};
  const std::u16string classKey = u"Software\\Classes\\CLSID\\{7A1C0E55-51D2-4B0E-9C11-5E3F08D1E503}";
  auto setServer = [&](HKEY root, const std::string& path) {
    plat::ScopedKey k;
    ASSERT_EQ(ERROR_SUCCESS,
              plat::RegCreateKeyExW(root, (classKey + u"\\InprocServer32").c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, k.Receive(), nullptr));
    const std::u16string p = plat::Utf8ToUtf16(path);
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetValueExW(k.Get(), nullptr, 0, REG_SZ,
                                                  reinterpret_cast<const BYTE*>(p.c_str()),
                                                  static_cast<DWORD>((p.size() + 1) * 2)));
  };
  char dir[] = "/tmp/kiv-loader.XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const std::string text = std::string(dir) + "/text.so", folder = std::string(dir) + "/folder.so";
  {
    std::FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("not a library\n", f);
    std::fclose(f);
  }
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  struct Case {
    std::string path;
    const char* mode;  // KIV_BAD_SERVER
    HRESULT hr;
  };
  const Case cases[] = {
      {"/nowhere/missing.so", "", CO_E_DLLNOTFOUND},
      {text, "", CO_E_DLLNOTFOUND},
      {folder, "", CO_E_DLLNOTFOUND},
      {"", "", REGDB_E_CLASSNOTREG},
      {LibcPath(), "", CO_E_ERRORINDLL},
      {"libc.so.6", "", TRUST_E_SUBJECT_NOT_TRUSTED},  // found by a search: not loaded
      {KIV_BAD_SERVER_LIBRARY, "fail", E_UNEXPECTED},
      {KIV_BAD_SERVER_LIBRARY, "null", CO_E_ERRORINDLL},
  };
  for (const Case& c : cases) {
    setServer(HKEY_LOCAL_MACHINE, c.path);
    ::setenv("KIV_BAD_SERVER", c.mode, 1);
    void* object = reinterpret_cast<void*>(1);
    EXPECT_HR(c.hr, plat::CoCreateInstance(fake, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                           &object))
        << c.path << " " << c.mode;
    EXPECT_EQ(nullptr, object);
    object = reinterpret_cast<void*>(1);
    EXPECT_HR(c.hr, plat::CoGetClassObject(fake, CLSCTX_INPROC_SERVER, nullptr,
                                           IID_IClassFactory, &object))
        << c.path << " " << c.mode;
    EXPECT_EQ(nullptr, object);
    plat::CoFreeUnusedLibraries();
  }
  // Merged per key: a per-user class key without InprocServer32 hides nothing.
  setServer(HKEY_LOCAL_MACHINE, KIV_BAD_SERVER_LIBRARY);
  ::setenv("KIV_BAD_SERVER", "fail", 1);
  plat::ScopedKey user;
  ASSERT_EQ(ERROR_SUCCESS, plat::RegCreateKeyExW(HKEY_CURRENT_USER, classKey.c_str(), 0, nullptr,
                                                 0, KEY_ALL_ACCESS, nullptr, user.Receive(),
                                                 nullptr));
  void* object = nullptr;
  EXPECT_HR(E_UNEXPECTED,
            plat::CoCreateInstance(fake, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  setServer(HKEY_CURRENT_USER, "/nowhere/missing.so");
  EXPECT_HR(CO_E_DLLNOTFOUND,
            plat::CoCreateInstance(fake, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  ::unsetenv("KIV_BAD_SERVER");
  plat::CoFreeUnusedLibraries();
  plat::RegDeleteTreeW(HKEY_CURRENT_USER, classKey.c_str());
  plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, classKey.c_str());
  ::unlink(text.c_str());
  ::rmdir(folder.c_str());
  ::rmdir(dir);
}
#endif

// Every method of `store` (the object itself, or a proxy of it) with records named `name1` and
// `name2` that no earlier test made; `live` and `dead` are the counts before.
void CallEveryMethod(IKivUidTsb* store, const char* name1, const char* name2, LONG live,
                     LONG dead) {
  const DATE t1 = 46001.5, t2 = 46002.5;
  BSTR m1 = Name(std::string(name1));
  LONGLONG id1 = 0, again = 0, id2 = 0;
  EXPECT_HR(S_OK, store->AddUid(5, 7, m1, t1, t2, &id1));
  EXPECT_HR(S_FALSE, store->AddUid(9, 7, m1, t1, t2, &again));
  EXPECT_EQ(id1, again);
  LONG count = -1;
  EXPECT_HR(S_OK, store->GetUidCount(&count));
  EXPECT_EQ(live + 1, count);
  LONGLONG found = 0;
  EXPECT_HR(S_OK, store->FindUid(0, 7, m1, t1, &found));
  EXPECT_EQ(id1, found);
  LONG kind = 0;
  BSTR name = nullptr;
  DATE r1 = 0, r2 = 0;
  EXPECT_HR(S_OK, store->GetUidInfo(id1, &kind, &name, &r1, &r2));
  EXPECT_EQ(7, kind);
  EXPECT_EQ(plat::Utf8ToUtf16(name1), std::u16string(plat::BstrChars(name)));
  EXPECT_EQ(t1, r1);
  EXPECT_EQ(t2, r2);
  plat::SysFreeString(name);

  VARIANT list;
  plat::VariantInit(&list);
  EXPECT_HR(S_OK, store->GetUidList(&list));
  EXPECT_EQ(VT_ARRAY | VT_UI8, list.vt);
  if (list.vt == (VT_ARRAY | VT_UI8)) {
    LONG lower = -1, upper = -1;
    EXPECT_HR(S_OK, plat::SafeArrayGetLBound(list.parray, 1, &lower));
    EXPECT_HR(S_OK, plat::SafeArrayGetUBound(list.parray, 1, &upper));
    EXPECT_EQ(0, lower);
    EXPECT_EQ(live, upper);
    void* data = nullptr;
    ASSERT_HR(S_OK, plat::SafeArrayAccessData(list.parray, &data));
    EXPECT_EQ(static_cast<ULONGLONG>(id1), static_cast<ULONGLONG*>(data)[upper]);
    plat::SafeArrayUnaccessData(list.parray);
  }
  plat::VariantClear(&list);

  BSTR m2 = Name(std::string(name2));
  LONGLONG updated = 0;
  EXPECT_HR(S_OK, store->UpdateUid(id1, 8, m2, t1, &updated));
  EXPECT_EQ(id1, updated);
  EXPECT_HR(S_OK, store->AddUid(0, 9, m1, t1, t2, &id2));
  EXPECT_HR(S_OK, store->DeleteUid(id1, VARIANT_FALSE));
  LONG deleted = 0;
  EXPECT_HR(S_OK, store->IsUidDeleted(id1, &deleted));
  EXPECT_NE(0, deleted);
  EXPECT_HR(S_OK, store->GetDeletedUidCount(&count));
  EXPECT_EQ(dead + 1, count);
  VARIANT gone;
  plat::VariantInit(&gone);
  EXPECT_HR(S_OK, store->GetDeletedUidList(&gone));
  EXPECT_EQ(VT_ARRAY | VT_UI8, gone.vt);
  plat::VariantClear(&gone);
  EXPECT_HR(S_OK, store->SetUidState(id1, 1, 0));
  EXPECT_HR(S_OK, store->IsUidDeleted(id1, &deleted));
  EXPECT_EQ(0, deleted);

  // DeleteUids with an array made here and sent through the proxy.
  SAFEARRAYBOUND bound = {1, 0};
  VARIANT ids;
  plat::VariantInit(&ids);
  ids.vt = VT_ARRAY | VT_UI8;
  ids.parray = plat::SafeArrayCreate(VT_UI8, 1, &bound);
  ASSERT_NE(nullptr, ids.parray);
  void* data = nullptr;
  ASSERT_HR(S_OK, plat::SafeArrayAccessData(ids.parray, &data));
  static_cast<ULONGLONG*>(data)[0] = static_cast<ULONGLONG>(id2);
  plat::SafeArrayUnaccessData(ids.parray);
  EXPECT_HR(S_OK, store->DeleteUids(&ids, VARIANT_TRUE));
  plat::VariantClear(&ids);
  EXPECT_HR(S_OK, store->GetUidCount(&count));
  EXPECT_EQ(live + 1, count);
  VARIANT reserved;
  plat::VariantInit(&reserved);
  EXPECT_TRUE(SUCCEEDED(store->Flush(&reserved)));
  plat::SysFreeString(m1);
  plat::SysFreeString(m2);
}

// Every method called on the object that the class loader gave, the list methods' arrays
// made by the component and freed by the client, and an array made by the client.
TEST_F(ClientTest, EveryMethodWorksOnTheObjectTheLoaderGave) {
  IKivUidTsb* object = Create();
  ASSERT_NE(nullptr, object);
  // The store is the machine's: earlier tests of this program may have left records in it.
  LONG live = 0, dead = 0;
  ASSERT_HR(S_OK, object->GetUidCount(&live));
  ASSERT_HR(S_OK, object->GetDeletedUidCount(&dead));
  CallEveryMethod(object, "direct one", "direct two", live, dead);
  EXPECT_EQ(0u, object->Release());
}

#if defined(_WIN32)
// Every method called through the proxy of the marshalling code that the library carries: the
// object lives in the multithreaded apartment, the caller is a single-threaded apartment.
TEST_F(ClientTest, EveryMethodWorksThroughTheProxyInAnotherApartment) {
  IKivUidTsb* object = Create();
  ASSERT_NE(nullptr, object);
  LONG live = 0, dead = 0;
  ASSERT_HR(S_OK, object->GetUidCount(&live));
  ASSERT_HR(S_OK, object->GetDeletedUidCount(&dead));
  void* stream = nullptr;
  ASSERT_HR(S_OK, plat::CoMarshalInterThreadInterfaceInStream(IID_IKivUidTsb, object, &stream));
  std::thread caller([&] {
    ComThread sta(COINIT_APARTMENTTHREADED);
    IKivUidTsb* proxy = nullptr;
    ASSERT_HR(S_OK, plat::CoGetInterfaceAndReleaseStream(stream, IID_IKivUidTsb,
                                                         reinterpret_cast<void**>(&proxy)));
    EXPECT_NE(static_cast<void*>(object), static_cast<void*>(proxy)) << "a proxy, not the object";
    CallEveryMethod(proxy, "marshalled one", "marshalled two", live, dead);
    proxy->Release();
  });
  caller.join();
  EXPECT_EQ(0u, object->Release());
}

// The bulk interface through its proxy in another apartment: arrays of every element type
// there and back, a null states array, and QueryInterface from the proxy to IKivUidTsb.
TEST_F(ClientTest, TheBulkInterfaceWorksThroughTheProxyInAnotherApartment) {
  IKivUidTsb* object = Create();
  ASSERT_NE(nullptr, object);
  IKivUidTsbBulk* bulk = nullptr;
  ASSERT_HR(S_OK, object->QueryInterface(IID_IKivUidTsbBulk, reinterpret_cast<void**>(&bulk)));
  void* stream = nullptr;
  ASSERT_HR(S_OK, plat::CoMarshalInterThreadInterfaceInStream(IID_IKivUidTsbBulk, bulk, &stream));
  const std::string seed = std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  std::thread caller([&] {
    ComThread sta(COINIT_APARTMENTTHREADED);
    IKivUidTsbBulk* proxy = nullptr;
    ASSERT_HR(S_OK, plat::CoGetInterfaceAndReleaseStream(stream, IID_IKivUidTsbBulk,
                                                         reinterpret_cast<void**>(&proxy)));
    EXPECT_NE(static_cast<void*>(bulk), static_cast<void*>(proxy)) << "a proxy, not the object";
    SAFEARRAYBOUND bound = {2, 0};
    SAFEARRAY* kinds = plat::SafeArrayCreate(VT_I4, 1, &bound);
    SAFEARRAY* names = plat::SafeArrayCreate(VT_BSTR, 1, &bound);
    SAFEARRAY* times = plat::SafeArrayCreate(VT_DATE, 1, &bound);
    void* data = nullptr;
    ASSERT_HR(S_OK, plat::SafeArrayAccessData(kinds, &data));
    static_cast<LONG*>(data)[0] = 3;
    static_cast<LONG*>(data)[1] = 4;
    plat::SafeArrayUnaccessData(kinds);
    ASSERT_HR(S_OK, plat::SafeArrayAccessData(names, &data));
    static_cast<BSTR*>(data)[0] = Name("bulk one " + seed);
    static_cast<BSTR*>(data)[1] = Name("bulk two " + seed);
    plat::SafeArrayUnaccessData(names);
    ASSERT_HR(S_OK, plat::SafeArrayAccessData(times, &data));
    static_cast<DATE*>(data)[0] = 46003.5;
    static_cast<DATE*>(data)[1] = 46004.5;
    plat::SafeArrayUnaccessData(times);
    SAFEARRAY* ids = nullptr;
    SAFEARRAY* results = nullptr;
    EXPECT_HR(S_OK, proxy->AddUids(kinds, names, times, times, nullptr, &ids, &results));
    ASSERT_NE(nullptr, ids);
    ASSERT_NE(nullptr, results);
    VARTYPE vt = VT_EMPTY;
    EXPECT_HR(S_OK, plat::SafeArrayGetVartype(ids, &vt));
    EXPECT_EQ(VT_UI8, vt);
    ULONGLONG added[2] = {};
    ASSERT_HR(S_OK, plat::SafeArrayAccessData(ids, &data));
    std::copy_n(static_cast<ULONGLONG*>(data), 2, added);
    plat::SafeArrayUnaccessData(ids);
    ASSERT_HR(S_OK, plat::SafeArrayAccessData(results, &data));
    EXPECT_EQ(S_OK, static_cast<LONG*>(data)[0]);
    EXPECT_EQ(S_OK, static_cast<LONG*>(data)[1]);
    plat::SafeArrayUnaccessData(results);
    EXPECT_NE(0u, added[0]);
    EXPECT_EQ(added[0] + 1, added[1]);
    plat::SafeArrayDestroy(ids);
    plat::SafeArrayDestroy(results);

    EXPECT_HR(S_OK, proxy->FindUids(kinds, names, times, &ids, &results));
    ASSERT_NE(nullptr, ids);
    ASSERT_HR(S_OK, plat::SafeArrayAccessData(ids, &data));
    EXPECT_EQ(added[0], static_cast<ULONGLONG*>(data)[0]);
    EXPECT_EQ(added[1], static_cast<ULONGLONG*>(data)[1]);
    plat::SafeArrayUnaccessData(ids);
    plat::SafeArrayDestroy(ids);
    plat::SafeArrayDestroy(results);

    IKivUidTsb* main = nullptr;
    ASSERT_HR(S_OK, proxy->QueryInterface(IID_IKivUidTsb, reinterpret_cast<void**>(&main)));
    // Every out pointer given: the proxy of IKivUidTsb raises an exception for a null one.
    BSTR name = nullptr;
    LONG kind = 0;
    DATE t1 = 0.0, t2 = 0.0;
    EXPECT_HR(S_OK, main->GetUidInfo(static_cast<LONGLONG>(added[1]), &kind, &name, &t1, &t2));
    EXPECT_EQ(plat::Utf8ToUtf16("bulk two " + seed), std::u16string(plat::BstrChars(name)));
    plat::SysFreeString(name);
    main->Release();
    plat::SafeArrayDestroy(kinds);
    plat::SafeArrayDestroy(names);
    plat::SafeArrayDestroy(times);
    proxy->Release();
  });
  caller.join();
  bulk->Release();
  EXPECT_EQ(0u, object->Release());
}

// Odd arrays through the bulk interface's proxy get the answers the object gives in place: any
// lower bound, a null name, no records, a null or two-dimensional array, an array of another
// element type, and out pointers that the caller left set.
TEST_F(ClientTest, OddArraysThroughTheBulkProxyGetTheObjectsAnswers) {
  IKivUidTsb* object = Create();
  ASSERT_NE(nullptr, object);
  IKivUidTsbBulk* bulk = nullptr;
  ASSERT_HR(S_OK, object->QueryInterface(IID_IKivUidTsbBulk, reinterpret_cast<void**>(&bulk)));
  void* stream = nullptr;
  ASSERT_HR(S_OK, plat::CoMarshalInterThreadInterfaceInStream(IID_IKivUidTsbBulk, bulk, &stream));
  const std::string seed = std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  // A one-dimensional array of `n` elements from `lower`; names "odd <seed> <i>", or null for
  // i == nullAt.
  auto make = [&](VARTYPE vt, ULONG n, LONG lower, ULONG nullAt = ~0u) {
    SAFEARRAYBOUND bound = {n, lower};
    SAFEARRAY* psa = plat::SafeArrayCreate(vt, 1, &bound);
    void* data = nullptr;
    EXPECT_HR(S_OK, plat::SafeArrayAccessData(psa, &data));
    for (ULONG i = 0; i < n; ++i) {
      if (vt == VT_I4) static_cast<LONG*>(data)[i] = 1;
      if (vt == VT_DATE) static_cast<DATE*>(data)[i] = 46010.5;
      if (vt == VT_BSTR && i != nullAt) {
        static_cast<BSTR*>(data)[i] = Name("odd " + seed + " " + std::to_string(lower) + " " +
                                           std::to_string(i));
      }
    }
    plat::SafeArrayUnaccessData(psa);
    return psa;
  };
  SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
  struct Case {
    const char* what;
    SAFEARRAY* kinds;
    SAFEARRAY* names;
    SAFEARRAY* times;
    HRESULT hr;
    std::vector<LONG> results;  // empty with no out arrays expected when `outs` is false
    bool outs;
  };
  const Case cases[] = {
      {"lower bound 5", make(VT_I4, 2, 5), make(VT_BSTR, 2, 5), make(VT_DATE, 2, 5), S_OK,
       {S_OK, S_OK}, true},
      {"lower bound -3 for the names only", make(VT_I4, 2, 0), make(VT_BSTR, 2, -3),
       make(VT_DATE, 2, 0), S_OK, {S_OK, S_OK}, true},
      {"a null name", make(VT_I4, 2, 0), make(VT_BSTR, 2, 7, 1), make(VT_DATE, 2, 0),
       E_INVALIDARG, {E_ABORT, E_INVALIDARG}, true},
      {"no records", make(VT_I4, 0, 0), make(VT_BSTR, 0, 0), make(VT_DATE, 0, 0), S_FALSE, {},
       true},
      {"null kinds", nullptr, make(VT_BSTR, 2, 0), make(VT_DATE, 2, 0), E_INVALIDARG, {}, false},
      {"two-dimensional kinds", plat::SafeArrayCreate(VT_I4, 2, square), make(VT_BSTR, 2, 0),
       make(VT_DATE, 2, 0), E_INVALIDARG, {}, false},
      {"names as kinds", make(VT_BSTR, 2, 9), make(VT_BSTR, 2, 0), make(VT_DATE, 2, 0),
       E_INVALIDARG, {}, false},
      {"fewer times", make(VT_I4, 2, 0), make(VT_BSTR, 2, 11), make(VT_DATE, 1, 0),
       E_INVALIDARG, {}, false},
  };
  std::thread caller([&] {
    ComThread sta(COINIT_APARTMENTTHREADED);
    IKivUidTsbBulk* proxy = nullptr;
    ASSERT_HR(S_OK, plat::CoGetInterfaceAndReleaseStream(stream, IID_IKivUidTsbBulk,
                                                         reinterpret_cast<void**>(&proxy)));
    for (const Case& c : cases) {
      SAFEARRAY* ids = nullptr;
      SAFEARRAY* results = nullptr;
      EXPECT_HR(c.hr, proxy->AddUids(c.kinds, c.names, c.times, c.times, nullptr, &ids, &results))
          << c.what;
      EXPECT_EQ(c.outs, ids != nullptr) << c.what;
      EXPECT_EQ(c.outs, results != nullptr) << c.what;
      std::vector<LONG> got;
      if (results != nullptr) {
        LONG lower = -1, upper = -1;
        EXPECT_HR(S_OK, plat::SafeArrayGetLBound(results, 1, &lower));
        EXPECT_HR(S_OK, plat::SafeArrayGetUBound(results, 1, &upper));
        EXPECT_EQ(0, lower) << c.what;
        void* data = nullptr;
        ASSERT_HR(S_OK, plat::SafeArrayAccessData(results, &data));
        got.assign(static_cast<LONG*>(data), static_cast<LONG*>(data) + (upper - lower + 1));
        plat::SafeArrayUnaccessData(results);
      }
      EXPECT_EQ(c.results, got) << c.what;
      plat::SafeArrayDestroy(ids);
      plat::SafeArrayDestroy(results);
      // The same call again with the out pointers still set to the arrays just destroyed: the
      // proxy fills them anew and does not touch what they pointed to.
      SAFEARRAY* staleIds = ids;
      SAFEARRAY* staleResults = results;
      EXPECT_HR(c.hr,
                proxy->AddUids(c.kinds, c.names, c.times, c.times, nullptr, &staleIds,
                               &staleResults))
          << c.what << " (out pointers left set)";
      if (c.outs) {
        plat::SafeArrayDestroy(staleIds);
        plat::SafeArrayDestroy(staleResults);
      }
    }
    proxy->Release();
  });
  caller.join();
  for (const Case& c : cases) {
    plat::SafeArrayDestroy(c.kinds);
    plat::SafeArrayDestroy(c.names);
    plat::SafeArrayDestroy(c.times);
  }
  bulk->Release();
  EXPECT_EQ(0u, object->Release());
}
#endif

}  // namespace
