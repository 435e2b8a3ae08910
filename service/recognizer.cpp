#include "service/recognizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/fsg_model.h>

#include "service/grammar.h"
#include "service/recognizer_decoder.h"
#include "service/request_phrases.h"
#include "service/search_cache.h"
#include "tools/keyfile/key_file.h"

namespace kel::service {
namespace {

constexpr const char* kGrammarSearch = "phrases";
constexpr const char* kLanguageSearch = "dictation";
// The units of the path beside a phrase list's phrases. A loop of the model's phones told speech
// off the list apart better, but took three to fifteen times the CPU of a job.
constexpr const char* kUnlistedPhones[] = {"+SPN+", "+NSN+"};
constexpr double kFramesPerSecond = 100;  // the decoder's default frame rate
// The beams of phrase searches (the decoder's defaults: 1e-48, and 7e-29 for word exits).
constexpr double kPhraseBeam = 1e-80;
constexpr double kPhraseWordBeam = 1e-60;

// Markers of silence, sentence bounds, noise and the grammar's empty steps between phrases,
// which are not words of the transcript.
bool isFiller(const std::string& word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '(';
}

// The dictionary names alternative pronunciations "word(2)".
std::string baseWord(std::string word) {
  const auto paren = word.find('(');
  if (paren != std::string::npos && paren > 0 && word.back() == ')') word.resize(paren);
  return word;
}

}  // namespace

void quietRecognizerLog() {
  err_set_logfp(nullptr);
}

Recognizer::Recognizer(const RecognizerModel& model, double unlistedCost)
    : decoder_(std::make_unique<Decoder>()) {
  const std::string hmm = model.acousticModel.string();
  const std::string dict = model.dictionary.string();
  const std::string lm = model.languageModel.string();
  // The detector opens an utterance once it has heard speech for -vad_startspeech frames (10),
  // with the frames before that; the default of 20 before also brought in 10 frames of the
  // silence before the onset, and after exact digital silence the first word was then timed a
  // tenth of a second late. With as many before as it waits for, the utterance opens where the
  // speech does.
  decoder_->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict",
                                 dict.c_str(), "-vad_prespeech", "10", nullptr);
  if (decoder_->config == nullptr) {
    problem_ = "the recogniser's settings were refused";
    return;
  }
  decoder_->decoder = ps_init(decoder_->config);
  if (decoder_->decoder == nullptr) {
    problem_ = "the acoustic model or the dictionary could not be loaded";
    return;
  }
  // The unlisted path's units join the dictionary before the language model is loaded: words
  // added later would be added to the model too, and heard in free dictation.
  decoder_->unlistedCost = unlistedCost;
  for (const char* phone : kUnlistedPhones) {
    if (unlistedCost <= 0) break;
    std::string word = std::string("[") + phone + "]";
    if (ps_add_word(decoder_->decoder, word.c_str(), phone, FALSE) >= 0) {
      decoder_->unlisted.push_back(std::move(word));
    }
  }
  if (model.grammar.empty() &&
      (ps_set_lm_file(decoder_->decoder, kLanguageSearch, lm.c_str()) != 0 ||
       ps_set_search(decoder_->decoder, kLanguageSearch) != 0)) {
    problem_ = "the language model could not be loaded";
    return;
  }
  // Phrase searches, made from here on, keep more of their paths than the decoder's default
  // beams do: with those, a phrase through a lossy codec (MP3, Vorbis) or after a long pause
  // often had every path to the grammar's end pruned, and the answer was empty. A grammar's
  // search is small, so this costs little; the language model's search, made above, keeps
  // the default beams and its speed.
  cmd_ln_set_float_r(decoder_->config, "-beam", kPhraseBeam);
  cmd_ln_set_float_r(decoder_->config, "-pbeam", kPhraseBeam);
  cmd_ln_set_float_r(decoder_->config, "-wbeam", kPhraseWordBeam);
  // The live cepstral mean adapts to the audio it hears; each job starts from the model's value,
  // so a result does not depend on what the worker decoded before.
  cmn_t* mean = ps_get_feat(decoder_->decoder)->cmn_struct;
  decoder_->initialMean.save(*mean);
  if (!model.grammar.phrases.empty() && !decoder_->unlisted.empty()) {
    fsg_model_t* machine = phraseMachine(kGrammarSearch, model.grammar.phrases);
    const int set = ps_set_fsg(decoder_->decoder, kGrammarSearch, machine);
    fsg_model_free(machine);
    if (set != 0 || ps_set_search(decoder_->decoder, kGrammarSearch) != 0) {
      problem_ = "the phrase list could not be compiled (a word missing from the dictionary?)";
    }
  } else if (!model.grammar.empty()) {
    if (ps_set_jsgf_string(decoder_->decoder, kGrammarSearch, model.grammar.jsgf.c_str()) != 0 ||
        ps_set_search(decoder_->decoder, kGrammarSearch) != 0) {
      problem_ = "the grammar could not be compiled (a word missing from the dictionary?)";
    }
  }
  if (const char* search = ps_get_search(decoder_->decoder); search != nullptr) {
    decoder_->defaultSearch = search;
  }
}

