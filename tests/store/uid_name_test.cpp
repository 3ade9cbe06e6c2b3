/*
 * Checks that a name keeps its text whether it is stored inline or on the heap, and through copy,
 * move, swap and assignment between both forms.
 */
#include "store/uid_name.h"

#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace {

using kiv::CUidName;

// Texts on both sides of the inline limit.
const std::u16string kTexts[] = {u"", u"a", std::u16string(16, u'x'), std::u16string(17, u'y'),
                                 std::u16string(300, u'\u00e9')};

TEST(UidName, HoldsAnyTextInlineOrOnTheHeap) {
  for (const auto& t : kTexts) {
    CUidName n(t);
    EXPECT_EQ(t, n.view());
    // Up to 16 units need no heap. Beyond that the size is two bytes a unit: 17 units give 34, 300
    // give 600.
    EXPECT_EQ(t.size() > 16 ? t.size() * 2 : 0u, n.HeapBytes());
    EXPECT_EQ(t, n.str());
  }
}

TEST(UidName, CopiesMovesAndSwapsBetweenEveryPairOfForms) {
  for (const auto& a : kTexts) {
    for (const auto& b : kTexts) {
      CUidName x(a), y(b);
      CUidName copy(x);
      y = copy;
      EXPECT_EQ(a, y.view());
      EXPECT_EQ(a, copy.view());
      CUidName moved(std::move(copy));
      EXPECT_EQ(a, moved.view());
      EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from name is empty by contract
      CUidName z(b);
      z.swap(moved);
      EXPECT_EQ(b, moved.view());
      EXPECT_EQ(a, z.view());
      // Swapping left b's text in moved, so z must now change from a to b.
      z = std::move(moved);
      EXPECT_EQ(b, z.view());
      z = z;  // self-assignment keeps the text
      EXPECT_EQ(b, z.view());
      z.assign(a);
      EXPECT_EQ(a, z.view());
    }
  }
}

}  // namespace
