#include "util/json_file.hpp"

#include "kit/test_core.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace corvelle;
using namespace corvelle::util::json_file;
namespace fs = std::filesystem;

namespace {

// A file holding one number, as a stand-in for any small file the program keeps.
Format<int> number_format() {
  return {[](std::string_view text) -> std::optional<int> {
            int v = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
            return v;
          },
          [](int const& v) { return std::to_string(v); }};
}

TEST(JsonFile, LoadChangeSave) {
  std::string templ = (fs::temp_directory_path() / "json-file-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  fs::path const dir = templ;
  runtime::Runtime rt{2};
  runtime::AsyncMutex lock;

  struct Case {
    char const* what;
    std::optional<std::string> present;  // the file's text before; none: no file
    bool folder;                         // a folder stands where the file should be
    std::optional<std::string> after;    // the file's text after; none: the update fails with step "read"
  };
  Case const cases[] = {
      {"missing file starts from empty", std::nullopt, false, "1"},
      {"a number is changed", "41", false, "42"},
      {"text that is not the content reads as empty and is replaced", "not a number", false, "1"},
      {"a folder cannot be read: nothing is saved", std::nullopt, true, std::nullopt},
  };
  int i = 0;
  for (auto const& c : cases) {
    fs::path file = dir / ("f" + std::to_string(i++)) / "sub" / "value.json";
    if (c.present) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << *c.present;
    }
    if (c.folder) fs::create_directories(file / "inside");
    auto r = runtime::block_on(rt, update<int>(lock, file, number_format(), [](int& v) {
                                 ++v;
                                 return true;
                               }));
    if (!c.after) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().step, "read") << c.what;
      EXPECT_EQ(io_kind_text(r.error().code), "is a directory") << c.what;
      EXPECT_TRUE(fs::is_directory(file / "inside")) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, Changed::saved) << c.what;
    EXPECT_EQ(kit::TestCore::read_file(file), *c.after) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1) << c.what;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    if (!c.present) {
      ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
    }
  }

  // A change that declines writes nothing.
  fs::path file = dir / "declined.json";
  auto r = runtime::block_on(rt, update<int>(lock, file, number_format(), [](int&) { return false; }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Changed::nothing);
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(dir);
}

// A save never swaps a device, pipe or socket for a plain file (a path that ends at /dev/null must keep the
// device); a pipe and a socket made in the test's own folder stand for them.
TEST(JsonFile, SpecialFilesAreNotReplaced) {
  std::string templ = (fs::temp_directory_path() / "json-file-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  fs::path const dir = templ;
  fs::path const pipe = dir / "pipe" / "value.json";
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::path const sock = dir / "sock" / "value.json";
  fs::create_directories(sock.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (auto const& [path, kind] : {std::pair{pipe, fs::file_type::fifo}, std::pair{sock, fs::file_type::socket}}) {
    auto r = write_atomic(path, "1");
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().step, "replace") << path;
    EXPECT_EQ(fs::symlink_status(path).type(), kind) << path;
    // Nothing was written beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1) << path;
    // The half that renames refuses it too, and removes the temporary file.
    auto temp = write_temp(path, "1");
    ASSERT_TRUE(temp) << path;
    auto c = commit_temp(*temp, path);
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().step, "replace") << path;
    EXPECT_EQ(fs::symlink_status(path).type(), kind) << path;
    EXPECT_FALSE(fs::exists(*temp)) << path;
  }
  ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
