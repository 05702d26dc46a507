/*
 * Follows a recording on its way to text: the checks on the WAV format, its length and the
 * language hint, the cleaning of the engine's output, and the child process that runs the engine.
 * Small shell scripts take the engine's place and record what they were given, fail, hang or flood
 * the output, so no speech model is needed. The last test sends whole requests through transcribe,
 * which tests audio, language and component in that order. After a run the temporary folder must
 * be empty again, since it held the recording.
 */
#include "voice_transcription/voice_transcribe.h"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_folder.h"
#include "common/text.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "support/json.h"
#include "support/task_pool.h"
#include "support/utf8.h"
#include "voice_transcription/voice_component.h"
#include "voice_transcription/voice_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::entries;
using testing::put_file;
using testing::read_text;
using namespace voice_transcription;

using testing::chunk;
using testing::fmt;
using testing::le;
using testing::riff;

// A WAV of `bytes` bytes of silence.
std::string wav_of(size_t bytes) { return testing::wav_of_samples(std::string(bytes, '\0')); }

TEST(ValidateWavTest, AcceptsOnlyTheOneFormWithinItsBounds) {
  struct Case {
    const char* what;
    std::string wav;
    std::string code;  // empty: accepted
    uint32_t seconds = 0;
  };
  const std::string invalid = kAudioInvalid, unsupported = kAudioUnsupportedFormat;
  std::string data_first = riff(chunk("data", 4, "abcd") + fmt());
  std::string overlong = riff(fmt() + chunk("data", 100, std::string(10, '\0')));
  // A chunk of odd length is followed by a pad byte that its size does not count. A parser that
  // forgot it would read the next chunk id one byte early and miss the data.
  std::string listed =
      riff(fmt() + chunk("LIST", 3, "abc") + std::string(1, '\0') + chunk("data", 32000, std::string(32000, '\0')));
  // Sizes at the 32-bit maximum: adding even 1 to 0xFFFFFFFF in 32 bits gives 0, so a position
  // kept in that width would wrap and seem to lie inside the file.
  std::string huge_chunk = riff(fmt() + chunk("junk", 0xFFFFFFFF, "xxxx"));
  std::string huge_data = riff(fmt() + chunk("data", 0xFFFFFFFF, "xxxx"));
  // One second is 16000 samples of 2 bytes, 32000 bytes. Part seconds round up (32,002 bytes give
  // 2), but a lone byte is not a whole sample and gives 0. The limit is 300 s: one sample more is
  // too long, while a file of 9,604,097 bytes is refused as invalid instead.
  const std::vector<Case> cases = {
      {"43 bytes", std::string(43, 'x'), invalid},
      {"43 bytes of a header", wav_of(2).substr(0, 43), invalid},
      {"9,604,097 bytes", riff(fmt() + chunk("data", 9604097 - 44, std::string(9604097 - 44, '\0'))), invalid},
      {"44,100 Hz", riff(fmt(1, 44100) + chunk("data", 4, "abcd")), unsupported},
      {"two channels", riff(fmt(2) + chunk("data", 4, "abcd")), unsupported},
      {"8-bit", riff(fmt(1, 16000, 8) + chunk("data", 4, "abcd")), unsupported},
      {"float", riff(fmt(1, 16000, 16, 3) + chunk("data", 4, "abcd")), unsupported},
      {"data before fmt", data_first, invalid},
      {"data longer than the file", overlong, invalid},
      {"no data", riff(fmt() + chunk("LIST", 4, "abcd")), invalid},
      {"empty data", riff(fmt() + chunk("data", 0, "") + std::string(8, '\0')), invalid},
      {"not RIFF", "RIFX" + wav_of(4).substr(4), invalid},
      {"not WAVE", wav_of(4).replace(8, 4, "AVI "), invalid},
      {"a truncated fmt", riff(chunk("fmt ", 16, std::string(10, '\0'))).substr(0, 44), invalid},
      {"a chunk of 0xFFFFFFFF", huge_chunk + std::string(40, '\0'), invalid},
      {"data of 0xFFFFFFFF", huge_data + std::string(40, '\0'), invalid},
      {"odd LIST with its pad byte", listed, "", 1},
      {"32,000 bytes", wav_of(32000), "", 1},
      {"32,002 bytes", wav_of(32002), "", 2},
      {"1 byte", wav_of(1), "", 0},
      {"9,600,000 bytes", wav_of(9600000), "", 300},
      {"9,600,002 bytes", wav_of(9600002), kAudioTooLong},
  };
  for (const Case& c : cases) {
    Result<uint32_t> seconds = validate_wav(c.wav);
    if (c.code.empty()) {
      ASSERT_TRUE(seconds.ok()) << c.what << ": " << seconds.error();
      EXPECT_EQ(*seconds, c.seconds) << c.what;
    } else {
      ASSERT_FALSE(seconds.ok()) << c.what;
      EXPECT_EQ(seconds.error(), c.code) << c.what;
    }
  }
}

