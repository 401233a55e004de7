// Writing a file so that a write failing part-way (a full disk, a size
// limit) never leaves a partial file where a good one was: the contents go to
// a temporary file in the same folder, which is then renamed into place.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace rf {

// Writes path through write_contents, which gets the open descriptor of the
// temporary file and answers false, with errno set, when a write fails. A
// link is followed (the file it points at is replaced) and an existing file
// keeps its permissions. Throws std::system_error carrying the errno of the
// step that failed; the temporary file is removed on every failure.
void replace_file(const std::string& path, const std::function<bool(int fd)>& write_contents);

// Writes size bytes to fd, resuming after short writes; false with errno set
// when a write fails.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace rf
