// The access steps: the Everyone entry on the data folder and on a data file.
#include <string>
#include <vector>

#include "folder/access.h"
#include "folder/dacl.h"
#include "folder/directory.h"
#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/security.h"
#include "tests/support/scratch_dir.h"

namespace {

using kiv::CDacl;
using kiv::EnsureFileAccess;
using kiv::EnsureFolderAccess;
using kiv::ReadDacl;

// A SID built by the system, freed at the end of the scope.
class Sid {
 public:
  // count tells how many of a and b belong to the SID. With the default of 1, b is passed on but
  // not used.
  Sid(BYTE authority, DWORD a, DWORD b = 0, BYTE count = 1) {
    // The authority is a six-byte number with its highest byte first, so a small value goes into
    // the last byte.
    SID_IDENTIFIER_AUTHORITY id = {{0, 0, 0, 0, 0, authority}};
    EXPECT_TRUE(plat::AllocateAndInitializeSid(&id, count, a, b, 0, 0, 0, 0, 0, 0, &sid_));
  }
  ~Sid() { plat::FreeSid(sid_); }
  // Two copies would free the same SID twice.
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID Get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

const Sid& Everyone() {
  // Built on first use and kept until the program ends, so that references and the pointers from
  // Get() stay good across tests. The text form is S-1-1-0.
  static const Sid sid(1, SECURITY_WORLD_RID);
  return sid;
}
const Sid& Users() {
  // Two parts follow the authority, the built-in domain and the alias, which gives S-1-5-32-545;
  // the Administrators below end in 544.
  static const Sid sid(5, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 2);
  return sid;
}
const Sid& Administrators() {
  static const Sid sid(5, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2);
  return sid;
}

bool Names(const CDacl::Entry& e, const Sid& sid) {
  // An entry may report no SID, and the null test keeps such an entry away from EqualSid.
  return e.Sid() != nullptr && plat::EqualSid(e.Sid(), sid.Get());
}

// The entries of a list naming Everyone.
std::vector<CDacl::Entry> EveryoneEntries(const CDacl& dacl) {
  std::vector<CDacl::Entry> out;
  for (const auto& e : dacl.Entries()) {
    if (Names(e, Everyone())) out.push_back(e);
  }
  return out;
}

std::vector<std::vector<BYTE>> Bytes(const CDacl& dacl) {
  std::vector<std::vector<BYTE>> out;
  // Comparing the results checks the number of entries, their order and their content in one step.
  for (const auto& e : dacl.Entries()) out.push_back(e.Bytes());
  return out;
}

constexpr const char* kNotKept =
    "this host does not keep file access lists as written (wine turns them into permission "
    "bits and reads back a list made from those); the case runs on linux and on Windows";

class AccessSteps : public kivtest::ScratchDirTest {
 protected:
  // Writes a list as the only discretionary list of the object (null: no list at all).
  static DWORD SetList(const std::u16string& path, const CDacl* dacl) {
    std::vector<BYTE> acl;
    // Build failures come back through the last error, whereas SetNamedSecurityInfoW returns its
    // code directly; either way the caller sees 0 for success.
    if (dacl != nullptr && !dacl->Build(acl)) return plat::GetLastError();
    // The call takes a pointer to non-const text, so it gets a copy of its own.
    std::u16string name = path;
    // With the DACL flag set, a null list is not "leave it alone": it removes the list, and the
    // object is then open to all.
    return plat::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr,
                                       dacl ? reinterpret_cast<PACL>(acl.data()) : nullptr,
                                       nullptr);
  }
  // Whether this host keeps a file-system object's list as it was written. The POSIX back end
  // and Windows do; wine maps lists onto permission bits and reads back a list made from them.
  bool KeepsListsAsWritten() {
    const std::u16string probe = P(u"probe");
    // A probe folder that cannot be made counts as a host that does not keep lists, so the calling
    // test is skipped.
    if (!plat::CreateDirectoryW(probe.c_str(), nullptr)) return false;
    CDacl dacl;
    // The probe uses a deny entry followed by an allow entry, two kinds that must both come back
    // byte for byte and in this order.
    dacl.AddEntry(ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA, Administrators().Get());
    dacl.AddEntry(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ, Users().Get());
    CDacl back;
    return SetList(probe, &dacl) == 0 && ReadDacl(probe.c_str(), back) &&
           Bytes(back) == Bytes(dacl);
  }
  void MakeFile(const std::u16string& path) {
    HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    plat::CloseHandle(h);
  }
};

TEST_F(AccessSteps, NewFolderTreeGetsOneEveryoneModifyEntryThatFilesInherit) {
  if (!KeepsListsAsWritten()) GTEST_SKIP() << kNotKept;
  const std::u16string folder = P(u"Tesqua Corporation\\Pellamar\\UID\\");
  // None of the three levels exists yet, so the step has to make the whole tree before it can set
  // the entry.
  ASSERT_TRUE(EnsureFolderAccess(folder.c_str()));
  CDacl dacl;
  ASSERT_TRUE(ReadDacl(folder.c_str(), dacl));
  const auto everyone = EveryoneEntries(dacl);
  ASSERT_EQ(1u, everyone.size());
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, everyone[0].Type());
  // Both flags are needed: one hands the entry to files made in the folder, the other to
  // subfolders.
  EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, everyone[0].Flags());
  EXPECT_EQ(FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE,
            everyone[0].Mask());
  // Everyone may read, write, run and delete, but must not be able to rewrite the list or take
  // ownership.
  EXPECT_EQ(0u, everyone[0].Mask() & (WRITE_DAC | WRITE_OWNER));

  // Found the second time: nothing changes.
  ASSERT_TRUE(EnsureFolderAccess(folder.c_str()));
  CDacl again;
  ASSERT_TRUE(ReadDacl(folder.c_str(), again));
  EXPECT_EQ(Bytes(dacl), Bytes(again));

  // A file made in the folder inherits the entry; the file step then finds it.
  const std::u16string file = folder + u"UidTsb.dat.new";
  MakeFile(file);
  CDacl fileDacl;
  ASSERT_TRUE(ReadDacl(file.c_str(), fileDacl));
  const auto inherited = EveryoneEntries(fileDacl);
  ASSERT_EQ(1u, inherited.size());
  // The file got its entry from the folder and not from the file step, which has not run yet. An
  // inherited entry is enough for that step, so the bytes must stay the same after it.
  EXPECT_TRUE(inherited[0].Inherited());
  EXPECT_TRUE(EnsureFileAccess(file.c_str()));
  CDacl fileAgain;
  ASSERT_TRUE(ReadDacl(file.c_str(), fileAgain));
  EXPECT_EQ(Bytes(fileDacl), Bytes(fileAgain));
}