// Real recordings in each form, made by espeak-ng and sox.
TEST(ValidateWavTest, RealFilesOfOtherFormsAreUnsupported) {
  testing::TempFolder folder;
  auto run = [&](std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", folder.path().string()}};
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    Result<ChildProcess> child = spawn(options);
    return child && child->wait().success();
  };
  const fs::path spoken = folder / "spoken.wav";
  if (!run({"/usr/bin/espeak-ng", "-w", spoken.string(), "go forward ten meters"}) || !fs::exists("/usr/bin/sox")) {
    GTEST_SKIP() << "espeak-ng and sox are needed (scripts/setup installs them)";
  }
  struct Form {
    std::vector<std::string> options;
    std::string code;
  };
  const Form forms[] = {
      {{"-r", "16000", "-c", "1", "-b", "16"}, ""},
      {{"-r", "44100", "-c", "1", "-b", "16"}, kAudioUnsupportedFormat},
      {{"-r", "16000", "-c", "2", "-b", "16"}, kAudioUnsupportedFormat},
      {{"-r", "16000", "-c", "1", "-b", "8"}, kAudioUnsupportedFormat},
      {{"-r", "8000", "-c", "1", "-b", "16"}, kAudioUnsupportedFormat},
  };
  for (const Form& form : forms) {
    const fs::path out = folder / "converted.wav";
    std::vector<std::string> argv = {"/usr/bin/sox", spoken.string()};
    // sox applies options to the file named after them, so they must stand between the input and
    // the output.
    argv.insert(argv.end(), form.options.begin(), form.options.end());
    argv.push_back(out.string());
    ASSERT_TRUE(run(argv));
    Result<uint32_t> seconds = validate_wav(read_text(out));
    if (form.code.empty()) {
      ASSERT_TRUE(seconds.ok()) << seconds.error();
      EXPECT_GE(*seconds, 1u);
    } else {
      EXPECT_EQ(seconds.error(), form.code) << form.options[1] << form.options[3] << form.options[5];
    }
  }
}

TEST(ValidateLanguageTest, AutoOrTwoLowercaseLetters) {
  // A missing, empty or blank hint means auto. Trimming goes beyond ASCII: U+3000 is the
  // ideographic space.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "auto"}, {"", "auto"}, {"   ", "auto"},      {"auto", "auto"},
      {" en ", "en"},         {"de", "de"}, {"\u3000fr\n", "fr"},
  };
  for (const auto& [hint, code] : cases) EXPECT_EQ(*validate_language(hint), code) << hint.value_or("(none)");
  // Case is not folded, so "EN" is refused rather than lowered. "é" is two bytes in UTF-8, so a
  // test of length alone would take it for two letters.
  for (const char* bad : {"EN", "eng", "en-US", "Auto", "e", "e1", "é"}) {
    EXPECT_EQ(validate_language(std::string(bad)).error(), "voice_language_invalid") << bad;
  }
}

TEST(NormalizeTranscriptTest, KeepsTheSpokenLines) {
  // A line is dropped for its timestamp only when it has both the bracket and the arrow, which is
  // why "hello" is lost but "a --> b" and "[no arrow]" stay. The other lines are trimmed and
  // joined with single spaces, skipping blank ones.
  const std::pair<std::string, std::string> cases[] = {
      {"[00:00:00.000 --> 00:00:02.000]  hello\r\n  world  \r\n", "world"},
      {"one\n\n  two  ", "one two"},
      {"one\r\n\r\n  two  \r\n", "one two"},
      {"a --> b\n[no arrow]\n", "a --> b [no arrow]"},
      {"", ""},
      {"\n \n\t\n", ""},
  };
  for (const auto& [output, text] : cases) EXPECT_EQ(normalize_transcript(output), text) << output;
  // The limit counts characters, not bytes: 60000 letters of 2 bytes each are cut to 51200, which
  // is still 102400 bytes.
  std::string long_text = normalize_transcript(testing::repeat("é", 60000));
  EXPECT_EQ(utf8_length(long_text), 51200u);
}

