// The service's command line.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "service/options.h"

namespace kel::service {
namespace {

TEST(OptionsTest, FlagsSetTheOptions) {
  const CommandLine line = parseCommandLine({"--listen", "0.0.0.0:9000", "--key-file", "/k",
                                             "--phrases", "/p", "--data-dir", "/d", "--max-body",
                                             "3M", "--workers", "4", "--result-wait", "7"});
  // Fatal here and in the tests below: when parsing failed, the options say nothing worth
  // comparing.
  ASSERT_EQ(line.problem, "");
  EXPECT_EQ(line.options.host, "0.0.0.0");
  EXPECT_EQ(line.options.port, 9000);
  EXPECT_EQ(line.options.keyFile, "/k");
  EXPECT_EQ(line.options.phraseFile, "/p");
  EXPECT_EQ(line.options.dataDir, "/d");
  // M is binary: 3M is 3 * 1048576 = 3145728 bytes.
  EXPECT_EQ(line.options.maxBodyBytes, 3u << 20);
  EXPECT_EQ(line.options.workers, 4u);
  // A number without a suffix counts seconds, so 7 is stored as 7000 ms.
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
    // A pointer to the member lets one loop compare a different option in each row.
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
    // The key file goes with every case because a command line without one is refused by itself,
    // which would hide what the tested flag does.
    const CommandLine line = parseCommandLine({"--key-file", "/k", test.flag, test.value});
    ASSERT_EQ(line.problem, "");
    EXPECT_EQ(line.options.*(test.option), test.expected);
  }
  // The range belongs to the flag, not to the notation: zero is refused for --read-timeout though
  // --result-wait takes it above, and 2d is too much for --header-timeout while --keep takes 7d. A
  // suffix without a number, as in `ms`, is refused too.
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
  // The empty list is a case of its own: with no arguments there is no key file, and that is a
  // problem, not a set of defaults.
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
    // The empty case has no first argument to name, hence the guard before the index.
    EXPECT_NE(line.problem, "") << (arguments.empty() ? "(none)" : arguments[0]);
    // The message must not repeat the value given to a refused key flag, since messages end up on
    // terminals and in logs.
    EXPECT_EQ(line.problem.find("secret"), std::string::npos);
  }
}

