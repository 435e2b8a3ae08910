// The page that tries the service: served from the bytes built into the binary, with its
// policy, and not at all under --no-page.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "service/options.h"
#include "service/routes_page.h"
#include "service_support.h"

namespace kel::test {
namespace {

// Binary mode keeps line ends as they are, which the byte comparisons rely on. A missing file
// reads as empty, so it shows up as a mismatch.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of a header in an answer's head, or empty.
std::string headerValue(const Answer& answer, const std::string& name) {
  // The line break in front ties the match to the start of a header line, so asking for `Allow`
  // can't hit the tail of a longer name. Case counts: the name must be spelled as the service
  // sends it.
  const std::string key = "\r\n" + name + ": ";
  const auto at = answer.head.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  // When no line break follows, the length is cut to what is left of the head.
  return answer.head.substr(start, answer.head.find("\r\n", start) - start);
}

// Checks both ways: each built-in file must equal its source on disk, and the two sets of names
// must agree, so a file added to the folder but not to the build fails as well.
TEST(PageTest, EveryFileOfThePageFolderIsBuiltInAsItIs) {
  std::set<std::string> built;
  for (const auto& file : service::pageFiles()) {
    built.insert(std::string(file.name));
    EXPECT_EQ(file.bytes, readFile(std::filesystem::path(KEL_PAGE_DIR) / file.name)) << file.name;
  }
  std::set<std::string> inFolder;
  for (const auto& entry : std::filesystem::directory_iterator(KEL_PAGE_DIR)) {
    // The build's own .cmake files lie in the same folder and are not part of the page. The
    // listing doesn't descend, so a subfolder would count as one unknown name.
    if (entry.path().extension() != ".cmake") inFolder.insert(entry.path().filename().string());
  }
  EXPECT_EQ(built, inFolder);
}

TEST(PageTest, ServedWithItsTypeAndPolicy) {
  // Declared before the runner, so it is destroyed after it.
  ServiceFiles files;
  ServiceRunner runner(testOptions(files));
  const struct {
    const char* path;
    const char* file;
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/try", "index.html", "text/html; charset=utf-8"},
      {"/try/page.js", "page.js", "text/javascript; charset=utf-8"},
      {"/try/worklet.js", "worklet.js", "text/javascript; charset=utf-8"},
      {"/try/page.css", "page.css", "text/css; charset=utf-8"},
      {"/try/icon.svg", "icon.svg", "image/svg+xml"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.path);
    const Answer answer = get(runner.port(), one.path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(headerValue(answer, "Content-Type"), one.type);
    EXPECT_EQ(headerValue(answer, "Content-Security-Policy"), service::kPagePolicy);
    EXPECT_EQ(headerValue(answer, "X-Content-Type-Options"), "nosniff");
    // The page must set no cookie.
    EXPECT_EQ(answer.head.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(answer.body, readFile(std::filesystem::path(KEL_PAGE_DIR) / one.file));
  }
  // The page's paths take GET only; below /try nothing else is served.
  const Answer posted =
      roundTrip(runner.port(), "POST /try HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(headerValue(posted, "Allow"), "GET, HEAD");
  EXPECT_EQ(get(runner.port(), "/try/").status, 404);
  // This would name a served file if the dots were resolved; the 404 shows that they are not.
  EXPECT_EQ(get(runner.port(), "/try/../try/page.js").status, 404);
  EXPECT_EQ(get(runner.port(), "/index.html").status, 404);
}

TEST(PageTest, NoPageServesTheApiOnly) {
  EXPECT_TRUE(service::parseCommandLine({"--key-file", "/k"}).options.page);
  // --no-page takes no value, so the flag behind it must still be parsed; the workers check below
  // would fail if it were swallowed.
  const auto line = service::parseCommandLine({"--key-file", "/k", "--no-page", "--workers", "1"});
  ASSERT_EQ(line.problem, "");
  EXPECT_FALSE(line.options.page);
  EXPECT_EQ(line.options.workers, 1u);

  ServiceFiles files;
  service::ServiceOptions options = testOptions(files);
  options.page = false;
  ServiceRunner runner(options);
  for (const char* path : {"/", "/try", "/try/page.js"}) {
    EXPECT_EQ(get(runner.port(), path).status, 404) << path;
  }
  // Shows that the 404s above come from the missing page and not from a service that answers
  // nothing.
  EXPECT_EQ(get(runner.port(), "/healthz").status, 200);
}

}  // namespace
}  // namespace kel::test
