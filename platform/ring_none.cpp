// No queue of requests: a build without liburing, or for Windows, makes every request alone.
#include "platform/together.h"

namespace filecsv {

const RingCalls* system_ring() { return nullptr; }

}  // namespace filecsv
