// The output file of listPrinters, byte for byte.
#include "discovery/printer_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "program/errors.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/run_process.h"

namespace discovery {
namespace {

using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The UTF-8 byte order mark. The expected contents below start with these three bytes, even for an
// empty list.
const std::string kMark = "\xEF\xBB\xBF";

// Arguments come as name, description, server, while the file puts the server first, then the name
// and the description.
std::shared_ptr<printerJSON> printer(std::string name, std::string description,
                                     std::string server = "s:1") {
  return std::make_shared<printerJSON>(
      printerJSON{std::move(name), std::move(description), std::move(server)});
}

std::vector<std::string> names(const PrinterList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name);
  return out;
}

TEST(WritePrinterListIntoFile, WorkedExample) {
  TempDir dir;
  PrinterList list = {printer("Reception", "Ground floor, by the door", "localhost:9164"),
                      printer("Finance", "Mono\\Duplex", "10.1.2.3:9164")};
  ASSERT_TRUE(writePrinterListIntoFile(list, dir.file("printers.out")).has_value());

  const std::string text =
      "10.1.2.3:9164\nFinance\nMono Duplex\nlocalhost:9164\nReception\nGround floor  by the door";
  EXPECT_EQ(readFile(dir.file("printers.out")), kMark + text);
  // 3 bytes of mark and 84 of text. Line feeds stand between lines but not after the last one,
  // which would make it 88.
  EXPECT_EQ(std::filesystem::file_size(dir.file("printers.out")), 87u);
  // The caller's list is left sorted.
  EXPECT_EQ(names(list), (std::vector<std::string>{"Finance", "Reception"}));
}

TEST(WritePrinterListIntoFile, BlocksAndBlanking) {
  struct Case {
    PrinterList list;
    std::string content;  // after the mark
  };
  // The strings holding a NUL are given explicit lengths, 8 and 6, because a std::string built
  // from a bare literal ends at its first NUL.
  const std::vector<Case> cases = {
      {{}, ""},
      {{printer("One", "d", "h:1")}, "h:1\nOne\nd"},
      // Only the description's backslashes and commas become blanks, each one
      // blank; the name and the server keep theirs.
      {{printer("a,b\\c", "x\\\\y,,z\t\\", "srv\\1,2")}, "srv\\1,2\na,b\\c\nx  y  z\t "},
      // Line feeds, carriage returns and NULs become blanks in all three
      // fields, so every printer keeps its three lines.
      {{printer(std::string("Lab\n2\r\0x", 8), std::string("a\r\nb\0,", 6), "srv\n:1\r")},
       "srv :1 \nLab 2  x\na  b  "},
      // Duplicates are all written.
      {{printer("P", "1", "a:1"), printer("P", "1", "a:1")}, "a:1\nP\n1\na:1\nP\n1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The cases are const and the writer sorts the list it is given, so each run works on a copy.
    PrinterList list = c.list;
    ASSERT_TRUE(writePrinterListIntoFile(list, dir.file("out")).has_value());
    EXPECT_EQ(readFile(dir.file("out")), kMark + c.content);
  }
}

TEST(WritePrinterListIntoFile, OrderIsUnsignedBytewiseByName) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> sorted;
  };
  // Bytes compare as unsigned: 0xC3 is 195 and sorts after 'z' at 122. As a signed char it would
  // be -61 and come before the blank.
  const std::vector<Case> cases = {
      {{"alpha", "Zeta"}, {"Zeta", "alpha"}},  // capitals before small letters
      {{"Lab 2", "Lab"}, {"Lab", "Lab 2"}},    // a prefix first
      {{"\xC3\xA9t\xC3\xA9", "zoo", "Zoo", " lead"}, {" lead", "Zoo", "zoo", "\xC3\xA9t\xC3\xA9"}},
      {{"b", "", "a"}, {"", "a", "b"}},
  };
  for (const auto& c : cases) {
    PrinterList list;
    for (const auto& n : c.in) list.push_back(printer(n, ""));
    TempDir dir;
    ASSERT_TRUE(writePrinterListIntoFile(list, dir.file("out")).has_value());
    EXPECT_EQ(names(list), c.sorted);
  }
  // The view works on the list it is given, so its Swap shows up in `two` itself.
  PrinterList two = {printer("b", ""), printer("a", "")};
  printerList view{two};
  EXPECT_EQ(view.Len(), 2u);
  EXPECT_TRUE(view.Less(1, 0));
  EXPECT_FALSE(view.Less(0, 1));
  view.Swap(0, 1);
  EXPECT_EQ(names(two), (std::vector<std::string>{"a", "b"}));
}

TEST(WritePrinterListIntoFile, LongerExistingFileLeavesNoTrace) {
  TempDir dir;
  // The new content is 10 bytes, 3 of mark and 7 of text. Written over the old file without
  // cutting that short, it would leave 9990 x's behind.
  writeFile(dir.file("out"), std::string(10000, 'x'));
  PrinterList list = {printer("P", "d", "h:1")};
  ASSERT_TRUE(writePrinterListIntoFile(list, dir.file("out")).has_value());
  EXPECT_EQ(readFile(dir.file("out")), kMark + "h:1\nP\nd");
}

TEST(WritePrinterListIntoFile, UncreatableFileIsTheSentinel) {
  TempDir dir;
  // The first path lies in a directory that does not exist; the second is itself a directory.
  for (const std::string& path : {dir.file("missing/out"), dir.path()}) {
    LogCapture log;
    PrinterList list = {printer("P", "d")};
    auto result = writePrinterListIntoFile(list, path);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(ErrListOutputFileCreationFailed));
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    // rfind from position 0 can match only at the start, so this tests a prefix. The system's
    // reason, which follows it, differs between the two paths.
    EXPECT_EQ(
        messages[0].rfind("ERROR: failed to create file " + path + ": err open " + path + ": ", 0),
        0u)
        << messages[0];
  }
}

TEST(WritePrinterListIntoFile, FailedWriteLeavesTheEarlierFileAsItWas) {
  TempDir dir;
  const std::string path = dir.file("printers.out");
  writeFile(path, kMark + "h:1\nEarlier\nd");
  LogCapture log;
  PrinterList list;
  // These printers come to 10892 bytes with the mark, well past the 4096 set below, so the write
  // cannot finish.
  for (int i = 0; i < 1000; ++i) list.push_back(printer("P" + std::to_string(i), "d"));
  testsupport::FileSizeLimit full(4096);
  auto result = writePrinterListIntoFile(list, path);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "write " + path + ": File too large");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"SUPPORT: failed to write printer list into file \"" + path +
                                      "\""}));
  // The earlier list survives whole, which rules out a writer that empties the target before the
  // new content is complete.
  EXPECT_EQ(readFile(path), kMark + "h:1\nEarlier\nd");
}

TEST(WritePrinterListIntoFile, WriteErrorIsPassedOn) {
  // /dev/full opens, then refuses every write.
  LogCapture log;
  PrinterList list = {printer("P", "d")};
  auto result = writePrinterListIntoFile(list, "/dev/full");
  ASSERT_FALSE(result.has_value());
  // The open succeeded here, so the error must stay distinct from a failed creation.
  EXPECT_FALSE(result.error().is(ErrListOutputFileCreationFailed));
  EXPECT_EQ(result.error().text(), "write /dev/full: No space left on device");
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{"SUPPORT: failed to write printer list into file \"/dev/full\""}));
}

}  // namespace
}  // namespace discovery
