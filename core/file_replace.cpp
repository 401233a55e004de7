#include "file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace rf {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The folder part of path with its trailing slash, or "" for the current folder.
std::string folder_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A short name, whatever the length of the target's: a target name near the
// file-name limit still gets a temporary file beside it.
int open_temporary(const std::string& folder, std::string& tmp) {
    static std::atomic<unsigned> sequence{0};
    for (int attempt = 0; attempt < 64; ++attempt) {
        tmp = folder + ".kav" + std::to_string(::getpid()) + "-" +
              std::to_string(sequence.fetch_add(1)) + ".tmp";
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void replace_file(const std::string& path, const std::function<bool(int fd)>& write_contents) {
    const std::string cannot_open = "Cannot open file for writing: " + path;
    const std::string write_error = "Error writing to file: " + path;

    // Replace the file a link points at, not the link; keep its permissions.
    // Anything but a regular file (a folder, a device) is never replaced.
    std::string target = path;
    struct stat existing;
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists) {
        if (!S_ISREG(existing.st_mode))
            fail(S_ISDIR(existing.st_mode) ? EISDIR : EINVAL, cannot_open);
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }

    // The temporary file's name is short, so a name too long for the folder
    // is refused here, before anything is written.
    const std::string folder = folder_of(target);
    const long name_max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (name_max > 0 && target.size() - folder.size() > static_cast<std::size_t>(name_max))
        fail(ENAMETOOLONG, cannot_open);

    std::string tmp;
    const int fd = open_temporary(folder, tmp);
    if (fd < 0) fail(errno, cannot_open);
    if (exists) (void)::fchmod(fd, existing.st_mode & 07777);

    int error = 0;
    try {
        errno = 0;
        if (!write_contents(fd)) error = errno != 0 ? errno : EIO;
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Filesystems without fsync answer EINVAL; that is not a failed write.
    if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(tmp.c_str());
        fail(error, write_error);
    }
}

}  // namespace rf
