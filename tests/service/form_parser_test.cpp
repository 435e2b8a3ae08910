// The streaming form reader: the same parts whatever the pieces the body arrives in, and the
// malformed bodies it refuses.
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "service/form_parser.h"

namespace kel::service {
namespace {

// A delimiter in a body is two dashes followed by this, so the literals below carry six dashes
// where this has four.
constexpr const char* kBoundary = "----2015080030164022123";

// The callbacks keep parts and contents in step: contents[i] belongs to parts[i], and a part with
// no content still has its entry.
struct Parsed {
  std::vector<FormPart> parts;
  std::vector<std::string> contents;
  bool ok = true;
  bool complete = false;
  std::string error;
  std::size_t copied = 0;  // content bytes handed on from the parser's own memory
};

// Feeds body in pieces of piece bytes, the last one shorter when they do not divide evenly: 10
// bytes in pieces of 4 go in as 4, 4 and 2. Feeding stops at the first refusal. A piece of zero
// would never advance, so it must be at least 1.
Parsed parse(const std::string& body, std::size_t piece) {
  Parsed out;
  // The content callback captures this by reference and sees whichever piece is being fed at the
  // time, which is how it tells the caller's bytes from the parser's own.
  std::string_view fed;
  FormParser parser(
      kBoundary,
      [&](const FormPart& part) {
        out.parts.push_back(part);
        out.contents.emplace_back();
        return true;
      },
      [&](const char* data, std::size_t length) {
        // back() needs an entry, so a part must be announced before its content. Content may come
        // in several calls, and appending by length keeps its zero bytes.
        out.contents.back().append(data, length);
        if (data < fed.data() || data + length > fed.data() + fed.size()) out.copied += length;
        return true;
      });
  for (std::size_t at = 0; at < body.size() && out.ok; at += piece) {
    // The view is made before substr so that fed points into body itself; std::string's own substr
    // would return a temporary and leave fed dangling.
    fed = std::string_view(body).substr(at, piece);
    out.ok = parser.feed(fed.data(), fed.size());
  }
  out.complete = parser.complete();
  out.error = parser.error();
  return out;
}

// The library's form, with content that holds near-misses of the delimiter.
const std::string kContent = std::string("RIFF\r\n--\r\n------2015080030164022\0\r\n-", 37) + "end";
const std::string kForm = std::string("------2015080030164022123\r\n") +
                          "Content-Disposition: form-data; name=\"file\"; filename=\"wav.wav\"\r\n"
                          "Content-Type: audio/wav\r\n\r\n" +
                          kContent +
                          "\r\n------2015080030164022123\r\n"
                          "Content-Disposition: form-data; name=\"apikey\"\r\n\r\n"
                          "the-key\r\n------2015080030164022123--\r\n";

TEST(FormParserTest, ThePartsAreTheSameWhateverPiecesTheBodyComesInAndAPreambleIsSkipped) {
  // RFC 2046: a preamble, ended by CR LF, may come before the first delimiter; it may hold
  // near-misses of the delimiter too.
  const std::string preamble = "This is a preamble.\r\n--\r\n------20150800\r\n";
  for (const std::string& body : {kForm, preamble + kForm}) {
    // Sizes from a single byte to the whole body put a break at every position, inside delimiters,
    // line ends and heads alike.
    for (std::size_t piece = 1; piece <= body.size(); ++piece) {
      SCOPED_TRACE(piece);
      const Parsed parsed = parse(body, piece);
      ASSERT_TRUE(parsed.ok) << parsed.error;
      EXPECT_TRUE(parsed.complete);
      ASSERT_EQ(parsed.parts.size(), 2u);
      EXPECT_EQ(parsed.parts[0].name, "file");
      EXPECT_EQ(parsed.parts[0].filename, "wav.wav");
      EXPECT_EQ(parsed.parts[0].contentType, "audio/wav");
      EXPECT_EQ(parsed.contents[0], kContent);
      EXPECT_EQ(parsed.parts[1].name, "apikey");
      EXPECT_EQ(parsed.parts[1].filename, "");
      EXPECT_EQ(parsed.contents[1], "the-key");
    }
  }
}

// A recording's worth of content, with near-misses of the delimiter throughout: whole whatever
// the pieces, and handed on from the bytes fed where they lie, but for a few around each edge.
TEST(FormParserTest, LargeContentIsHandedOnFromTheBytesFedNotCopied) {
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) {
    // Every fifth run matches the first 24 of the 27 bytes of CR LF and delimiter, then has CR
    // where the 1 should be, so the parser must hand on as content what had looked like a
    // delimiter.
    content +=
        i % 5 == 0 ? std::string("\r\n------2015080030164022\r") : "sample " + std::to_string(i);
  }
  const std::string body =
      std::string("------2015080030164022123\r\n") +
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + content +
      "\r\n------2015080030164022123--\r\n";
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{40}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
        std::size_t{65536}, body.size()}) {
    SCOPED_TRACE(piece);
    const Parsed parsed = parse(body, piece);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_TRUE(parsed.complete);
    ASSERT_EQ(parsed.contents.size(), 1u);
    EXPECT_EQ(parsed.contents[0], content);
    if (piece >= 1024) {
      // At least the number of feeds. A body of 300,000 bytes in pieces of 1024 gives 292 + 1 =
      // 293, so at most 1100 + 293 * 200 = 59,700 bytes may be copied; fed whole, it gives 2 and a
      // limit of 1500.
      const std::size_t pieces = body.size() / piece + 1;
      EXPECT_LE(parsed.copied, 1100 + pieces * 200) << "of " << content.size();
    }
  }
}

