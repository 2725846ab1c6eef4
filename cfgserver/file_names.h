// Names that configuration clients send for files beside the program or in the scenarios folder.
#pragma once

#include "platform/files.h"

namespace varn {

using platform::IsPlainFileName;

}  // namespace varn
