/*
 * Starts the updater binary with posix_spawn, sending its standard output and error to one file
 * and reading its input from /dev/null, with the given variables laid over the test's own
 * environment. Running polls the child without blocking and records its exit status once; after
 * that, ended stops every further waitpid. Wait and WaitForOutput poll Running every 20 ms until a
 * steady-clock deadline. Kill and the destructor reap a child that is still running.
 */
#include "UpdaterProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace E2E
{
std::string UpdaterPath()
{
    // TEST_BINARY_DIR must expand to a string literal so the two parts join at compile time.
    return TEST_BINARY_DIR "/bin/updater";
}

UpdaterProcess::UpdaterProcess(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment, const std::string& outputFile_)
    : outputFile(outputFile_)
{
    std::vector<std::string> argvStrings;
    argvStrings.push_back(UpdaterPath());
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    // These pointers point into argvStrings, which must stay unchanged until posix_spawn has used
    // them.
    std::vector<char*> argv;
    for (std::string& s : argvStrings)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);

    // A map keyed by name lets a given variable replace an inherited one with the same name;
    // inherited entries without '=' are dropped.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry(*e);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& kv : environment)
        merged[kv.first] = kv.second;
    std::vector<std::string> envStrings;
    for (const auto& kv : merged)
        envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& s : envStrings)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // This runs after descriptor 1 is opened, so standard error shares the output file; in the
    // other order it would copy the test's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and does not set errno.
    if (rc != 0)
        throw std::runtime_error("cannot start " + UpdaterPath());
}

UpdaterProcess::~UpdaterProcess()
{
    if (!ended)
        Kill();
}

bool UpdaterProcess::Running()
{
    if (ended)
        return false;
    int raw = 0;
    // With WNOHANG the call returns pid only once the child has ended; every other result counts
    // as still running.
    const pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid)
    {
        ended = true;
        // A death by signal stores -1, the same value status holds before the end.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return false;
    }
    return true;
}

bool UpdaterProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool UpdaterProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (Output().find(text) != std::string::npos)
            return true;
        // The output is checked once more after the end, since the text may have been written
        // between the first read and the exit.
        if (!Running() || std::chrono::steady_clock::now() > deadline)
            return Output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string UpdaterProcess::Output() const
{
    std::ifstream in(outputFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void UpdaterProcess::Kill()
{
    if (!Running())
        return;
    ::kill(pid, SIGKILL);
    int raw = 0;
    waitpid(pid, &raw, 0);
    ended = true;
    status = -1;
}
} // namespace E2E
