#pragma once

// A walkthrough in real mode over the simulated world: the session's controller runs in the
// world's folders and environment, from a first start (no saved configuration, so the wizard
// leads).

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "Tests/EndToEnd/Pairing/EndToEndWorld.hpp"
#include "Tests/Walkthrough/WalkthroughSession.hpp"

namespace zd::testing {

class RealWorldWalkthrough : public EndToEndWorld {
protected:
    // runtime: the snapshot folder's name.
    explicit RealWorldWalkthrough(std::string runtime) : session(std::move(runtime)) {}

    void SetUp() override {
        // A world that failed to start has failed the test already: the body must not run, and a
        // skip after a failure does not stop it.
        if (!enterWorld()) {
            if (HasFailure()) FAIL() << reason;
            GTEST_SKIP() << reason;
        }
        ZD_OPEN_WALKTHROUGH(session);
        std::filesystem::remove(storageRoot() / "configuration.json");
        auto env = environment();
        env.erase("QT_QPA_PLATFORM");
        env.erase("XDG_RUNTIME_DIR");
        session.extraEnvironment = env;
        session.useDataHome(dataHome());
    }

    WalkthroughSession session;
};

}  // namespace zd::testing
