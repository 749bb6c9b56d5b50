// The disc catalogue on kiln's side: the reply lines read, a disc image read and compared
// with its manifest, and `kiln discs`, `kiln find` and `kiln check-disc` against scripted
// servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "KilnRun.h"
#include "client/Catalogue.h"
#include "client/DiscCheck.h"
#include "client/Invocation.h"
#include "core/Exception.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Exercises the disc catalogue from single reply lines up to whole runs of kiln. The parsing and
// formatting functions are given literal text; DiscReader is given real images that mkisofs builds
// in a temporary directory; and kiln is run as a process against FakeServer, whose script plays
// the server's half of the dialogue on a thread of its own. A script has to follow the order in
// which kiln sends its commands, and a test joins the server before it looks at what was received.
// Creation times differ with each image built, so expected values that contain one are derived
// from the image itself.
TEST(KilnCatalogue, NamesDecodeAsTheServerEncodesThem) {
  // An escape names a code point and not a UTF-8 byte, so %E9 becomes two bytes. The pair D83D,
  // DD25 is 0x10000 + 0x3D * 0x400 + 0x125 = U+1F525, four bytes in UTF-8. A lone "%" stands for
  // the empty name, which could not be seen between blanks.
  const struct {
    const char* field;
    const char* name;
  } cases[] = {
      {"LAB-0314", "LAB-0314"},
      {"%", ""},
      {"a%20b%25c", "a b%c"},
      {"caf%E9", "caf\xC3\xA9"},             // a code below U+0100 as %XX
      {"%u20AC", "\xE2\x82\xAC"},            // U+20AC
      {"%uD83D%uDD25", "\xF0\x9F\x94\xA5"},  // a surrogate pair is one character
      {"%uD83Dx",
       "\xEF\xBF\xBD"
       "x"},           // a lone surrogate cannot be UTF-8
      {"50%", "50%"},  // no escape: kept
      {"%zz", "%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeName(c.field), c.name) << c.field;
}

// The values differ from field to field, so a parser that slips by one field is noticed.
TEST(KilnCatalogue, ReadsTheDiscAndManifestLines) {
  const std::optional<DiscEntry> d = parseDiscLine(
      "HINT disc 17 2026-03-14T09:30:00Z data CD-R 2 LAB%200314 2026031409295900+4 12 "
      "7340032 ok verified lab1 0,0,0 alice");
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, 17);
  EXPECT_EQ(d->date, "2026-03-14T09:30:00Z");
  EXPECT_EQ(d->medium, "CD-R");
  EXPECT_EQ(d->session, 2);
  EXPECT_EQ(d->volume, "LAB 0314");
  EXPECT_EQ(d->created, "2026031409295900+4");
  EXPECT_EQ(d->files, 12);
  EXPECT_EQ(d->bytes, 7340032u);
  EXPECT_EQ(d->verified, "verified");
  EXPECT_EQ(d->server, "lab1");
  EXPECT_EQ(d->user, "alice");
  // An audio disc has no creation time; an unknown writer is "%".
  const std::optional<DiscEntry> audio = parseDiscLine(
      "HINT disc 3 2026-01-02T10:00:00Z audio CD-R 1 % % 0 52920000 ok unverified "
      "lab1 % alice");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->created, "");
  EXPECT_EQ(audio->volume, "");
  EXPECT_EQ(audio->writer, "");

  const std::string hash(64, 'a');
  // Fields are split at blanks, so a blank in a path travels as %20. The escape takes exactly two
  // digits: "%2017" is a blank followed by "17".
  const std::optional<ManifestItem> file =
      parseManifestLine("HINT file raw/run%2017.csv 42 1700000000 " + hash);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, ManifestItem::Kind::File);
  EXPECT_EQ(file->path, "raw/run 17.csv");
  EXPECT_EQ(file->size, 42u);
  EXPECT_EQ(file->mtime, 1700000000);
  EXPECT_EQ(file->sha256, hash);
  // A track line has a number where a file has its path, and no modification time.
  const std::optional<ManifestItem> track = parseManifestLine("HINT track 2 1058400 " + hash);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->kind, ManifestItem::Kind::Track);
  EXPECT_EQ(track->track, 2);
  EXPECT_EQ(track->size, 1058400u);
  const std::optional<ManifestItem> image = parseManifestLine("HINT image 3145728 " + hash);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->kind, ManifestItem::Kind::Image);

  // What is not of the agreed form is no entry, whatever else the server sends among them.
  for (const std::string& line : std::vector<std::string>{
           "HINT disc 17 2026-03-14T09:30:00Z data CD-R 2 LAB",  // cut short
           "HINT disc x 2026-03-14T09:30:00Z data CD-R 1 V % 1 1 ok verified s w u",
           "HINT disc 1 2026-03-14T09:30:00Z data CD-R 1 V % -1 1 ok verified s w u",
           "INFO disc 1 2026-03-14T09:30:00Z data CD-R 1 V % 1 1 ok verified s w u"}) {
    // The three lines after the short one each have a single fault: an id that is no number, a
    // negative file count, and INFO in place of HINT.
    EXPECT_FALSE(parseDiscLine(line)) << line;
  }
  for (const std::string& line : std::vector<std::string>{
           "HINT file a 42 1700000000 " + std::string(63, 'a'),  // a digest too short
           "HINT file a 42 1700000000 " + std::string(64, 'A'),  // upper case
           "HINT file a -1 1700000000 " + hash, "HINT track x 1 " + hash, "HINT image 1",
           "HINT disc 1 2026-03-14T09:30:00Z data CD-R 1 V % 1 1 ok verified s w u"}) {
    // The last line is a good disc line: being well formed is not enough, the word after HINT must
    // name a manifest item.
    EXPECT_FALSE(parseManifestLine(line)) << line;
  }
}

