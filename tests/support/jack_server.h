// A capture source that a reader can poll: a JACK server with its dummy driver (no sound card;
// it runs its cycles on a timer), reached through ALSA's jack plugin with a plug in front that
// turns JACK's floating-point samples into 16-bit ones. The dummy driver captures silence, so
// this source shows timing (readiness, CPU, the moment of stop), not sample content; the FIFO
// source of paced_source.h shows that.
//
// A process that uses it opens the PCM with JACK_DEFAULT_SERVER naming this server.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kel::test {

class JackDummyServer {
 public:
  // Starts jackd at 44100 Hz with cycles of periodFrames, under a name of its own, and waits
  // until it takes clients. When it cannot (no jackd, or it does not come up) running() is
  // false and problem() says why.
  explicit JackDummyServer(unsigned periodFrames = 1024);
  ~JackDummyServer();
  JackDummyServer(const JackDummyServer&) = delete;
  JackDummyServer& operator=(const JackDummyServer&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& problem() const { return problem_; }
  const std::string& name() const { return name_; }

  // Writes an asound configuration whose pcm.default captures from this server's first capture
  // port, and points ALSA_CONFIG_PATH and JACK_DEFAULT_SERVER at it and at this server.
  void useAsAlsaDefault(const std::filesystem::path& config) const;

 private:
  std::string name_;
  std::string problem_;
  pid_t pid_ = -1;
};

// Whether the JACK source must run here: KEL_REQUIRE_JACK=1, set where the test leg installs
// the server. Elsewhere (an emulated architecture, say) a missing server skips its tests.
bool jackRequired();

}  // namespace kel::test
