// Relaunch target for the tests: appends its arguments (program name included), one per line,
// to the file named by RECORD_ARGV_FILE, then exits with status 0.
#include <cstdlib>
#include <fstream>

int main(int argc, char* argv[])
{
    const char* file = std::getenv("RECORD_ARGV_FILE");
    if (file == nullptr || *file == '\0')
        return 3;
    std::ofstream out(file, std::ios::app);
    for (int i = 0; i < argc; ++i)
        out << argv[i] << '\n';
    return out ? 0 : 4;
}
