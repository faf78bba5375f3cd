// A quit asked for with the sheet open goes through the draft and the sheet's close, and ends
// the program once; while a setup operation runs nothing quits.
#include <gtest/gtest.h>

#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "ZendriftController/App/Qt/DeferredQuit.hpp"

namespace zd::controller::testing {
namespace {

TEST_F(AppModelTest, AQuitWithTheSheetOpenEndsOnceTheSheetCloses) {
    start();  // nothing saved: the wizard is shown
    ASSERT_TRUE(model->setup().showSetup());
    int quits = 0;
    auto watch = watchDeferredQuit(model, [&] { ++quits; });

    // A setup operation runs: nothing quits, the model says to wait.
    model->setup().setSetupBusy(true);
    model->setup().requestQuit();
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(model->setup().setupMessage(), Setup::quitWhileBusyText);
    EXPECT_TRUE(model->setup().showSetup());
    model->setup().setSetupBusy(false);

    model->setup().requestQuit();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(model->setup().showSetup());
    EXPECT_FALSE(model->setup().quitAfterSetup());
    EXPECT_TRUE(readRaw("setup-draft.json")) << "the draft is kept for the next start";
    EXPECT_EQ(shell->terminations, 0) << "the sheet's close ends the program, not the shell's request";

    // A later sheet that closes ends nothing.
    model->setup().openConfiguration(false);
    ASSERT_TRUE(model->setup().showSetup());
    model->setup().closeConfiguration(false);
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace zd::controller::testing
