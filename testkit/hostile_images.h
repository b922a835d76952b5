// The hostile files of the regression corpus (tests/regress), for the tests
// that run many sessions over them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NamedImage {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Every .pcx and .dcx file at the top of the regression corpus, by name.
std::vector<NamedImage> hostile_images();
