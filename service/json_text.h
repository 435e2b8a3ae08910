// The one way the service writes JSON. Client bytes reach documents (a form's part name echoed
// in a refusal, a phrase list, a file name), and the library's own writer throws on text that is
// not UTF-8: here such bytes become U+FFFD instead, so writing a document never throws on what a
// client sent.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kel::service {

template <class Json>
std::string jsonText(const Json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kel::service
