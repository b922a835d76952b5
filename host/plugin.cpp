#include "plugin.hpp"

Plugin::~Plugin()
{
    unload();
}

std::string Plugin::last_error() const
{
    char text[256] = "";
    e_.error_string(text, sizeof text);
    return text[0] ? text : "unknown failure";
}