TEST_F(AccessSteps, AnyEntryForEveryoneLeavesTheListUnchanged) {
  const struct {
    const char* what;
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
  } cases[] = {
      {"a deny entry", ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA},
      {"a read-only entry", ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ},
      {"an inheritable full-control entry", ACCESS_ALLOWED_ACE_TYPE,
       OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The folders are f0, f1 and f2, so that no case sees the list of another.
    const std::u16string folder = P(u"f" + std::u16string(1, char16_t(u'0' + n++)));
    ASSERT_TRUE(plat::CreateDirectoryW(folder.c_str(), nullptr));
    CDacl dacl;
    dacl.AddEntry(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, Administrators().Get());
    dacl.AddEntry(c.type, c.flags, c.mask, Everyone().Get());
    ASSERT_EQ(0u, SetList(folder, &dacl)) << c.what;
    CDacl before;
    // The list is read back instead of compared with the one written, so the case also holds on a
    // host that stores lists in its own form.
    ASSERT_TRUE(ReadDacl(folder.c_str(), before)) << c.what;
    EXPECT_TRUE(EnsureFolderAccess(folder.c_str())) << c.what;
    CDacl after;
    ASSERT_TRUE(ReadDacl(folder.c_str(), after)) << c.what;
    EXPECT_EQ(Bytes(before), Bytes(after)) << c.what;
  }
}

TEST_F(AccessSteps, TheNewEntryIsWrittenInTheStandardOrder) {
  if (!KeepsListsAsWritten()) GTEST_SKIP() << kNotKept;
  // An explicit list out of order: allowed before denied.
  const std::u16string folder = P(u"ordered");
  ASSERT_TRUE(plat::CreateDirectoryW(folder.c_str(), nullptr));
  CDacl dacl;
  dacl.AddEntry(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, Administrators().Get());
  dacl.AddEntry(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ, Users().Get());
  dacl.AddEntry(ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA, Users().Get());
  ASSERT_EQ(0u, SetList(folder, &dacl));
  ASSERT_TRUE(EnsureFolderAccess(folder.c_str()));
  CDacl after;
  ASSERT_TRUE(ReadDacl(folder.c_str(), after));
  // The three entries written above plus the new one.
  ASSERT_EQ(4u, after.Entries().size());
  const auto& e = after.Entries();
  // The deny entry moves from last place to first. The two allow entries keep their order among
  // themselves, and the new one for Everyone follows them.
  EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, e[0].Type());
  EXPECT_TRUE(Names(e[0], Users()));
  EXPECT_TRUE(Names(e[1], Administrators()));
  EXPECT_TRUE(Names(e[2], Users()));
  EXPECT_TRUE(Names(e[3], Everyone()));
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, e[3].Type());
}

