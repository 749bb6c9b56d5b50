// The disc catalogue through the daemon on the virtual drive: what a burn of a tree, an audio
// CD and an ISO image leaves in it, as the catalogue commands answer, checked against
// sha256sum of the sources; a catalogue that cannot be written; a daemon killed mid-burn.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "daemon/BurnDaemonSupport.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace burntest {
namespace {

class CatalogueDaemonTest : public BurnDaemonTest {
 protected:
  /// Writes `data` to a file of the test's directory and returns sha256sum's digest of it.
  std::string sha256sum(const std::string& name, const std::string& data) {
    const std::string path = daemon.path("src-" + name);
    std::ofstream(path, std::ios::binary) << data;
    return words(commandOutput("sha256sum '" + path + "'")).at(0);
  }

  /// The HINT lines of a catalogue command, split into words.
  static std::vector<std::vector<std::string>> hintWords(const Reply& r) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& h : hints(r)) out.push_back(words(h));
    return out;
  }

  std::string catalogueFile() const { return daemon.logDir() + "/catalogue.sqlite"; }
  std::string sqlite(const std::string& sql) const {
    return commandOutput("sqlite3 '" + catalogueFile() + "' \"" + sql + "\" 2>&1");
  }
};

TEST_F(CatalogueDaemonTest, DataDiscHoldsEachFileWithTheSourcesHash) {
  startBurnDaemon();
  const std::string readme = "Read me first.\n";
  const std::string data(200 * 1024 + 3, 'd');
  auto client = sessionWith({{"docs/read\\_me.txt", readme}, {"raw/run-17.csv", data}});
  ASSERT_TRUE(client->command("setVolumeID LAB-0314").ok);
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  EXPECT_THAT(hints(r), Not(Contains(HasSubstr("not in the catalogue"))));

  Reply list = client->command("listDiscs");
  ASSERT_TRUE(list.ok) << list.text;
  auto discLines = hintWords(list);
  ASSERT_EQ(discLines.size(), 1u) << ::testing::PrintToString(list.lines);
  const std::vector<std::string>& d = discLines[0];
  ASSERT_EQ(d.size(), 15u);
  EXPECT_EQ(d[0], "disc");
  EXPECT_EQ(d[3], "data");
  EXPECT_EQ(d[4], "CD-R");
  EXPECT_EQ(d[5], "1");
  EXPECT_EQ(d[6], "LAB-0314");
  EXPECT_EQ(d[8], "2");
  EXPECT_EQ(d[10], "ok");
  EXPECT_EQ(d[11], "unverified");
  EXPECT_EQ(d[13], "0,0,0");
  EXPECT_EQ(d[14], "alice");
  // The creation time is the one the disc's volume descriptor records.
  const std::string pvd =
      commandOutput("dd if='" + discs().at(0) + "' bs=1 skip=" + std::to_string(16 * 2048 + 813) +
                    " count=16 2>/dev/null");
  EXPECT_EQ(d[7].substr(0, 16), pvd);
  EXPECT_THAT(d[7], ::testing::MatchesRegex("[0-9]{16}[-+][0-9]+"));

  Reply found = client->command("findDisc LAB-0314 " + d[7]);
  EXPECT_EQ(hintWords(found).size(), 1u);

  Reply manifest = client->command("getDiscManifest " + d[1]);
  ASSERT_TRUE(manifest.ok) << manifest.text;
  auto m = hintWords(manifest);
  ASSERT_EQ(m.size(), 3u) << ::testing::PrintToString(manifest.lines);
  // Sorted by path, names encoded as the list command encodes them.
  EXPECT_THAT(m[1], ElementsAre("file", "docs/read%20me.txt", std::to_string(readme.size()),
                                ::testing::_, sha256sum("readme", readme)));
  EXPECT_THAT(m[2], ElementsAre("file", "raw/run-17.csv", std::to_string(data.size()), ::testing::_,
                                sha256sum("data", data)));

  Reply csv = client->command("findFiles *.csv");
  auto f = hintWords(csv);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0][1], d[1]);
  EXPECT_EQ(f[1][1], "raw/run-17.csv");

  // Another account and an anonymous client see none of it.
  auto bob = loggedIn("bob");
  EXPECT_TRUE(hints(bob->command("listDiscs")).empty());
  EXPECT_TRUE(hints(bob->command("findFiles *")).empty());
  EXPECT_EQ(answer(bob->command("getDiscManifest " + d[1])), "ERR no such disc");
  auto nobody = anonymous();
  EXPECT_TRUE(hints(nobody->command("listDiscs")).empty());
  EXPECT_EQ(answer(nobody->command("getDiscManifest " + d[1])), "ERR no such disc");
}

TEST_F(CatalogueDaemonTest, ThroughTheImageFileEachCopyIsAnEntryWithItsOwnDescriptor) {
  startBurnDaemon({"imageOnTheFly=false"});
  auto client = sessionWith({{"readme.txt", "copied\n"}});
  ASSERT_TRUE(client->command("setVolumeID TWICE").ok);
  ASSERT_TRUE(client->command("setCopies 2").ok);
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success") << daemon.output();
  ASSERT_EQ(discs().size(), 2u);

  auto list = hintWords(client->command("listDiscs TWICE"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0][1], list[1][1]);
  // Newest first: the second copy's descriptor is the second disc's.
  for (size_t copy = 0; copy < 2; ++copy) {
    const std::string pvd =
        commandOutput("dd if='" + discs().at(1 - copy) +
                      "' bs=1 skip=" + std::to_string(16 * 2048 + 813) + " count=16 2>/dev/null");
    EXPECT_EQ(list[copy][7].substr(0, 16), pvd) << copy;
    EXPECT_EQ(list[copy][8], "1");
  }
}

