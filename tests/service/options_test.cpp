// The service's command line.
#include <gtest/gtest.h>

#include "service/options.h"

namespace kel::service {
namespace {

TEST(OptionsTest, FlagsSetTheOptions) {
  const CommandLine line = parseCommandLine({"--listen", "0.0.0.0:9000", "--key-file", "/k",
                                             "--phrases", "/p", "--data-dir", "/d", "--max-body",
                                             "3M", "--workers", "4", "--result-wait", "7"});
  ASSERT_EQ(line.problem, "");
  EXPECT_EQ(line.options.host, "0.0.0.0");
  EXPECT_EQ(line.options.port, 9000);
  EXPECT_EQ(line.options.keyFile, "/k");
  EXPECT_EQ(line.options.phraseFile, "/p");
  EXPECT_EQ(line.options.dataDir, "/d");
  EXPECT_EQ(line.options.maxBodyBytes, 3u << 20);
  EXPECT_EQ(line.options.workers, 4u);
  EXPECT_EQ(line.options.resultWait, std::chrono::seconds(7));

  const CommandLine defaults = parseCommandLine({"--key-file", "/k"});
  EXPECT_EQ(defaults.options.host, "127.0.0.1");
  EXPECT_EQ(defaults.options.port, kDefaultPort);
}

TEST(OptionsTest, KeysAreNeverTakenOnTheCommandLineAndBadValuesAreRefused) {
  const std::vector<std::vector<std::string>> refused = {
      {"--key", "secret", "--key-file", "/k"},
      {"--apikey", "secret"},
      {},
      {"--key-file", "/k", "--listen", "nohost"},
      {"--key-file", "/k", "--listen", "127.0.0.1:70000"},
      {"--key-file", "/k", "--workers", "0"},
      {"--key-file", "/k", "--max-body", "lots"},
      {"--key-file", "/k", "--verbose"},
      {"--key-file"},
  };
  for (const auto& arguments : refused) {
    const CommandLine line = parseCommandLine(arguments);
    EXPECT_NE(line.problem, "") << (arguments.empty() ? "(none)" : arguments[0]);
    EXPECT_EQ(line.problem.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kel::service