TEST(KilnCatalogue, CreationTimesInTheCatalogueFormAndAsShown) {
  // Sixteen digits and then a signed byte that counts quarter hours from GMT: 52 is 13 hours east,
  // -8 is two hours west. The catalogue writes that byte as a signed decimal number.
  const struct {
    std::string descriptor;  // the descriptor's 17 bytes
    const char* field;
  } cases[] = {
      {std::string("2027010414053000") + '\0', "2027010414053000+0"},
      {std::string("2027010414053000") + static_cast<char>(-8), "2027010414053000-8"},
      {std::string("2027010414053000") + static_cast<char>(52), "2027010414053000+52"},
      {std::string("0000000000000000") + '\0', ""},  // no time recorded
      {std::string("20270104 4053000") + '\0', ""},
  };
  // Only a pointer is passed, and a zero offset is a NUL byte at its end that must still come out
  // as "+0".
  for (const auto& c : cases) EXPECT_EQ(createdField(c.descriptor.c_str()), c.field) << c.field;
  // The shown form drops seconds and offset without converting the time to another zone. Text that
  // is not of the catalogue's form is shown unchanged.
  EXPECT_EQ(createdText("2027010414053000-8"), "2027-01-04 14:05");
  EXPECT_EQ(createdText("soon"), "soon");
}

// A data disc image made by mkisofs from a small tree.
class KilnDiscImage : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "tree/raw");
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before mkisofs reads the tree.
    std::ofstream(dir / "tree/readme.txt") << "what the lab measured\n";
    // A long run of one letter, so that tests can find the file's data in the raw image and damage
    // it at a known place.
    std::ofstream(dir / "tree/raw/run-17.csv") << std::string(300000, 'x');
    std::ofstream(dir / "tree/raw/run 18.csv") << "1,2,3\n";
    // Opening the stream is enough to create a file of no bytes.
    std::ofstream(dir / "tree/empty");
    image = dir / "disc.iso";
    // -r and -J add the Rock Ridge and Joliet names, which keep the files' own spelling; the ISO
    // 9660 names alone would not. 2>&1 brings error messages into the captured output.
    const std::string command =
        "mkisofs -quiet -r -J -V LAB-0314 -o " + image + " " + (dir / "tree") + " 2>&1";
    // With -quiet a good run prints nothing, so any output is a failure and is shown.
    ASSERT_EQ(commandOutput(command), "") << command;
  }

  // The manifest the catalogue would hold of the tree: sha256sum of each source file.
  std::vector<ManifestItem> manifest() const {
    std::vector<ManifestItem> items;
    // Tests rely on this order: "empty" is item 0 and "raw/run-17.csv" item 2. It is also the byte
    // order of the paths, a blank sorting before '-'.
    for (const char* path : {"empty", "raw/run 18.csv", "raw/run-17.csv", "readme.txt"}) {
      ManifestItem item;
      item.path = path;
      item.size = std::filesystem::file_size(dir / ("tree/" + std::string(path)));
      // The path is quoted for the blank in "run 18.csv". sha256sum prints the 64 digits first and
      // the name after them.
      item.sha256 =
          commandOutput("sha256sum '" + dir / ("tree/" + std::string(path)) + "'").substr(0, 64);
      items.push_back(item);
    }
    return items;
  }

  // The primary volume descriptor's creation time, read from the image's bytes.
  std::string descriptorTime() const {
    const std::string bytes = readFile(image);
    // The primary volume descriptor is in sector 16 of 2048 bytes, and its creation time starts at
    // offset 813: byte 33581 of the image.
    return bytes.substr(16 * 2048 + 813, 17);
  }

  TempDir dir;
  // Built anew for each test by SetUp, so a test may damage the file in place.
  std::string image;
};

TEST_F(KilnDiscImage, ReadsTheVolumeAndHashesEveryFile) {
  DiscReader reader(image);
  EXPECT_EQ(reader.volume(), "LAB-0314");
  // Both sides come from the same image, one through DiscReader and one from its raw bytes.
  EXPECT_EQ(reader.created(), createdField(descriptorTime().c_str()));
  EXPECT_EQ(reader.created().size(), 18u);
  // Files only: the directory "raw" is not counted.
  EXPECT_EQ(reader.fileCount(), 4u);
  const CheckOutcome outcome = compareWithManifest(manifest(), reader.readFiles());
  // ElementsAre compares the order too, which is that of manifest().
  EXPECT_THAT(outcome.intact,
              ElementsAre("empty", "raw/run 18.csv", "raw/run-17.csv", "readme.txt"));
  EXPECT_TRUE(outcome.allIntact());
  EXPECT_TRUE(outcome.unlisted.empty());
}

TEST_F(KilnDiscImage, NamesChangedMissingAndUnlistedFiles) {
  // One byte of run-17.csv changed on the disc.
  const std::string bytes = readFile(image);
  // The file's data lies in one piece in the image, so the whole run of letters is found as one
  // string.
  const size_t at = bytes.find(std::string(300000, 'x'));
  ASSERT_NE(at, std::string::npos);
  {
    // Opened for reading and writing, since writing alone would empty the image. The block closes
    // the stream, so the change is on disk before DiscReader opens it.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at + 1234));
    f.put('y');
  }
  std::vector<ManifestItem> items = manifest();
  ManifestItem gone;
  gone.path = "raw/run-16.csv";
  // Any digest will do here: no file on the disc has that path or that digest.
  gone.sha256 = std::string(64, '0');
  items.push_back(gone);
  items.erase(items.begin());  // "empty" is not in the manifest
  DiscReader reader(image);
  const CheckOutcome outcome = compareWithManifest(items, reader.readFiles());
  // The disc's four files end up as two intact, one changed and one unlisted; the entry added
  // above is the one missing.
  EXPECT_THAT(outcome.intact, ElementsAre("raw/run 18.csv", "readme.txt"));
  EXPECT_THAT(outcome.changed, ElementsAre("raw/run-17.csv"));
  EXPECT_THAT(outcome.missing, ElementsAre("raw/run-16.csv"));
  EXPECT_THAT(outcome.unlisted, ElementsAre("empty"));
  EXPECT_FALSE(outcome.allIntact());
  // The line for intact files gives only their number, the other lines name the files as well. "1
  // file" is singular, and 0 takes the plural.
  EXPECT_EQ(outcomeText(outcome),
            "intact: 2 files\n"
            "changed: 1 file: raw/run-17.csv\n"
            "missing: 1 file: raw/run-16.csv\n"
            "unreadable: 0 files\n"
            "not in the manifest (not compared): 1 file: empty\n");
}

