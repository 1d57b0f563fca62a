#pragma once
// Replays the stored inputs of one fuzz target (tests/regression/data/<target>/) through the
// target's own entry point: an input that used to crash, hang or trip a sanitizer fails the
// test again if the fault comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace Regression
{
inline std::vector<std::string> StoredInputs(const std::string& target)
{
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TEST_SOURCE_DIR) + "/regression/data/" + target))
        paths.push_back(entry.path().string());
    return paths;
}

inline std::string ReadInput(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void ReplayAll(const std::string& target)
{
    const std::vector<std::string> inputs = StoredInputs(target);
    ASSERT_FALSE(inputs.empty()) << target;
    for (const std::string& path : inputs)
    {
        SCOPED_TRACE(path);
        const std::string input = ReadInput(path);
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
}
} // namespace Regression
