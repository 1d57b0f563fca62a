#pragma once
// Result of every inter-process client operation.
#include <cstdint>
#include <string>

namespace Korvane
{
namespace IPC
{
class IPCErrorCode
{
public:
    IPCErrorCode() = default;
    IPCErrorCode(int32_t code_, std::string message_ = std::string()) : code(code_), message(std::move(message_)) {}
    virtual ~IPCErrorCode() = default;

    int32_t code = 0;
    std::string message;

    bool IsSuccess() const { return code == 0; }
    // The process-wide success result {0, ""}.
    static const IPCErrorCode& Success();
};
} // namespace IPC
} // namespace Korvane