// A disc without Rock Ridge and Joliet shows the writer's ISO 9660 names of the files, not
// the names the catalogue keeps: each file is found by its size and contents.
TEST_F(KilnDiscImage, ISO9660NamesAreMatchedByContents) {
  const std::string plain = dir / "plain.iso";
  // Without -r and -J the image holds ISO 9660 names alone.
  ASSERT_EQ(
      commandOutput("mkisofs -quiet -V LAB-0314 -o " + plain + " " + (dir / "tree") + " 2>&1"), "");
  DiscReader reader(plain);
  const std::vector<DiscFile> files = reader.readFiles();
  // Makes sure of the premise: if the disc still showed the original name, the comparison below
  // could succeed by name and prove nothing.
  ASSERT_TRUE(std::none_of(files.begin(), files.end(),
                           [](const DiscFile& f) { return f.path == "raw/run-17.csv"; }));
  CheckOutcome outcome = compareWithManifest(manifest(), files);
  EXPECT_THAT(outcome.intact,
              ElementsAre("empty", "raw/run 18.csv", "raw/run-17.csv", "readme.txt"));
  EXPECT_TRUE(outcome.allIntact());
  EXPECT_TRUE(outcome.unlisted.empty());
  // A file whose contents changed is then missing under its name, and the disc's file of
  // another name is not compared.
  std::vector<ManifestItem> items = manifest();
  // Item 2 is raw/run-17.csv. Its size still fits the file on the disc, but the digest no longer
  // does, and size alone must not make a match.
  items[2].sha256 = std::string(64, '0');
  outcome = compareWithManifest(items, files);
  EXPECT_THAT(outcome.missing, ElementsAre("raw/run-17.csv"));
  // Only counted, because the name the disc gives the file is mkisofs's choice.
  EXPECT_EQ(outcome.unlisted.size(), 1u);
  EXPECT_FALSE(outcome.allIntact());
}

TEST_F(KilnDiscImage, AnImageCutShortHasItsLaterFilesMissing) {
  // Cut in the middle of the large file: it and whatever lies after it are gone.
  const std::string bytes = readFile(image);
  const size_t at = bytes.find(std::string(300000, 'x'));
  ASSERT_NE(at, std::string::npos);
  // Leaves 1000 of the file's 300000 bytes.
  std::filesystem::resize_file(image, at + 1000);
  DiscReader reader(image);
  const std::vector<DiscFile> files = reader.readFiles();
  const CheckOutcome outcome = compareWithManifest(manifest(), files);
  // Contains and not ElementsAre: which files lie behind the large one depends on how mkisofs lays
  // out the image.
  EXPECT_THAT(outcome.missing, testing::Contains("raw/run-17.csv"));
  // A file the image no longer holds whole is missing, not changed; "changed" is for data that
  // could be read and differs.
  EXPECT_TRUE(outcome.changed.empty());
  EXPECT_FALSE(outcome.allIntact());
  // Every file is accounted for once.
  EXPECT_EQ(outcome.intact.size() + outcome.missing.size(), 4u);
}

TEST_F(KilnDiscImage, AnImageStoredAsAFileIsNoSession) {
  // The disc image of the fixture, burnt as a file onto another disc.
  std::filesystem::create_directories(dir / "outer");
  // The copy brings a second set of volume descriptors into the outer image, as a file's contents.
  // Taking them for the start of another session is the mistake tested for.
  std::filesystem::copy_file(image, dir / "outer/inner.iso");
  const std::string outer = dir / "outer.iso";
  ASSERT_EQ(
      commandOutput("mkisofs -quiet -r -V OUTER -o " + outer + " " + (dir / "outer") + " 2>&1"),
      "");
  EXPECT_EQ(sessionStart(outer, 1), 0u);
  try {
    // The call must throw: reaching the next line is a failure.
    sessionStart(outer, 2);
    ADD_FAILURE() << "a second session found";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), outer + " holds 1 session, not a session 2");
  }
}

TEST(KilnDiscReader, NamesComeAsTheDiscHoldsThemInUtf8) {
  TempDir dir;
  std::filesystem::create_directories(dir / "tree/\xE6\x97\xA5\xE6\x9C\xAC");
  std::ofstream(dir / "tree/caf\xC3\xA9 \xE2\x82\xAC.txt") << "a";
  std::ofstream(dir / "tree/\xE6\x97\xA5\xE6\x9C\xAC/\xE8\xAA\x9E.txt") << "b";
  const std::string image = dir / "names.iso";
  // -input-charset states that the names in the tree are UTF-8, so the result does not depend on
  // the locale of the machine that runs the test.
  ASSERT_EQ(commandOutput("mkisofs -quiet -input-charset utf-8 -r -J -o " + image + " " +
                          (dir / "tree") + " 2>&1"),
            "");
  DiscReader reader(image);
  std::vector<std::string> paths;
  for (const DiscFile& f : reader.readFiles()) paths.push_back(f.path);
  // Sorted because only the names matter here, not the order of reading. std::string compares
  // bytes as unsigned, so "caf" comes before the byte 0xE6.
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(paths, ElementsAre("caf\xC3\xA9 \xE2\x82\xAC.txt",
                                 "\xE6\x97\xA5\xE6\x9C\xAC/\xE8\xAA\x9E.txt"));
}

