// error_test.cpp: errors as values: a wrapped error stays findable by identity through any number
// of wraps, the texts compose outer first, and nothing that merely looks alike is taken for it.
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace vantoric::base {
namespace {

const Error errSentinel = Error::New("state directory is locked");

struct portError {
  int port = 0;
  std::string text() const { return Sprintf("invalid port %d", port); }
};

TEST(Error, isFindsTheSentinelThroughEveryWrapAndNothingElse) {
  Error once = Errorf("open: %w", errSentinel);
  Error twice = Errorf("%s: %w", "/var/lib/vantoric", once);
  Error thrice = Error::Wrap("relay: " + twice.Text(), twice);
  Error copy = errSentinel;
  struct {
    const char* name;
    Error err, target;
    bool is;
  } cases[] = {
      {"itself", errSentinel, errSentinel, true},
      {"a copy", copy, errSentinel, true},
      {"wrapped once", once, errSentinel, true},
      {"wrapped three times", thrice, errSentinel, true},
      {"an inner wrap", thrice, once, true},
      {"the same text, made again", Error::New("state directory is locked"), errSentinel, false},
      {"its text printed with %v", Errorf("open: %v", errSentinel), errSentinel, false},
      {"the sentinel is not its wrap", errSentinel, once, false},
      {"an outer wrap is not inside an inner one", once, twice, false},
      {"a typed error of the same value", Error::Of(portError{1}), Error::Of(portError{1}), false},
      {"success is success", Error(), Error(), true},
      {"success is no error", Error(), errSentinel, false},
      {"an error is not success", once, Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Is(c.target), c.is);
  }
}

TEST(Error, textsComposeOuterFirstAndUnwrapWalksBack) {
  Error once = Errorf("open: %w", errSentinel);
  Error twice = Errorf("%s: %w", "/var/lib/vantoric", once);
  EXPECT_EQ(twice.Text(), "/var/lib/vantoric: open: state directory is locked");
  EXPECT_EQ(twice.Unwrap().Text(), "open: state directory is locked");
  EXPECT_TRUE(twice.Unwrap().Unwrap().Is(errSentinel));
  EXPECT_FALSE(twice.Unwrap().Unwrap().Unwrap());
  EXPECT_FALSE(Error::New("plain").Unwrap());
  EXPECT_FALSE(Error().Unwrap());
  EXPECT_EQ(Error().Text(), "");

  // Only the first %w is kept reachable; the second is text.
  Error other = Error::New("disk full");
  Error both = Errorf("%w, then %w", errSentinel, other);
  EXPECT_EQ(both.Text(), "state directory is locked, then disk full");
  EXPECT_TRUE(both.Is(errSentinel));
  EXPECT_FALSE(both.Is(other));

  // Wrapping success still fails, and wraps nothing.
  Error none = Errorf("save: %w", Error());
  EXPECT_TRUE(none);
  EXPECT_EQ(none.Text(), "save: <nil>");
  EXPECT_FALSE(none.Unwrap());
}

TEST(Error, asFindsTheTypedErrorAnywhereInTheChain) {
  Error inner = Error::Of(portError{70000});
  EXPECT_EQ(inner.Text(), "invalid port 70000");
  Error chain = Errorf("--listen: %w", Errorf("address :70000: %w", inner));
  ASSERT_NE(chain.As<portError>(), nullptr);
  EXPECT_EQ(chain.As<portError>()->port, 70000);
  EXPECT_TRUE(chain.Is(inner));

  // A typed error is found however it was wrapped.
  EXPECT_EQ(Error::Wrap("relay", chain).As<portError>()->port, 70000);

  struct otherKind {
    std::string text() const { return "other"; }
  };
  EXPECT_EQ(chain.As<otherKind>(), nullptr);
  EXPECT_EQ(errSentinel.As<portError>(), nullptr);
  EXPECT_EQ(Error().As<portError>(), nullptr);
}

}  // namespace
}  // namespace vantoric::base