TEST(OptionsTest, FrontEndsAndWorkersShareTheirJobsOnlyThroughADatabase) {
  // No --key-file here: a worker with a database store is accepted without one, while the front
  // end in the refused list below is not.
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

  // Except for the role rows without a key file or a store, each row keeps the rest of the line
  // valid, so that one value causes the refusal: an unknown role, a store that is not PostgreSQL,
  // zero connections, or a lease of 10 ms where 45s passed above.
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

// A file that can't be opened gives an empty string, not an error. The two parsers below then find
// no heading and return an empty map, which the fatal checks of the comparing test report.
std::string readDocument(const std::string& relative) {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a document says of each flag: the value it takes and its default, where it gives them.
struct Documented {
  // Empty for a switch, which takes no value.
  std::string value;
  // Empty when the document gives no default that can be tied to this one flag; the comparison is
  // then skipped.
  std::string defaultText;
};

// Strips spaces only, no tabs. Once a first other character is found a last one exists too, so the
// length can't wrap: for "  x " both are at 2 and the length is 1.
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// docs/service.md or README.md: the rows of the first table headed "| flag | default | meaning |";
// a flag is `--name VALUE`, a default `value`.
std::map<std::string, Documented> tableFlags(const char* document) {
  const std::string guide = readDocument(document);
  const auto start = guide.find("| flag | default | meaning |");
  std::map<std::string, Documented> flags;
  if (start == std::string::npos) return flags;
  std::istringstream lines(guide.substr(start));
  std::string line;
  // The heading and the rule under it are read off first, so the loop starts at the first row; the
  // first line without a leading bar ends the table.
  std::getline(lines, line);
  std::getline(lines, line);  // | --- |
  while (std::getline(lines, line) && line.starts_with("|")) {
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    // The leading bar was cut off and a closing bar yields no extra cell, so `| a | b | c |` gives
    // exactly three, with the flags in cell 0 and the default in cell 1.
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(trimmed(cell));
    if (cells.size() < 2) continue;
    std::vector<std::string> quoted;
    // Walks the backticks in pairs and collects what stands between them; the search resumes after
    // the closing one, so the text between two quoted pieces is not taken for a quote. A backtick
    // without a partner ends the walk.
    for (auto at = cells[0].find('`'); at != std::string::npos;) {
      const auto end = cells[0].find('`', at + 1);
      if (end == std::string::npos) break;
      quoted.push_back(cells[0].substr(at + 1, end - at - 1));
      at = cells[0].find('`', end + 1);
    }
    const std::string& given = cells[1];
    // True only when the whole cell is one quoted piece: the next backtick after the first must be
    // the last character. A cell like `7d` in backticks passes; two quoted values with words
    // between them, or plain prose, do not.
    const bool plainDefault = given.size() > 2 && given.front() == '`' && given.back() == '`' &&
                              given.find('`', 1) == given.size() - 1;
    for (const std::string& flag : quoted) {
      if (!flag.starts_with("--")) continue;
      const auto space = flag.find(' ');
      Documented documented;
      if (space != std::string::npos) documented.value = flag.substr(space + 1);
      // With several quoted pieces in the flag cell it is not clear whose default the row gives,
      // so none is recorded.
      if (quoted.size() == 1 && plainDefault) {
        documented.defaultText = given.substr(1, given.size() - 2);
      }
      // Without a space the position is npos and substr takes the whole text, which is the name of
      // a switch. A flag that appears in two rows keeps the later one.
      flags[flag.substr(0, space)] = documented;
    }
  }
  return flags;
}

// The manual page: the tagged paragraphs of OPTIONS, each tag `\-\-name " VALUE"`; a default is
// "(default X" in the paragraph.
std::map<std::string, Documented> manualFlags() {
  const std::string page = readDocument("docs/man/kel-speech-service.8");
  const auto start = page.find(".SH OPTIONS");
  std::map<std::string, Documented> flags;
  if (start == std::string::npos) return flags;
  // The section ends at the next .SH at the start of a line. If it is the last section, npos minus
  // start is still far longer than the page, and substr stops at its end.
  std::istringstream lines(page.substr(start, page.find("\n.SH", start + 1) - start));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  // The bound keeps a .TP on the very last line from being read as one with a tag after it.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i] != ".TP") continue;
    const std::string& tag = all[i + 1];
    std::string paragraph;
    // Lines are joined with a space so that a default broken over two lines, "(default" and then
    // its value, is still found as one phrase.
    for (std::size_t j = i + 2; j < all.size() && all[j] != ".TP"; ++j) paragraph += all[j] + " ";
    std::string defaultText;
    if (const auto at = paragraph.find("(default "); at != std::string::npos) {
      const auto from = at + std::string_view("(default ").size();
      // The value runs to the first semicolon or closing bracket, so "(default 2)" gives "2" and
      // an explanation after a semicolon is dropped.
      defaultText = paragraph.substr(from, paragraph.find_first_of(";)", from) - from);
    }
    std::vector<std::pair<std::string, std::string>> named;
    // One tag may name several flags, so every escaped double hyphen starts a name.
    for (auto at = tag.find("\\-\\-"); at != std::string::npos; at = tag.find("\\-\\-", at + 1)) {
      // The escaped double hyphen is four characters in the page.
      const auto from = at + 4;
      // Only the leading hyphens are matched in escaped form; those inside a name must be plain,
      // since a backslash ends it. The min turns npos, for a name that ends the tag, into the
      // tag's size, a position compare accepts where npos would throw.
      const auto end =
          std::min(tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", from), tag.size());
      std::string value;
      if (tag.compare(end, 3, " \" ") == 0) {
        // Capitals and colons make up a value, so HOST:PORT is read whole and the next quote or
        // space ends it.
        const auto valueEnd = tag.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ:", end + 3);
        value = tag.substr(end + 3, valueEnd - end - 3);
      }
      named.emplace_back("--" + tag.substr(from, end - from), value);
    }
    for (const auto& [name, value] : named) {
      // As in the tables, a paragraph shared by several flags gives none of them a default.
      flags[name] = Documented{value, named.size() == 1 ? defaultText : ""};
    }
  }
  return flags;
}

TEST(OptionsTest, TheGuideTheReadmeAndTheManualPageNameEveryFlagWithItsValueAndDefault) {
  const auto guide = tableFlags("docs/service.md");
  const auto readme = tableFlags("README.md");
  const auto manual = manualFlags();
  // An empty map means the heading or the file was not found. Without these checks the loop over
  // documented names further down would pass with nothing to compare.
  ASSERT_FALSE(guide.empty());
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  std::set<std::string> names;
  // First direction: each flag the parser knows must be in the usage text and in all three
  // documents, with the same value name.
  for (const Flag& flag : flagTable()) {
    SCOPED_TRACE(flag.name);
    names.insert(flag.name);
    EXPECT_NE(usage().find("  " + flag.name), std::string::npos);
    for (const auto* document : {&guide, &readme, &manual}) {
      // The maps are told apart by address, only to name the document in a failure.
      const char* which = document == &guide    ? "docs/service.md"
                          : document == &readme ? "README.md"
                                                : "kel-speech-service.8";
      const auto found = document->find(flag.name);
      ASSERT_NE(found, document->end()) << which << " does not name it";
      EXPECT_EQ(found->second.value, flag.value) << which;
      // A document may leave a default out, but one it gives must match the table's text exactly.
      if (!found->second.defaultText.empty()) {
        EXPECT_EQ(found->second.defaultText, flag.defaultText) << which;
      }
    }
  }
  // Second direction: a name left in a document after its flag was removed or renamed is caught
  // here.
  for (const auto* document : {&guide, &readme, &manual}) {
    for (const auto& [name, documented] : *document) {
      EXPECT_TRUE(names.count(name)) << name << " is documented but not a flag";
    }
  }
  // The check can fail: a default the table does not give is seen.
  EXPECT_EQ(guide.at("--keep").defaultText, "7d");
  EXPECT_EQ(manual.at("--workers").defaultText, "2");
}

TEST(OptionsTest, EveryFlagOfTheTableIsParsedAndRefusesWhatIsOutOfItsRange) {
  for (const Flag& flag : flagTable()) {
    SCOPED_TRACE(flag.name);
    if (!flag.set || flag.value.empty()) continue;  // a switch takes no value
    // Fresh for each flag, so no setting carries over to the next.
    ServiceOptions options;
    EXPECT_FALSE(flag.set("", options)) << "an empty value";
    if (!flag.defaultText.empty() && flag.name != "--data-dir") {
      // Keeps the default shown to users in a form the flag itself accepts.
      EXPECT_TRUE(flag.set(flag.defaultText, options)) << "its own default";
    }
  }
  // 257 is one past the upper limit, and the message has to state the range, not just refuse.
  const CommandLine line = parseCommandLine({"--key-file", "/k", "--workers", "257"});
  EXPECT_NE(line.problem.find("1 to 256"), std::string::npos) << line.problem;
}

}  // namespace
}  // namespace kel::service
