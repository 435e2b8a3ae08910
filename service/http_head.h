// A request head as the front end takes it: the request a parsed head names (method, path,
// query, fields) for the handler, or the refusal the front end answers itself before any
// handler sees it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>

#include "service/http_front.h"

namespace kel::service {

struct HeadRefusal {
  int status = 400;
  std::string reason;
};

// Fills request from head; a refusal instead when the head breaks HTTP/1.1's rules on Host, has
// a target without a path, or has more than maxHeadLines lines.
std::optional<HeadRefusal> takeHead(const boost::beast::http::request_header<>& head,
                                    std::size_t maxHeadLines, HttpRequest& request);

}  // namespace kel::service