TEST(KilnDiscReader, RefusesWhatIsNoDisc) {
  TempDir dir;
  // Longer than the 34816 bytes up to the end of sector 16, so there is data where a volume
  // descriptor would be, only not a descriptor.
  std::ofstream(dir / "notes.txt") << std::string(100000, 'n');
  const auto error = [](const std::string& path) {
    try {
      DiscReader reader(path);
    } catch (const Exception& e) {
      return e.message.str();
    }
    // Returned when nothing was thrown. It contains neither expected message, so a file wrongly
    // accepted fails the test.
    return std::string("<read>");
  };
  EXPECT_THAT(error(dir / "notes.txt"), HasSubstr("holds no ISO 9660 file system"));
  EXPECT_THAT(error(dir / "absent.iso"), HasSubstr("cannot open " + dir / "absent.iso"));
}

TEST(KilnCatalogue, TheTableOfDiscs) {
  std::vector<DiscEntry> discs(2);
  discs[0].date = "2026-03-14T09:30:00Z";
  discs[0].volume = "LAB-0314";
  discs[0].medium = "CD-R";
  discs[0].files = 12;
  discs[0].bytes = 7340032;
  discs[0].result = "ok";
  discs[0].verified = "verified";
  discs[0].server = "lab1";
  discs[1].date = "2026-02-01T18:00:00Z";
  // An escape sequence in a volume name must not reach the user's terminal. The column is as wide
  // as the escaped text with its quotes, 13 characters.
  discs[1].volume = "evil\x1b[2J";
  discs[1].medium = "DVD+R";
  discs[1].files = 1;
  // A failed write takes the place of the verification state in the last column: the entry says
  // "unverified" but the table says "write failed".
  discs[1].result = "failed";
  discs[1].verified = "unverified";
  discs[1].server = "lab2";
  // Sizes are in decimal megabytes: 7340032 bytes are 7.3 MB, where units of 1048576 would give
  // 7.0. The second entry sets no size and shows 0.0.
  EXPECT_EQ(discsTable(discs, false),
            "  date              volume         medium  files  size    verified\n"
            "  2026-03-14 09:30  'LAB-0314'     CD-R    12     7.3 MB  verified\n"
            "  2026-02-01 18:00  'evil\\x1b[2J'  DVD+R   1      0.0 MB  write failed\n"
            "\n");
  // The flag adds the server's name as a last column.
  EXPECT_THAT(discsTable(discs, true), HasSubstr("verified      lab1\n"));
  // An empty server name leaves out the prefix. The session was not set above, so the 1 is the
  // entry's default.
  EXPECT_EQ(foundLine(discs[0], "raw/run-17.csv", ""),
            "disc 2026-03-14 'LAB-0314' (CD-R, session 1): raw/run-17.csv");
  // A line feed in a file name is escaped, so each file found stays on one line of output.
  EXPECT_EQ(foundLine(discs[0], "a\nb", "lab1"),
            "lab1: disc 2026-03-14 'LAB-0314' (CD-R, session 1): a\\x0ab");
}

// kiln against scripted servers, logged in as alice.
class KilnCatalogueProgram : public KilnRun, public testing::Test {
 protected:
  // Stands for every test of the fixture; those that need an anonymous user clear extraEnv first.
  KilnCatalogueProgram() {
    extraEnv["KILN_USER"] = "alice";
    extraEnv["KILN_PASSWORD"] = "secret";
  }

  // A server that answers `command` (the first line that starts with its word) with `lines`
  // and OK, after the greeting and login.
  static std::function<void(FakeServer&)> answering(const std::string& word,
                                                    const std::string& lines) {
    // Captured by value: the script runs on the server's thread after `answering` has returned.
    return [word, lines](FakeServer& s) {
      greet(s);
      okUntil(s, word);
      s.write(lines + "OK\n");
      // The connection is held until kiln says quit, so the run ends with a regular goodbye and
      // not a broken connection.
      okUntil(s, "quit");
      s.write("OK\n");
    };
  }

  static std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }
};

// Ends with a line feed, so that file lines or further discs can be appended directly.
constexpr const char* kLab0314 =
    "HINT disc 17 2026-03-14T09:30:00Z data CD-R 1 LAB-0314 2026031409295900+4 2 7340032 ok "
    "verified lab1 0,0,0 alice\n";
constexpr const char* kLab0201 =
    "HINT disc 9 2026-02-01T18:00:00Z data DVD+R 1 LAB-0201 2026020117590000+4 1 1000000 ok "
    "unverified lab1 0,0,0 alice\n";

TEST_F(KilnCatalogueProgram, DiscsAreATableForTheLoggedInAccount) {
  // `true` lets the server answer HTTP requests on connections of their own, so that the script
  // plays only on the connection that carries the commands.
  FakeServer server(answering("listDiscs", std::string(kLab0314) + kLab0201), true);
  Result r = run({"discs", "2026-0*"}, server.port());
  server.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(server.received, testing::Contains("login alice secret"));
  // The filter reaches the server as typed; matching is left to the server.
  EXPECT_THAT(server.received, testing::Contains("listDiscs 2026-0*"));
  EXPECT_EQ(r.out,
            "  date              volume      medium  files  size    verified\n"
            "  2026-03-14 09:30  'LAB-0314'  CD-R    2      7.3 MB  verified\n"
            "  2026-02-01 18:00  'LAB-0201'  DVD+R   1      1.0 MB  unverified\n"
            "\n");

  FakeServer none(answering("listDiscs", ""), true);
  r = run({"discs"}, none.port());
  none.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // Without a filter the command is the bare word: Contains compares the whole line, so even a
  // trailing blank would fail.
  EXPECT_THAT(none.received, testing::Contains("listDiscs"));
  EXPECT_EQ(r.out, "no discs\n");
}

