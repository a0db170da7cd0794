#include "host/signaling/udppolicy.h"

#include "common/log.h"
#include "host/signaling/signaler.h"

namespace quor {

SessionIce sessionICE(const std::vector<IceServer>& servers, bool /*turn*/) { return SessionIce{servers, ""}; }

void tellStartOver(signaler* sig, std::string_view reason) {
  logPrintf("start over: %s -- the phone is told to make a new connection", reason);
  if (sig) {
    sigMsg m;
    m.Type = "norestart";
    sig->send(m);
  }
}

}  // namespace quor
