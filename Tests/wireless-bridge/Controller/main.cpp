// A stand-in for the controller program, signed as the build says (or not at all), that waits to
// be ended as a running controller would.
#include <unistd.h>

#include "Platform/CodeIdentity.hpp"

#ifdef ZD_TEST_SIGNATURE_IDENTIFIER
ZD_CODE_SIGNATURE(ZD_TEST_SIGNATURE_IDENTIFIER, ZD_TEST_SIGNATURE_TEAM);
#endif

int main() {
    for (;;) ::pause();
}
