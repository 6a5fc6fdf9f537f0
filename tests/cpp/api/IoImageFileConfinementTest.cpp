// Copy, move and delete of a manifest set laid out by an attacker, through the facade: a
// frame name or a target that reaches outside its folder is an error naming it, and nothing
// outside is read, written, renamed or deleted.
#include "api/IoImageFile.h"

#include "support/HostileLayouts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

using Kiv::IoImageFile;

namespace {

void expectRefusedOrFalse(const std::function<bool()>& operation, const char* reason)
{
    if (!reason) {
        EXPECT_FALSE(operation());
        return;
    }
    try {
        EXPECT_FALSE(operation()) << "accepted";
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("refused"), std::string::npos) << message;
        EXPECT_NE(message.find(reason), std::string::npos) << message;
    }
}

} // namespace

TEST(IoImageFileConfinement, SetOperationsStayInsideTheirFolders)
{
    namespace fs = std::filesystem;
    for (const vxqtest::HostileLayout& layout : vxqtest::hostileLayouts()) {
        SCOPED_TRACE(layout.label);
        vxqtest::HostileSet set(layout);
        const auto setBefore = vxqtest::HostileSet::snapshot(set.path("set"));
        const auto targetBefore = vxqtest::HostileSet::snapshot(set.path("dst"));
        std::vector<std::pair<const char*, std::function<bool()>>> operations{
            {"copy", [&] { return IoImageFile::copyFile(set.manifest(), set.target(), true); }},
            {"move", [&] { return IoImageFile::moveFile(set.manifest(), set.target()); }},
        };
        if (!layout.targetSide)
            operations.push_back({"delete", [&] { return IoImageFile::deleteFile(set.manifest()); }});
        for (const auto& [operation, run] : operations) {
            SCOPED_TRACE(operation);
            expectRefusedOrFalse(run, layout.reason);
            EXPECT_TRUE(set.outsideUntouched());
            EXPECT_EQ(vxqtest::HostileSet::snapshot(set.path("set")), setBefore);
            EXPECT_EQ(vxqtest::HostileSet::snapshot(set.path("dst")), targetBefore);
        }
    }
}
