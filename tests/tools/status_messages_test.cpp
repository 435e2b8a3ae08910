// Every status code that include/kel.h declares has its own message in kel's table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kel.h"
#include "tools/kel/status_messages.h"

namespace kel::tool {
namespace {

TEST(StatusMessagesTest, EveryCodeOfTheHeaderHasItsOwnMessage) {
  std::ifstream header(KEL_HEADER);
  ASSERT_TRUE(header);
  int declared = 0;
  for (std::string line; std::getline(header, line);) {
    // Enumerators look like "  KEL_SPEECH_WAVE_OPEN_FAILED = 1,  /* ... */".
    std::istringstream words(line);
    std::string name, equals;
    long code = 0;
    // Reading the number stops at the comma after it. Lines without this shape are skipped, which
    // also drops comments and prototypes.
    if (!(words >> name >> equals >> code) || equals != "=" || name.rfind("KEL_", 0) != 0) continue;
    const Call call = name.rfind("KEL_SPEECH_", 0) == 0     ? Call::Speech
                      : name.rfind("KEL_DOWNLOAD_", 0) == 0 ? Call::Download
                                                            : Call::Recorder;
    // Recorder is the fallback above, so a name with an unknown prefix stops the test here instead
    // of being looked up as a recorder code.
    ASSERT_TRUE(name.rfind("KEL_RECORDER_", 0) == 0 || call != Call::Recorder) << name;
    const std::string message = describeStatus(call, static_cast<std::int32_t>(code));
    EXPECT_EQ(message.rfind(name + " (" + std::to_string(code) + "): ", 0), 0u) << message;
    // For a one-digit code the part " (1): " takes 6 characters, so more than 6 must be left for
    // the text itself.
    EXPECT_GT(message.size(), name.size() + 12) << message;
    ++declared;
  }
  // Without this, a header from which nothing was parsed would pass.
  EXPECT_GT(declared, 0);
  EXPECT_EQ(describeStatus(Call::Download, KEL_SUCCESS), "KEL_SUCCESS (999)");
  EXPECT_EQ(describeStatus(Call::Recorder, 77), "unknown status code 77");
}

}  // namespace
}  // namespace kel::tool
