/*
 * Exercises the error type through small functions that fail on demand and through errors built in
 * place. Context is added while an error travels up through TRY, and the tests then look at the
 * joined one-line text, the kind or errno that survives, and the multi-line report. The last test
 * goes the other way and recovers the one-line chain from a log that contains reports.
 */
#include "lib/base/error.hpp"

#include <gtest/gtest.h>

namespace vorsa {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive", ErrorKind::invalid_input);
  return v;
}

Result<int> doubled(int v) {
  // On failure TRY returns from doubled at once with the context added, so -1 ends as "parse
  // value: not positive"; on success it yields the int, and 4 becomes 8.
  int x = TRY(parse_positive(v).context("parse value"));
  return 2 * x;
}

Status touch(bool fail) {
  if (fail) return Error::os(ENOENT).context("open /x");
  return ok();
}

Status touch_twice(bool fail) {
  // With fail set this first TRY already returns, which is why the expected text has no "second"
  // in it. With fail clear both calls pass and the function reaches ok().
  TRY(touch(fail));
  TRY(touch(fail).context("second"));
  return ok();
}

TEST(Error, ChainJoinsOutermostFirst) {
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "parse value: not positive");
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ(*doubled(4), 8);
}

TEST(Error, OsErrorTextAndErrno) {
  Error e = Error::os(ENOENT);
  EXPECT_EQ(e.to_string(), "No such file or directory (os error 2)");
  EXPECT_TRUE(e.is_os(ENOENT));
  auto s = touch_twice(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "open /x: No such file or directory (os error 2)");
  EXPECT_TRUE(touch_twice(false));
}

TEST(Error, CompositeJoinsWithSemicolons) {
  Error e = Error::composite({Error("a").context("x"), Error("b")});
  EXPECT_EQ(e.to_string(), "x: a; b");
}

// The composite takes its root cause from the first part; its text alone
// serves a message that must not: an interrupted start whose rollback
// failed is not a clean cancellation.
TEST(Error, CompositeTextIsTheCompositesTextWithoutItsRootCause) {
  const std::vector<Error> parts = {Error("interrupted", ErrorKind::cancelled).context("start"),
                                    Error::os(EIO).context("rollback also failed")};
  EXPECT_EQ(Error::composite(parts).kind(), ErrorKind::cancelled);
  EXPECT_EQ(Error::composite_text(parts), Error::composite(parts).to_string());
  EXPECT_EQ(Error::composite_text(parts), "start: interrupted; rollback also failed: " + Error::os(EIO).to_string());
  EXPECT_EQ(Error::composite_text({}), "");
}

TEST(Error, ReportFormats) {
  EXPECT_EQ(Error("boom").report(), "Error: boom\n");
  // A single cause is printed without a number; from two causes on they are numbered from 0,
  // outermost first.
  EXPECT_EQ(Error("inner").context("outer").report(), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(Error("c").context("b").context("a").report(), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
  // The second line of a message is indented to stand under the first line's text, past the "1: "
  // prefix, so it can't be taken for another cause.
  EXPECT_EQ(Error("x\ny").context("a").context("top").report(),
            "Error: top\n\nCaused by:\n    0: a\n    1: x\n       y\n");
}

// A log holding a report among other lines gives back the chain of its last
// report, whatever the number of causes and however many lines a message
// takes.
TEST(Error, TheLastReportOfALogReadsBackAsItsChain) {
  // Several messages imitate the report's own layout: one starts with "1: " like a numbered cause,
  // and others hold line breaks or carriage returns that must come back unchanged.
  const Error errors[] = {
      Error("boom"),
      Error::os(ENOSPC).context("write /s/session.json"),
      Error("c").context("b").context("a"),
      Error("x\ny").context("a").context("top\nof it"),
      Error("1: looks numbered").context("a").context("b"),
      Error("x\r\ny\r").context("carriage\r"),
  };
  for (const Error& e : errors) {
    // The older report must lose to the later one, and the plain lines around the reports must not
    // be drawn into the chain.
    const std::string log = "vorsa worker: a line before\n" + Error("older").context("an").report() +
                            "vorsa worker: persist startup rollback: x\n" + e.report() + "vorsa worker: after\n";
    EXPECT_EQ(Error::last_report_chain(log), e.to_string()) << log;
  }
  EXPECT_EQ(Error::last_report_chain(""), std::nullopt);
  EXPECT_EQ(Error::last_report_chain("vorsa worker: no report\nthe Error: is not at a line start\n"), std::nullopt);
}

}  // namespace
}  // namespace vorsa
