// The HTTP face of the events service: routes every request of the server to the service, reads
// bodies itself up to the service's MaxBodyBytes, and answers whatever the HTTP layer refuses on
// its own (a bad request line, a late request, too many header lines, a target too long) in JSON
// as well.
#pragma once

#include "events_service.h"
#include "guarded_server.h"

namespace httpevents {

// The service must outlive the server's workers.
void ServeEvents(GuardedServer& server, EventsService& service);

}  // namespace httpevents
