// Password hashes as config.json keeps them: the yescrypt form, the older
// plain SHA-256 form, and what verifies nothing.
#include "kelvara/config/password.hpp"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(PasswordTest, NewHashesAreSaltedYescrypt) {
  auto a = HashPassword("s3cret");
  auto b = HashPassword("s3cret");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // This prefix marks yescrypt in the crypt notation. The salt is part of the stored text, so
  // VerifyPassword needs only that text and the password.
  EXPECT_TRUE(a->starts_with("$y$")) << *a;
  EXPECT_NE(*a, *b) << "each hash has a salt of its own";
  EXPECT_FALSE(IsLegacyPasswordHash(*a));
  EXPECT_TRUE(VerifyPassword("s3cret", *a));
  EXPECT_TRUE(VerifyPassword("s3cret", *b));
  EXPECT_FALSE(VerifyPassword("s3cret ", *a));
  EXPECT_FALSE(VerifyPassword("S3cret", *a));
  EXPECT_FALSE(VerifyPassword("", *a));

  auto empty = HashPassword("");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(VerifyPassword("", *empty));
  EXPECT_FALSE(VerifyPassword("x", *empty));
  // A NUL inside the password is refused. The explicit length is needed, as a view made from the
  // bare literal would end after the a.
  EXPECT_FALSE(HashPassword(std::string_view("a\0b", 3)));
}

TEST(PasswordTest, WhatVerifies) {
  // SHA-256 of "pw", as older files hold it.
  const std::string legacy = "30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4";
  auto current = HashPassword("pw");
  ASSERT_TRUE(current);
  struct Case {
    const char *name;
    std::string password, stored;
    bool verifies;
    bool legacy;
  };
  // Whether a stored text has the older form depends on its shape alone and not on the password.
  // Capitals or 63 digits neither verify nor count as that form. An empty stored text verifies
  // nothing, not even an empty password, unlike the hash that HashPassword makes of one.
  const Case cases[] = {
      {"older form", "pw", legacy, true, true},
      {"older form, wrong password", "pW", legacy, false, true},
      {"older form in capitals", "pw",
       "30C952FAB122C3F9759F02A6D95C3758B246B4FEE239957B2D4FEE46E26170C4", false, false},
      {"older form, one digit short", "pw", legacy.substr(1), false, false},
      {"current form", "pw", *current, true, false},
      {"current form, cut short", "pw", current->substr(0, current->size() - 1), false, false},
      {"nothing stored", "", "", false, false},
      {"the password itself stored", "pw", "pw", false, false},
      {"another method's hash", "pw", "$1$abc$xyz", false, false},
      {"a hash with a NUL", "pw", std::string(*current) + std::string(1, '\0'), false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyPassword(c.password, c.stored), c.verifies);
    EXPECT_EQ(IsLegacyPasswordHash(c.stored), c.legacy);
  }
}

TEST(PasswordTest, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("ab", "abc"));
  // The length counts, NUL included: the first view is an a followed by a NUL, which a comparison
  // as C strings would take for equal to the second.
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("a\0", 2), "a"));
}

} // namespace
} // namespace kelvara
