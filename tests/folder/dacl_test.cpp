// Access lists in memory: the standard order, and the round trip through the system's list
// form (InitializeAcl, AddAce, GetAce: the real calls under wine, the POSIX layer on linux).
#include "folder/dacl.h"

#include <cstring>
#include <vector>

#include "folder/access.h"
#include "gtest/gtest.h"
#include "platform/last_error.h"
#include "platform/security.h"

namespace {

using kiv::CDacl;

// Owns one SID for the length of a test: the destructor frees it, and copying is deleted because
// two owners would free the same pointer twice.
struct OwnedSid {
  PSID sid = nullptr;
  // The authority number goes into the last of six bytes, as the field is big-endian. Only the
  // first count sub-authorities enter the SID, so b may stay 0 when count is 1; (5, 2, 32, 545)
  // gives S-1-5-32-545.
  OwnedSid(BYTE authority, BYTE count, DWORD a, DWORD b = 0) {
    SID_IDENTIFIER_AUTHORITY id = {{0, 0, 0, 0, 0, authority}};
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(plat::AllocateAndInitializeSid(&id, count, a, b, 0, 0, 0, 0, 0, 0, &sid));
  }
  ~OwnedSid() { plat::FreeSid(sid); }
  OwnedSid(const OwnedSid&) = delete;
  OwnedSid& operator=(const OwnedSid&) = delete;
};

TEST(Sids, EveryoneHasTheWorldAuthorityAndOneSubAuthority) {
  const OwnedSid everyone(1, 1, SECURITY_WORLD_RID);
  const OwnedSid users(5, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
  // Revision 1, one sub-authority, six authority bytes ending in 1, then the sub-authority 0 in
  // four bytes: 12 in all.
  const BYTE expected[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};  // S-1-1-0
  ASSERT_TRUE(plat::IsValidSid(everyone.sid));
  ASSERT_EQ(sizeof expected, plat::GetLengthSid(everyone.sid));
  EXPECT_EQ(0, std::memcmp(expected, everyone.sid, sizeof expected));
  // Eight fixed bytes plus two sub-authorities of four bytes each.
  EXPECT_EQ(16u, plat::GetLengthSid(users.sid));
  EXPECT_TRUE(plat::EqualSid(everyone.sid, everyone.sid));
  EXPECT_FALSE(plat::EqualSid(everyone.sid, users.sid));
  PSID none = nullptr;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  // A SID holds at most eight sub-authorities, so a count of nine must be refused.
  EXPECT_FALSE(plat::AllocateAndInitializeSid(&world, 9, 0, 0, 0, 0, 0, 0, 0, 0, &none));
}

// An object entry with its object type: header, mask, flags, GUID, SID.
CDacl::Entry ObjectEntry(BYTE type, BYTE flags, PSID sid) {
  const DWORD sidLength = plat::GetLengthSid(sid);
  // Mask, flags and GUID start at offsets 4, 8 and 12, and the SID at 28. A 12-byte SID makes an
  // entry of 40 bytes.
  std::vector<BYTE> bytes(12 + 16 + sidLength, 0);
  // The header's size must cover the whole entry, because walking a list steps from one entry to
  // the next by it.
  const ACE_HEADER header{type, flags, static_cast<WORD>(bytes.size())};
  std::memcpy(bytes.data(), &header, sizeof header);
  const ACCESS_MASK mask = FILE_GENERIC_READ;
  // Only one GUID is announced, so the SID follows it directly at 28; with an inherited type as
  // well it would start at 44.
  const DWORD objectFlags = 1;  // the object type is present
  std::memcpy(&bytes[4], &mask, 4);
  std::memcpy(&bytes[8], &objectFlags, 4);
  // Sixteen different values, so that a lost or shifted GUID byte shows in the comparison.
  for (int i = 0; i < 16; ++i) bytes[12 + i] = static_cast<BYTE>(0xA0 + i);
  std::memcpy(&bytes[28], sid, sidLength);
  return CDacl::Entry(bytes);
}

// The input is shuffled, and each entry's bytes are filed in expected under its final position
// before sorting. Positions 2 and 3, like 6 and 7, rank equally and stand in input order, so the
// sort must also be stable.
TEST(StandardOrder, ExplicitBeforeInheritedDeniedBeforeAllowedPlainBeforeObject) {
  const OwnedSid sid(1, 1, SECURITY_WORLD_RID);
  // Each entry carries its expected position in its mask's low bits.
  const struct {
    BYTE type;
    BYTE flags;
    bool object;
    DWORD position;
  } input[] = {
      {ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, false, 6},
      {ACCESS_ALLOWED_ACE_TYPE, 0, false, 2},
      {ACCESS_DENIED_ACE_TYPE, INHERITED_ACE, false, 5},
      {ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, true, 4},
      {ACCESS_DENIED_ACE_TYPE, 0, false, 0},
      {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, false, 3},
      {ACCESS_DENIED_OBJECT_ACE_TYPE, 0, true, 1},
      {ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE | OBJECT_INHERIT_ACE, false, 7},
  };
  CDacl dacl;
  std::vector<std::vector<BYTE>> expected(std::size(input));
  for (const auto& e : input) {
    if (e.object) {
      CDacl::Entry entry = ObjectEntry(e.type, e.flags, sid.sid);
      std::vector<BYTE> bytes = entry.Bytes();
      // Byte 4 is the lowest byte of the little-endian mask; the position replaces it and the
      // other mask bits stay.
      bytes[4] = static_cast<BYTE>(e.position);
      expected[e.position] = bytes;
      // Append through the list form, as a list read from the system would carry it.
      std::vector<BYTE> acl;
      ASSERT_TRUE(dacl.Build(acl));
      // Room for the list so far and exactly one more entry.
      std::vector<BYTE> bigger(acl.size() + bytes.size(), 0);
      // Object entries need the directory-service revision; the plain ACL_REVISION does not cover
      // them.
      ASSERT_TRUE(plat::InitializeAcl(reinterpret_cast<PACL>(bigger.data()),
                                      static_cast<DWORD>(bigger.size()), ACL_REVISION_DS));
      for (const auto& existing : dacl.Entries()) {
        // MAXDWORD appends at the end, which keeps the entries in their present order.
        ASSERT_TRUE(plat::AddAce(reinterpret_cast<PACL>(bigger.data()), ACL_REVISION_DS, MAXDWORD,
                                 const_cast<BYTE*>(existing.Bytes().data()),
                                 static_cast<DWORD>(existing.Bytes().size())));
      }
      ASSERT_TRUE(plat::AddAce(reinterpret_cast<PACL>(bigger.data()), ACL_REVISION_DS, MAXDWORD,
                               bytes.data(), static_cast<DWORD>(bytes.size())));
      // Assign has to replace the entries held before, not add to them, or the final count would
      // exceed eight.
      ASSERT_TRUE(dacl.Assign(reinterpret_cast<PACL>(bigger.data())));
    } else {
      dacl.AddEntry(e.type, e.flags, e.position, sid.sid);
      // AddEntry appends, so back() is the entry just made.
      expected[e.position] = dacl.Entries().back().Bytes();
    }
  }
  dacl.PutInStandardOrder();
  // Fatal on a mismatch, because the loop below indexes both lists by the same i.
  ASSERT_EQ(expected.size(), dacl.Entries().size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i], dacl.Entries()[i].Bytes()) << "position " << i;
  }
}

