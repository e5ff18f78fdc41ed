/*
 * Checks that errors match by identity and declared causes, not by text. Two sentinels share one
 * text to prove that, and two local types cover the special cases: ParseError mentions a cause
 * that it does not offer for matching, and RegistryError declares itself equal to a sentinel.
 * Further tests cover Errorf, Join and empty handles.
 */
#include "pkg/errors/error.h"

#include <gtest/gtest.h>

#include "pkg/strfmt/strfmt.h"

namespace {

const errors::Error ErrNotFound = errors::New("not found");
const errors::Error ErrOther = errors::New("not found");  // same text, other identity

struct ParseError : errors::Base {
  explicit ParseError(errors::Error cause) : cause(std::move(cause)) {}
  std::string Message() const override { return "failed to parse: " + cause.Message(); }
  errors::Error cause;  // for the text only, not matched through
};

// A detailed error that counts as its condition's sentinel.
struct RegistryError : errors::Base {
  std::string Message() const override { return "registry: NAME_UNKNOWN"; }
  // Compares identity only, so ErrOther with the same text would not match.
  bool Is(const errors::Error& target) const override { return target.SameAs(ErrNotFound); }
};

TEST(Error, WrapKeepsTextAndIdentity) {
  // Each context is put in front, so the last one added comes first in the text.
  errors::Error e = errors::Wrap(errors::Wrap(ErrNotFound, "reading index"), "getting model");
  EXPECT_EQ(e.Message(), "getting model: reading index: not found");
  EXPECT_TRUE(errors::Is(e, ErrNotFound));
  EXPECT_FALSE(errors::Is(e, ErrOther));
}

TEST(Error, ErrorfWithTwoCauses) {
  errors::Error saveErr = errors::New("disk full");
  errors::Error e = strfmt::Errorf("untagging model: %w, also failed to save: %w", ErrNotFound, saveErr);
  EXPECT_EQ(e.Message(), "untagging model: not found, also failed to save: disk full");
  EXPECT_TRUE(errors::Is(e, ErrNotFound));
  EXPECT_TRUE(errors::Is(e, saveErr));
  // %v prints the text but keeps nothing.
  errors::Error v = strfmt::Errorf("x: %v", ErrNotFound);
  EXPECT_FALSE(errors::Is(v, ErrNotFound));
}

TEST(Error, AsFindsTypeThroughChainButNotThroughIt) {
  errors::Error inner = errors::Make<ParseError>(ErrNotFound);
  // Two layers, one from Errorf and one from Wrap, that As must look through to reach the
  // ParseError.
  errors::Error e = strfmt::Errorf("loading: %w", errors::Wrap(inner, "estimating"));
  const ParseError* p = errors::As<ParseError>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(e.Message(), "loading: estimating: failed to parse: not found");
  // The type offers its cause for the text only.
  EXPECT_FALSE(errors::Is(e, ErrNotFound));
  EXPECT_EQ(errors::As<RegistryError>(e), nullptr);
}

TEST(Error, TypeComparesEqualToSentinel) {
  errors::Error e = errors::Wrap(errors::Make<RegistryError>(), "reading model from registry");
  EXPECT_TRUE(errors::Is(e, ErrNotFound));
  EXPECT_NE(errors::As<RegistryError>(e), nullptr);
}

TEST(Error, JoinMatchesEveryMember) {
  errors::Error a = errors::New("a"), b = errors::New("b");
  // The empty handle in the middle must leave no trace, not even a blank line in the text.
  errors::Error j = errors::Join({a, errors::Error(), b});
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(errors::Is(j, a));
  EXPECT_TRUE(errors::Is(errors::Wrap(j, "ctx"), b));
  EXPECT_FALSE(static_cast<bool>(errors::Join({errors::Error()})));
  // One member: its text, still matched, but a new error of its own.
  errors::Error one = errors::Join({a});
  EXPECT_EQ(one.Message(), "a");
  EXPECT_TRUE(errors::Is(one, a));
  EXPECT_FALSE(one.SameAs(a));
}

TEST(Error, IsWithEmptyHandles) {
  EXPECT_TRUE(errors::Is(errors::Error(), errors::Error()));
  // An empty target is no wildcard: a real error does not match it, nor the other way round.
  EXPECT_FALSE(errors::Is(ErrNotFound, errors::Error()));
  EXPECT_FALSE(errors::Is(errors::Error(), ErrNotFound));
}

}  // namespace
