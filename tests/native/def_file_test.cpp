// The module definition file against the one list of entries: every listed
// export at its ordinal, and nothing else exported.
#include "pcxplugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::map<std::string, int> listed_entries()
{
    std::map<std::string, int> m;
#define LISTED(ord, name, field, result, cc, params) m[#name] = ord;
    PCX_ENTRY_LIST(LISTED)
#undef LISTED
    return m;
}

// The EXPORTS lines of the .def file as name -> ordinal; a line that is not
// exactly "name @ordinal" is reported under its own text with ordinal -1.
std::map<std::string, int> def_entries(const std::filesystem::path &def, std::string &library)
{
    std::ifstream in(def);
    std::map<std::string, int> m;
    std::string line;
    bool exports = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, second, rest;
        if (!(words >> first))
            continue;
        if (first == "LIBRARY") {
            words >> library;
            continue;
        }
        if (first == "EXPORTS") {
            exports = true;
            continue;
        }
        if (!exports || !(words >> second) || second.size() < 2 || second[0] != '@' || (words >> rest)) {
            m[line] = -1;
            continue;
        }
        size_t used = 0;
        int ord = std::stoi(second.substr(1), &used);
        m[first] = used + 1 == second.size() ? ord : -1;
    }
    return m;
}

TEST(DefFile, ExportsExactlyTheListedEntriesAtTheirOrdinals)
{
    const auto def = std::filesystem::path(__FILE__).parent_path() / "../../Pcx/Pcx/pcxread.def";
    ASSERT_TRUE(std::filesystem::exists(def)) << def;
    std::string library;
    const auto inDef = def_entries(def, library);
    const auto listed = listed_entries();
    EXPECT_EQ(library, "\"pcxread.dll\"");
    for (const auto &[name, ord] : listed) {
        auto it = inDef.find(name);
        if (it == inDef.end())
            ADD_FAILURE() << name << " @" << ord << " is missing from the .def file";
        else
            EXPECT_EQ(it->second, ord) << name;
    }
    for (const auto &[name, ord] : inDef)
        EXPECT_TRUE(listed.count(name)) << "the .def file exports " << name << " @" << ord << ", not in the list";
    EXPECT_EQ(listed.size(), 18u);
    for (const auto &[name, ord] : listed)
        EXPECT_TRUE(ord >= PCX_ORD_BASE && ord <= PCX_ORD_LAST) << name;
}

}  // namespace
