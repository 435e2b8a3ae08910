// KelSpeech through the built shared library: arguments that must be refused before any traffic.
#include <gtest/gtest.h>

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

}  // namespace
