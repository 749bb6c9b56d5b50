// Audio through the real daemon and the real converters: tracks linked or converted from
// the export directory, MP3 and Ogg uploads decoded to CD-quality WAV, and the export
// listing with playing times.
#include "daemon/SessionDaemonSupport.h"

using namespace sessiontest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace {

// The PCM bytes a decoder writes for `file` when run the way the daemon runs it.
std::string decoded(const std::string& command) {
  // An empty string stands for a failed popen; the size checks on the results in the MP3 and Ogg
  // test stop there instead of comparing nothing with nothing.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  // PCM is full of zero bytes, so each block is appended by the count fread returned, not as a C
  // string. Reading goes on to end of file, so the decoder is never cut off by a closed pipe.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The size check comes first because le32 reads with at(), which throws past the end; 44 bytes or
// more cover each offset used below. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void expectCDHeader(const std::string& wav, size_t dataSize) {
  ASSERT_EQ(wav.size(), 44 + dataSize);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own tag and size field, 8 bytes: 44 - 8 = 36 plus the samples.
  EXPECT_EQ(le32(wav, 4), dataSize + 36);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  // The channel count is a 16-bit field, while le32 takes four bytes; the mask drops the upper
  // two, which belong to the sample rate that follows. The bits per sample at 34 are read the same
  // way.
  EXPECT_EQ(le32(wav, 22) & 0xFFFF, 2u);       // channels
  EXPECT_EQ(le32(wav, 24), 44100u);            // samples per second
  // 44100 samples * 2 channels * 2 bytes = 176400, the figure the tests multiply by seconds to get
  // a track's size.
  EXPECT_EQ(le32(wav, 28), 176400u);           // bytes per second
  EXPECT_EQ(le32(wav, 34) & 0xFFFF, 16u);      // bits per sample
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le32(wav, 40), dataSize);
}

}  // namespace

TEST_F(SessionDaemonTest, LinkTrackLinksCDQualityAndConvertsTheRest) {
  startDaemon();
  std::string cd = makeAudio("cd.wav", 2);
  std::string low = makeAudio("low.wav", 2, 22050, 1);
  ASSERT_FALSE(cd.empty());
  ASSERT_FALSE(low.empty());
  std::filesystem::rename(cd, daemon.exportDir() + "/cd.wav");
  std::filesystem::create_directories(daemon.exportDir() + "/music");
  std::filesystem::rename(low, daemon.exportDir() + "/music/low.wav");

  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  EXPECT_EQ(answer(client->command("linkTrack cd.wav wav")), "OK track linked");
  EXPECT_EQ(answer(client->command("linkTrack music/low.wav wav")), "OK track linked");
  // A failed link must not use up a track: the session info below still has to say 2.
  EXPECT_EQ(answer(client->command("linkTrack none.wav wav")),
            "ERR Track none.wav does not exist on the server");
  ASSERT_TRUE(client->command("closeSession").ok);

  std::string dir = sessionDir("alice-work");
  ASSERT_TRUE(isSymlink(dir + "/track001.wav"));
  // The link is expected to hold the resolved path, so the comparison uses canonical() and also
  // holds when the sandbox itself lies behind a symbolic link.
  EXPECT_EQ(std::filesystem::read_symlink(dir + "/track001.wav"),
            std::filesystem::canonical(daemon.exportDir() + "/cd.wav"));
  ASSERT_FALSE(isSymlink(dir + "/track002.wav"));
  // Two seconds of 22.05 kHz mono become two seconds of CD audio.
  expectCDHeader(readFile(dir + "/track002.wav"), 2 * 176400);
  int size = 0, files = -1, tracks = -1;
  ASSERT_EQ(std::sscanf(info("alice-work").c_str(), "sizeInKBytes=%d\nfiles=%d\ntracks=%d", &size,
                        &files, &tracks),
            3);
  // Linked tracks count as tracks only, not as files.
  EXPECT_EQ(files, 0);
  EXPECT_EQ(tracks, 2);
  // (44 + 352800) / 1024 gives 344 KB. It is a lower bound, since the entries of the session add
  // file system blocks of their own.
  EXPECT_GE(size, (44 + 2 * 176400) / 1024);  // only the converted track takes room
}

TEST_F(SessionDaemonTest, MP3AndOggUploadsAreDecodedToCDAudio) {
  startDaemon();
  std::string mp3 = makeAudio("tone.mp3", 3);
  std::string ogg = makeAudio("tone.ogg", 3);
  ASSERT_FALSE(mp3.empty());
  ASSERT_FALSE(ogg.empty());
  // What the decoders themselves make of the files, with the daemon's arguments.
  std::string mp3PCM = decoded("mpg123 -q -r 44100 -s --stereo - < '" + mp3 + "'");
  std::string oggPCM = decoded("ogg123 -d raw -f - -q - < '" + ogg + "'");
  // Three seconds are 529200 bytes; the MP3 way may lose a little, so anything above 524592 will
  // do. Ogg Vorbis records the exact length, so there the size must match to the byte.
  ASSERT_GT(mp3PCM.size(), 3u * 176400u - 4608u);
  ASSERT_EQ(oggPCM.size(), 3u * 176400u);

  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  std::string data = readFile(mp3);
  // Sent in two pieces: a new track, then its continuation.
  size_t half = data.size() / 2;
  // The second piece is the size minus the first half, so an odd size loses no byte: 48001 is sent
  // as 24000 and 24001. The cut takes no heed of MP3 frames, so decoding has to carry on across
  // the two commands.
  EXPECT_EQ(answer(client->command("putTrack mp3 " + std::to_string(half), data.substr(0, half))),
            "OK file stored");
  EXPECT_EQ(answer(client->command("putTrack continue " + std::to_string(data.size() - half),
                                   data.substr(half))),
            "OK file stored");
  data = readFile(ogg);
  // The format is in capitals here and in small letters in the next test; both are accepted.
  EXPECT_EQ(answer(client->command("putTrack OGG " + std::to_string(data.size()), data)),
            "OK file stored");
  ASSERT_TRUE(client->command("closeSession").ok);

  std::string dir = sessionDir("alice-work");
  std::string mp3Track = readFile(dir + "/track001.wav");
  expectCDHeader(mp3Track, mp3PCM.size());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print half a megabyte of binary
  // samples.
  EXPECT_TRUE(mp3Track.substr(44) == mp3PCM) << "MP3 samples differ from mpg123's own";
  std::string oggTrack = readFile(dir + "/track002.wav");
  expectCDHeader(oggTrack, oggPCM.size());
  EXPECT_TRUE(oggTrack.substr(44) == oggPCM);
}