Recognizer::~Recognizer() = default;

bool Recognizer::knowsWord(const std::string& word) const {
  if (!ready()) return false;
  char* pronunciation = ps_lookup_word(decoder_->decoder, word.c_str());
  const bool known = pronunciation != nullptr;
  ckd_free(pronunciation);
  return known;
}

namespace {

struct FailureKind {
  const char* lead;
  int status;
};
// failureText() picks rows by index, and failureStatus() takes the first whose lead matches, so
// the order and the wording bind both.
constexpr FailureKind kFailureKinds[] = {{"unsupported audio: ", 415},
                                         {"audio too long: ", 413},
                                         {"bad audio: ", 400},
                                         {"bad phrases: ", 400}};

}  // namespace

std::string failureText(const Recognition& recognition) {
  if (recognition.phrasesRefused) return kFailureKinds[3].lead + recognition.error;
  switch (refusalStatus(recognition.refusal)) {
    case 415:
      return kFailureKinds[0].lead + recognition.error;
    case 413:
      return kFailureKinds[1].lead + recognition.error;
    case 400:
      return kFailureKinds[2].lead + recognition.error;
    default:
      return recognition.error;
  }
}

// A text without a known lead counts as the service's own failure: "audio too long: ..." gives
// 413, "cancelled" gives 500.
int failureStatus(std::string_view error) {
  for (const auto& kind : kFailureKinds) {
    if (error.starts_with(kind.lead)) return kind.status;
  }
  return 500;
}

fsg_model_t* Recognizer::phraseMachine(const std::string& name,
                                       const std::vector<std::vector<std::string>>& phrases) {
  // The phrases as a state machine made here rather than parsed from JSGF: the library's JSGF
  // parser keeps some of every grammar it reads to the end of the process, and requests bring
  // grammars without end. Each phrase is a path from the start to the end, all equally likely,
  // and the end leads back to the start: a recording may hold several phrases in a row.
  // With the unlisted path, a loop of its units beside the phrases, each at a cost, takes speech
  // that is none of them: where it wins, that speech is heard as nothing.
  std::size_t states = 2;
  for (const auto& phrase : phrases) states += phrase.size() - 1;
  const bool unlisted = !decoder_->unlisted.empty();
  const auto loop = static_cast<int32>(states);
  if (unlisted) ++states;
  const float32 weight = cmd_ln_float32_r(decoder_->config, "-lw");
  logmath_t* logMath = ps_get_logmath(decoder_->decoder);
  fsg_model_t* machine = fsg_model_init(name.c_str(), logMath, weight, static_cast<int32>(states));
  machine->start_state = 0;
  machine->final_state = 1;
  const auto logProb = [&](double probability) {
    return static_cast<int32>(static_cast<double>(logmath_log(logMath, probability)) * weight);
  };
  const int32 choice = logProb(1.0 / static_cast<double>(phrases.size()));
  int32 next = 2;
  for (const auto& phrase : phrases) {
    int32 from = 0;
    for (std::size_t i = 0; i < phrase.size(); ++i) {
      const int32 to = i + 1 == phrase.size() ? 1 : next++;
      fsg_model_trans_add(machine, from, to, i == 0 ? choice : 0,
                          fsg_model_word_add(machine, phrase[i].c_str()));
      from = to;
    }
  }
  if (unlisted) {
    const int32 phone = logProb(std::exp(-decoder_->unlistedCost));
    for (const auto& word : decoder_->unlisted) {
      const int32 id = fsg_model_word_add(machine, word.c_str());
      fsg_model_trans_add(machine, 0, loop, phone, id);
      fsg_model_trans_add(machine, loop, loop, phone, id);
    }
    fsg_model_null_trans_add(machine, loop, 1, 0);
  }
  fsg_model_null_trans_add(machine, 1, 0, 0);
  glist_free(fsg_model_null_trans_closure(machine, nullptr));
  return machine;
}

