/*
 * Audio of any piece size is resampled, cut into 10 ms steps and given to a borrowed recognizer,
 * whose voice activity decides where utterances start and, if asked, end. feed() fills held_,
 * step() decodes each full step and advances fed_, the sample count from which times are worked
 * out, and finish() followed by begin() moves from one utterance to the next. A failed decoder
 * call in begin() or step() sets failed_, which nothing resets, so later calls to feed(), end()
 * and clear() do nothing. The pool below caps open sessions and passes loaded recognizers from one
 * lease to the next under its mutex.
 */
#include "service/live_decoder.h"

#include <algorithm>

#include <sphinxbase/feat.h>
#include <boost/asio/post.hpp>

#include "service/recognizer_decoder.h"
#include "service/request_phrases.h"

namespace kel::service {
namespace {

constexpr double kRate = Recognizer::kSampleRate;
constexpr std::size_t kStep = static_cast<std::size_t>(kRate / 100);  // 10 ms, one frame

// The decoder's voice activity hangover, in seconds: how long after speech it still says
// speech, and how long before its start it takes in.
double vadSeconds(ps_decoder_t* decoder, const char* name) {
  cmd_ln_t* config = ps_get_config(decoder);
  // The setting counts frames of 10 ms, so 50 becomes 0.5 s; a decoder without the setting gives
  // 0.
  return cmd_ln_exists_r(config, name) ? cmd_ln_int32_r(config, name) / 100.0 : 0;
}

}  // namespace

// before_ starts as the model's initial mean, so a first utterance in which nothing is heard has a
// mean to go back to.
LiveDecoder::LiveDecoder(Recognizer& recognizer, double inputRate)
    : recognizer_(recognizer),
      inputRate_(inputRate),
      resampler_(std::make_unique<Resampler>(inputRate, kRate)),
      before_(std::make_unique<MeanState>(recognizer.decoder_->initialMean)),
      hangover_(vadSeconds(recognizer.decoder_->decoder, "-vad_postspeech")),
      prespeech_(vadSeconds(recognizer.decoder_->decoder, "-vad_prespeech")) {
  held_.reserve(kStep);
}

LiveDecoder::~LiveDecoder() {
  // The recognizer outlives this object and may serve another session, which cannot start an
  // utterance while this one is open.
  if (started_) {
    ps_decoder_t* ps = recognizer_.decoder_->decoder;
    ps_end_utt(ps);
  }
}

bool LiveDecoder::usePhrases(std::shared_ptr<const PhraseGrammar> phrases, std::string& error) {
  // Checked now, used from the next utterance: the decoder takes a search between utterances.
  std::string unknown;
  for (const auto& word : phrases ? phrases->words : std::vector<std::string>{}) {
    if (!recognizer_.knowsWord(word)) unknown += (unknown.empty() ? "" : ", ") + word;
  }
  // Refused before any member changes, so the phrases in use stay; the message names all the
  // missing words, not just the first.
  if (!unknown.empty()) {
    error = "words of the phrases missing from the dictionary: " + unknown;
    return false;
  }
  phrases_ = std::move(phrases);
  searchChanged_ = true;
  // An utterance that has heard nothing yet takes them at once.
  if (started_ && !failed_ && fed_ == utteranceAt_ && held_.empty()) {
    ps_end_utt(recognizer_.decoder_->decoder);
    return begin();
  }
  return true;
}

std::chrono::milliseconds LiveDecoder::minPause() const {
  return std::chrono::milliseconds(static_cast<long>(hangover_ * 1000));
}

bool LiveDecoder::begin() {
  ps_decoder_t* ps = recognizer_.decoder_->decoder;
  // searchChanged_ starts true because a recognizer from the pool may still hold another session's
  // phrases. The search must be set before ps_start_utt(), as the decoder takes one between
  // utterances.
  if (searchChanged_) {
    std::string error;
    if (!recognizer_.useSearch(phrases_.get(), error)) return !(failed_ = true);
    searchChanged_ = false;
  }
  if (!started_) {
    // A stream of its own, as each job is: mean, noise level and frame count start afresh.
    recognizer_.decoder_->initialMean.restore(*ps_get_feat(ps)->cmn_struct);
    if (ps_start_stream(ps) != 0) return !(failed_ = true);
    started_ = true;
  }
  if (ps_start_utt(ps) != 0) return !(failed_ = true);
  utteranceAt_ = fed_;
  inSpeech_ = false;
  announced_ = false;
  pausing_ = false;
  return true;
}

double LiveDecoder::now() const {
  return static_cast<double>(fed_) / kRate;
}

double LiveDecoder::pending() const {
  // held_ counts too, though the decoder has not had it yet: at 16000 samples a second, 24000 fed,
  // an utterance begun at 16000 and 80 held give 0.505 s.
  return static_cast<double>(fed_ - utteranceAt_ + held_.size()) / kRate;
}

double LiveDecoder::heard() const {
  return static_cast<double>(fed_ + held_.size()) / kRate;
}

bool LiveDecoder::feed(std::span<const std::int16_t> samples, const Listener& listener) {
  if (failed_ || (!started_ && !begin())) return false;
  bool fed = true;
  resampler_->process(samples, [&](std::span<const std::int16_t> converted) {
    while (fed && !converted.empty()) {
      // With steps of 160 samples, 100 held and 200 arriving, 60 complete a step and the other 140
      // wait in held_ for the next call.
      const std::size_t taken = std::min(kStep - held_.size(), converted.size());
      held_.insert(held_.end(), converted.begin(),
                   converted.begin() + static_cast<std::ptrdiff_t>(taken));
      converted = converted.subspan(taken);
      if (held_.size() == kStep) {
        fed = step(held_.data(), kStep, listener);
        held_.clear();
      }
    }
  });
  return fed;
}

bool LiveDecoder::step(const std::int16_t* samples, std::size_t count, const Listener& listener) {
  ps_decoder_t* ps = recognizer_.decoder_->decoder;
  // The two FALSE arguments ask for the search to run now and say that the utterance may go on.
  if (ps_process_raw(ps, samples, count, FALSE, FALSE) < 0) return !(failed_ = true);
  fed_ += count;
  const bool speech = ps_get_in_speech(ps) != 0;
  if (speech && !announced_) {
    // Set once an utterance, so speech that stops and resumes is not announced again. The start is
    // kept within the utterance: begun at 2.0 s, with speech seen at 2.1 s and a prespeech of 0.2
    // s, it gives 2.0, not 1.9.
    announced_ = true;
    // The decoder says speech a little after it began, and takes in what came just before.
    speechStart_ = std::max(static_cast<double>(utteranceAt_) / kRate, now() - prespeech_);
    if (listener.speechStarted) listener.speechStarted(speechStart_);
  }
  if (speech) pausing_ = false;
  if (silence_ && inSpeech_ && !speech) {
    // Marked at the step where speech turns to silence, when the hangover has already passed. For
    // a pause of 800 ms and a hangover of 0.5 s, 0.3 s more is waited; a pause no longer than the
    // hangover ends the utterance in this same step.
    pausing_ = true;
    pauseAt_ = fed_;
  }
  inSpeech_ = speech;
  // The decoder says silence after its hangover; the rest of the pause asked is waited here.
  if (silence_ && pausing_ &&
      static_cast<double>(fed_ - pauseAt_) / kRate >=
          std::chrono::duration<double>(*silence_).count() - hangover_) {
    LiveUtterance utterance = finish();
    if (!begin()) return false;
    if (listener.ended) listener.ended(std::move(utterance));
  }
  return true;
}

// Leaves no utterance open, so callers go on to begin(). It has to run first, since begin() resets
// announced_, pausing_ and utteranceAt_, which are read here.
LiveUtterance LiveDecoder::finish() {
  ps_decoder_t* ps = recognizer_.decoder_->decoder;
  LiveUtterance utterance;
  utterance.start = announced_ ? speechStart_ : static_cast<double>(utteranceAt_) / kRate;
  ps_end_utt(ps);
  cmn_t* mean = ps_get_feat(ps)->cmn_struct;
  // Noise or silence would pull the mean away from the speaker's voice, so an utterance without
  // words heard puts back the last one saved.
  if (recognizer_.heard(utterance.transcript)) {
    before_->save(*mean);
  } else {
    before_->restore(*mean);
  }
  const auto& words = utterance.transcript.words;
  utterance.end = !words.empty() ? words.back().end
                  : pausing_     ? static_cast<double>(pauseAt_) / kRate
                                 : now();
  utterance.end = std::max(utterance.end, utterance.start);
  // All the audio of the utterance, silence included, so it can be longer than end minus start.
  utterance.transcript.duration = now() - static_cast<double>(utteranceAt_) / kRate;
  return utterance;
}

LiveUtterance LiveDecoder::end() {
  if (failed_ || (!started_ && !begin())) return {};
  // What the resampler holds back goes in too; it starts afresh for what follows.
  const Listener none;
  resampler_->finish([&](std::span<const std::int16_t> converted) {
    for (const std::int16_t sample : converted) {
      held_.push_back(sample);
      if (held_.size() == kStep) {
        step(held_.data(), kStep, none);
        held_.clear();
      }
    }
  });
  resampler_ = std::make_unique<Resampler>(inputRate_, kRate);
  // This last step may be shorter than 10 ms; times stay right because fed_ counts samples, not
  // steps.
  if (!held_.empty()) step(held_.data(), held_.size(), none);
  held_.clear();
  LiveUtterance utterance = finish();
  begin();
  return utterance;
}

void LiveDecoder::clear() {
  // Before the first begin() no audio has been taken in, so there is nothing to drop. Later, fed_
  // is not wound back: audio already decoded still counts on the stream's clock.
  if (failed_ || !started_) return;
  ps_decoder_t* ps = recognizer_.decoder_->decoder;
  ps_end_utt(ps);
  before_->restore(*ps_get_feat(ps)->cmn_struct);
  resampler_ = std::make_unique<Resampler>(inputRate_, kRate);
  held_.clear();
  begin();
}

LiveDecoderPool::LiveDecoderPool(RecognizerModel model, std::size_t sessions, unsigned threads)
    : model_(std::move(model)), sessions_(sessions), threads_(std::max(1u, threads)) {}

LiveDecoderPool::~LiveDecoderPool() {
  stop();
}

void LiveDecoderPool::stop() {
  threads_.join();
}

std::unique_ptr<LiveDecoderPool::Lease> LiveDecoderPool::take() {
  std::lock_guard lock(mutex_);
  if (counters_.open >= sessions_) {
    ++counters_.refused;
    return nullptr;
  }
  ++counters_.open;
  ++counters_.opened;
  return std::make_unique<Lease>(*this);
}

void LiveDecoderPool::heard(double seconds) {
  std::lock_guard lock(mutex_);
  counters_.seconds += seconds;
}

LiveCounters LiveDecoderPool::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

Recognizer* LiveDecoderPool::Lease::recognizer(std::string& problem) {
  if (!recognizer_) {
    {
      // The lock covers just the idle list, so a slow load below does not hold up other sessions.
      // One that fails to load stays in the lease, and later calls report its problem without
      // loading again.
      std::lock_guard lock(pool_.mutex_);
      if (!pool_.idle_.empty()) {
        recognizer_ = std::move(pool_.idle_.back());
        pool_.idle_.pop_back();
      }
    }
    if (!recognizer_) recognizer_ = std::make_unique<Recognizer>(pool_.model_);
  }
  if (!recognizer_->ready()) {
    problem = recognizer_->problem();
    return nullptr;
  }
  return recognizer_.get();
}

LiveDecoderPool::Lease::~Lease() {
  // The pool must outlive its leases, and a LiveDecoder must go before the lease whose recognizer
  // it borrows. A recognizer that is not ready is dropped, so a later session loads a new one.
  std::lock_guard lock(pool_.mutex_);
  --pool_.counters_.open;
  if (recognizer_ && recognizer_->ready()) pool_.idle_.push_back(std::move(recognizer_));
}

}  // namespace kel::service
