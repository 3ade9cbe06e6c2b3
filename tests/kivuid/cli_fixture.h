#pragma once
// The command layer run in-process: kivuid's commands over a real CKivUidTsb whose store
// (a CUidStore) keeps its table in memory, with the streams captured as text, a fixed clock,
// a private scratch directory as the data folder, and the watch pauses handed to the test.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/cli.h"
#include "platform/text.h"
#include "server/kiv_uid_tsb.h"
#include "tests/support/scratch_dir.h"

namespace kivtest {

struct CliResult {
  int status = -1;
  std::string out;  // UTF-8, as the program writes it
  std::string err;
};

class CliTest : public ScratchDirTest {
 protected:
  // 2012-05-06T07:08:09Z: the "now" of every command.
  static constexpr DATE kNow = 41035.0 + 25689.0 / 86400.0;

  void SetUp() override {
    ScratchDirTest::SetUp();
    object_ = new kiv::CKivUidTsb(std::make_unique<kiv::CUidStore>());
    env_.out = [this](std::u16string_view t) { out_ += t; };
    env_.err = [this](std::u16string_view t) { err_ += t; };
    env_.readInput = [this](std::string& bytes) {
      bytes = input;
      return S_OK;
    };
    env_.connect = [this](IKivUidTsb** store) {
      if (!connectResult.empty()) {
        *store = nullptr;
        return connectResult.front();
      }
      object_->AddRef();
      *store = object_;
      return S_OK;
    };
    env_.openLibrary = [this](const std::u16string& path,
                              std::unique_ptr<kiv::cli::CServerLibrary>& library) {
      return openLibrary ? openLibrary(path, library) : E_NOTIMPL;
    };
    env_.defaultLibrary = [] { return std::u16string(u"C:\\tools\\server.dll"); };
    env_.pause = [this](DWORD ms) { return pause ? pause(ms) : false; };
    env_.interrupted = [this] { return interrupted ? interrupted() : false; };
    env_.now = [] { return kNow; };
    env_.dataFolder = [this] { return Dir() + u"\\"; };
  }

  void TearDown() override {
    // Every reference a command took is given back: only the fixture's own remains.
    if (object_ != nullptr) {
      EXPECT_EQ(0u, object_->Release());
    }
  }

  CliResult Run(std::vector<std::u16string> args) {
    out_.clear();
    err_.clear();
    CliResult r;
    r.status = kiv::cli::RunKivuid(args, env_);
    r.out = plat::Utf16ToUtf8(out_);
    r.err = plat::Utf16ToUtf8(err_);
    return r;
  }

  IKivUidTsb* Store() { return object_; }
  // Gives the commands a new, empty store from here on.
  void UseFreshStore() { UseStore(std::make_unique<kiv::CUidStore>()); }
  // Gives the commands this store from here on.
  void UseStore(std::unique_ptr<kiv::CUidStore> store) {
    EXPECT_EQ(0u, object_->Release());
    object_ = new kiv::CKivUidTsb(std::move(store));
  }
  kiv::cli::CliEnv& Env() { return env_; }

  // What a test hands to the commands.
  std::string input;                   // standard input
  std::vector<HRESULT> connectResult;  // when not empty: connect fails with its first code
  std::function<bool(DWORD)> pause;    // watch's pause; none: watch stops at once
  std::function<bool()> interrupted;   // the interrupt key; none: never pressed
  std::function<HRESULT(const std::u16string&, std::unique_ptr<kiv::cli::CServerLibrary>&)>
      openLibrary;

 private:
  kiv::CKivUidTsb* object_ = nullptr;
  kiv::cli::CliEnv env_;
  std::u16string out_;
  std::u16string err_;
};

// Writes `bytes` to a new file; true on success.
bool WriteBytes(const std::u16string& path, const std::string& bytes);

// The UTF-16 LE bytes of a text, with the byte-order mark first when `bom`.
std::string Utf16Bytes(std::u16string_view text, bool bom = true);

}  // namespace kivtest
