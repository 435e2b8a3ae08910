/*
 * Matches a request's path and method against a table of routes and runs the handler of the first
 * that fits. Routes and error shapes are tried in the order they were added, so an earlier entry
 * wins over a later one that would match too. When no route takes the request, the methods
 * gathered on the way decide between a 404 and a 405. The free functions at the end build answers,
 * and the upload head, from plain values.
 */
#include "service/routes.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "service/job_policy.h"
#include "service/json_text.h"
#include "service/utf8.h"

namespace kel::service {
namespace {

constexpr std::size_t kMaxNameLength = 64;

// HEAD is answered wherever GET is, with GET's head.
bool serves(const Route& route, std::string_view method) {
  return route.method == method || (method == "HEAD" && route.method == "GET");
}

// A name the path may give in a {name} segment: a model's, for one.
bool isName(std::string_view text) {
  // The text comes without its slash, so a path that stops at the slash gives an empty name, which
  // is refused.
  if (text.empty() || text.size() > kMaxNameLength) return false;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && c != '-' && c != '_' && c != '.' && c != ':') return false;
  }
  return true;
}

// Whether path matches pattern; the {id} or {name} segment goes to id.
bool matches(std::string_view pattern, std::string_view path, std::string& id) {
  // Each round compares one segment with its leading slash; the search starts at 1 to skip that
  // slash. "/1/job/{id}" is taken as "/1", "/job" and "/{id}".
  while (!pattern.empty() && !path.empty()) {
    const auto patternEnd = pattern.find('/', 1);
    const auto pathEnd = path.find('/', 1);
    const std::string_view want = pattern.substr(0, patternEnd);
    const std::string_view have = path.substr(0, pathEnd);
    if (want == "/{id}") {
      if (!isJobId(have.substr(1))) return false;
      // Set before the rest of the path is compared, so id may be filled even when the match then
      // fails; callers pass a fresh string for each route.
      id = have.substr(1);
    } else if (want == "/{name}") {
      if (!isName(have.substr(1))) return false;
      id = have.substr(1);
    } else if (want != have) {
      return false;
    }
    pattern =
        patternEnd == std::string_view::npos ? std::string_view{} : pattern.substr(patternEnd);
    path = pathEnd == std::string_view::npos ? std::string_view{} : path.substr(pathEnd);
  }
  // Both must run out together: "/healthz/" leaves a "/" over and does not match "/healthz".
  return pattern.empty() && path.empty();
}

// The first query parameter whose name or value is not UTF-8, named for an answer; nothing
// when all are.
std::optional<std::string> queryNotUtf8(const HttpRequest& request) {
  for (const auto& [name, value] : request.params()) {
    // The name is checked before the value, because the second message quotes it.
    if (!isUtf8(name)) return "a query parameter's name is not UTF-8 text";
    if (!isUtf8(value)) return "the query parameter '" + name + "' is not UTF-8 text";
  }
  return std::nullopt;
}

}  // namespace

// Neither this nor dispatch takes a lock, so the tables must be complete before requests are
// served.
void Router::add(std::vector<Route> routes) {
  for (auto& route : routes) routes_.push_back(std::move(route));
}

void Router::shapeErrors(std::string prefix, ErrorShape shape) {
  shapes_.emplace_back(std::move(prefix), std::move(shape));
}

HttpAnswer Router::error(const HttpRequest& request, int status, const std::string& message,
                         const std::string& param) const {
  for (const auto& [prefix, shape] : shapes_) {
    if (request.path.starts_with(prefix)) return shape(status, message, param);
  }
  // The native shape has no place for param, so it is dropped here.
  return errorAnswer(status, message);
}

HttpAnswer Router::failed(const HttpRequest& request) const {
  return error(request, 500, "the service failed to handle the request");
}

void Router::dispatch(const std::shared_ptr<HttpExchange>& exchange) const {
  const HttpRequest& request = exchange->request();
  if (const auto refusal = queryNotUtf8(request)) {
    return exchange->answer(error(request, 400, *refusal));
  }
  std::string allowed;
  const auto allow = [&allowed](const std::string& method) {
    if (allowed.find(method) == std::string::npos)
      allowed += (allowed.empty() ? "" : ", ") + method;
  };
  for (const Route& route : routes_) {
    std::string id;
    if (!matches(route.path, request.path, id)) continue;
    if (serves(route, request.method)) return route.handler(RouteCall{exchange, std::move(id)});
    // The path fits but the method does not, so the method is noted and the search goes on, as a
    // later route may take the same path. A POST to a path with just a GET route ends with "GET,
    // HEAD".
    allow(route.method);
    if (route.method == "GET") allow("HEAD");
  }
  // Each route whose path matched has added its method, so an empty list means that the path
  // itself is unknown.
  if (allowed.empty()) return exchange->answer(errorAnswer(404, "not found"));
  HttpAnswer answer = errorAnswer(405, "the path takes " + allowed + " only");
  answer.headers.emplace_back("Allow", allowed);
  exchange->answer(std::move(answer));
}

// The view points into routes_, so it holds only until that table changes. A known path asked with
// a method it does not take is also "other".
std::string_view Router::routeOf(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_) {
    std::string id;
    if (serves(route, method) && matches(route.path, path, id)) return route.path;
  }
  return "other";
}

HttpAnswer jsonAnswer(int status, std::string document, std::string reason) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = std::move(document);
  answer.reason = std::move(reason);
  return answer;
}

HttpAnswer errorAnswer(int status, const std::string& error) {
  return jsonAnswer(status, jsonText(nlohmann::ordered_json{{"error", error}}), error);
}

UploadHead uploadHead(const HttpRequest& request) {
  UploadHead head;
  // Set only when the header was sent, so that a missing length is not mistaken for an empty one.
  if (request.hasHeader("Content-Length")) head.contentLength = request.header("Content-Length");
  head.transferEncoding = request.header("Transfer-Encoding");
  head.contentType = request.header("Content-Type");
  return head;
}

}  // namespace kel::service
