// The transfer's response handling: the input's first byte chooses the resume offset, the rest
// is replayed byte for byte as the server's whole answer (status line, header fields, body).
#include "FuzzSupport.h"
#include "HttpTransfer.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

using namespace Korvane::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::ReplayServer& server = Fuzz::SharedServer();
    server.SetReply(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    const int64_t offsets[] = {0, 1, 100, 32768, 1048576, INT64_MAX / 2, INT64_MAX};
    const int64_t offset = offsets[data[0] % (sizeof offsets / sizeof offsets[0])];

    HttpTransfer transfer;
    transfer.SetResumeOffset(offset);
    transfer.Request("http://127.0.0.1:" + std::to_string(server.Port()) + "/files/Setup.pkg", {});
    if (!transfer.IsOk())
    {
        if (transfer.GetState() == TransferState::Idle || transfer.GetState() == TransferState::Complete)
            abort();
        return 0;
    }
    std::ostringstream out;
    int64_t total = 0;
    while (transfer.CanRead())
    {
        const int64_t n = transfer.ReadChunk(out);
        if (n < 0 || n > static_cast<int64_t>(HttpTransfer::ChunkSize))
            abort();
        total += n;
        if (n == 0)
            break;
    }
    // When reading has ended the outcome is settled.
    if (!transfer.CanRead() && transfer.GetState() == TransferState::Idle && total > 0)
        abort();
    transfer.GetProgress();
    transfer.GetTotalSize();
    return 0;
}