TEST_F(AccessSteps, InheritedEntriesFollowTheExplicitOnes) {
  if (!KeepsListsAsWritten()) GTEST_SKIP() << kNotKept;
  // The parent hands an inheritable entry to the folder made below it.
  ASSERT_TRUE(plat::CreateDirectoryW(P(u"parent").c_str(), nullptr));
  CDacl parent;
  parent.AddEntry(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                  FILE_ALL_ACCESS, Administrators().Get());
  // The parent's list must be in place before the child is made, because a new folder takes its
  // inheritable entries at creation.
  ASSERT_EQ(0u, SetList(P(u"parent"), &parent));
  const std::u16string folder = P(u"parent\\child");
  ASSERT_TRUE(plat::CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(EnsureFolderAccess(folder.c_str()));
  CDacl after;
  ASSERT_TRUE(ReadDacl(folder.c_str(), after));
  // At least the new entry and one from the parent; the exact number of inherited entries is left
  // open.
  ASSERT_GE(after.Entries().size(), 2u);
  const auto& e = after.Entries();
  // The new entry is explicit and therefore stands before everything inherited, although it was
  // added last.
  EXPECT_TRUE(Names(e[0], Everyone()));
  EXPECT_FALSE(e[0].Inherited());
  for (size_t i = 1; i < e.size(); ++i) EXPECT_TRUE(e[i].Inherited()) << i;
}

TEST_F(AccessSteps, NoListAtAllIsNotReady) {
  if (!KeepsListsAsWritten()) GTEST_SKIP() << kNotKept;
  const std::u16string folder = P(u"open");
  ASSERT_TRUE(plat::CreateDirectoryW(folder.c_str(), nullptr));
  // No list grants everything, while an empty list grants nothing. Adding an entry here would turn
  // open access into access for that entry alone, so the step has to refuse.
  ASSERT_EQ(0u, SetList(folder, nullptr));
  CDacl dacl;
  EXPECT_FALSE(ReadDacl(folder.c_str(), dacl));
  EXPECT_FALSE(EnsureFolderAccess(folder.c_str()));
  EXPECT_FALSE(ReadDacl(folder.c_str(), dacl));  // still no list
}

TEST_F(AccessSteps, FileStepOnAMissingFileCreatesNothing) {
  const std::u16string file = P(u"UidTsb.dat.new");
  EXPECT_FALSE(EnsureFileAccess(file.c_str()));
  // The failed step must not have made the file as a side effect.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(file.c_str()));
  EXPECT_FALSE(EnsureFileAccess(Dir().c_str()));  // a folder is not a file
  EXPECT_FALSE(EnsureFileAccess(u""));
}

TEST_F(AccessSteps, FileStepAddsTheSameEntryToAFileWithoutIt) {
  if (!KeepsListsAsWritten()) GTEST_SKIP() << kNotKept;
  const std::u16string file = P(u"UidTsb.dat.new");
  MakeFile(file);
  CDacl dacl;
  dacl.AddEntry(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, Administrators().Get());
  // Replaces the list the file was created with by one that has no entry of its own for Everyone.
  ASSERT_EQ(0u, SetList(file, &dacl));
  ASSERT_TRUE(EnsureFileAccess(file.c_str()));
  CDacl after;
  ASSERT_TRUE(ReadDacl(file.c_str(), after));
  const auto everyone = EveryoneEntries(after);
  ASSERT_EQ(1u, everyone.size());
  // The inherit flags mean nothing on a file, which has no children, but the entry is the same as
  // the folder's.
  EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, everyone[0].Flags());
  EXPECT_EQ(kiv::kEveryoneEntryMask, everyone[0].Mask());
}

