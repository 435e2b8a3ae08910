// The page that tries the service from a browser, without a key (the page asks for one):
//
//   GET /, GET /try                                  the page
//   GET /try/page.js, /try/page.css, /try/icon.svg   its script, style and icon
//   GET /try/worklet.js                              its microphone worklet, for listening live
//
// Its files (service/page) are built into the binary; nothing is read from disk. The page
// sends POST /v1/audio/transcriptions to its own origin with the key the user types, or opens
// the WebSocket /v1/realtime there to listen live. Every file is served with a
// Content-Security-Policy that lets the page load only its own script and style, connect only to
// its own origin (its WebSocket included) and be framed by no one, and with nosniff. --no-page
// leaves these routes out.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "service/routes.h"

namespace kel::service {

struct PageFile {
  std::string_view name;  // relative to service/page
  std::string_view bytes;
};

// The files of service/page, as they were at build time (page_files.cpp, made by embed.cmake).
std::span<const PageFile> pageFiles();

// The policy every file of the page is served with.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "media-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::vector<Route> pageRoutes();

}  // namespace kel::service