TEST_F(KilnCatalogueProgram, AnonymousUsersAreToldDiscsAreKeptForAccounts) {
  // Removes the account the fixture's constructor set.
  extraEnv.clear();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"discs"}, {"find", "*.csv"}}) {
    SCOPED_TRACE(args.front());
    // Declared before the server, whose destructor joins the thread that may still write to it.
    bool connected = false;
    FakeServer server([&](FakeServer&) { connected = true; });
    Result r = run(args, server.port());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "kiln: discs are remembered only for accounts: kiln logs in with KILN_USER "
              "and KILN_PASSWORD or the credentials file (kiln --help)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(connected);  // nothing to ask for
  }
}

TEST_F(KilnCatalogueProgram, FindNamesTheDiscOfEachFileAcrossServers) {
  const std::string hash(64, 'c');
  // lab2 shares lab1's catalogue for LAB-0314 (the same entry comes from both), and has a
  // disc of its own.
  FakeServer one(answering("findFiles",
                           std::string(kLab0314) + "HINT file raw/run-17.csv 10 1700000000 " +
                               hash + "\nHINT file raw/run%2018.csv 10 1700000000 " + hash + "\n"),
                 true);
  FakeServer two(
      answering("findFiles",
                "HINT disc 4 2026-03-20T08:00:00Z data CD-RW 2 LAB-0320 2026032007590000+4 1 "
                "100 ok verified lab2 0,0,0 alice\nHINT file run-17.csv 10 1700000000 " +
                    hash + "\n" + kLab0314 + "HINT file raw/run-17.csv 10 1700000000 " + hash +
                    "\n"),
      true);
  // The order counts: an entry known to both servers is printed once, in the place of the first.
  extraEnv["KILN_SERVER"] = at(one.port()) + "," + at(two.port());
  Result r = run({"find", "run-1?.csv"}, one.port());
  one.join();
  two.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(one.received, testing::Contains("findFiles run-1?.csv"));
  EXPECT_THAT(two.received, testing::Contains("findFiles run-1?.csv"));
  // Three lines for four file lines received, because run-17.csv on LAB-0314 came from both
  // servers. The prefix is the server named in the disc entry; the addresses asked are both
  // 127.0.0.1.
  EXPECT_EQ(r.out,
            "lab1: disc 2026-03-14 'LAB-0314' (CD-R, session 1): raw/run-17.csv\n"
            "lab1: disc 2026-03-14 'LAB-0314' (CD-R, session 1): raw/run 18.csv\n"
            "lab2: disc 2026-03-20 'LAB-0320' (CD-RW, session 2): run-17.csv\n");

  // One server: no server names.
  FakeServer alone(
      answering("findFiles",
                std::string(kLab0314) + "HINT file raw/run-17.csv 10 1700000000 " + hash + "\n"),
      true);
  // With the list gone kiln asks only the server run() is given, and the prefix disappears.
  extraEnv.erase("KILN_SERVER");
  r = run({"find", "run-17.csv"}, alone.port());
  alone.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "disc 2026-03-14 'LAB-0314' (CD-R, session 1): raw/run-17.csv\n");
}

TEST_F(KilnCatalogueProgram, AServerWithoutAnAccountIsPassedOver) {
  // Leaves the credentials file as the only source of an account.
  extraEnv.clear();
  const std::string hash(64, 'c');
  FakeServer mine(
      answering("findFiles",
                std::string(kLab0314) + "HINT file raw/run-17.csv 10 1700000000 " + hash + "\n"),
      true);
  bool connected = false;
  FakeServer theirs([&](FakeServer&) { connected = true; });
  std::filesystem::create_directories(dir / ".config/kiln");
  // The section is named by address and port. The port is picked by the system, so the file can be
  // written only once the server exists.
  std::ofstream(dir / ".config/kiln/credentials")
      << "[127.0.0.1:" << mine.port() << "]\nuser=alice\npassword=secret\n";
  ::chmod((dir / ".config/kiln/credentials").c_str(), 0600);
  // The server without an account comes first, so kiln has to go on after skipping it.
  extraEnv["KILN_SERVER"] = at(theirs.port()) + "," + at(mine.port());
  Result r = run({"find", "run-17.csv"}, mine.port());
  mine.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // The name stays in front although only one server answered: two were configured.
  EXPECT_EQ(r.out, "lab1: disc 2026-03-14 'LAB-0314' (CD-R, session 1): raw/run-17.csv\n");
  EXPECT_EQ(r.err, "kiln: skipping " + at(theirs.port()) + ": no account for it\n");
  EXPECT_FALSE(connected);
}

