// Routes: each API is a table of method, path and handler (routes_native.h, routes_health.h),
// and one Router serves them all. To add a route, add an entry to its API's table:
//
//   {"GET", "/1/job/status/{id}", [this](const RouteCall& call) { status(call); }},
//
// A path is matched segment by segment; a segment `{id}` matches a job id (32 lower-case hex
// digits) and is handed to the handler as call.id; a segment `{name}` matches up to 64 letters,
// digits and "-_.:" (a model's name) and is handed over the same way. A path that matches no
// route is 404; one that matches a route of another method is 405 with Allow. HEAD is served
// wherever GET is: the front end sends GET's answer without its body.
//
// Handlers run on a blocking-work thread of the front end (they may call the store) and answer
// through call.exchange, now or later (a parked result request). Before any handler, a query
// whose parameters are not UTF-8 is refused (400, naming the parameter). Whatever a handler
// throws, now or in what it leaves to run later, the front end catches: the client is answered
// failed(), a 500 in its API's shape, and the process goes on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http_front.h"
#include "service/upload.h"

namespace kel::service {

struct RouteCall {
  std::shared_ptr<HttpExchange> exchange;
  std::string id;  // the {id} or {name} of the path, when it has one

  const HttpRequest& request() const { return exchange->request(); }
  void answer(HttpAnswer answer) const { exchange->answer(std::move(answer)); }
};

using RouteHandler = std::function<void(const RouteCall&)>;
// An error answer in an API's own shape: status, the message, and the parameter at fault (when
// one is).
using ErrorShape =
    std::function<HttpAnswer(int status, const std::string& message, const std::string& param)>;

struct Route {
  std::string method;
  std::string path;  // "/healthz", "/1/job/{id}"
  RouteHandler handler;
};

class Router {
 public:
  void add(std::vector<Route> routes);
  // The errors of the paths that begin with prefix ("/v1/") have shape; the others, the native
  // {"error"}.
  void shapeErrors(std::string prefix, ErrorShape shape);
  // Finds the request's route and runs its handler, or answers 404 or 405.
  void dispatch(const std::shared_ptr<HttpExchange>& exchange) const;
  // The path of the route a request goes to ("/1/job/status/{id}"), or "other": a label of the
  // metrics that stays few.
  std::string_view routeOf(std::string_view method, std::string_view path) const;
  // The answer to a request whose handling threw: a 500 in the shape of its path's API.
  HttpAnswer failed(const HttpRequest& request) const;

 private:
  HttpAnswer error(const HttpRequest& request, int status, const std::string& message,
                   const std::string& param = {}) const;

  std::vector<Route> routes_;
  std::vector<std::pair<std::string, ErrorShape>> shapes_;
};

// A JSON document (serialised) with status; reason is for the log.
HttpAnswer jsonAnswer(int status, std::string document, std::string reason = {});
// What an upload's receiver judges of a request's head: its length, coding and form type.
UploadHead uploadHead(const HttpRequest& request);

// The service's error shape: {"error": "<why>"} with status, the reason logged the same.
HttpAnswer errorAnswer(int status, const std::string& error);

}  // namespace kel::service
