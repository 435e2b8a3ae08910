// Offline speech recognition of one WAV file with a decoder of its own. A decoder is not
// thread-safe: each worker thread owns one Recognizer.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kel::service {

struct Word {
  std::string word;
  double start = 0;  // seconds from the start of the recording
  double end = 0;
};

struct Transcript {
  std::string text;
  std::vector<Word> words;
};

struct RecognizerModel {
  std::filesystem::path acousticModel;  // folder of the acoustic model
  std::filesystem::path dictionary;     // pronunciation dictionary
  std::filesystem::path languageModel;  // statistical language model, for free dictation
  std::string grammar;                  // JSGF text; when set, only its phrases are recognised
};

class Recognizer {
 public:
  // The sample rate the decoder takes; uploads of other rates are resampled to it.
  static constexpr double kSampleRate = 16000;

  // Loads the model; problem() tells why when it fails.
  explicit Recognizer(const RecognizerModel& model);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // True when the dictionary knows the word (lower case).
  bool knowsWord(const std::string& word) const;

  // Recognises the WAV file at path. Returns nothing when the file cannot be decoded (error says
  // why) or when cancel became true on the way.
  std::optional<Transcript> recognize(const std::filesystem::path& path,
                                      const std::atomic<bool>& cancel, std::string& error);

 private:
  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
  std::string problem_;
};

// Silences the recogniser's own log, once for the process.
void quietRecognizerLog();

}  // namespace kel::service
