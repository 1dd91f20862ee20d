/*
 * Checks how errors chain, which texts and codes survive wrapping, and that Result holds either a
 * value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace hl {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(ok.code());
  EXPECT_FALSE(ok.cause());
}

// The code belongs to the innermost link, so `outer` has none itself and its cause has it.
TEST(Error, WrapKeepsCauseAndJoinsTexts) {
  Error inner = Error::system(win::kNotFound);
  Error outer = Error::wrap("unable to set routes", inner);
  EXPECT_EQ(outer.message(), "unable to set routes: Element not found.");
  EXPECT_FALSE(outer.code());
  EXPECT_EQ(outer.cause().code(), win::kNotFound);
  Error twice = Error::wrap("Error creating adapter", outer);
  EXPECT_EQ(twice.message(), "Error creating adapter: unable to set routes: Element not found.");
  // The code now sits two links down, which shows that the search goes past the direct cause.
  EXPECT_TRUE(twice.hasCode(win::kNotFound));
  EXPECT_FALSE(twice.hasCode(win::kAccessDenied));
}

TEST(Error, WithCauseKeepsOwnText) {
  Error e = Error::withCause("Unable to enable firewall rules", Error::system(win::kAccessDenied));
  EXPECT_EQ(e.message(), "Unable to enable firewall rules");
  EXPECT_TRUE(e.hasCode(win::kAccessDenied));
}

// Literal numbers tie the constants to their values as well as to their texts; the last one is not
// in the table and takes the fallback.
TEST(Error, SystemMessages) {
  EXPECT_EQ(Error::system(14109).message(), "The command failed.");
  EXPECT_EQ(Error::system(5010).message(), "The object already exists.");
  EXPECT_EQ(Error::system(11001).message(), "No such host is known.");
  EXPECT_EQ(Error::system(0xDEADBEEF).message(), "Unknown Windows error 0xDEADBEEF.");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  // Asking a good result for its error is allowed and gives an empty Error.
  EXPECT_FALSE(good.error());
  Result<int> bad = Error::text("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace hl