TEST(FormParserTest, HeaderParametersAreMatchedByTheirWholeNameWithoutRegardToCase) {
  struct Case {
    const char* value;
    const char* name;
    std::optional<std::string> found;
  };
  // A name must match whole, so xboundary is passed over. A quoted value is one unit: its
  // semicolon does not end it, and a boundary= inside it is not a parameter.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "boundary", "abc"},
      {"multipart/form-data; BOUNDARY=abc", "boundary", "abc"},
      {"multipart/form-data; Boundary=\"a b;c\"; charset=utf-8", "boundary", "a b;c"},
      {"multipart/form-data; xboundary=abc", "boundary", std::nullopt},
      {"multipart/form-data; xboundary=abc; boundary=def", "boundary", "def"},
      {"multipart/form-data; charset=\"boundary=abc\"", "boundary", std::nullopt},
      {"multipart/form-data", "boundary", std::nullopt},
      {"form-data; name=\"file\"; filename=\"wav.wav\"", "filename", "wav.wav"},
      {"form-data; filename=\"wav.wav\"", "name", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.value);
    EXPECT_EQ(headerParameter(test.value, test.name), test.found);
  }
}

TEST(FormParserTest, MalformedBodiesAreRefusedOrLeftIncomplete) {
  const std::string part =
      "------2015080030164022123\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx";
  struct Case {
    const char* name;
    std::string body;
    bool ok;  // false: refused; true: accepted so far but not complete
    const char* error;
  };
  // The delimiter line takes 27 bytes, so the cut at 60 falls 33 bytes into the next line, just
  // after the n of name. The endless head has no line break, so it must be refused without waiting
  // for one.
  const Case cases[] = {
      {"another boundary: all preamble", "------1111\r\n", true, ""},
      {"no closing delimiter", part, true, ""},
      {"cut inside a head", kForm.substr(0, 60), true, ""},
      {"head without Content-Disposition",
       "------2015080030164022123\r\nContent-Type: text/plain\r\n\r\nx", false,
       "no Content-Disposition"},
      {"part without a name",
       "------2015080030164022123\r\nContent-Disposition: form-data; filename=\"f\"\r\n\r\n", false,
       "not a named form-data part"},
      {"not form-data",
       "------2015080030164022123\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n", false,
       "not a named form-data part"},
      {"head line without a colon", "------2015080030164022123\r\nnonsense\r\n\r\n", false,
       "without a colon"},
      {"text after a boundary", "------2015080030164022123xx\r\n", false, "trailing text"},
      {"endless head", "------2015080030164022123\r\n" + std::string(9000, 'h'), false, "too long"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Parsed parsed = parse(test.body, 7);
    EXPECT_EQ(parsed.ok, test.ok);
    EXPECT_FALSE(parsed.complete);
    EXPECT_NE(parsed.error.find(test.error), std::string::npos) << parsed.error;
  }
}

TEST(FormParserTest, ACallbackThatRefusesStopsTheParse) {
  int contentCalls = 0;
  FormParser parser(
      kBoundary, [](const FormPart& part) { return part.name == "file"; },
      [&](const char*, std::size_t) {
        ++contentCalls;
        return true;
      });
  // The form goes in whole, so the file's content must arrive in one call in spite of its
  // near-misses, and the-key must not arrive at all.
  EXPECT_FALSE(parser.feed(kForm.data(), kForm.size()));
  EXPECT_FALSE(parser.complete());
  EXPECT_EQ(contentCalls, 1);  // the file's content, then the apikey part was refused
}

}  // namespace
}  // namespace kel::service
