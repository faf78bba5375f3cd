// The test program signs itself as the agent, so the processes it forks are trusted copies of the
// same build, as a second serving agent would be.
#include "Platform/CodeIdentity.hpp"
#include "zendrift-native/Agent/Trust.hpp"

ZD_CODE_SIGNATURE(ZD_AGENT_SIGNING_IDENTIFIER, "");
