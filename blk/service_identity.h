// The identity the server gives this service at registration. The main thread sets it
// (TBLK::SetIdentity) from the registration reply and the service data update.
#pragma once

#include <cstdint>

namespace varn {

struct ServiceIdentity {
    int32_t OwnId = -1;  // a node whose owner equals it is this service's
    int32_t ServiceNumber = 0;
    int32_t DefaultAONIndex = -1;
    int32_t DefaultCategory = -1;
};

}  // namespace varn