TEST_F(KilnCatalogueProgram, ABurnTheCatalogueCouldNotRecordIsStillDoneAndSaysSo) {
  std::filesystem::create_directories(dir / "tree");
  std::ofstream(dir / "tree/a.txt") << "hello";
  FakeServer server(
      [](FakeServer& s) {
        greet(s);
        okUntil(s, "putFile");
        // The five bytes of "hello" follow the command without a line feed. Left unread they would
        // run into the next command line.
        s.readBytes(5);
        s.write("OK file stored\n");
        okUntil(s, "burnSession");
        // The catalogue's failure comes as a HINT inside a burn that ends with OK. The escape
        // sequence in it tests that server text is made harmless before it is printed.
        s.write(
            "HINT cdrecord started\nHINT fixating\n"
            "HINT the disc is not in the catalogue: disk full\x1b[2J\nOK cdrecord success\n");
        okUntil(s, "quit");
        s.write("OK\n");
      },
      true);
  Result r = run({"burn", dir / "tree"}, server.port());
  server.join();
  // The disc is written, so the status is 0; the warning goes to the error output alone.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("done: the disc is written\n"));
  EXPECT_EQ(r.err,
            "kiln: the disc is not in the catalogue: disk full\\x1b[2J (kiln find and kiln "
            "check-disc will not know it)\n");
}

TEST_F(KilnCatalogueProgram, FindingNothingIsOneSentenceAndStatusOne) {
  FakeServer server(answering("findFiles", ""), true);
  Result r = run({"find", "*.xls"}, server.port());
  server.join();
  EXPECT_EQ(r.status, 1);
  // An empty result is an answer, so it goes to standard output, but with status 1 a script can
  // tell it from a hit.
  EXPECT_EQ(r.out, "no disc holds a file that matches *.xls\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(KilnCatalogueProgram, AServerWithoutTheCatalogueAndAFullAnswerAreNamed) {
  FakeServer old(
      [](FakeServer& s) {
        greet(s);
        okUntil(s, "listDiscs");
        // The reply of a server that does not know the command. kiln has to turn it into a
        // sentence about the catalogue and still say quit.
        s.write("ERR unknown command\n");
        okUntil(s, "quit");
        s.write("OK\n");
      },
      true);
  Result r = run({"discs"}, old.port());
  old.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kiln: " + at(old.port()) + " keeps no catalogue of discs (a server from before it)\n");

  // The server's answer stops at 1000 files: kiln says the list is not whole.
  std::string lines = kLab0314;
  // Exactly the number at which the answer stops. kiln cannot tell a full answer from a cut one,
  // so 1000 files are enough for the notice.
  for (int i = 0; i < 1000; ++i) {
    lines += "HINT file raw/run-" + std::to_string(i) + ".csv 1 1700000000 " +
             std::string(64, 'e') + "\n";
  }
  FakeServer full(answering("findFiles", lines), true);
  r = run({"find", "*.csv"}, full.port());
  full.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // Each file is printed despite the notice, which goes to the error output.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1000);
  EXPECT_EQ(r.err,
            "kiln: " + at(full.port()) +
                " tells of at most 1000 files at once: a narrower pattern shows the others\n");
}

// check-disc on an image made by mkisofs, against a server whose catalogue holds it.
class KilnCheckDiscProgram : public KilnDiscImage {
 protected:
  void SetUp() override {
    // Has to run first: it builds the image that the helpers below read.
    KilnDiscImage::SetUp();
    kiln.extraEnv["KILN_USER"] = "alice";
    kiln.extraEnv["KILN_PASSWORD"] = "secret";
  }

  // The catalogue's lines of the disc, as the server sends them.
  std::string manifestLines() const {
    // The creation time is taken from the image, since kiln will look for the time it reads there.
    // The rest of the line is fixed.
    std::string lines = "HINT disc 17 2026-03-14T09:30:00Z data CD-R 1 LAB-0314 " +
                        createdField(descriptorTime().c_str()) +
                        " 4 300050 ok verified lab1 0,0,0 alice\n";
    for (const ManifestItem& item : manifest()) {
      std::string path = item.path;
      // Replaces the first blank only, which is enough for the one name in the tree that has a
      // blank.
      if (const size_t blank = path.find(' '); blank != std::string::npos)
        path.replace(blank, 1, "%20");
      lines += "HINT file " + path + " " + std::to_string(item.size) + " 1700000000 " +
               item.sha256 + "\n";
    }
    return lines;
  }

  // Runs check-disc on `path` (none when empty) against a server whose catalogue holds the
  // disc with the lines `lines` (the disc line first), or does not know it when `lines` is
  // empty.
  KilnRun::Result check(const std::string& path, const std::string& lines,
                        std::vector<std::string>* received = nullptr) {
    // What kiln must ask if it read volume and time correctly. Any other question is answered with
    // a bare OK, so a misread image shows up as a disc not in the catalogue.
    const std::string expected = "findDisc LAB-0314 " + createdField(descriptorTime().c_str());
    FakeServer server(
        [&](FakeServer& s) {
          KilnRun::greet(s);
          const std::string find = KilnRun::okUntil(s, "findDisc");
          if (lines.empty() || find != expected) {
            s.write("OK\n");
          } else {
            // findDisc is answered with the disc line alone, getDiscManifest with that line and
            // the items after it.
            s.write(lines.substr(0, lines.find('\n') + 1) + "OK\n");
            KilnRun::okUntil(s, "getDiscManifest");
            s.write(lines + "OK\n");
          }
          KilnRun::okUntil(s, "quit");
          s.write("OK\n");
        },
        true);
    std::vector<std::string> args = {"check-disc"};
    if (!path.empty()) args.push_back(path);
    KilnRun::Result r = kiln.run(args, server.port());
    // The script refers to this function's locals, and `received` belongs to its thread until the
    // join.
    server.join();
    if (received != nullptr) *received = server.received;
    return r;
  }

  // A member and not a base class: KilnRun and KilnDiscImage each have a `dir`, and they are
  // different directories. Configuration for kiln goes below kiln.dir, images below dir.
  KilnRun kiln;
};

TEST_F(KilnCheckDiscProgram, AnIntactDiscSaysSoAndExitsZero) {
  std::vector<std::string> received;
  KilnRun::Result r = check(image, manifestLines(), &received);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(received,
              testing::Contains("findDisc LAB-0314 " + createdField(descriptorTime().c_str())));
  // The id 17 comes from the line that answered findDisc, which ties the two commands together.
  EXPECT_THAT(received, testing::Contains("getDiscManifest 17"));
  EXPECT_THAT(r.out, testing::StartsWith("checking session 1 of disc 'LAB-0314' made " +
                                         createdText(createdField(descriptorTime().c_str())) +
                                         " (CD-R, written 2026-03-14 by lab1): 4 files\n"));
  EXPECT_THAT(r.out, HasSubstr("intact: 4 files\nchanged: 0 files\nmissing: 0 files\n"
                               "unreadable: 0 files\nevery file is intact\n"));
}

// A DVD's entry may lack the creation time (its writer made the image itself): the volume name
// alone finds it, and kiln says so; a CD's entry always has one, so none is taken without it.
TEST_F(KilnCheckDiscProgram, ADVDWithoutACreationTimeIsFoundByItsVolumeName) {
  // The same dialogue for both media: the DVD's entry is accepted without a time, the CD's is not.
  for (const std::string medium : {"DVD+RW", "CD-R"}) {
    std::string lines = manifestLines();
    const std::string created = createdField(descriptorTime().c_str());
    // The blanks are part of the match, so the medium field is replaced as a whole. For "CD-R" the
    // line stays as it was.
    lines.replace(lines.find(" CD-R "), 6, " " + medium + " ");
    // The two added characters are the blanks around the time, which " % " puts back.
    lines.replace(lines.find(" " + created + " "), created.size() + 2, " % ");
    FakeServer server(
        [&](FakeServer& s) {
          KilnRun::greet(s);
          KilnRun::okUntil(s, "findDisc");  // with the creation time: nothing
          s.write("OK\n");
          const std::string byName = KilnRun::okUntil(s, "findDisc");
          EXPECT_EQ(byName, "findDisc LAB-0314 %");
          s.write(lines.substr(0, lines.find('\n') + 1) + "OK\n");
          // The CD's entry is turned down once its line is read, so no manifest is asked for and
          // the script goes straight on to quit.
          if (medium == "DVD+RW") {
            KilnRun::okUntil(s, "getDiscManifest");
            s.write(lines + "OK\n");
          }
          KilnRun::okUntil(s, "quit");
          s.write("OK\n");
        },
        true);
    KilnRun::Result r = kiln.run({"check-disc", image}, server.port());
    server.join();
    if (medium == "DVD+RW") {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("(found by its volume name alone: the catalogue has no "
                                   "creation time for this DVD)\n"));
      EXPECT_THAT(r.out, HasSubstr("every file is intact\n"));
    } else {
      EXPECT_EQ(r.status, kCheckNotInCatalogue) << r.out << r.err;
    }
  }
}