TEST(ListForm, EntriesSurviveTheRoundTripThroughTheSystemForm) {
  const OwnedSid everyone(1, 1, SECURITY_WORLD_RID);
  const OwnedSid admins(5, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
  CDacl dacl;
  dacl.AddEntry(ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA, admins.sid);
  dacl.AddEntry(kiv::kEveryoneEntryType, kiv::kEveryoneEntryFlags, kiv::kEveryoneEntryMask,
                everyone.sid);
  std::vector<BYTE> acl;
  ASSERT_TRUE(dacl.Build(acl));
  auto* list = reinterpret_cast<PACL>(acl.data());
  ASSERT_TRUE(plat::IsValidAcl(list));
  EXPECT_EQ(2, list->AceCount);
  // No object entry is in this list, so Build is expected to keep the plain revision.
  EXPECT_EQ(ACL_REVISION, list->AclRevision);
  // The list header takes 8 bytes, the entry with the 16-byte administrators SID 24, and the one
  // with the 12-byte everyone SID 20: 52 in all.
  EXPECT_EQ(8u + (8 + 16) + (8 + 12), list->AclSize);
  CDacl back;
  ASSERT_TRUE(back.Assign(list));
  ASSERT_EQ(2u, back.Entries().size());
  EXPECT_EQ(dacl.Entries()[0].Bytes(), back.Entries()[0].Bytes());
  EXPECT_EQ(dacl.Entries()[1].Bytes(), back.Entries()[1].Bytes());
  const CDacl::Entry& e = back.Entries()[1];
  EXPECT_EQ(0x1301BFu, e.Mask());
  // OBJECT_INHERIT_ACE (1) and CONTAINER_INHERIT_ACE (2): files and folders made below both
  // receive the entry.
  EXPECT_EQ(3, e.Flags());
  EXPECT_TRUE(plat::EqualSid(e.Sid(), everyone.sid));

  // A list that is too small refuses another entry (the error differs between systems).
  std::vector<BYTE> small(sizeof(ACL) + 8, 0);
  auto* tight = reinterpret_cast<PACL>(small.data());
  // The header fits into the 16 bytes, so this succeeds; the 8 bytes left cannot take the 20-byte
  // entry that follows.
  ASSERT_TRUE(plat::InitializeAcl(tight, static_cast<DWORD>(small.size()), ACL_REVISION));
  EXPECT_FALSE(plat::AddAce(tight, ACL_REVISION, MAXDWORD,
                            const_cast<BYTE*>(dacl.Entries()[1].Bytes().data()),
                            static_cast<DWORD>(dacl.Entries()[1].Bytes().size())));
  // The refused entry must leave the list as it was, so index 0 is out of range for GetAce too.
  EXPECT_EQ(0, tight->AceCount);
  void* ace = nullptr;
  EXPECT_FALSE(plat::GetAce(tight, 0, &ace));
}

}  // namespace
