#pragma once
// The message client of the install helper over the messaging layer. Messages are dictionaries
// {"source": string, "message": data}; replies carry their text in "message". Connects to the
// service "com.Korvane." + service name. One calling thread; handlers run on the layer's thread
// and touch only the shared state record. Destruction disconnects.
#include "IMessageClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Korvane
{
namespace IPC
{
class IPCClient : public IMessageClient
{
public:
    using MessageCallback = std::function<void(const std::string&)>;

    // timeoutMs: longest wait for a reply, 0 without limit. privileged: accept only a service
    // running as root. connectNow: connect during construction.
    IPCClient(const std::string& source, const std::string& serviceName, MessageCallback callback, int32_t timeoutMs,
              bool privileged, bool connectNow);
    ~IPCClient() override;
    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) override;
    IPCErrorCode WaitForReply(std::string& reply) override;
    IPCErrorCode ConnectIfNeeded(bool& newConnection) override;
    IPCErrorCode Reconnect() override;

    bool IsConnected() const;

    struct State;

private:
    // Shared start of both sends: refuses while a reply is pending, connects when asked, and
    // tells whether there is a connection to send on.
    IPCErrorCode PrepareSend(bool connectFirst);
    IPCErrorCode Connect();
    void Disconnect();

    std::shared_ptr<State> state;
};
} // namespace IPC
} // namespace Korvane
