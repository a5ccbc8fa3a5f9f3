/*
 * Opens shared libraries at run time and binds their symbols to function pointers. Open gives a
 * library or the loader's error text; Bind then fills one pointer per call, and AllBound tells
 * afterwards whether a symbol was missing.
 */
#include "base/shared_library.h"

#include <cstring>

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(SharedLibrary, MissingLibraryGivesTheLoadersText) {
  auto library = SharedLibrary::Open("libnot-installed-here.so.7");
  ASSERT_FALSE(library);
  EXPECT_NE(library.error().find("libnot-installed-here.so.7"), std::string::npos) << library.error();
}

TEST(SharedLibrary, BindsWhatItFindsAndNamesTheFirstMissingSymbol) {
  auto library = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(library) << library.error();
  decltype(&std::strlen) length = nullptr;
  // Both pointers start non-null, so the checks below show that a failed Bind clears its pointer.
  decltype(&std::strlen) first_missing = &std::strlen;
  decltype(&std::strlen) second_missing = &std::strlen;
  library->Bind(length, "strlen");
  EXPECT_TRUE(library->AllBound());
  library->Bind(first_missing, "agent_no_such_symbol");
  library->Bind(second_missing, "agent_no_such_symbol_either");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(first_missing, nullptr);
  EXPECT_EQ(second_missing, nullptr);
  // The second miss does not replace the first in the error text.
  const auto bound = library->AllBound();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "libc.so.6: no symbol agent_no_such_symbol");
}

}  // namespace
}  // namespace agent::base
