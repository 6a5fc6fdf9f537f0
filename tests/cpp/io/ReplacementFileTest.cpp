// Replacing a file through a temporary beside it: the old file stays whole until commit, no
// temporary outlives its writer, and the clearing of stale ones spares a live writer's.
#include "io/ReplacementFile.h"

#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

using Kiv::ReplacementFile;
using vxqtest::readText;
using vxqtest::writeText;

namespace {

// Counts the entries directly in the folder whose names contain the temporary marker, whichever
// file they belong to. A folder that does not exist throws.
std::size_t temporariesIn(const std::string& folder)
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().filename().string().find(".vxq-tmp-") != std::string::npos ? 1 : 0;
    return count;
}

} // namespace

TEST(ReplacementFile, OldContentsStayUntilCommit)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("m.json");
    writeText(path, "old");
    ::chmod(path.c_str(), 0640);
    {
        // The temporary exists while the writer is open, and readers of the path see "old" until
        // commit puts the new file in place.
        ReplacementFile file(path);
        file.write("new contents", 12);
        EXPECT_EQ(readText(path), "old");
        EXPECT_EQ(temporariesIn(dir.file("")), 1u);
        file.commit();
    }
    EXPECT_EQ(readText(path), "new contents");
    struct stat status {};
    ::stat(path.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0640u); // the old file's permissions carry over
    EXPECT_EQ(temporariesIn(dir.file("")), 0u);

    // Given up (an error, an exception): the old file is kept and the temporary removed.
    {
        // Leaving the scope without commit is what abandons the replacement; the destructor does
        // the clearing.
        ReplacementFile file(path);
        file.write("half", 4);
    }
    EXPECT_EQ(readText(path), "new contents");
    EXPECT_EQ(temporariesIn(dir.file("")), 0u);

    // The temporary is created beside its target, so a missing folder already fails in the
    // constructor.
    EXPECT_THROW(ReplacementFile(dir.file("missing/m.json")), std::system_error);
}

TEST(ReplacementFile, ALinkKeepsPointingAtTheReplacedFile)
{
    vxqtest::TempDir dir;
    std::filesystem::create_directories(dir.file("real"));
    writeText(dir.file("real/m.json"), "old");
    // The relative target is resolved from the link's own folder, not from the working directory.
    std::filesystem::create_symlink("real/m.json", dir.file("link.json"));
    ReplacementFile file(dir.file("link.json"));
    file.write("new", 3);
    file.commit();
    // Renaming onto the link's path would replace the link with a plain file and leave real/m.json
    // old, so both are checked.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.json")));
    EXPECT_EQ(readText(dir.file("real/m.json")), "new");
}

TEST(ReplacementFile, OnlyTemporariesOfDeadWritersAreCleared)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("m.json");
    writeText(path, "old");
    // This name carries the target's name and the marker, but no writer holds a lock on it. The
    // next two files each miss one part: one belongs to another target, the other lacks the
    // marker.
    writeText(dir.file(".m.json.vxq-tmp-00000000dead0000"), "left by a killed writer");
    writeText(dir.file(".other.json.vxq-tmp-00000000dead0000"), "another file's");
    writeText(dir.file("m.json.bak"), "not a temporary");
    ReplacementFile live(path); // holds its lock
    // Exactly one is removed, although the live writer's temporary belongs to the same target.
    EXPECT_EQ(ReplacementFile::removeStaleTemporaries(path), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.file(".m.json.vxq-tmp-00000000dead0000")));
    EXPECT_TRUE(std::filesystem::exists(live.temporaryPath()));
    EXPECT_TRUE(std::filesystem::exists(dir.file(".other.json.vxq-tmp-00000000dead0000")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("m.json.bak")));
    // The spared writer must still be able to finish its replacement after the clearing.
    live.write("new", 3);
    live.commit();
    EXPECT_EQ(readText(path), "new");
}
