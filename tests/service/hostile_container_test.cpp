// Hostile containers sent to kel-speech-service, its own process, over loopback: documents that
// name the service's files or a socket behind an ID3 tag, and MP4 files whose sample tables
// declare far more than they hold. Each is refused with its reason, opens nothing, costs the
// service no memory to speak of, and the same process answers /healthz afterwards.

#include <fstream>

#include <gtest/gtest.h>

#include "hostile_audio.h"
#include "service/service_support.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

// The most memory the process has held, in bytes.
std::size_t peakResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(HostileContainerTest, EachIsRefusedOpensNothingAndTheServiceGoesOn) {
  ServiceFiles files;
  // The service's working folder holds a recording of another client's words.
  const fs::path folder = files.dir / "work";
  fs::create_directories(folder / "secret");
  const fs::path wav = speak(files.dir.path(), "what time is it", 16000);
  ASSERT_EQ(std::system(("sox " + wav.string() + " " + (folder / "secret/speech.flac").string() +
                         " && ffmpeg -nostdin -loglevel error -y -i " + wav.string() +
                         " -c:a aac " + (files.dir / "speech.m4a").string())
                            .c_str()),
            0)
      << "sox and ffmpeg are needed";
  const std::string m4a = readFile(files.dir / "speech.m4a");
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  ServiceProcess service(
      {"--key-file", files.keyFile.string(), "--phrases", files.phraseFile.string(), "--data-dir",
       files.dataDir.string(), "--workers", "2"},
      files.dir / "service.log");
  fs::current_path(previous);

  // A file the service reads, so that what follows is measured against a working service.
  const Answer heard = roundTrip(service.port(), transcriptionRequest(m4a));
  ASSERT_EQ(heard.status, 200) << heard.body;
  EXPECT_NE(heard.body.find("what time is it"), std::string::npos) << heard.body;
  const std::size_t peak = peakResidentBytes(service.pid());

  const int port = freeUdpPort();
  struct Case {
    const char* name;
    std::string file;
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {"a concatenation script behind an ID3 tag naming the working folder's file",
       id3Tag() + concatScriptNaming("secret/speech.flac"), 415, "not audio"},
      {"an HLS playlist behind an ID3 tag naming the working folder's file",
       id3Tag() + hlsPlaylistNaming("secret/speech.flac"), 415, "not audio"},
      {"a session description behind an ID3 tag", id3Tag() + sessionDescriptionOn(port), 415,
       "not audio"},
      {"an MP4 file of 80 million samples", withOneByteSamples(m4a, 80'000'000), 400,
       "bytes of samples"},
      {"an MP4 file of 32 tracks of 80 million samples",
       withTracks(withOneByteSamples(m4a, 80'000'000), 32), 400, "bytes of samples"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const Answer answer = roundTrip(service.port(), transcriptionRequest(one.file));
    EXPECT_EQ(answer.status, one.status) << answer.body;
    EXPECT_NE(answer.body.find(one.reason), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("what time"), std::string::npos) << "another file was heard";
    EXPECT_TRUE(udpPortFree(port) && udpPortFree(port + 1)) << "a socket was left bound";
    EXPECT_EQ(get(service.port(), "/healthz").status, 200);
  }
  EXPECT_LT(peakResidentBytes(service.pid()), peak + (64u << 20)) << "bytes at the peak";
}

}  // namespace
}  // namespace kel::test
