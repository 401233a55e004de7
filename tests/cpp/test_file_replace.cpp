// replace_file: the contents land whole or not at all, beside the target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "file_replace.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

// Writes small files in a temporary folder through rf::replace_file and reads back their contents,
// permission bits and the folder listing. The read and write helpers work on full paths, which the
// tests build with path(). Comparing the whole listing is what exposes a temporary file left
// behind, on success as well as on failure.
class FileReplace : public TempFolderTest {
protected:
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Setup goes through replace_file itself, and the callback passes on the result of write_all
    // as its own success or failure.
    static void write(const std::string& p, const std::string& text) {
        rf::replace_file(p, [&](int fd) { return rf::write_all(fd, text.data(), text.size()); });
    }
};

TEST_F(FileReplace, ReplacesKeepingModeAndFollowingLinks) {
    write(path("page.html"), "first");
    ASSERT_EQ(::chmod(path("page.html").c_str(), 0640), 0);
    fs::create_symlink("page.html", path("link.html"));
    write(path("link.html"), "second");
    EXPECT_TRUE(fs::is_symlink(path("link.html")));
    EXPECT_EQ(read(path("page.html")), "second");
    struct stat st;
    ASSERT_EQ(::stat(path("page.html").c_str(), &st), 0);
    // The mask drops the file-type bits that stat puts in st_mode, leaving permissions to compare.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A name at the file-name limit still gets its temporary file beside it.
    const std::string longest(255, 'n');
    write(path(longest), "long");
    EXPECT_EQ(read(path(longest)), "long");
    EXPECT_EQ(files(), (std::vector<std::string>{"link.html", longest, "page.html"}));
}

TEST_F(FileReplace, FailuresLeaveTheOldFileAndNoTemporary) {
    write(path("page.html"), "good");
    struct Case {
        const char* what;
        std::string target;
        int expected_errno;
    };
    const std::vector<Case> cases = {
        {"write fails part-way", path("page.html"), ENOSPC},
        {"missing folder", path("none/page.html"), ENOENT},
        {"a folder as the target", dir_, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // errno is set after write_all, since that call may change it, and false then reports
            // the failure. The other two cases expect ENOENT and EISDIR, so their errors must come
            // from the target and not from this callback.
            rf::replace_file(c.target, [](int fd) {
                rf::write_all(fd, "partial", 7);
                errno = ENOSPC;
                return false;
            });
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.expected_errno);
            EXPECT_NE(std::string(e.what()).find(c.target), std::string::npos);
        }
        EXPECT_EQ(read(path("page.html")), "good");
        EXPECT_EQ(files(), (std::vector<std::string>{"page.html"}));
    }
}

}  // namespace