TEST_F(SessionDaemonTest, OggUploadThatIsNot44kHzStereoIsRefusedAndTheClientGoesOn) {
  startDaemon();
  std::string low = makeAudio("low.ogg", 2, 22050, 1);
  ASSERT_FALSE(low.empty());
  std::string data = readFile(low);

  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  EXPECT_EQ(answer(client->command("putTrack ogg " + std::to_string(data.size()), data)),
            "ERR Ogg Vorbis track is not 44.1 kHz stereo: 22050 Hz, 1 channel");
  // Every byte of the upload was taken: the next line is read as a command.
  EXPECT_EQ(answer(client->command("putTrack continue " + std::to_string(data.size()), data)),
            "ERR Ogg Vorbis track is not 44.1 kHz stereo: 22050 Hz, 1 channel");
  EXPECT_EQ(answer(putFile(*client, "notes.txt", "hello")), "OK file stored");
  // The same file linked from the export directory is converted, and refused, alike.
  writeFile(daemon.exportDir() + "/low.ogg", data);
  EXPECT_EQ(answer(client->command("linkTrack low.ogg ogg")),
            "ERR Ogg Vorbis track is not 44.1 kHz stereo: 22050 Hz, 1 channel");
  ASSERT_TRUE(client->command("closeSession").ok);
  // A refused upload still keeps its number: the Ogg upload is track 1, the file goes to track 2
  // and the refused link becomes track 3.
  EXPECT_EQ(readFile(sessionDir("alice-work") + "/track002/notes.txt"), "hello");
  // The refused tracks hold no samples.
  expectCDHeader(readFile(sessionDir("alice-work") + "/track001.wav"), 0);
  expectCDHeader(readFile(sessionDir("alice-work") + "/track003.wav"), 0);
}

TEST_F(SessionDaemonTest, ListShowsEncodedNamesSizesAndPlayingTimes) {
  startDaemon();
  std::string mp3 = makeAudio("a.mp3", 3);
  std::string ogg = makeAudio("b.ogg", 4);
  std::string wav = makeAudio("c.wav", 2, 22050, 1);
  ASSERT_FALSE(mp3.empty() || ogg.empty() || wav.empty());
  std::string ex = daemon.exportDir();
  std::filesystem::create_directories(ex + "/music/sub dir");
  std::filesystem::rename(mp3, ex + "/music/my song.mp3");
  std::filesystem::rename(ogg, ex + "/music/tune.OGG");
  std::filesystem::rename(wav, ex + "/music/clip.wav");
  writeFile(ex + "/music/notes 100%.txt", "12345");
  writeFile(ex + "/music/broken.mp3", "no frame header in here");
  // Encoded sizes depend on the encoder and a directory's size on the file system, so both are
  // measured here rather than written down.
  const uintmax_t mp3Size = std::filesystem::file_size(ex + "/music/my song.mp3");
  struct stat st;
  ASSERT_EQ(::stat((ex + "/music/sub dir").c_str(), &st), 0);
  const long long subDirSize = st.st_size;

  auto client = anonymous();
  Reply r = client->command("list music/");
  EXPECT_EQ(answer(r), "OK list done");
  // The order of the entries is left open. Names are percent-encoded, the percent sign too, so a
  // space in a name cannot be taken for a field separator. The MP3 is made at 128 kbit/s, 16000
  // bytes a second, hence the division; the mono clip has 22050 * 2 = 44100 bytes a second. The
  // text file and the MP3 without a frame header get neither format nor time.
  EXPECT_THAT(r.lines,
              UnorderedElementsAre(
                  "HINT d " + std::to_string(subDirSize) + " sub%20dir",
                  "HINT f " + std::to_string(mp3Size) + " my%20song.mp3 MP3 " +
                      std::to_string(mp3Size / 16000),
                  "HINT f " + std::to_string(std::filesystem::file_size(ex + "/music/tune.OGG")) +
                      " tune.OGG OGG 4",
                  "HINT f " + std::to_string(44 + 2 * 44100) + " clip.wav WAV 2",
                  "HINT f 5 notes%20100%25.txt", "HINT f 23 broken.mp3"));
  // A plain file and a name that does not exist get the same answer.
  EXPECT_EQ(answer(client->command("list music/clip.wav")), "ERR not a directory");
  EXPECT_EQ(answer(client->command("list none")), "ERR not a directory");
}
