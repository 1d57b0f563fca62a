// The updater's entry point: runs the application's message loop, then relaunches the product
// when the update asked for it.
#include "CLog.h"
#include "DisplayPreparation.h"
#include "JUCEUpdaterApplication.h"
#include "Relaunch.h"

namespace
{
juce::JUCEApplicationBase* CreateApplication()
{
    return new Korvane::Updater::JUCEUpdaterApplication();
}
} // namespace

int main(int argc, char* argv[])
{
    // The window's status lines are worth seeing whenever the log is switched on.
    CLog::GetInstance()->SetThreshold("ui", LOG_NOTICE);

    Korvane::Updater::PrepareDisplay();
    Korvane::Updater::SetProcessArguments(argc, argv);
    juce::JUCEApplicationBase::createInstance = &CreateApplication;
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    Korvane::Updater::RelaunchIfRequested(Korvane::Updater::RelaunchRequested(),
                                          Korvane::Updater::RelaunchArguments());

    CSingleton<CLog>::GetInstance();
    CSingleton<CLog>::DestroyInstance();
    return 0;
}
