#include "corvat/base/files.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/no_hard_links.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::base::files_test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(Files, AtomicWriteReplacesWholeWithItsModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "seed.bin";
  ASSERT_TRUE(write_file_atomically(path, std::string_view("\0\1\2", 3), 0600).has_value());
  EXPECT_EQ(testing::read_file(path), std::string("\0\1\2", 3));
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(write_file_atomically(path, "replaced", 0600).has_value());
  EXPECT_EQ(testing::read_file(path), "replaced");
  EXPECT_EQ(entries(dir.path()), 1u);

  // A relative path lands in the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const auto relative = write_file_atomically("rel.toml", "x", 0644);
  fs::current_path(cwd);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(testing::read_file(dir.path() / "rel.toml"), "x");
}

// A process id that no longer exists: a child that has ended and been reaped.
pid_t ended_process() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// After a crash mid-write the temporaries of dead processes go at the next start; those of
// live processes, other files' and names that only look alike stay.
TEST(Files, TemporariesOfEndedProcessesAreRemoved) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "proxy.toml";
  testing::write_file(path, "kept");
  const std::string dead = std::to_string(ended_process());
  const std::string alive = std::to_string(::getpid());
  for (const std::string& name :
       {".proxy.toml." + dead + ".tmp", ".proxy.toml." + alive + ".tmp", std::string(".proxy.toml.1.tmp"),
        ".other.toml." + dead + ".tmp",
        ".proxy.toml.x" + dead + ".tmp", std::string(".proxy.toml..tmp")}) {
    testing::write_file(dir.path() / name, "partial");
  }
  // Process 1 always exists (and may not be signalled): its temporary stays as well.
  EXPECT_EQ(remove_stale_temporaries(path), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / (".proxy.toml." + dead + ".tmp")));
  EXPECT_EQ(entries(dir.path()), 6u);
  EXPECT_EQ(testing::read_file(path), "kept");
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "absent" / "proxy.toml"), 0u);
}

TEST(Files, AFailedWriteLeavesTheTargetAndNoTemporary) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "cert.pem";
  testing::write_file(path, "old");
  // The temporary's name is taken (a leftover of a crashed process that had this pid, or
  // a second writer of the same file): nothing is written through it. The name is freed,
  // so a stale leftover blocks one attempt only; a writer still using it loses its rename
  // and fails too, and the target stays whole either way.
  const fs::path temp = dir.path() / (".cert.pem." + std::to_string(::getpid()) + ".tmp");
  testing::write_file(temp, "leftover");
  auto written = write_file_atomically(path, "new", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::file_exists);
  EXPECT_EQ(testing::read_file(path), "old");
  EXPECT_FALSE(fs::exists(temp));
  ASSERT_TRUE(write_file_atomically(path, "new", 0644));
  EXPECT_EQ(testing::read_file(path), "new");

  EXPECT_EQ(write_file_atomically(dir.path() / "missing" / "x", "y", 0644).error(), std::errc::no_such_file_or_directory);
}

TEST(Files, ReadIsBoundedAndReportsAMissingFileAsSuch) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "four", "1234");
  EXPECT_EQ(read_file(dir.path() / "four", 4), "1234");
  EXPECT_EQ(read_file(dir.path() / "four", 3).error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(dir.path() / "none", 4).error(), std::errc::no_such_file_or_directory);
}

// Paths an operator may name by mistake or on purpose: read returns at once with what is
// there instead of waiting on a writer that never comes.
TEST(Files, ReadRefusesAnythingButARegularFileWithoutWaiting) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  const struct {
    const char* what;
    fs::path path;
    std::error_code error;
  } cases[] = {
      {"a FIFO no one writes to", dir.path() / "fifo", not_regular_file_error()},
      {"a character device", "/dev/zero", not_regular_file_error()},
      {"a directory", dir.path() / "folder", std::make_error_code(std::errc::is_a_directory)},
  };
  for (const auto& c : cases) {
    auto read = read_file(c.path, 64);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
  EXPECT_EQ(not_regular_file_error().message(), "not a regular file");
}

// A new file is only ever created: whatever stands at the name stays as it was.
TEST(Files, CreateLeavesAnyExistingEntryAlone) {
  testing::TempDir dir;
  const fs::path fresh = dir.path() / "fresh";
  ASSERT_TRUE(create_file_atomically(fresh, "seed", 0600));
  EXPECT_EQ(testing::read_file(fresh), "seed");
  EXPECT_EQ(mode_of(fresh), 0600u);

  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  for (const char* name : {"fresh", "fifo", "dangling"}) {
    EXPECT_EQ(create_file_atomically(dir.path() / name, "other", 0600).error(), std::errc::file_exists) << name;
  }
  EXPECT_EQ(testing::read_file(fresh), "seed");
  EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_EQ(entries(dir.path()), 3u);  // no temporary left behind
}

