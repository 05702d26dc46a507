// The speech engine the test manifest serves in place of a whisper.cpp
// executable: Debian's pocketsphinx behind whisper.cpp's command line.
//
//   voice-engine --model <model.tar> --file <audio.wav> --language <auto|xx> --no-timestamps --no-prints
//
// The model is an uncompressed tar of pocketsphinx's US English model
// ("en-us/" acoustic model, "en-us.lm.bin", "cmudict-en-us.dict"); each run
// unpacks it into a private temporary folder and removes that afterwards.
// The audio must be 16 kHz mono 16-bit PCM WAV. The text goes to standard
// output as one line; every language decodes as English. Exit 0 on success,
// 2 for a bad command line, 1 for anything else.
#include <pocketsphinx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The samples of the first "data" chunk of a RIFF/WAVE file.
bool wav_samples(const std::string& wav, std::vector<int16_t>* samples) {
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return false;
  for (size_t at = 12; at + 8 <= wav.size();) {
    uint64_t size = le32(wav, at + 4);
    if (wav.compare(at, 4, "data") == 0) {
      if (at + 8 + size > wav.size()) return false;
      samples->resize(size / 2);
      std::memcpy(samples->data(), wav.data() + at + 8, samples->size() * 2);
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

// Unpacks the plain files and folders of a ustar archive into `into`.
bool untar(const std::string& tar, const fs::path& into) {
  for (size_t at = 0; at + 512 <= tar.size();) {
    const char* h = tar.data() + at;
    if (h[0] == '\0') return true;  // the end blocks
    std::string name(h, strnlen(h, 100));
    std::string prefix(h + 345, strnlen(h + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    uint64_t size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
    char type = h[156];
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return false;
    at += 512;
    if (type == '5') {
      fs::create_directories(into / name);
    } else if (type == '0' || type == '\0') {
      if (at + size > tar.size()) return false;
      fs::create_directories((into / name).parent_path());
      std::ofstream(into / name, std::ios::binary).write(tar.data() + at, static_cast<std::streamsize>(size));
    }
    at += (size + 511) / 512 * 512;
  }
  return true;
}

struct Scratch {
  fs::path path;
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 8 || args[0] != "--model" || args[2] != "--file" || args[4] != "--language" ||
      args[6] != "--no-timestamps" || args[7] != "--no-prints") {
    std::cerr << "usage: voice-engine --model M --file W --language L --no-timestamps --no-prints\n";
    return 2;
  }
  std::string model, wav;
  std::vector<int16_t> samples;
  if (!read_file(args[1], &model) || !read_file(args[3], &wav) || !wav_samples(wav, &samples)) return 1;

  Scratch scratch;
  std::string pattern = (fs::temp_directory_path() / "voice-engine-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  scratch.path = pattern;
  if (!untar(model, scratch.path)) return 1;

  const fs::path hmm = scratch.path / "en-us";
  const fs::path lm = scratch.path / "en-us.lm.bin";
  const fs::path dict = scratch.path / "cmudict-en-us.dict";
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-logfn", "/dev/null", nullptr);
  if (config == nullptr) return 1;
  ps_decoder_t* decoder = ps_init(config);
  if (decoder == nullptr) return 1;
  int32 score = 0;
  const char* text = nullptr;
  if (ps_start_utt(decoder) >= 0 && ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE) >= 0 &&
      ps_end_utt(decoder) >= 0) {
    text = ps_get_hyp(decoder, &score);
  }
  std::string line = text ? text : "";
  ps_free(decoder);
  cmd_ln_free_r(config);
  std::cout << line << "\n";
  return std::cout.good() ? 0 : 1;
}
