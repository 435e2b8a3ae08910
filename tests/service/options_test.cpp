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

TEST(OptionsTest, DurationsTakeTheirSuffixesAndStayInRange) {
  using std::chrono::milliseconds;
  const struct {
    const char* flag;
    const char* value;
    milliseconds service::ServiceOptions::*option;
    milliseconds expected;
  } cases[] = {
      {"--keep", "7d", &ServiceOptions::keep, milliseconds(7 * 86400000LL)},
      {"--keep", "90m", &ServiceOptions::keep, milliseconds(90 * 60000)},
      {"--header-timeout", "500ms", &ServiceOptions::headerTimeout, milliseconds(500)},
      {"--read-timeout", "3", &ServiceOptions::readTimeout, milliseconds(3000)},
      {"--drain-timeout", "20m", &ServiceOptions::drainTimeout, milliseconds(1200000)},
      {"--result-wait", "0", &ServiceOptions::resultWait, milliseconds(0)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.flag) + " " + test.value);
    const CommandLine line = parseCommandLine({"--key-file", "/k", test.flag, test.value});
    ASSERT_EQ(line.problem, "");
    EXPECT_EQ(line.options.*(test.option), test.expected);
  }
  for (const auto& [flag, value] :
       std::vector<std::pair<std::string, std::string>>{{"--read-timeout", "0"},
                                                        {"--read-timeout", "5x"},
                                                        {"--header-timeout", "2d"},
                                                        {"--keep", "0s"},
                                                        {"--keep", "ms"},
                                                        {"--drain-timeout", "-1"},
                                                        {"--max-per-address", "0"},
                                                        {"--log-level", "verbose"},
                                                        {"--tls-cert", "/c"}}) {
    EXPECT_NE(parseCommandLine({"--key-file", "/k", flag, value}).problem, "") << flag << value;
  }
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

TEST(OptionsTest, FrontEndsAndWorkersShareTheirJobsOnlyThroughADatabase) {
  const CommandLine worker =
      parseCommandLine({"--role", "worker", "--store", "postgresql:///kel?host=/run/db",
                        "--store-connections", "3", "--lease", "45s"});
  EXPECT_EQ(worker.problem, "");
  EXPECT_EQ(worker.options.role, ServiceRole::Worker);
  EXPECT_EQ(worker.options.store, "postgresql:///kel?host=/run/db");
  EXPECT_EQ(worker.options.storeConnections, 3u);
  EXPECT_EQ(worker.options.lease, std::chrono::milliseconds(45000));
  const CommandLine defaults = parseCommandLine({"--key-file", "/k"});
  EXPECT_EQ(defaults.options.role, ServiceRole::All);
  EXPECT_EQ(defaults.options.store, "");

  const std::vector<std::vector<std::string>> refused = {
      {"--key-file", "/k", "--role", "front"},  // a folder serves one process
      {"--role", "worker"},
      {"--role", "front", "--store", "postgresql://db/kel"},  // a front end needs its keys
      {"--key-file", "/k", "--role", "decoder", "--store", "postgresql://db/kel"},
      {"--key-file", "/k", "--store", "mysql://db/kel"},
      {"--key-file", "/k", "--store", "postgresql://db/kel", "--store-connections", "0"},
      {"--key-file", "/k", "--lease", "10ms"},
  };
  for (const auto& arguments : refused) {
    std::string words;
    for (const std::string& word : arguments) words += word + " ";
    EXPECT_NE(parseCommandLine(arguments).problem, "") << words;
  }
}

}  // namespace
}  // namespace kel::service
