#pragma once
// Runs the real updater binary for the end-to-end tests: standard output and error go to a
// file, extra environment variables are added to the test's own environment.
#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace E2E
{
class UpdaterProcess
{
public:
    UpdaterProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                   const std::string& outputFile);
    ~UpdaterProcess();

    // Waits for the process to end; false when it is still running after the timeout.
    bool Wait(std::chrono::milliseconds timeout);
    // Waits until the output contains text or the process has ended; true when it contains it.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    bool Running();
    // Exit status; -1 when killed by a signal or still running.
    int Status() const { return status; }
    std::string Output() const;
    void Kill();

private:
    pid_t pid = -1;
    bool ended = false;
    int status = -1;
    std::string outputFile;
};

std::string UpdaterPath();
} // namespace E2E
