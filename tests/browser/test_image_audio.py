"""An ISO image written from the page bit for bit, and an audio CD whose tracks, in the
order chosen in the page, hold the files' samples."""

import math
import os
import struct
import subprocess
import tempfile
import wave

import pagesupport as ps


def write_wav(path, seconds, frequency):
    """A 44.1 kHz stereo WAV of a tone: different files, different samples."""
    frames = int(44100 * seconds)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"".join(
            struct.pack("<hh", int(12000 * math.sin(2 * math.pi * frequency * i / 44100)),
                        int(9000 * math.sin(2 * math.pi * frequency * 1.5 * i / 44100)))
            for i in range(frames)))
    return path


def samples(path):
    with wave.open(path, "rb") as w:
        return w.getnchannels(), w.getframerate(), w.readframes(w.getnframes())


class ImageAndAudioTest(ps.PageTestCase):

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        b = self.browser
        b.open(self.daemon.url())
        b.button("Work anonymously").click()
        b.until(lambda d: "anonymously" in b.text("who"))

    def tearDown(self):
        self.work.cleanup()

    def test_iso_image_is_written_bit_for_bit(self):
        b = self.browser
        before = len(self.daemon.discs())
        source = os.path.join(self.work.name, "source")
        os.makedirs(source)
        with open(os.path.join(source, "inside.bin"), "wb") as f:
            f.write(os.urandom(200_000))
        image = os.path.join(self.work.name, "my image.iso")
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", "IMAGE", "-o", image, source],
                       check=True, capture_output=True)
        b.driver.find_element("css selector", "input[name=kind][value=image]").click()
        b.field("Choose the ISO image").send_keys(image)
        b.watch_phases()
        b.button("Write the disc").click()
        self.assertEqual(b.result(), "Done: the disc is written.")
        self.assertIn("Writing", b.phases())
        disc = self.daemon.wait_for_disc(before + 1)
        with open(image, "rb") as f:
            sent = f.read()
        with open(disc, "rb") as f:
            written = f.read()
        # The disc holds the image and, after it, nothing.
        self.assertEqual(written[:len(sent)], sent)
        self.assertEqual(written[len(sent):].strip(b"\0"), b"")

    def test_audio_tracks_hold_the_samples_in_the_chosen_order(self):
        b = self.browser
        before = len(self.daemon.audio_discs())
        first = write_wav(os.path.join(self.work.name, "eins.wav"), 0.5, 440)
        second = write_wav(os.path.join(self.work.name, "zwei é.wav"), 0.3, 660)
        tone = write_wav(os.path.join(self.work.name, "drei.wav"), 0.4, 330)
        ogg = os.path.join(self.work.name, "drei.ogg")
        subprocess.run(["oggenc", "-Q", "-o", ogg, tone], check=True)
        mp3 = os.path.join(self.work.name, "vier.mp3")
        subprocess.run(["lame", "--quiet", write_wav(os.path.join(self.work.name, "vier.wav"), 0.4, 550),
                        mp3], check=True)
        b.driver.find_element("css selector", "input[name=kind][value=audio]").click()
        b.field("Add audio files").send_keys("\n".join([first, second, ogg, mp3]))
        b.until(lambda d: len(b.text("trackList").splitlines()) == 4)
        # The second file goes first.
        b.driver.find_element("css selector", "button[aria-label='Move zwei é.wav up']").click()
        self.assertTrue(b.text("trackList").startswith("zwei é.wav"))
        b.button("Write the disc").click()
        self.assertEqual(b.result(), "Done: the disc is written.")
        disc = self.daemon.wait_for_disc(before + 1, audio=True)
        tracks = sorted(n for n in os.listdir(disc) if n.endswith(".wav"))
        self.assertEqual(tracks, ["track-01.wav", "track-02.wav", "track-03.wav", "track-04.wav"])
        for track, source in zip(tracks[:2], [second, first]):
            channels, rate, written = samples(os.path.join(disc, track))
            self.assertEqual((channels, rate), (2, 44100))
            sent = samples(source)[2]
            # A track is padded to whole sectors with silence.
            self.assertEqual(written[:len(sent)], sent, track)
            self.assertEqual(written[len(sent):].strip(b"\0"), b"", track)
        # The Ogg and MP3 files were decoded: about as long as the tones they were made from.
        for track in tracks[2:]:
            decoded = samples(os.path.join(disc, track))[2]
            self.assertAlmostEqual(len(decoded) / (4 * 44100), 0.4, delta=0.06, msg=track)

    def test_a_file_that_is_no_audio_is_named_before_the_upload(self):
        b = self.browser
        fake = os.path.join(self.work.name, "notes.wav")
        with open(fake, "wb") as f:
            f.write(b"this is text, not RIFF")
        b.driver.find_element("css selector", "input[name=kind][value=audio]").click()
        b.field("Add audio files").send_keys(fake)
        self.assertEqual(b.wait_text("trackProblem"), "notes.wav is not a WAV file (no RIFF/WAVE header).")
        self.assertEqual(b.text("trackList"), "")


if __name__ == "__main__":
    ps.main()
