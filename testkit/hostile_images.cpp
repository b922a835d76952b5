#include "hostile_images.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

std::vector<NamedImage> hostile_images()
{
    std::vector<NamedImage> out;
    for (const auto &entry : std::filesystem::directory_iterator(PCX_REGRESS_DIR)) {
        std::string ext = entry.path().extension().string();
        if (ext != ".pcx" && ext != ".dcx")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out.push_back({entry.path().filename().string(),
                       std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
    }
    std::sort(out.begin(), out.end(), [](const NamedImage &a, const NamedImage &b) { return a.name < b.name; });
    return out;
}