bool Recognizer::useSearch(const PhraseGrammar* phrases, std::string& error) {
  ps_decoder_t* ps = decoder_->decoder;
  if (phrases == nullptr) return ps_set_search(ps, decoder_->defaultSearch.c_str()) == 0;
  if (const std::string* kept = decoder_->searches.find(phrases->jsgf)) {
    return ps_set_search(ps, kept->c_str()) == 0;
  }
  std::string unknown;
  for (const auto& word : phrases->words) {
    if (!knowsWord(word)) unknown += (unknown.empty() ? "" : ", ") + word;
  }
  if (!unknown.empty()) {
    error = "words of the phrases missing from the dictionary: " + unknown;
    return false;
  }
  std::string name = "request" + std::to_string(decoder_->searchesMade++);
  std::size_t words = 0;
  for (const auto& phrase : phrases->phrases) words += phrase.size();
  fsg_model_t* machine = phraseMachine(name, phrases->phrases);
  const int set = ps_set_fsg(ps, name.c_str(), machine);
  fsg_model_free(machine);  // the search holds its own reference
  if (set != 0) {
    error = "the phrases could not be compiled";
    return false;
  }
  if (ps_set_search(ps, name.c_str()) != 0) {
    ps_unset_search(ps, name.c_str());
    return false;
  }
  decoder_->searches.add(phrases->jsgf, std::move(name), words * kSearchBytesPerWord);
  return true;
}

// Runs the request form with the model's own search. The transcript is empty on failure; refusal
// and phrasesRefused are not passed on, so error carries no kind.
std::optional<Transcript> Recognizer::recognize(const std::filesystem::path& path,
                                                const std::atomic<bool>& cancel,
                                                std::string& error) {
  Recognition recognition = recognize(path, RecognitionRequest{}, cancel);
  error = std::move(recognition.error);
  return std::move(recognition.transcript);
}

bool Recognizer::hasUnlistedPath(const PhraseGrammar* phrases) const {
  return !decoder_->unlisted.empty() &&
         (phrases != nullptr || decoder_->defaultSearch == kGrammarSearch);
}

bool Recognizer::heard(Transcript& transcript, bool unlistedPath) {
  ps_decoder_t* ps = decoder_->decoder;
  std::int32_t score = 0;
  const char* hypothesis = ps_get_hyp(ps, &score);
  if (hypothesis == nullptr || *hypothesis == '\0') return false;
  const std::size_t first = transcript.words.size();
  for (ps_seg_t* segment = ps_seg_iter(ps); segment != nullptr; segment = ps_seg_next(segment)) {
    const std::string word = ps_seg_word(segment);
    if (isFiller(word)) continue;
    // Frames counted from the start of the stream, silence left out before the utterance
    // included.
    int startFrame = 0;
    int endFrame = 0;
    ps_seg_frames(segment, &startFrame, &endFrame);
    transcript.words.push_back(
        Word{baseWord(word), startFrame / kFramesPerSecond, (endFrame + 1) / kFramesPerSecond});
  }
  if (!unlistedPath) {
    transcript.text += (transcript.text.empty() ? "" : " ") + std::string(hypothesis);
    return true;
  }
  // The words of the phrases heard; the unlisted path's units are none of them, and an
  // utterance of nothing but them was heard as nothing.
  for (std::size_t i = first; i < transcript.words.size(); ++i) {
    transcript.text += (transcript.text.empty() ? "" : " ") + transcript.words[i].word;
  }
  return transcript.words.size() > first;
}

