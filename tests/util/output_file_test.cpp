// Output files put in place whole: new files, replaced files, links, FIFOs
// and devices, and failures that must leave the earlier file as it was.
#include "util/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/file_size_limit.h"
#include "support/run_process.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The umask can only be read by setting it, so it is zero for a moment and then put back. It
// belongs to the whole process: a file made by another thread in between would get unmasked
// permissions.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The mask strips the file type and keeps the permission bits with setuid, setgid and sticky. The
// struct starts zeroed, so a path that cannot be examined gives 0.
mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The names in a folder: a temporary file left behind would show here.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order, so the names are sorted before tests compare them
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputFileTest, NewFileGetsItsModeLessTheUmask) {
  // Under a umask of 022 both modes end as 0644, so 0666 is the one that shows the umask being
  // applied.
  for (const unsigned mode : {0644u, 0666u}) {
    // A fresh folder for each mode, or the second pass would replace a file instead of making one.
    TempDir dir;
    ASSERT_TRUE(util::writeWholeFile(dir.file("out"), "line\n", mode));
    EXPECT_EQ(readFile(dir.file("out")), "line\n");
    EXPECT_EQ(permissionsOf(dir.file("out")), mode & ~currentUmask());
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out"});
  }
}

TEST(OutputFileTest, ReplacedFileKeepsItsPermissionsAndNothingOfItsContent) {
  TempDir dir;
  // Far longer than the new text, so any leftover tail would show in the comparison.
  writeFile(dir.file("out"), std::string(10000, 'x'));
  ::chmod(dir.file("out").c_str(), 0604);
  ASSERT_TRUE(util::writeWholeFile(dir.file("out"), "new", 0644));
  EXPECT_EQ(readFile(dir.file("out")), "new");
  // 0604 differs from the 0644 passed in, which tells kept permissions from newly applied ones.
  EXPECT_EQ(permissionsOf(dir.file("out")), 0604u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out"});
}

TEST(OutputFileTest, FailureLeavesTheEarlierFileAsItWas) {
  TempDir dir;
  const std::string path = dir.file("out");
  writeFile(path, "earlier");

  {  // Dropped before commit, as on an error between two writes.
    // The inner block destroys the uncommitted file before the folder is checked.
    auto file = util::OutputFile::create(path, 0644);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half of it"));
  }
  EXPECT_EQ(readFile(path), "earlier");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out"});

  {  // A write that the disk refuses.
    testsupport::FileSizeLimit full(4096);
    // 10000 bytes cannot fit under the 4096 limit, so the failure comes from writing, after the
    // file was opened.
    const auto written = util::writeWholeFile(path, std::string(10000, 'n'), 0644);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "write " + path + ": File too large");
  }
  EXPECT_EQ(readFile(path), "earlier");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out"});
}

TEST(OutputFileTest, LinksAreFollowedAndKept) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  writeFile(dir.file("real"), "earlier");
  // A relative target counts from the link's own folder: sub/../real is the file made above.
  // Resolved from the working directory it would miss.
  std::filesystem::create_symlink("../real", dir.file("sub/link"));
  ASSERT_TRUE(util::writeWholeFile(dir.file("sub/link"), "through the link", 0644));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("sub/link")));
  EXPECT_EQ(readFile(dir.file("real")), "through the link");

  // A link to a file that is not there yet makes that file.
  std::filesystem::create_symlink("missing", dir.file("dangling"));
  ASSERT_TRUE(util::writeWholeFile(dir.file("dangling"), "made", 0644));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling")));
  EXPECT_EQ(readFile(dir.file("missing")), "made");
  // The links' names remain beside the file made through one of them, with no temporary file among
  // them.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"dangling", "missing", "real", "sub"}));
}

TEST(OutputFileTest, FifosAndDevicesAreWrittenInPlace) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing normally blocks until someone opens it for reading, so the reader
  // needs a thread of its own, started before the write.
  std::thread reader([&] { received = readFile(fifo); });
  ASSERT_TRUE(util::writeWholeFile(fifo, "through the pipe", 0644));
  // The join must come before the comparison, since the other thread fills the string.
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  // Putting a finished file in place by renaming would have turned the FIFO into a regular file.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"fifo"});

  EXPECT_TRUE(util::writeWholeFile("/dev/null", "gone", 0644));
  // This device opens normally and refuses each write for lack of space, so the message begins
  // with "write" and not "open".
  const auto full = util::writeWholeFile("/dev/full", "x", 0644);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "write /dev/full: No space left on device");
}

TEST(OutputFileTest, TargetsThatCannotBeWrittenFailNamingThePath) {
  TempDir dir;
  // The first target lacks its parent folder; the second is itself a folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("missing/out"), "No such file or directory"},
      {dir.path(), "Is a directory"},
  };
  for (const auto& [path, reason] : cases) {
    // Nothing is written here: both targets must already fail on creation, before a caller has
    // produced any content.
    const auto created = util::OutputFile::create(path, 0644);
    ASSERT_FALSE(created) << path;
    EXPECT_EQ(created.error().text(), "open " + path + ": " + reason);
  }
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

}  // namespace