TEST_F(KilnCheckDiscProgram, WithoutADeviceTheConfiguredOneIsRead) {
  std::filesystem::create_directories(kiln.dir / ".config/kiln");
  // A comment line comes first, so reading past it is tested too. The image stands in for the
  // drive.
  std::ofstream(kiln.dir / ".config/kiln/config") << "# the drive\ndevice=" << image << "\n";
  KilnRun::Result r = check("", manifestLines());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("every file is intact\n"));
  // Without the line it is the first drive, which this machine does not have.
  std::ofstream(kiln.dir / ".config/kiln/config") << "\n";
  // With a real drive the outcome would depend on the disc in it, so the rest is skipped.
  if (std::filesystem::exists("/dev/sr0")) GTEST_SKIP() << "this machine has /dev/sr0";
  bool connected = false;
  FakeServer server([&](FakeServer&) { connected = true; });
  r = kiln.run({"check-disc"}, server.port());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot open /dev/sr0: "));
  // The device is opened before any server is contacted, so a missing drive costs no connection.
  EXPECT_FALSE(connected);
}

TEST_F(KilnCheckDiscProgram, AChangedByteOrACutNamesTheFilesAndFails) {
  const std::string bytes = readFile(image);
  const size_t at = bytes.find(std::string(300000, 'x'));
  ASSERT_NE(at, std::string::npos);
  {
    std::string changed = bytes;
    // Well inside the 300000 letters, so exactly one file changes and no directory data is
    // touched.
    changed[at + 99999] = 'z';
    std::ofstream(dir / "changed.iso", std::ios::binary) << changed;
    // One sector of the large file is left. Directories and descriptors lie before it, so the
    // image can still be opened.
    std::ofstream(dir / "cut.iso", std::ios::binary) << bytes.substr(0, at + 2048);
  }
  KilnRun::Result r = check(dir / "changed.iso", manifestLines());
  EXPECT_EQ(r.status, kCheckDiffers) << r.err;
  EXPECT_THAT(r.out, HasSubstr("intact: 3 files\nchanged: 1 file: raw/run-17.csv\n"));
  EXPECT_THAT(r.out, HasSubstr("the disc does not hold what was written\n"));

  r = check(dir / "cut.iso", manifestLines());
  EXPECT_EQ(r.status, kCheckDiffers) << r.err;
  // A pattern, because files laid out behind the large one are missing too and their number
  // depends on mkisofs.
  EXPECT_THAT(r.out, testing::ContainsRegex("missing: [0-9] files?: [^\n]*raw/run-17.csv"));
  EXPECT_THAT(r.out, Not(HasSubstr("every file is intact")));
}