// A fake engine: a shell script pinned in place of the executable.
class RunTranscriptionTest : public ::testing::Test {
 protected:
  fs::path engine(const std::string& body) const {
    fs::path path = folder / ("engine-" + std::to_string(++engines_));
    put_file(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
  // The model path is only handed on: no model.bin is created in this folder, and the scripts do
  // not open it.
  Result<TranscriptionRun> run(const fs::path& executable, const std::string& audio = "RIFF-audio",
                               std::chrono::milliseconds limit = 600s) const {
    return run_transcription(app_data.path(), executable, folder / "model.bin", audio, "auto", limit);
  }
  std::set<std::string> leftovers() const { return entries(tmp_dir(app_data.path())); }

  testing::TempFolder app_data, folder;
  mutable int engines_ = 0;
};

TEST_F(RunTranscriptionTest, TheChildGetsTheEightArgumentsAndOurEnvironment) {
  const fs::path record = folder / "record.txt";
  ::setenv("QUILLMAR_VOICE_TEST_MARK", "marked", 1);
  // The script writes its arguments one per line, then environment, folder and stdin: 8 + 3 = 11
  // lines. read fails at once on an empty stdin, which gives stdin=empty.
  fs::path e = engine("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record.string() +
                      "\nprintf 'env=%s\\n' \"$QUILLMAR_VOICE_TEST_MARK\" >> " + record.string() +
                      "\nprintf 'cwd=%s\\n' \"$(pwd)\" >> " + record.string() +
                      "\nif read line; then echo 'stdin=data' >> " + record.string() + "; else echo 'stdin=empty' >> " +
                      record.string() + "; fi\necho '  hello there  '\necho\necho 'world'\n");
  Result<TranscriptionRun> result = run(e);
  ::unsetenv("QUILLMAR_VOICE_TEST_MARK");
  // Checked only after the variable is unset, as a failing ASSERT leaves the test at once.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->text, "hello there world");
  std::vector<std::string> lines;
  std::istringstream in(read_text(record));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "--model");
  EXPECT_EQ(lines[1], (folder / "model.bin").string());
  EXPECT_EQ(lines[2], "--file");
  EXPECT_EQ(fs::path(lines[3]).parent_path(), tmp_dir(app_data.path()));
  EXPECT_EQ(lines[4], "--language");
  EXPECT_EQ(lines[5], "auto");
  EXPECT_EQ(lines[6], "--no-timestamps");
  EXPECT_EQ(lines[7], "--no-prints");
  EXPECT_EQ(lines[8], "env=marked");
  EXPECT_EQ(lines[9], "cwd=" + fs::current_path().string());
  EXPECT_EQ(lines[10], "stdin=empty");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunTranscriptionTest, FailuresGiveNoTextAndLeaveNoRecording) {
  EXPECT_EQ(run(engine("echo 'some words'\nexit 1\n")).error(), "voice_transcription_failed");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(run(engine("echo 'some words'\nkill -9 $$\n")).error(), "voice_transcription_failed");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(run(folder / "missing-engine").error(), "voice_transcription_failed");
  EXPECT_TRUE(leftovers().empty());
  // A flood of output is read whole and cut after normalisation.
  Result<TranscriptionRun> flood = run(engine("yes 'word word word' | head -c 3000000\n"));
  ASSERT_TRUE(flood.ok()) << flood.error();
  // The text repeats "word " every 5 characters and 51200 = 5 * 10240, so the cut falls right
  // after a space. The lower bound allows for that space being trimmed.
  EXPECT_LE(utf8_length(flood->text), 51200u);
  EXPECT_GE(utf8_length(flood->text), 51199u);
}

TEST_F(RunTranscriptionTest, AChildThatNeverExitsIsKilledAfterTheLimit) {
  const fs::path pid_file = folder / "pid";
  // exec lets sleep take over the shell's process, so the pid written is the one that hangs.
  // Without it, killing the shell could leave sleep running with the output still open.
  fs::path e = engine("echo $$ > " + pid_file.string() + "\nexec sleep 1000\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(e, "audio", 700ms).error(), "voice_transcription_timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_TRUE(leftovers().empty());
  long pid = std::stol(read_text(pid_file));
  // Signal 0 only asks whether the process exists. A killed child that was not waited for still
  // exists as a zombie, so a failure here needs the wait as well.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // killed and reaped
}

TEST_F(RunTranscriptionTest, TwoRunsTogetherWriteTwoPrivateFiles) {
  const fs::path seen = folder / "seen";
  fs::create_directories(seen);
  // Each child records its file's mode and echoes its recording back.
  fs::path e = engine("stat -c '%a' \"$4\" > " + seen.string() + "/$$\ncat \"$4\"\necho\nsleep 0.5\n");
  // The script is made before the threads start, since engine() changes a plain counter. In it, $4
  // is the path after --file, $$ keeps the two notes apart, and the half second helps the runs
  // overlap.
  auto first = std::async(std::launch::async, [&] { return run(e, "recording-one"); });
  auto second = std::async(std::launch::async, [&] { return run(e, "recording-two"); });
  Result<TranscriptionRun> a = first.get(), b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->text, "recording-one");
  EXPECT_EQ(b->text, "recording-two");
  // A set merges equal modes, so a single entry means that the files seen were all private; the
  // count below proves that both children wrote one.
  std::set<std::string> modes;
  for (const std::string& name : entries(seen)) modes.insert(read_text(seen / name));
  EXPECT_EQ(modes, (std::set<std::string>{"600\n"}));
  EXPECT_EQ(entries(seen).size(), 2u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunTranscriptionTest, TempAudioNeverReusesAFile) {
  fs::create_directories(tmp_dir(app_data.path()));
  Result<TempAudio> one = TempAudio::create(tmp_dir(app_data.path()), "a");
  Result<TempAudio> two = TempAudio::create(tmp_dir(app_data.path()), "b");
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one->path(), two->path());
  EXPECT_EQ(testing::mode_of(one->path()), 0600u);
  EXPECT_EQ(read_text(one->path()), "a");
}

TEST(TranscribeTest, TheAudioIsTestedBeforeTheComponent) {
  testing::TempFolder app_data;
  TaskPool pool("test-blocking", 0, 4);
  FolderResolver resolver = [&]() -> Result<fs::path> { return app_data.path(); };
  // Each call mends the fault of the one before, so the code it gives shows the next check in
  // line.
  EXPECT_EQ(transcribe(resolver, "RIFF", std::nullopt, pool).error(), "voice_audio_invalid");
  EXPECT_EQ(transcribe(resolver, wav_of(32000), std::string("EN"), pool).error(), "voice_language_invalid");
  EXPECT_EQ(transcribe(resolver, wav_of(32000), std::nullopt, pool).error(), "voice_component_not_installed");
  testing::install_by_hand(app_data.path(), "#!/bin/sh\necho ' spoken '\n", "model-bytes");
  fs::remove(app_data / "voice-transcription" / "current" / "model-base.bin");
  EXPECT_EQ(transcribe(resolver, wav_of(32000), std::nullopt, pool).error(), "voice_component_damaged");

  testing::install_by_hand(app_data.path(), "#!/bin/sh\necho ' spoken '\n", "model-bytes");
  Result<VoiceTranscript> transcript = transcribe(resolver, wav_of(32002), std::string(" en "), pool);
  ASSERT_TRUE(transcript.ok()) << transcript.error();
  // rfind at position 0 tests for a prefix; the duration that follows changes from run to run.
  EXPECT_EQ(write_compact(transcript_json(*transcript)).rfind(R"({"text":"spoken","audioSeconds":2,"durationMs":)", 0),
            0u);
  EXPECT_EQ(transcript->model_id, "base.en");
  EXPECT_EQ(transcript->component_version, "1.7.2");
  // The resolver's own message is replaced by a code, so "no home" is not the error the caller
  // gets.
  FolderResolver none = []() -> Result<fs::path> { return fail("no home"); };
  EXPECT_EQ(transcribe(none, wav_of(32000), std::nullopt, pool).error(), "voice_component_unavailable");
}

}  // namespace
}  // namespace quillmar