TEST_F(AccessSteps, FailuresOfTheSecurityCallsLeaveTheListAsItWas) {
  const std::u16string folder = P(u"locked");
  ASSERT_TRUE(plat::CreateDirectoryW(folder.c_str(), nullptr));
  CDacl dacl;
  // Administrators() is built by this point at the latest, before a fault on
  // AllocateAndInitializeSid could spoil it.
  dacl.AddEntry(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, Administrators().Get());
  ASSERT_EQ(0u, SetList(folder, &dacl));
  CDacl before;
  ASSERT_TRUE(ReadDacl(folder.c_str(), before));
  const struct {
    const char* call;
    DWORD error;
  } cases[] = {
      {"GetNamedSecurityInfoW", ERROR_ACCESS_DENIED},
      {"AllocateAndInitializeSid", ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const auto& c : cases) {
    // The fault lasts for one pass of the loop, so the calls fail one at a time.
    plat::fault::ScopedFault fault(c.call, c.error);
    // Cleared first, so that an error left by an earlier call cannot satisfy the check below.
    plat::SetLastError(0);
    EXPECT_FALSE(EnsureFolderAccess(folder.c_str())) << c.call;
    // Exactly one hit shows that the step reached the call and did not try it again.
    EXPECT_EQ(1u, fault.Fired()) << c.call;
    // The error code is checked only for the failed read; for the SID the false result is enough.
    if (std::string(c.call) != "AllocateAndInitializeSid") {
      EXPECT_EQ(c.error, plat::GetLastError()) << c.call;
    }
  }
  CDacl after;
  // Both faults have ended with their scopes, so this read reaches the real list.
  ASSERT_TRUE(ReadDacl(folder.c_str(), after));
  EXPECT_EQ(Bytes(before), Bytes(after));
}

TEST_F(AccessSteps, AFailedWriteOfTheListIsReportedAndChangesNothing) {
  CDacl dacl;
  dacl.AddEntry(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, Administrators().Get());
  const std::u16string folder = P(u"locked");
  const std::u16string file = P(u"file");
  ASSERT_TRUE(plat::CreateDirectoryW(folder.c_str(), nullptr));
  MakeFile(file);
  for (const std::u16string& path : {folder, file}) {
    ASSERT_EQ(0u, SetList(path, &dacl));
    CDacl before;
    ASSERT_TRUE(ReadDacl(path.c_str(), before));
    // If the host reports an entry for Everyone although none was written, the step would find it
    // and never reach the write that is meant to fail.
    if (!EveryoneEntries(before).empty()) GTEST_SKIP() << kNotKept;
    plat::fault::ScopedFault fault("SetNamedSecurityInfoW", ERROR_ACCESS_DENIED);
    plat::SetLastError(0);
    // Folder and file have separate steps, and both must pass on the failure in the same way.
    EXPECT_FALSE(path == folder ? EnsureFolderAccess(path.c_str()) : EnsureFileAccess(path.c_str()));
    // SetNamedSecurityInfoW hands its error back as a return value, so the step itself has to
    // store it as the last error.
    EXPECT_EQ(DWORD{ERROR_ACCESS_DENIED}, plat::GetLastError());
    EXPECT_EQ(1u, fault.Fired());
    CDacl after;
    // The fault is still active here, but it covers the writing call and not this read.
    ASSERT_TRUE(ReadDacl(path.c_str(), after));
    EXPECT_EQ(Bytes(before), Bytes(after));
  }
}

}  // namespace
