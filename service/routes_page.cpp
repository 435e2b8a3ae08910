/*
 * Builds the GET routes of the browser page and answers each from the table that pageFiles()
 * returns. The table is searched by name at request time, so a file missing from it gives a 500 on
 * the routes that use it, while the others still work.
 */
#include "service/routes_page.h"

#include <string>

namespace kel::service {
namespace {

// The answer with file's bytes, or 500 when the build left the file out.
HttpAnswer pageFile(std::string_view name, std::string_view type) {
  for (const auto& file : pageFiles()) {
    if (file.name != name) continue;
    HttpAnswer answer;
    answer.body = std::string(file.bytes);
    answer.contentType = std::string(type);
    answer.headers = {{"Content-Security-Policy", std::string(kPagePolicy)},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Referrer-Policy", "no-referrer"},
                      {"Cache-Control", "no-cache"}};
    return answer;
  }
  return errorAnswer(500, "the page's file " + std::string(name) + " is not in this build");
}

Route pageRoute(std::string path, std::string_view file, std::string_view type) {
  // The handler outlives this call and keeps views, not copies: file and type must point at
  // storage that lasts, as the string literals in pageRoutes do.
  return {"GET", std::move(path),
          [file, type](const RouteCall& call) { call.answer(pageFile(file, type)); }};
}

}  // namespace

std::vector<Route> pageRoutes() {
  constexpr std::string_view kHtml = "text/html; charset=utf-8";
  return {
      pageRoute("/", "index.html", kHtml),
      pageRoute("/try", "index.html", kHtml),
      pageRoute("/try/page.js", "page.js", "text/javascript; charset=utf-8"),
      pageRoute("/try/worklet.js", "worklet.js", "text/javascript; charset=utf-8"),
      pageRoute("/try/page.css", "page.css", "text/css; charset=utf-8"),
      pageRoute("/try/icon.svg", "icon.svg", "image/svg+xml"),
  };
}

}  // namespace kel::service