TEST_F(KilnCheckDiscProgram, AnImageTrackIsComparedWhole) {
  const std::string size = std::to_string(std::filesystem::file_size(image));
  // An entry of kind "image" lists no files; its manifest is one digest over the image from first
  // byte to last.
  const std::string lines = "HINT disc 5 2026-03-14T09:30:00Z image CD-R 1 LAB-0314 " +
                            createdField(descriptorTime().c_str()) + " 0 " + size +
                            " ok unverified lab1 0,0,0 alice\nHINT image " + size + " " +
                            commandOutput("sha256sum " + image).substr(0, 64) + "\n";
  KilnRun::Result r = check(image, lines);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nimage: intact (" + size + " bytes)\nthe image is intact\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("files:")));

  // A byte at the end of the image, in the padding no file holds, and the image cut short.
  std::string bytes = readFile(image);
  // Comparing file by file could not notice this byte, so the test shows that the whole track is
  // hashed.
  bytes.back() = '\x01';
  std::ofstream(dir / "changed.iso", std::ios::binary) << bytes;
  r = check(dir / "changed.iso", lines);
  EXPECT_EQ(r.status, kCheckDiffers) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nimage: changed (" + size + " bytes)\n"));
  // One sector less. The altered byte was the last and goes with it, so what remains equals the
  // start of the original and only the length is wrong.
  std::filesystem::resize_file(dir / "changed.iso", bytes.size() - 2048);
  r = check(dir / "changed.iso", lines);
  EXPECT_EQ(r.status, kCheckDiffers) << r.err;
  // A short image is reported as missing with both sizes, not as changed.
  EXPECT_THAT(r.out,
              HasSubstr("\nimage: missing: the disc holds " + std::to_string(bytes.size() - 2048) +
                        " of its " + size + " bytes\nthe disc does not hold what was written\n"));
}

TEST_F(KilnCheckDiscProgram, CtrlCStopsTheReading) {
  // The interrupt comes while kiln says goodbye to the server, before it reads the disc.
  std::atomic<pid_t> kilnPid{0};
  const std::string lines = manifestLines();
  FakeServer server(
      [&](FakeServer& s) {
        KilnRun::greet(s);
        KilnRun::okUntil(s, "findDisc");
        s.write(lines.substr(0, lines.find('\n') + 1) + "OK\n");
        KilnRun::okUntil(s, "getDiscManifest");
        s.write(lines + "OK\n");
        // kiln waits for the answer to quit, so an interrupt sent before that OK arrives ahead of
        // the reading. The loop below covers a dialogue that gets here before the process id is
        // known.
        KilnRun::okUntil(s, "quit");
        while (kilnPid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::kill(kilnPid, SIGINT);
        s.write("OK\n");
      },
      true);
  KilnRun::Result r =
      kiln.run({"check-disc", image}, server.port(), [&](pid_t pid) { kilnPid = pid; });
  server.join();
  // 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(r.err, "kiln: cancelled\n");
  // A cancelled check must not print a verdict, not even a partial one.
  EXPECT_THAT(r.out, Not(HasSubstr("intact")));
}

TEST_F(KilnCheckDiscProgram, ADiscNotInTheCatalogueIsSaidPlainly) {
  // With no lines the scripted server answers findDisc with a bare OK.
  KilnRun::Result r = check(image, "");
  EXPECT_EQ(r.status, kCheckNotInCatalogue) << r.err;
  // Goes into the regular expression unescaped: digits, '-', ':' and blanks stand for themselves
  // there.
  const std::string made = createdText(createdField(descriptorTime().c_str()));
  EXPECT_THAT(r.out,
              testing::MatchesRegex("this disc is not in the catalogue of 127\\.0\\.0\\.1:[0-9]+: "
                                    "volume 'LAB-0314' made " +
                                    made + "\n"));
  // What is no disc fails before any server is asked.
  std::ofstream(dir / "notes.txt") << "notes";
  bool connected = false;
  FakeServer server([&](FakeServer&) { connected = true; });
  r = kiln.run({"check-disc", dir / "notes.txt"}, server.port());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("holds no ISO 9660 file system"));
  EXPECT_FALSE(connected);
}

TEST(KilnCatalogue, TheCommandLinesOfTheCatalogue) {
  // `words` is taken by value so that the program name can be put in front, as in argv. The lookup
  // function always returns null, which keeps the real environment out of the result.
  const auto parse = [](std::vector<const char*> words) {
    words.insert(words.begin(), "kiln");
    return parseInvocation(static_cast<int>(words.size()), words.data(),
                           [](const char*) -> const char* { return nullptr; });
  };
  const Invocation check = parse({"check-disc", "--session", "2", "disc.iso"});
  EXPECT_EQ(check.discSession, 2);
  EXPECT_THAT(check.args, ElementsAre("disc.iso"));
  // The session has a field of its own and is not among the options meant for other commands.
  EXPECT_TRUE(check.options.empty());
  // 0 means that no session was asked for, so "--session 0" has to be refused below.
  EXPECT_EQ(parse({"check-disc"}).discSession, 0);
  EXPECT_THAT(parse({"discs", "2026-03"}).args, ElementsAre("2026-03"));
  const struct {
    std::vector<const char*> words;
    const char* error;
  } refused[] = {
      {{"find"}, "usage: kiln find PATTERN"},
      {{"find", "a", "b"}, "usage: kiln find PATTERN"},
      {{"discs", "a", "b"}, "discs takes at most one FILTER"},
      {{"check-disc", "a", "b"}, "check-disc takes at most one DEVICE or IMAGE"},
      {{"check-disc", "--session", "0"}, "--session takes a positive number, not \"0\""},
      {{"discs", "--session", "1"}, "--session is not an option of discs"},
  };
  for (const auto& c : refused) {
    try {
      parse(c.words);
      // Reached only when the call above did not throw.
      ADD_FAILURE() << c.error << ": accepted";
    } catch (const Exception& e) {
      // The whole message is compared, since it is what the user gets to read.
      EXPECT_EQ(e.message.str(), c.error);
    }
  }
}

}  // namespace
