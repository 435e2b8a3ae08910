// Live decoding: audio decoded while it arrives, in pieces of any size, by a decoder that a live
// session holds while it is open. The same model, search and utterance logic as a job's
// recognition (recognizer.h): 10 ms steps counted from the start of the stream, times on the
// audio's own clock, utterances ended by the decoder's own voice activity, the cepstral mean
// kept from an utterance only when something was heard in it.
//
// The decoders come from a pool of their own, apart from the job workers: a fixed number of
// sessions, each with one decoder (loaded on first use and kept for the next session), decoded
// on a few threads of the pool's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "service/recognizer.h"
#include "service/resampler.h"

namespace kel::service {

struct MeanState;

// An utterance as the decoder heard it.
struct LiveUtterance {
  Transcript transcript;  // the words, with times on the stream's clock; empty when none
  double start = 0;       // seconds from the stream's start where its speech began
  double end = 0;         // and where it ended
};

class LiveDecoder {
 public:
  struct Listener {
    std::function<void(double start)> speechStarted;
    std::function<void(LiveUtterance)> ended;  // an utterance ended by a pause
  };

  // Borrows recognizer while it lives; the audio comes at inputRate.
  LiveDecoder(Recognizer& recognizer, double inputRate);
  ~LiveDecoder();
  LiveDecoder(const LiveDecoder&) = delete;
  LiveDecoder& operator=(const LiveDecoder&) = delete;

  // The phrases of the utterances from the next one on (null: the model's own search); why not,
  // when the decoder will not take them.
  bool usePhrases(std::shared_ptr<const PhraseGrammar> phrases, std::string& error);
  // With a pause of at least silence after speech an utterance ends by itself (not shorter than
  // the decoder's own hangover, minPause()); without, only end() ends one.
  void endAtPauses(std::optional<std::chrono::milliseconds> silence) { silence_ = silence; }
  std::chrono::milliseconds minPause() const;

  // Decodes samples; false when the decoder failed.
  bool feed(std::span<const std::int16_t> samples, const Listener& listener);
  // Ends the utterance now, with all the audio given so far.
  LiveUtterance end();
  // Drops the audio of the utterance under way.
  void clear();

  // Seconds of audio in the utterance under way, and in the whole stream.
  double pending() const;
  double heard() const;
  bool inSpeech() const { return announced_; }

 private:
  bool step(const std::int16_t* samples, std::size_t count, const Listener& listener);
  bool begin();
  LiveUtterance finish();
  double now() const;

  Recognizer& recognizer_;
  const double inputRate_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<std::int16_t> held_;  // the start of the next 10 ms step
  std::optional<std::chrono::milliseconds> silence_;
  std::shared_ptr<const PhraseGrammar> phrases_;
  bool searchChanged_ = true;
  bool started_ = false;
  bool failed_ = false;
  bool inSpeech_ = false;          // the decoder's voice activity, as of the last step
  bool announced_ = false;         // speech began in the utterance under way
  std::uint64_t fed_ = 0;          // samples at the decoder's rate since the stream began
  std::uint64_t utteranceAt_ = 0;  // where the utterance under way began
  std::uint64_t pauseAt_ = 0;      // where the pause that may end it began
  bool pausing_ = false;
  double speechStart_ = 0;
  std::unique_ptr<MeanState> before_;  // the cepstral mean after the last utterance heard
  const double hangover_;              // seconds the decoder's voice activity outlasts speech
  const double prespeech_;             // and takes in before it
};

struct LiveCounters {
  std::uint64_t open = 0;
  std::uint64_t opened = 0;
  std::uint64_t refused = 0;
  double seconds = 0;  // audio heard by every session
};

class LiveDecoderPool {
 public:
  // sessions: how many may be open at once; threads: how many decode at once.
  LiveDecoderPool(RecognizerModel model, std::size_t sessions, unsigned threads);
  ~LiveDecoderPool();
  LiveDecoderPool(const LiveDecoderPool&) = delete;
  LiveDecoderPool& operator=(const LiveDecoderPool&) = delete;

  // A session's claim on one decoder: given back when it goes.
  class Lease {
   public:
    explicit Lease(LiveDecoderPool& pool) : pool_(pool) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // The decoder, loaded on first use (on a thread of the pool: it takes a while); null with
    // problem saying why not.
    Recognizer* recognizer(std::string& problem);

   private:
    LiveDecoderPool& pool_;
    std::unique_ptr<Recognizer> recognizer_;
  };

  // A lease, or null when every session is taken.
  std::unique_ptr<Lease> take();
  std::size_t sessions() const { return sessions_; }
  boost::asio::thread_pool& threads() { return threads_; }
  void heard(double seconds);
  LiveCounters counters() const;
  // Waits for the decoding in flight and ends the threads.
  void stop();

 private:
  const RecognizerModel model_;
  const std::size_t sessions_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Recognizer>> idle_;  // loaded, waiting for a session
  LiveCounters counters_;
  boost::asio::thread_pool threads_;  // last: joined before the rest goes
};

}  // namespace kel::service
