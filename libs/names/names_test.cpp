/*
 * Runs tables of inputs through the parser and the normalisers and compares values and whole error
 * messages, so a changed wording fails here just as a changed rule does. Lengths are tried in
 * pairs, the longest accepted and one byte more. SCOPED_TRACE puts the row into the failure
 * output, and a failed ASSERT ends its test at that row, leaving later rows unchecked.
 */
#include "names/names.h"

#include <gtest/gtest.h>

#include <string>

namespace names {
namespace {

// The strings are std::string rather than const char* so that rows can be joined from pieces, as
// in u32 + "/laptop/web".
struct TargetCase {
  const char* name;
  std::string input;
  std::string want_err;  // empty: success
};

TEST(ParseTarget, Table) {
  // The longest accepted part and one character more: 65 and 66 for a daemon, 32 and 33 for an app
  // or a user name.
  const std::string d65(65, 'd'), d66(66, 'd'), a32(32, 'a'), a33(33, 'a'), u32(32, 'u'),
      u33(33, 'u');
  // Which message a row wants follows from the order of the checks: the number of parts, then
  // user, daemon and app. A bad daemon or app name gives a nested message, the target first and
  // then the text of the name check. The trailing newline row wants a backslash and an n, since
  // the quoted text is escaped.
  const TargetCase cases[] = {
      {"three parts", "alice/laptop/web", ""},
      {"four parts", "alice/laptop/web/extra",
       "invalid target \"alice/laptop/web/extra\": want username/daemon/app"},
      {"two parts", "alice/laptop", "invalid target \"alice/laptop\": want username/daemon/app"},
      {"trailing slash", "alice/laptop/web/",
       "invalid target \"alice/laptop/web/\": want username/daemon/app"},
      {"empty", "", "invalid target \"\": want username/daemon/app"},
      {"one-char user", "a/laptop/web", "invalid target \"a/laptop/web\": bad username"},
      {"user with hyphen", "al-ice/laptop/web",
       "invalid target \"al-ice/laptop/web\": bad username"},
      {"user with underscore", "al_ice/laptop/web",
       "invalid target \"al_ice/laptop/web\": bad username"},
      {"32-char user", u32 + "/laptop/web", ""},
      {"33-char user", u33 + "/laptop/web",
       "invalid target \"" + u33 + "/laptop/web\": bad username"},
      {"empty daemon", "alice//web",
       "invalid target \"alice//web\": invalid daemon name \"\": must match [a-z0-9][a-z0-9_-]*, "
       "max "
       "65 chars"},
      {"daemon underscore and trailing hyphen", "alice/my_box-/web", ""},
      {"65-char daemon", "alice/" + d65 + "/web", ""},
      {"66-char daemon", "alice/" + d66 + "/web",
       "invalid target \"alice/" + d66 + "/web\": invalid daemon name \"" + d66 +
           "\": must match [a-z0-9][a-z0-9_-]*, max 65 chars"},
      {"daemon leading hyphen", "alice/-box/web",
       "invalid target \"alice/-box/web\": invalid daemon name \"-box\": must match "
       "[a-z0-9][a-z0-9_-]*, max 65 chars"},
      {"daemon leading underscore", "alice/_box/web",
       "invalid target \"alice/_box/web\": invalid daemon name \"_box\": must match "
       "[a-z0-9][a-z0-9_-]*, max 65 chars"},
      {"app with hyphen", "alice/laptop/web-1", ""},
      {"app leading hyphen", "alice/laptop/-web",
       "invalid target \"alice/laptop/-web\": invalid name \"-web\": must match "
       "[a-z0-9]([a-z0-9-]*[a-z0-9])?, max 32 chars"},
      {"app trailing hyphen", "alice/laptop/web-",
       "invalid target \"alice/laptop/web-\": invalid name \"web-\": must match "
       "[a-z0-9]([a-z0-9-]*[a-z0-9])?, max 32 chars"},
      {"app underscore", "alice/laptop/web_1",
       "invalid target \"alice/laptop/web_1\": invalid name \"web_1\": must match "
       "[a-z0-9]([a-z0-9-]*[a-z0-9])?, max 32 chars"},
      {"32-char app", "alice/laptop/" + a32, ""},
      {"33-char app", "alice/laptop/" + a33,
       "invalid target \"alice/laptop/" + a33 + "\": invalid name \"" + a33 +
           "\": must match [a-z0-9]([a-z0-9-]*[a-z0-9])?, max 32 chars"},
      {"upper-case user", "Alice/laptop/web", "invalid target \"Alice/laptop/web\": bad username"},
      {"upper-case app", "alice/laptop/Web",
       "invalid target \"alice/laptop/Web\": invalid name \"Web\": must match "
       "[a-z0-9]([a-z0-9-]*[a-z0-9])?, max 32 chars"},
      {"trailing newline", "alice/laptop/web\n",
       "invalid target \"alice/laptop/web\\n\": invalid name \"web\\n\": must match "
       "[a-z0-9]([a-z0-9-]*[a-z0-9])?, max 32 chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseTarget(c.input);
    if (c.want_err.empty()) {
      // The text after << is built only when the check fails, so error() is not called on a
      // success.
      ASSERT_TRUE(r.ok()) << r.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed
      // result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_err);
    }
  }
  // The table only asks whether parsing succeeds; this part checks that each piece lands in its
  // own field.
  auto t = ParseTarget("alice/laptop/web");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Username, "alice");
  EXPECT_EQ(t->Daemon, "laptop");
  EXPECT_EQ(t->App, "web");
  EXPECT_EQ(t->DaemonKey(), "alice/laptop");
  EXPECT_EQ(DaemonKey("bob", "ws1"), "bob/ws1");
}

TEST(ValidateHostName, Limits) {
  EXPECT_TRUE(ValidateHostName(std::string(32, 'w')).ok());
  auto st = ValidateHostName(std::string(33, 'w'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid host name \"" + std::string(33, 'w') +
                                      "\": must match [a-z0-9][a-z0-9_-]*, max 32 chars");
  // Underscores and a trailing hyphen are fine in a host name, though ValidateName refuses both.
  EXPECT_TRUE(ValidateHostName("ws_1-").ok());
  EXPECT_FALSE(ValidateHostName("").ok());
}

// In rows that expect an error, want stays empty and is not compared.
struct EmailCase {
  const char* name;
  std::string input;
  std::string want;      // normalised form on success
  std::string want_err;  // empty: success
};

TEST(NormalizeEmail, Table) {
  const std::string local64(64, 'a');
  // 64 bytes of local part and the @ make 65, and ".com" adds 4, so 185 letters b bring the total
  // to 254. The second address has 186. That one long label is accepted because only the dot-atom
  // form and the total length are checked.
  std::string at254 = local64 + "@" + std::string(254 - 65 - 4, 'b') + ".com";
  std::string at255 = local64 + "@" + std::string(255 - 65 - 4, 'b') + ".com";
  // Guards the sums above: with a wrong length the two limit rows would no longer test the limit.
  ASSERT_EQ(at254.size(), 254u);
  ASSERT_EQ(at255.size(), 255u);
  const EmailCase cases[] = {
      {"trim and lower", "  Alice.Smith@Example.COM \t", "alice.smith@example.com", ""},
      {"only blanks", "   ", "", "email is required"},
      {"empty", "", "", "email is required"},
      {"254 bytes", at254, at254, ""},
      {"255 bytes", at255, "", "email must be at most 254 characters"},
      {"display name", "Alice <Alice@example.com>", "",
       "invalid email address \"Alice <Alice@example.com>\""},
      {"angle brackets", " <A@example.com>", "", "invalid email address \" <A@example.com>\""},
      {"comment", "a@example.com (work)", "", "invalid email address \"a@example.com (work)\""},
      {"quoted local part", "\"a b\"@example.com", "",
       "invalid email address \"\\\"a b\\\"@example.com\""},
      {"no at", "alice.example.com", "", "invalid email address \"alice.example.com\""},
      {"double dot", "a..b@example.com", "", "invalid email address \"a..b@example.com\""},
      {"leading dot", ".a@example.com", "", "invalid email address \".a@example.com\""},
      {"empty domain", "a@", "", "invalid email address \"a@\""},
      {"two ats", "a@b@c", "", "invalid email address \"a@b@c\""},
      {"plus and symbols", "first+tag!#$%&'*/=?^_`{|}~@example.org",
       "first+tag!#$%&'*/=?^_`{|}~@example.org", ""},
      {"unicode lower",
       "J\xC3\x96RG@B\xC3\xBC"
       "cher.de",
       "j\xC3\xB6rg@b\xC3\xBc"
       "cher.de",
       ""},
      {"inner space", "a b@example.com", "", "invalid email address \"a b@example.com\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NormalizeEmail(c.input);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_err);
    }
  }
}

TEST(NormalizeWorkstationColor, Table) {
  // Here nullptr marks the unused side of a row, because an empty want is a real result: the
  // default colour. The messages quote the normalised text, so "#A1B2C3D" comes back as
  // "#a1b2c3d".
  struct {
    const char* input;
    const char* want;
    const char* want_err;
  } cases[] = {
      {" #A1B2C3 ", "#a1b2c3", nullptr},
      {"", "", nullptr},
      {"   ", "", nullptr},
      {"#abc", nullptr, "invalid color \"#abc\": must be \"#rrggbb\" (or empty for the default)"},
      {"a1b2c3", nullptr,
       "invalid color \"a1b2c3\": must be \"#rrggbb\" (or empty for the default)"},
      {"#A1B2C3D", nullptr,
       "invalid color \"#a1b2c3d\": must be \"#rrggbb\" (or empty for the default)"},
      {"#gggggg", nullptr,
       "invalid color \"#gggggg\": must be \"#rrggbb\" (or empty for the default)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = NormalizeWorkstationColor(c.input);
    // The branch also keeps a null want or want_err out of the comparisons, where comparing a
    // std::string with a null pointer is undefined.
    if (c.want_err == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_err);
    }
  }
}

}  // namespace
}  // namespace names