Recognition Recognizer::recognize(const std::filesystem::path& path,
                                  const RecognitionRequest& request,
                                  const std::atomic<bool>& cancel) {
  Recognition recognition;
  ps_decoder_t* ps = decoder_->decoder;
  if (!useSearch(request.phrases.get(), recognition.error)) {
    recognition.phrasesRefused = request.phrases != nullptr;
    if (recognition.error.empty()) recognition.error = "the decoder would not take the phrases";
    return recognition;
  }
  // Each job is a stream of its own: cepstral mean, noise level and frame count start afresh.
  // The whole of the mean's state, not only its value: cmn_live_set would count the value as a
  // full window of frames, where a fresh decoder counts none and so adapts to the speaker within
  // the first utterance.
  cmn_t* mean = ps_get_feat(ps)->cmn_struct;
  decoder_->initialMean.restore(*mean);
  if (ps_start_stream(ps) != 0 || ps_start_utt(ps) != 0) {
    recognition.error = "the decoder would not start";
    return recognition;
  }
  // The audio is decoded utterance by utterance: the decoder's voice activity detector leaves
  // silence out, and each stretch of speech between pauses is an utterance of its own, searched
  // afresh. So a file of several phrases is heard as all of them, and, as no frame is left out
  // inside an utterance, the stream's frame numbers stay times on the audio's own clock.
  // Samples go in 10 ms at a time, so that an utterance ends at the first frame of a pause.
  // An utterance in which nothing was heard (a noise, the start of a hiss the detector had not
  // yet learnt) leaves the cepstral mean as it was before it: adapted to a noise, the mean would
  // lose the speech that follows.
  Transcript transcript;
  // Phrase searches may have the unlisted path beside their phrases.
  const bool unlistedPath = hasUnlistedPath(request.phrases.get());
  MeanState before = decoder_->initialMean;
  const auto endUtterance = [&] {
    ps_end_utt(ps);
    if (heard(transcript, unlistedPath)) {
      before.save(*mean);
      if (request.onUtterance) request.onUtterance(transcript);
    } else {
      before.restore(*mean);
    }
  };
  bool fed = true;
  bool inSpeech = false;
  DecodeLimits limits = request.audio;
  limits.outputRate = kSampleRate;
  if (limits.cancel == nullptr) limits.cancel = &cancel;
  constexpr std::size_t kStep = static_cast<std::size_t>(kSampleRate / kFramesPerSecond);
  // The steps are counted from the start of the audio, whatever pieces it arrives in, so that
  // where an utterance ends depends on the audio alone.
  std::array<std::int16_t, kStep> step{};
  std::size_t held = 0;
  const auto feed = [&](const std::int16_t* samples, std::size_t count) {
    fed = cancel.load() == false && ps_process_raw(ps, samples, count, FALSE, FALSE) >= 0;
    const bool speech = ps_get_in_speech(ps) != 0;
    if (fed && inSpeech && !speech) {
      endUtterance();
      fed = ps_start_utt(ps) == 0;
    }
    inSpeech = speech;
  };
  const DecodeOutcome audio = decodeAudio(path, limits, [&](std::span<const std::int16_t> samples) {
    while (fed && !samples.empty()) {
      const std::size_t taken = std::min(kStep - held, samples.size());
      std::copy_n(samples.begin(), taken, step.begin() + static_cast<std::ptrdiff_t>(held));
      held += taken;
      samples = samples.subspan(taken);
      if (held == kStep) {
        feed(step.data(), kStep);
        held = 0;
      }
    }
    return fed;
  });
  if (fed && held > 0) feed(step.data(), held);
  endUtterance();
  if (cancel.load()) {
    recognition.error = "cancelled";
    return recognition;
  }
  if (!audio.ok()) {
    recognition.refusal = fed ? audio.refusal : DecodeRefusal::None;
    recognition.error = fed ? audio.reason : "the decoder refused the audio";
    return recognition;
  }

  transcript.duration = audio.seconds;
  recognition.transcript = std::move(transcript);
  return recognition;
}

}  // namespace kel::service

namespace kel::service {

Outcome<RecognizerModel> prepareModel(const ModelFiles& files, bool probe) {
  RecognizerModel model{files.acousticModel, files.dictionary, files.languageModel, {}};
  if (!files.grammarFile.empty() && !files.phraseFile.empty()) {
    return Problem::lasting("give a grammar or a phrase list, not both");
  }
  PhraseList phrases;
  std::string why;
  if (!files.grammarFile.empty()) {
    const auto text = keyfile::readTextFile(files.grammarFile, kMaxGrammarBytes, &why);
    if (!text) {
      return Problem::lasting("the grammar " + files.grammarFile.string() +
                              " cannot be read: " + why);
    }
    if (text->find('\0') != std::string::npos) {
      return Problem::lasting("the grammar " + files.grammarFile.string() +
                              " holds NUL bytes: it is not a JSGF grammar");
    }
    model.grammar = *text;
  } else if (!files.phraseFile.empty()) {
    const auto text = keyfile::readTextFile(files.phraseFile, kMaxGrammarBytes, &why);
    if (!text) {
      return Problem::lasting("the phrase list " + files.phraseFile.string() +
                              " cannot be read: " + why);
    }
    phrases = parsePhrases(*text);
    if (!phrases.problem.empty()) {
      return Problem::lasting("the phrase list " + files.phraseFile.string() + ": " +
                              phrases.problem);
    }
    model.grammar = phraseGrammar(phrases);
    model.grammar.phrases = phrases.phrases;
  }
  if (!probe) return model;
  // One decoder up front, to name the words the dictionary lacks before the workers load.
  const Recognizer decoder(model);
  if (!decoder.ready()) return Problem::lasting(decoder.problem());
  std::string unknown;
  for (const auto& phrase : phrases.phrases) {
    for (const auto& word : phrase) {
      if (!decoder.knowsWord(word) && unknown.find(" " + word + ",") == std::string::npos) {
        unknown += " " + word + ",";
      }
    }
  }
  if (!unknown.empty()) {
    unknown.pop_back();
    return Problem::lasting("words of the phrase list missing from the dictionary:" + unknown);
  }
  return model;
}

}  // namespace kel::service
