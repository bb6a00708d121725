// Finding the running executable through the command path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "moxInt.h"

namespace {

// Runs each case in a fresh directory holding an executable "prog".
class FindExecutable : public ::testing::Test {
protected:
    std::string dir, oldCwd, oldPath;
    bool hadPath = false;
    void SetUp() override
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        char templ[] = "/tmp/moxexeXXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        std::string prog = dir + "/prog";
        FILE *f = fopen(prog.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        chmod(prog.c_str(), 0755);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        const char *path = getenv("PATH");
        hadPath = path != nullptr;
        if (hadPath) {
            oldPath = path;
        }
        MoxInitSubsystems();
    }
    void TearDown() override
    {
        if (hadPath) {
            setenv("PATH", oldPath.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
        unlink((dir + "/prog").c_str());
        rmdir(dir.c_str());
    }
    std::string Found(const char *argv0)
    {
        MoxpFindExecutable(argv0);
        const char *name = Mox_GetNameOfExecutable();
        return name == nullptr ? std::string("<none>") : std::string(name);
    }
};

}  // namespace

TEST_F(FindExecutable, SearchRules)
{
    struct Case {
        const char *path;  // null: unset
        const char *argv0;
        std::string expected;
    } cases[] = {
        {":/bin", "prog", dir + "/prog"},          // empty first element is the current directory
        {nullptr, "prog", dir + "/prog"},          // unset: ":/bin:/usr/bin"
        {"/nonexistent", "prog", "<none>"},
        {"/nonexistent:", "prog", dir + "/prog"},  // empty last element
        {"/bin", "./prog", dir + "/prog"},         // a name with "/" is not searched; "./" dropped
        {"/bin", "/bin/sh", "/bin/sh"},
        {"  /bin", "sh", "/bin/sh"},               // leading white space of an element skipped
    };
    for (const Case &c : cases) {
        if (c.path == nullptr) {
            unsetenv("PATH");
        } else {
            setenv("PATH", c.path, 1);
        }
        EXPECT_EQ(Found(c.argv0), c.expected) << "PATH=" << (c.path ? c.path : "(unset)") << " argv0=" << c.argv0;
    }
}
