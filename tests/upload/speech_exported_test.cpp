// KelSpeech through the built shared library: arguments that must be refused before any traffic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "kel.h"
#include "support/wide.h"

namespace {

using kel::test::TempDir;
using kel::test::widePath;

TEST(KelSpeechExported, RefusesBadArgumentsWithoutTouchingTheReply) {
  TempDir dir;
  kel::test::writeFile(dir / "in.wav", "RIFF");
  kel::test::writeFile(dir / "reply.json", "previous");
  const std::u16string wave = widePath(dir / "in.wav");
  const std::u16string missing = widePath(dir / "missing.wav");
  const std::u16string reply = widePath(dir / "reply.json");
  const std::u16string longKey(891, u'k');
  const std::u16string brokenKey = u"k\xD800";

  struct Case {
    const KelChar* wave;
    const KelChar* key;
    const KelChar* reply;
    int32_t expected;
  };
  const Case cases[] = {
      {missing.c_str(), u"key", reply.c_str(), KEL_SPEECH_WAVE_OPEN_FAILED},
      {nullptr, u"key", reply.c_str(), KEL_SPEECH_WAVE_OPEN_FAILED},
      {wave.c_str(), u"key", nullptr, KEL_SPEECH_REPLY_CREATE_FAILED},
      {wave.c_str(), nullptr, reply.c_str(), KEL_SPEECH_API_KEY_INVALID},
      {wave.c_str(), longKey.c_str(), reply.c_str(), KEL_SPEECH_API_KEY_INVALID},
      {wave.c_str(), brokenKey.c_str(), reply.c_str(), KEL_SPEECH_API_KEY_INVALID},
      {nullptr, nullptr, nullptr, KEL_SPEECH_WAVE_OPEN_FAILED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KelSpeech(c.wave, c.key, c.reply), c.expected);
    EXPECT_EQ(kel::test::readFile(dir / "reply.json"), "previous");
  }
}

// A path that is no regular file is refused with 1 at once: a FIFO without a writer would
// otherwise hold the call for ever.
TEST(KelSpeechExported, RefusesAWavePathThatIsNoRegularFileWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  const std::u16string reply = widePath(dir / "reply.json");
  for (const std::u16string& wave :
       {widePath(dir / "fifo.wav"), widePath(dir.path()), std::u16string(u"/dev/zero")}) {
    auto call = std::async(std::launch::async,
                           [&] { return KelSpeech(wave.c_str(), u"key", reply.c_str()); });
    if (call.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Release the call held in open, so that the test can end.
      const int writer = ::open((dir / "fifo.wav").c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "KelSpeech is still waiting";
      call.wait();
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(call.get(), KEL_SPEECH_WAVE_OPEN_FAILED);
    EXPECT_FALSE(std::filesystem::exists(dir / "reply.json"));
  }
}

}  // namespace
