// Offline speech recognition of one audio file with a decoder of its own. A decoder is not
// thread-safe: each worker thread owns one Recognizer.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/audio_decoder.h"
#include "service/problem.h"

struct fsg_model_s;
typedef struct fsg_model_s fsg_model_t;

namespace kel::service {

struct PhraseGrammar;

struct Word {
  std::string word;
  double start = 0;  // seconds from the start of the recording
  double end = 0;
};

struct Transcript {
  std::string text;
  std::vector<Word> words;
  double duration = 0;  // seconds of audio decoded; 0 when not known
};

// A search the model brings instead of its language model: a JSGF grammar, which may be made
// from a phrase list.
struct ModelGrammar {
  ModelGrammar() = default;
  ModelGrammar(std::string text) : jsgf(std::move(text)) {}  // a grammar's text
  std::string jsgf;
  // The phrase list the grammar was made from, as lower-case words: searched instead of the
  // text when it has the unlisted path beside it.
  std::vector<std::vector<std::string>> phrases;
  bool empty() const { return jsgf.empty() && phrases.empty(); }
};

struct RecognizerModel {
  std::filesystem::path acousticModel;  // folder of the acoustic model
  std::filesystem::path dictionary;     // pronunciation dictionary
  std::filesystem::path languageModel;  // statistical language model, for free dictation
  ModelGrammar grammar;                 // when set, only its phrases are recognised
};

// A phrase list may be searched with a path beside its phrases, a loop of the acoustic model's
// units for speech and noise that are no word, each unit at this cost (natural-log units of the
// search's score): speech that takes the path is heard as nothing. The service runs without it
// (0): it turned away little of the speech that is not on a list (bench/confidence_bench), and
// lost a phrase of the list at the start of an MP3 at every cost tried.
inline constexpr double kUnlistedPhoneCost = 0;

// What one job asks of the decoder beyond its audio.
struct RecognitionRequest {
  std::shared_ptr<const PhraseGrammar> phrases;  // only these phrases; null: the model's search
  DecodeLimits audio;                            // the duration cap, the decoding budget
  // Told the transcript so far after each utterance in which words were heard, on the decoding
  // thread before it goes on: so that a reply can send an utterance's words at once. It must
  // not block for long.
  std::function<void(const Transcript& soFar)> onUtterance;
};

struct Recognition {
  std::optional<Transcript> transcript;         // nothing when refused, failed or cancelled
  DecodeRefusal refusal = DecodeRefusal::None;  // why the audio was refused, when it was
  bool phrasesRefused = false;                  // the request's phrases could not be used
  std::string error;                            // why there is no transcript
};

// What a worker stores as the failure of a job that was not recognised: the reason, led by words
// that name its kind ("unsupported audio: ", "audio too long: ", "bad audio: ", "bad phrases: "),
// so that a front end can answer it with its status (failureStatus: 415, 413, 400, or 500 for
// the service's own failures).
std::string failureText(const Recognition& recognition);
int failureStatus(std::string_view error);

class Recognizer {
 public:
  // The sample rate the decoder takes; uploads of other rates are resampled to it.
  static constexpr double kSampleRate = 16000;

  // Loads the model; problem() tells why when it fails. unlistedCost: the cost of the path beside
  // a phrase list's phrases; 0, none.
  explicit Recognizer(const RecognizerModel& model, double unlistedCost = kUnlistedPhoneCost);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // True when the dictionary knows the word (lower case).
  bool knowsWord(const std::string& word) const;

  // Recognises the audio file at path (any format audio_decoder.h reads). The transcript is
  // missing when the audio or the phrases were refused (the outcome says why) or when cancel
  // became true on the way.
  Recognition recognize(const std::filesystem::path& path, const RecognitionRequest& request,
                        const std::atomic<bool>& cancel);
  // The same with the model's own search and no limits beyond the decoder's defaults.
  std::optional<Transcript> recognize(const std::filesystem::path& path,
                                      const std::atomic<bool>& cancel, std::string& error);

 private:
  bool useSearch(const PhraseGrammar* phrases, std::string& error);
  // The search of a phrase list (recognizer.cpp); the caller frees it.
  fsg_model_t* phraseMachine(const std::string& name,
                             const std::vector<std::vector<std::string>>& phrases);
  // Adds what the decoder heard in the utterance just ended; false when it heard nothing.
  // In a phrase search, the text is the phrases' words: the unlisted path is heard as nothing.
  bool heard(Transcript& transcript, bool unlistedPath);
  // Whether the search for these phrases (null: the model's own) has the unlisted path.
  bool hasUnlistedPath(const PhraseGrammar* phrases) const;

  // Drives the decoder through a stream that arrives in pieces.
  friend class LiveDecoder;

  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
  std::string problem_;
};

// The model's files as the command line names them.
struct ModelFiles {
  std::filesystem::path acousticModel;
  std::filesystem::path dictionary;
  std::filesystem::path languageModel;
  std::filesystem::path grammarFile;  // a JSGF grammar; or
  std::filesystem::path phraseFile;   // a phrase list (grammar.h); or neither: free dictation
};

// The largest grammar or phrase list read.
inline constexpr std::size_t kMaxGrammarBytes = 4 << 20;

// The model the workers load: the grammar read, or made from the phrase list. With probe, one
// decoder is loaded first, to check the model and to name the words of the phrase list the
// dictionary lacks.
Outcome<RecognizerModel> prepareModel(const ModelFiles& files, bool probe);

// Silences the recogniser's own log, once for the process.
void quietRecognizerLog();

}  // namespace kel::service
