// Load-time set-up of the shared library: the network layer is started once, before any thread
// of the host can call in, and stopped when the library is unloaded. A library that could not
// start it still loads; its sessions then fail to open and every call reports that step.
#include "platform/http.h"

namespace {

struct NetworkLayer {
  // Not examined here: a failed start is reported by every openSession, which asks again.
  NetworkLayer() { static_cast<void>(kel::platform::startNetwork()); }
  ~NetworkLayer() { kel::platform::stopNetwork(); }
  NetworkLayer(const NetworkLayer&) = delete;
  NetworkLayer& operator=(const NetworkLayer&) = delete;
};

const NetworkLayer networkLayer;

}  // namespace
