// The parts of the service built on top of the main thread (configuration protocol, channel
// sessions table with the engine, ...) register themselves with it here, once, before the first
// main thread is created.
#pragma once

namespace varn {

void RegisterServiceParts();

}  // namespace varn
