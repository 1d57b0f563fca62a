#include "IPCErrorCode.h"

namespace Korvane
{
namespace IPC
{
const IPCErrorCode& IPCErrorCode::Success()
{
    static const IPCErrorCode success(0, "");
    return success;
}
} // namespace IPC
} // namespace Korvane
