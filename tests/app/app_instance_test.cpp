// One instance per user, across real processes: a later start hands its arguments over and ends; a holder
// killed with SIGKILL locks nobody out; a relaunch hands the instance to its successor, which gets exactly
// "--background". The real programs answer --version and --help before any of this. And the start itself: a
// value built into the program that is wrong stops it with its text.
#include "app_fixture.hpp"
#include "kit/minisign_tool.hpp"

#include "lib/run.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

using namespace corvelle;
using namespace std::chrono_literals;

namespace {

struct InstanceTest : ::testing::Test {
  InstanceTest() : root(apptest::temp_folder("instance")) {
    ::setenv("CORVELLE_INSTANCE_DIR", (root / "run" / "app.corvelle.desktop").c_str(), 1);
    ::setenv("CORVELLE_INSTANCE_REPORT", report_path().c_str(), 1);
  }
  ~InstanceTest() override {
    for (pid_t p : children) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    std::filesystem::remove_all(root);
  }
  std::filesystem::path report_path() const { return root / "report.txt"; }
  std::string report() const { return apptest::read_text(report_path()); }

  pid_t start(std::vector<std::string> args, std::string const& program = CORVELLE_INSTANCE_HELPER) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    children.push_back(pid);
    return pid;
  }
  int wait_exit(pid_t pid) {
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool wait_for(std::string const& text, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (report().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::filesystem::path root;
  std::vector<pid_t> children;
};

TEST_F(InstanceTest, ALaterStartHandsOverAndEndsAndAKilledHolderLocksNobodyOut) {
  pid_t holder = start({"--hold"});
  ASSERT_TRUE(wait_for("listening"));
  pid_t second = start({"corvelle://open", "--background"});
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(wait_for("received corvelle://open --background from /"));
  EXPECT_NE(report().find(std::to_string(second) + " handed-over corvelle://open --background"), std::string::npos);

  ::kill(holder, SIGKILL);
  wait_exit(holder);
  pid_t next = start({"--hold", "after-crash"});
  EXPECT_TRUE(wait_for(std::to_string(next) + " instance --hold after-crash")) << report();
  auto mode = std::filesystem::status(root / "run" / "app.corvelle.desktop").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(InstanceTest, ARelaunchHandsTheInstanceToItsSuccessor) {
  pid_t first = start({"--relaunch"});
  EXPECT_EQ(wait_exit(first), 0);
  ASSERT_TRUE(wait_for(" instance --background\n")) << report();
  auto text = report();
  auto lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 3) << text;
  EXPECT_NE(text.find(std::to_string(first) + " instance --relaunch\nflushed\n"), std::string::npos) << text;
}

// The relaunch after an install: the installed file is replaced by the update, as the install does, then
// relaunched. A new program that cannot be started at all (its interpreter does not exist) is replaced by the
// previous one kept beside it, which starts instead and learns from its environment which version failed.
TEST_F(InstanceTest, ARelaunchThatCannotStartTheNewProgramPutsThePreviousOneBack) {
  namespace fs = std::filesystem;
  auto const helper = apptest::read_text(CORVELLE_INSTANCE_HELPER);
  struct Case {
    const char* what;
    std::string update;    // the new program's bytes
    std::string started;   // the successor's report line, after its pid
    std::string program;   // what the program's path holds afterwards
    bool previous_stays;
  };
  std::vector<Case> cases = {
      {"a program that starts", helper, " instance --background\n", helper, true},
      {"a program whose interpreter does not exist", "#!/nonexistent/interpreter\n",
       " instance --background put-back=0.1.32\n", helper, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto bin = root / "bin";
    fs::remove_all(bin);
    fs::remove(report_path());
    fs::create_directories(bin);
    auto program = bin / "corvelle";
    fs::copy_file(CORVELLE_INSTANCE_HELPER, program);
    fs::copy_file(CORVELLE_INSTANCE_HELPER, bin / "corvelle.previous");
    apptest::write_text(bin / "update", c.update);
    fs::permissions(bin / "update", fs::perms(0755));
    ::setenv("CORVELLE_INSTANCE_REPLACE", (bin / "update").c_str(), 1);
    pid_t first = start({"--relaunch"}, program);
    EXPECT_EQ(wait_exit(first), 0);
    ASSERT_TRUE(wait_for(c.started)) << report();
    auto text = report();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_NE(text.find(std::to_string(first) + " instance --relaunch\nflushed\n"), std::string::npos) << text;
    EXPECT_EQ(apptest::read_text(program), c.program);
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(bin)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"corvelle"};
    if (c.previous_stays) expected.push_back("corvelle.previous");
    EXPECT_EQ(names, expected);
  }
  ::unsetenv("CORVELLE_INSTANCE_REPLACE");
}

// --version and --help of the real programs: printed, status 0, and nothing else done. The start runs without
// a display and with every folder of the program (home, XDG folders, working folder) in one empty folder: a
// window or a file, the instance lock included, would fail the start or leave something there.
TEST(ProgramCommandLine, VersionAndHelpAnswerWithoutStarting) {
  auto root = apptest::temp_folder("command-line");
  auto home = root / "home";
  std::filesystem::create_directories(home);
  auto run = [&](std::string const& program, std::string const& args, std::string const& out_to = {}) {
    std::string env = "HOME=" + home.string();
    for (auto const* v : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      env += std::string(" ") + v + "=" + home.string();
    }
    auto command = "cd " + kit::shell_quote(home.string()) + " && env -i " + env + " " + kit::shell_quote(program) +
                   " " + args + " 2>" + kit::shell_quote((root / "stderr").string()) +
                   (out_to.empty() ? "" : " >" + out_to);
    FILE* p = ::popen(command.c_str(), "r");
    EXPECT_TRUE(p);
    std::string out;
    char buf[4096];
    for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = p ? ::pclose(p) : -1;
    return std::pair<int, std::string>(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  };
  std::string const usage = "Usage: corvelle-e2e [--background] [corvelle://LINK]\n";
  struct Case {
    std::string program;
    std::string args;
    std::string out;  // exactly, or (help) its first line
  };
  std::vector<Case> cases = {
      {CORVELLE_EXE_CORVELLE_E2E, "--version", "Corvelle 0.1.31\n"},
      {CORVELLE_EXE_CORVELLE_E2E_NEXT, "--version", "Corvelle 0.1.32\n"},
      {CORVELLE_EXE_CORVELLE_E2E, "--background --version", "Corvelle 0.1.31\n"},
      {CORVELLE_EXE_CORVELLE_E2E, "--version --help", "Corvelle 0.1.31\n"},
      {CORVELLE_EXE_CORVELLE_E2E, "--help", usage},
      {CORVELLE_EXE_CORVELLE_E2E, "corvelle://open --help", usage},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args);
    auto [status, out] = run(c.program, c.args);
    EXPECT_EQ(status, 0);
    if (c.out == usage) {
      EXPECT_EQ(out.substr(0, usage.size()), usage);
      for (auto const* named : {"--background", "--version", "--help", "corvelle://open", "corvelle://pair",
                                "corvelle://game/", "corvelle://job/"}) {
        EXPECT_NE(out.find(named), std::string::npos) << named << " in\n" << out;
      }
    } else {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(apptest::read_text(root / "stderr"), "");
    EXPECT_TRUE(std::filesystem::is_empty(home));
  }
  // An answer that cannot be written is a failure, not a silent success.
  EXPECT_EQ(run(CORVELLE_EXE_CORVELLE_E2E, "--version", "/dev/full").first, 1);
  std::filesystem::remove_all(root);
}

// The whole start in a child process, with a site origin that is no URL: setup stops at its fixed text, which
// stands alone on the error stream.
TEST(AppStart, AFixedTextOfSetupStandsAlone) {
  auto root = apptest::temp_folder("start");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 2);
    ::close(out[0]);
    for (auto [name, sub] : {std::pair{"XDG_RUNTIME_DIR", "run"}, {"XDG_CONFIG_HOME", "config"},
                             {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}}) {
      std::filesystem::create_directories(root / sub);
      ::setenv(name, (root / sub).c_str(), 1);
    }
    auto build = apptest::test_build();
    build.site_origin = "not a URL";
    std::string program = "/usr/bin/corvelle-test";
    char* argv[] = {program.data(), nullptr};
    ::_exit(lib::run(build, 1, argv));
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  std::filesystem::remove_all(root);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << " " << text;
  // Only the line of its own (GTK may have warned about the desktop before it).
  EXPECT_TRUE(text == "the production origin is a URL\n" ||
              text.ends_with("\nthe production origin is a URL\n")) << text;
}

}  // namespace
