// The updater window in-process, against a local resources server that serves a slow download:
// construction, the start with its window dressing, and the timer following the download.
#include "BuildSettings.h"
#include "GuiTestSupport.h"
#include "ResourcesRequest.h"
#include "TestHttpServer.h"
#include "UpdaterCloseButton.h"
#include "UpdaterLookAndFeel.h"
#include "UpdaterWindow.h"

#include <gtest/gtest.h>

#include <sstream>

using Korvane::Updater::UpdaterCloseButton;
using Korvane::Updater::UpdaterLookAndFeel;
using Korvane::Updater::UpdaterWindow;

namespace
{
// Fixture for the window tests: it installs the updater look and feel as the default and gives
// each test its own local HTTP server and scratch folder for downloads.
class UiWindow : public ::testing::Test
{
protected:
    UiWindow() { juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel); }
    // Runs before the lookAndFeel member is destroyed, so the default never points at a destroyed
    // object.
    ~UiWindow() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    // A release whose file trickles in, so that the download is still running while we look.
    void PublishSlowRelease(const std::string& sku)
    {
        // One mebibyte, large enough that the slowed transfer is still running while the test
        // checks the progress.
        const std::string body(1024 * 1024, 'k');
        server.AddResource("/files/window-test.pkg", body);
        TestSupport::Fault slow;
        slow.bodyDelayMs = 30;
        // The fault is registered for the same path as the file, so only this download is held
        // back, not the JSON description.
        server.SetFault("/files/window-test.pkg", slow);
        std::ostringstream json;
        // The description points at this server's own file by absolute URL and gives the size as a
        // string holding the byte count, 1048576.
        json << "{\"resources\":[{\"product_sku\":\"" << sku << "\",\"permalink\":\"" << server.BaseUrl()
             << "/files/window-test.pkg\",\"version\":\"3.1\",\"resources_site_link\":\"http://127.0.0.1/p\","
             << "\"size\":\"" << body.size() << "\"}]}";
        // The path follows the pattern the manager queries for the given SKU on platform mac with
        // the latest selector.
        server.AddResource("/api/resources/soft/" + sku + "/mac/latest", json.str());
    }

    UpdaterLookAndFeel lookAndFeel;
    TestSupport::TestHttpServer server;
    TestSupport::ScratchDir downloads;
};
} // namespace

TEST_F(UiWindow, ConstructionBuildsAHiddenWindowAndTheEngine)
{
    // Empty server and affinity arguments: the expectations below show the build's default server
    // and no request parameters.
    UpdaterWindow window("SKU1", "", "");
    EXPECT_EQ(window.getName(), "Auto Update");
    EXPECT_TRUE(window.isOnDesktop());
    EXPECT_FALSE(window.isVisible());
    // Before Start the window has a light grey background; Start changes it, as
    // StartDressesTheWindowAndFollowsTheDownload checks.
    EXPECT_EQ(window.getBackgroundColour(), juce::Colour(0xFFD3D3D3));
    EXPECT_NE(window.getCloseButton(), nullptr);
    EXPECT_EQ(window.getMinimiseButton(), nullptr);
    EXPECT_EQ(window.getMaximiseButton(), nullptr);
    EXPECT_EQ(window.GetPanel().getName(), "main");
    EXPECT_EQ(window.GetLogWindow().getName(), "Log window");
    EXPECT_FALSE(window.GetLogWindow().isVisible());
    EXPECT_FALSE(window.relaunch);
    EXPECT_EQ(window.GetRetryCount(), 0);
    // No server given: the build's default; no affinity: no request parameters.
    EXPECT_EQ(window.GetManager().GetServer(), Korvane::BuildSettings::DefaultServer);
    EXPECT_TRUE(window.GetManager().RequestParameters().empty());
    EXPECT_EQ(window.GetManager().GetPlatform(), "mac");
    EXPECT_TRUE(window.GetManager().GetDefinitionsPath().empty());
}