// On a file system without hard links (link(2) answers EPERM: FAT, exFAT, many FUSE mounts) a
// new file is still made, and still only where nothing is: by a rename that refuses to replace,
// or, where that is missing too, over an empty file made exclusively first. Replacing works as
// before. The kernel refuses the links (a seccomp filter), in a child that does the writes.
TEST(Files, WithoutHardLinksANewFileIsStillMadeOnlyWhereNothingIs) {
  for (const bool no_rename_noreplace : {false, true}) {
    SCOPED_TRACE(no_rename_noreplace ? "no rename without replacing either" : "rename without replacing");
    testing::TempDir dir;
    const fs::path fresh = dir.path() / "fresh";
    const fs::path config = dir.path() / "proxy.toml";
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    const pid_t child = ::fork();
    if (child == 0) {
      // Each step's failure is the child's exit status.
      if (!testing::refuse_hard_links({.no_rename_noreplace = no_rename_noreplace}).empty()) ::_exit(2);
      if (::link((dir.path() / "fifo").c_str(), (dir.path() / "linked").c_str()) == 0 || errno != EPERM) ::_exit(3);
      if (!create_file_atomically(fresh, "seed", 0600)) ::_exit(4);
      for (const char* name : {"fresh", "fifo", "dangling"}) {
        const auto again = create_file_atomically(dir.path() / name, "other", 0644);
        if (again || again.error() != std::errc::file_exists) ::_exit(5);
      }
      if (!replace_file(config, "first", ReplaceOptions{})) ::_exit(6);
      if (!replace_file(config, "second", ReplaceOptions{})) ::_exit(7);
      ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (2: no filter, 3: link not refused)";
    EXPECT_EQ(testing::read_file(fresh), "seed");
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(testing::read_file(config), "second");
    EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    EXPECT_EQ(entries(dir.path()), 4u) << "no temporary or claim left behind";
  }
}

// A file system that cannot lock (NFS without its lock service, FUSE without flock) answers
// every flock with an error: saves still land there, a save made on an old read is still
// refused, and the log says once that a concurrent editor cannot be detected. A lock that
// fails for another reason still refuses the save.
TEST(Files, AFileSystemThatCannotLockStillSaves) {
  log::Capture captured;
  testing::TempDir dir;
  const fs::path path = dir.path() / "proxy.toml";
  const auto failing_lock = [](int error) {
    return [error](int, int) {
      errno = error;
      return -1;
    };
  };
  const struct {
    const char* what;
    int error;
    bool saved;
  } cases[] = {
      {"NFS without its lock service", ENOLCK, true},
      {"FUSE without flock", EOPNOTSUPP, true},
      {"no flock at all", ENOSYS, true},
      {"flock refused as invalid", EINVAL, true},
      {"an I/O error", EIO, false},
  };
  for (const auto& c : cases) {
    testing::write_file(path, "old");
    ReplaceOptions options{.mode = 0644, .keep = 0777, .check = {}, .max_read = 1024, .lock = failing_lock(c.error)};
    auto written = replace_file(path, c.what, options);
    EXPECT_EQ(written.has_value(), c.saved) << c.what;
    if (!c.saved && !written) {
      EXPECT_EQ(written.error(), std::error_code(c.error, std::system_category())) << c.what;
    }
    EXPECT_EQ(testing::read_file(path), c.saved ? std::string(c.what) : "old") << c.what;
    EXPECT_EQ(entries(dir.path()), 1u) << c.what;
  }
  // What the caller checks is still checked: a save made on a read older than the file is not.
  testing::write_file(path, "saved by another");
  ReplaceOptions stale{.mode = 0644,
                       .keep = 0777,
                       .check = [](const std::optional<std::string>& current) {
                         return current == "old" ? std::error_code() : std::make_error_code(std::errc::operation_canceled);
                       },
                       .max_read = 1024,
                       .lock = failing_lock(ENOLCK)};
  EXPECT_EQ(replace_file(path, "made on the old read", stale).error(), std::errc::operation_canceled);
  EXPECT_EQ(testing::read_file(path), "saved by another");
  EXPECT_EQ(captured.count("so an editor saving it at the same time cannot be detected"), 1u);
}

}  // namespace
}  // namespace corvat::base::files_test
