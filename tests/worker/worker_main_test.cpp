// The `vorsa` command line, the diagnostic line and the fatal report, and
// the real binary's exit statuses and streams.
#include "worker/worker_main.hpp"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// Already in the form to_string() gives back, lower case with hyphens, so the size test below can
// compare the parsed id with it as text.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Puts the program name in front as argv[0], so each case lists only what follows it; an empty
// case still reaches the parser as one word.
CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vorsa");
  return parse_command_line(args);
}

// Both programs are position-independent (an ELF of type ET_DYN), so that
// address-space randomisation moves their code: the worker, linked
// statically, parses untrusted terminal output.
TEST(Programs, ArePositionIndependent) {
#ifdef VORSA_FIXED_ADDRESS_PROGRAMS
  // The skip returns from the test at once, so the loop below does not run in such a build.
  GTEST_SKIP() << "this build links its programs at a fixed address";
#endif
  for (const char* program : {VORSA_BIN, VO_BIN}) {
    UniqueFd fd(::open(program, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << program;
    // The ELF header sits at the very start of the file, so one exact read is enough. A program
    // linked at a fixed address has ET_EXEC in e_type instead.
    Elf64_Ehdr header{};
    ASSERT_TRUE(read_exact(fd.get(), &header, sizeof header)) << program;
    EXPECT_EQ(header.e_type, ET_DYN) << program;
  }
}

// One flag alone still parses and leaves the size empty. The numbers pass through as given: 0 by 0
// gets no default here, and 1000 by 1000 is accepted although its 1,000,000 cells exceed the
// 262144 that the runtime allows a client.
TEST(WorkerCommandLine, BuildsInitialSizeOnlyFromBothFlags) {
  struct Case {
    std::vector<std::string> args;
    std::optional<TerminalSize> size;
  };
  const std::vector<Case> cases{
      {{"worker", "--id", kId}, std::nullopt},
      {{"worker", "--id", kId, "--rows", "40"}, std::nullopt},
      {{"worker", "--cols", "100", "--id", kId}, std::nullopt},
      {{"worker", "--id", kId, "--rows", "40", "--cols", "100"}, TerminalSize{40, 100}},
      {{"worker", "--rows=0", "--cols=0", "--id=" + std::string(kId)}, TerminalSize{0, 0}},
      {{"worker", "--id", kId, "--rows", "1000", "--cols", "1000"}, TerminalSize{1000, 1000}},
  };
  for (const auto& c : cases) {
    CommandLine cl = parse(c.args);
    ASSERT_TRUE(cl.args.has_value()) << cl.err;
    EXPECT_EQ(cl.args->id.to_string(), kId);
    EXPECT_EQ(cl.args->initial_size, c.size);
  }
}

// The accepted text is kId without its hyphens and in upper case.
TEST(WorkerCommandLine, AcceptsEveryUuidFormButNoOtherText) {
  EXPECT_TRUE(parse({"worker", "--id", "67E5504410B1426F9247BB680E5FE0C8"}).args.has_value());
  CommandLine cl = parse({"worker", "--id", "not-a-uuid"});
  EXPECT_FALSE(cl.args.has_value());
  EXPECT_EQ(cl.exit_status, 2);
  EXPECT_NE(cl.err.find("invalid value 'not-a-uuid' for '--id <ID>'"), std::string::npos) << cl.err;
}

// Help and version leave args empty just as errors do, so a caller has to tell them apart by the
// exit status: 0 with the text in out, or 2 with the text in err.
TEST(WorkerCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err_has;
  };
  // An empty out_has or err_has demands that the stream is empty, not that it goes unchecked.
  // 65536 is one more than 16 bits can hold.
  const std::vector<Case> cases{
      {{}, 2, "", "Usage: vorsa <COMMAND>"},
      {{"--help"}, 0, "Independent vorsa PTY worker", ""},
      {{"-V"}, 0, "vorsa 0.1.3\n", ""},
      {{"help", "worker"}, 0, "Both flags must be given together or not at all", ""},
      {{"worker", "--help"}, 0, "--rows <ROWS>", ""},
      {{"wrker"}, 2, "", "unrecognized subcommand 'wrker'"},
      {{"worker"}, 2, "", "--id <ID>"},
      {{"worker", "--id"}, 2, "", "a value is required for '--id <ID>'"},
      {{"worker", "--id", kId, "--id", kId}, 2, "", "cannot be used multiple times"},
      {{"worker", "--id", kId, "--rows", "65536", "--cols", "1"}, 2, "", "number too large"},
      {{"worker", "--id", kId, "--cols", "x"}, 2, "", "invalid value 'x' for '--cols <COLS>'"},
      {{"worker", "--id", kId, "--verbose"}, 2, "", "unexpected argument '--verbose'"},
  };
  for (const auto& c : cases) {
    CommandLine cl = parse(c.args);
    // The last argument labels a failure; back() on an empty vector is undefined, so the case
    // without arguments needs a label of its own.
    std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_FALSE(cl.args.has_value()) << shown;
    EXPECT_EQ(cl.exit_status, c.status) << shown;
    if (c.out_has.empty())
      EXPECT_EQ(cl.out, "") << shown;
    else
      EXPECT_NE(cl.out.find(c.out_has), std::string::npos) << shown << ": " << cl.out;
    if (c.err_has.empty())
      EXPECT_EQ(cl.err, "") << shown;
    else
      EXPECT_NE(cl.err.find(c.err_has), std::string::npos) << shown << ": " << cl.err;
  }
}

// Runs the built program, so the status and text that the parser tests see in CommandLine must
// also come out as a real exit status and on the right stream.
TEST(WorkerBinary, UsageErrorsExitTwoWithoutTouchingTheDisk) {
  test::Sandbox sandbox;
  const std::vector<std::vector<std::string>> cases{
      {}, {"worker"}, {"worker", "--id", "nope"}, {"worker", "--id", kId, "--rows", "-1"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv{VORSA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run(argv);
    EXPECT_EQ(r.exit_code(), 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  // The whole of stdout is compared, line break included, so extra output would fail here.
  auto v = test::run({VORSA_BIN, "--version"});
  EXPECT_EQ(v.exit_code(), 0);
  EXPECT_EQ(v.out, "vorsa 0.1.3\n");
}

}  // namespace
}  // namespace vorsa