TEST_F(UiWindow, AffinityBecomesTheOnlyRequestParameter)
{
    UpdaterWindow window("SKU1", "http://127.0.0.1:1", "beta");
    EXPECT_EQ(window.GetManager().GetServer(), "http://127.0.0.1:1");
    // A non-empty affinity becomes a single parameter keyed by the affinity header name.
    const std::map<std::string, std::string> expected = {{Korvane::UpdateManager::AffinityHeaderName(), "beta"}};
    EXPECT_EQ(window.GetManager().RequestParameters(), expected);
    EXPECT_EQ(Korvane::UpdateManager::AffinityHeaderName().size(), 12u);
}

TEST_F(UiWindow, StartDressesTheWindowAndFollowsTheDownload)
{
    PublishSlowRelease("WINSKU");
    UpdaterWindow window("WINSKU", server.BaseUrl(), "");
    // Must precede Start so that the download writes into the scratch folder that the fixture
    // cleans up.
    window.GetManager().SetDownloadFolder(downloads.Path());
    window.Start();

    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isUsingNativeTitleBar());
    EXPECT_EQ(window.getTitleBarHeight(), 46);
    EXPECT_TRUE(window.isAlwaysOnTop());
    EXPECT_EQ(window.getBackgroundColour(), juce::Colour(0xFFF7F7F7));
    EXPECT_EQ(window.getContentComponent(), &window.GetPanel());
    EXPECT_EQ(window.GetPanel().getWidth(), 500);
    EXPECT_EQ(window.GetPanel().getHeight(), 120);
    // Sized to fit the panel under the title bar (and inside the frame the look and feel draws).
    const juce::BorderSize<int> frame = window.getContentComponentBorder();
    // Top minus bottom isolates the 46-pixel title bar inside the top border, with the frame's own
    // thickness cancelling out.
    EXPECT_EQ(frame.getTop() - frame.getBottom(), 46);
    EXPECT_EQ(window.getWidth(), 500 + frame.getLeftAndRight());
    EXPECT_EQ(window.getHeight(), 120 + frame.getTopAndBottom());
    ASSERT_NE(window.getCloseButton(), nullptr);
    EXPECT_NE(dynamic_cast<UpdaterCloseButton*>(window.getCloseButton()), nullptr);
    // The custom close button paints with the default look and feel, which here is the
    // UpdaterLookAndFeel installed by the fixture.
    EXPECT_EQ(&window.getCloseButton()->getLookAndFeel(), &juce::LookAndFeel::getDefaultLookAndFeel());
    EXPECT_TRUE(window.isTimerRunning());
    // The window polls the manager every 50 milliseconds while the download runs.
    EXPECT_EQ(window.getTimerInterval(), 50);
    EXPECT_EQ(window.GetPanel().GetMessageLabel().getText(), "Downloading latest version...");
    EXPECT_TRUE(window.GetPanel().GetProgressBar().isVisible());
    EXPECT_FALSE(window.GetPanel().GetQuitButton().isVisible());
    EXPECT_FALSE(window.GetLogWindow().isVisible());

    // The ticks carry the download's progress to the bar.
    ASSERT_TRUE(GuiTest::PumpUntil([&] { return window.GetPanel().GetProgress() > 0.0; }, 5000));
    // A later tick must raise the value again, so the bar follows the running transfer instead of
    // being set only once.
    const double first = window.GetPanel().GetProgress();
    ASSERT_TRUE(GuiTest::PumpUntil([&] { return window.GetPanel().GetProgress() > first; }, 5000));
    // The slowed file has not finished by now, so no tick has reached 1.0.
    EXPECT_LT(window.GetPanel().GetProgress(), 1.0);
    EXPECT_FALSE(window.IsCloseRequested());
    EXPECT_FALSE(window.relaunch);

    // Closing mid-download stops the engine and its job with the window.
    window.Stop();
    // After Stop the timer is off; the test then ends while the server is still trickling the
    // file.
    EXPECT_FALSE(window.isTimerRunning());
}
