/*
 * Checks which errors wrapErr rewrites and which location it names. One table test passes the
 * location explicitly, so the expected texts can be built beforehand; the other leaves it to the
 * default argument.
 */
#include "tunnel/firewall/helpers.h"

#include <gtest/gtest.h>

namespace hl::firewall {
namespace {

TEST(WrapErr, OnlyABareSystemErrorGetsTheLocation) {
  const auto here = std::source_location::current();
  const std::string at =
      "Firewall error at " + std::string(here.file_name()) + ":" + std::to_string(here.line());
  // Wrapped here with a location and passed in again below without one, so a second wrap would
  // show up as "unknown location" in the message.
  const Error alreadyWrapped = wrapErr(Error::system(win::kAccessDenied), here);
  struct Case {
    const char* name;
    Error input;
    std::source_location where;
    std::string text;
  };
  const Case cases[] = {
      {"system error", Error::system(win::kAccessDenied), here, at + ": Access is denied."},
      {"no location", Error::system(win::kAccessDenied), std::source_location{},
       "Firewall error at unknown location: Access is denied."},
      {"wrapped before", alreadyWrapped, std::source_location{}, alreadyWrapped.message()},
      {"plain text", Error::text("The firewall has already been enabled"), here,
       "The firewall has already been enabled"},
      {"success", Error(), here, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error out = wrapErr(c.input, c.where);
    EXPECT_EQ(out.message(), c.text);
    // The system code must be found after the call exactly when it was found before, because
    // wrapping keeps the error as its cause.
    EXPECT_EQ(out.hasCode(win::kAccessDenied), c.input.hasCode(win::kAccessDenied));
  }
}

TEST(WrapErr, DefaultsToTheCallersLine) {
  // The wrapErr call must stay on the very next line, since the + 1 stands for its line number.
  const unsigned line = std::source_location::current().line() + 1;
  const Error err = wrapErr(Error::system(win::kAccessDenied));
  EXPECT_EQ(err.message(), "Firewall error at " + std::string(__FILE__) + ":" +
                               std::to_string(line) + ": Access is denied.");
  EXPECT_EQ(err.cause().code(), win::kAccessDenied);
}

}  // namespace
}  // namespace hl::firewall
