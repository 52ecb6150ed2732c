// Test support: the desktop as `deskctl desktop --json` reports it, and finding objects in it.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/programs.h"

namespace testsupport {

// The objects of the desktop of the current WKS_HOME, in tree order.
inline nlohmann::json DesktopObjects()
{
    ProgramResult shown = RunProgram(Program("deskctl"), {"desktop", "--json"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    return nlohmann::json::parse(shown.out)["objects"];
}

// The first object whose field has the value, or null. Points into `objects`.
inline const nlohmann::json *FindObject(const nlohmann::json &objects, const std::string &field,
                                        const nlohmann::json &value)
{
    for (const auto &object : objects)
        if (object[field] == value)
            return &object;
    return nullptr;
}

} // namespace testsupport