TEST_F(CatalogueDaemonTest, AudioTracksAndAnImageTrack) {
  startBurnDaemon();
  auto client = loggedIn();
  ASSERT_EQ(answer(client->command("newSession music")), "OK ");
  std::string wav = readFile(makeAudio("tone.wav", 1));
  ASSERT_FALSE(wav.empty());
  ASSERT_TRUE(client->command("putTrack wav " + std::to_string(wav.size()), wav).ok);
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success") << daemon.output();
  // The samples as written: what the disc in the tray holds as its first track.
  const std::string samples = readFile(discs().at(0) + "/track-01.wav").substr(44);

  // An ISO image burnt as it is carries its own label.
  const std::string iso = daemon.path("made.iso");
  std::filesystem::create_directories(daemon.path("tree"));
  std::ofstream(daemon.path("tree/a.txt")) << "a";
  ASSERT_TRUE(sessiontest::run("xorriso -as mkisofs -quiet -V IMG-1 -o '" + iso + "' '" +
                               daemon.path("tree") + "' >/dev/null 2>&1"));
  const std::string image = readFile(iso);
  ASSERT_EQ(answer(client->command("newSession image")), "OK ");
  ASSERT_TRUE(client->command("putTrack iso " + std::to_string(image.size()), image).ok);
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success") << daemon.output();

  auto list = hintWords(client->command("listDiscs"));
  ASSERT_EQ(list.size(), 2u);
  // Newest first.
  EXPECT_EQ(list[0][3], "image");
  EXPECT_EQ(list[0][6], "IMG-1");
  EXPECT_THAT(list[0][7], ::testing::MatchesRegex("[0-9]{16}[-+][0-9]+"));
  EXPECT_EQ(list[1][3], "audio");
  EXPECT_EQ(list[1][6], "%");
  EXPECT_EQ(list[1][7], "%");

  auto audio = hintWords(client->command("getDiscManifest " + list[1][1]));
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_THAT(audio[1], ElementsAre("track", "1", std::to_string(wav.size() - 44),
                                    sha256sum("pcm", wav.substr(44))));
  EXPECT_TRUE(samples.substr(0, wav.size() - 44) == wav.substr(44));
  auto img = hintWords(client->command("getDiscManifest " + list[0][1]));
  ASSERT_EQ(img.size(), 2u);
  EXPECT_THAT(img[1], ElementsAre("image", std::to_string(image.size()), sha256sum("iso", image)));
}

TEST_F(CatalogueDaemonTest, EachSessionOfAMultiSessionDiscIsAnEntryWithItsNumber) {
  startBurnDaemon(
      {"ejectOnDone=false", "ejectOnReservation=false", "mkisofsPath=" + tool("mkisofs-vdrive")});
  auto client = sessionWith({{"first.txt", "one\n"}}, "first");
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success") << daemon.output();
  ASSERT_EQ(answer(client->command("newSession second")), "OK ");
  EXPECT_TRUE(client->command("setRockRidge").ok);
  EXPECT_TRUE(putFile(*client, "second.txt", "two\n").ok);
  ASSERT_TRUE(client->command("setVerify").ok);
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success") << daemon.output();

  auto list = hintWords(client->command("listDiscs"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0][5], "2");
  EXPECT_EQ(list[1][5], "1");
  EXPECT_EQ(list[0][11], "verified");
  EXPECT_EQ(list[1][11], "unverified");
  // Each session has a volume descriptor of its own, and is found by it.
  auto found = hintWords(client->command("findDisc " + list[0][6] + " " + list[0][7]));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0][1], list[0][1]);
  // A session's entry holds the files it wrote.
  auto second = hintWords(client->command("getDiscManifest " + list[0][1]));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1][1], "second.txt");
}

TEST_F(CatalogueDaemonTest, CatalogueThatCannotBeWrittenFailsNoBurn) {
  // The catalogue's directory is a plain file: nobody, root included, can make the database
  // there (a full file system would need a mount, which a test cannot count on).
  const std::string notADirectory = daemon.path("not-a-directory");
  std::ofstream(notADirectory) << "x";
  startBurnDaemon({"catalogue=" + notADirectory + "/catalogue.sqlite"});
  auto client = sessionWith({{"a.txt", "a"}});
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  EXPECT_EQ(discs().size(), 1u);
  EXPECT_THAT(hints(r), Contains(StartsWith("the disc is not in the catalogue: ")));
  EXPECT_THAT(daemon.output(), HasSubstr("L1 the disc is not in the catalogue: "));
  EXPECT_THAT(
      commandOutput("curl -s http://127.0.0.1:" + std::to_string(daemon.port()) + "/metrics"),
      HasSubstr("kilnhost_catalogue_failures_total 1"));
}

TEST_F(CatalogueDaemonTest, KilledMidBurnTheCatalogueOpensWithoutThatDisc) {
  startBurnDaemon();
  auto first = sessionWith({{"first.txt", "1"}});
  ASSERT_EQ(answer(first->command("burnSession")), "OK cdrecord success");
  first.reset();
  // The second write crawls; the daemon dies while it runs.
  vdrive("set pace 1");
  auto second = sessionWith({{"second.bin", std::string(2 << 20, 's')}}, "second");
  second->sendBytes("burnSession\n");
  ASSERT_TRUE(daemon.waitForOutput("Server::run_cdrecord2"));
  daemon.kill9();
  EXPECT_EQ(sqlite("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite("SELECT path FROM files ORDER BY path"), "first.txt\n");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM discs"), "1\n");
}

}  // namespace
}  // namespace burntest
