/*
 * Checks that labels stack up around an error while its kind and root text survive, and that
 * successful results pass through `with_label` untouched.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Gives the label test both outcomes: zero and negative values fail, others come back unchanged.
Result<int> parse_positive(int v) {
  if (v <= 0) return make_error("not positive", ErrorKind::kInvalidArgument);
  return v;
}

TEST(Error, LabelledFullFormChainsCauses) {
  Error root("connection refused", ErrorKind::kIo);
  Error mid = Error::labelled("open db", root);
  Error top = Error::labelled("apply schema DDL", mid);
  EXPECT_EQ(top.text(), "apply schema DDL");
  EXPECT_EQ(top.full(), "apply schema DDL: open db: connection refused");
  EXPECT_EQ(top.root_text(), "connection refused");
  // The kind is set on the root only; each label copies it from its cause.
  EXPECT_EQ(top.kind(), ErrorKind::kIo);
  ASSERT_NE(top.cause(), nullptr);
  // `cause` goes one level down, not to the root.
  EXPECT_EQ(top.cause()->text(), "open db");
}

TEST(Result, WithLabelWrapsOnlyFailures) {
  auto good = with_label(parse_positive(3), "parse");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  auto bad = with_label(parse_positive(-1), "parse");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "parse: not positive");
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidArgument);
}

}  // namespace
}  // namespace orvane
