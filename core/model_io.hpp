// Byte-level reader and writer of the model file (little-endian fields,
// 64-bit counts) and the stream-level entry points of save and load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace rf {

class RandomForest;

namespace model_file {

constexpr uint32_t kMagic = 0x4B415630u;  // "0VAK" read as a little-endian uint32
constexpr uint32_t kVersion = 1;

// Buffered writer to a file descriptor that remembers its first failure.
class ByteWriter {
public:
    explicit ByteWriter(int fd);
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    void bytes(const void* data, size_t size);
    void u8(uint8_t v) { bytes(&v, 1); }
    void u32(uint32_t v);
    void u64(uint64_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void f32(float v);
    // Writes out the buffer; false once any write has failed.
    bool flush();
    bool ok() const { return ok_; }
    // The errno of the first failed write (0 while none has failed).
    int error() const { return error_; }

private:
    bool write_out(const unsigned char* data, size_t size);

    int fd_;
    bool ok_ = true;
    int error_ = 0;
    uint64_t written_ = 0;
    std::vector<unsigned char> buffer_;
};

// Reader over a stream of known size. Every read is checked against the
// bytes left first, so no count in the file can make it allocate more than
// the file holds; failures throw std::runtime_error naming the file.
class ByteReader {
public:
    ByteReader(std::istream& in, uint64_t size, std::string path);

    uint64_t remaining() const { return size_ - pos_; }
    uint8_t u8(const char* what);
    bool boolean(const char* what);
    uint32_t u32(const char* what);
    int32_t i32(const char* what) { return static_cast<int32_t>(u32(what)); }
    uint64_t u64(const char* what);
    float f32(const char* what);
    // Reads `count` elements of `elem_size` bytes (little-endian) into `out`.
    void elements(void* out, uint64_t count, size_t elem_size, const char* what);
    // Makes sure `count` elements of `elem_size` bytes are still in the file.
    void need(uint64_t count, uint64_t elem_size, const char* what);
    [[noreturn]] void fail(const std::string& detail) const;
    const std::string& path() const { return path_; }

private:
    std::istream& in_;
    uint64_t size_;
    uint64_t pos_ = 0;
    std::string path_;
};

void write_float_vector(ByteWriter& out, const std::vector<float>& v);
void write_int_vector(ByteWriter& out, const std::vector<int32_t>& v);

// Size rule of a stored vector: exactly `expected` elements, or also none.
struct CountRule {
    uint64_t expected;
    bool may_be_empty;
    const char* meaning;  // how the configuration implies `expected`
};
void read_float_vector(ByteReader& in, std::vector<float>& v, const char* what, CountRule rule);
void read_int_vector(ByteReader& in, std::vector<int32_t>& v, const char* what, CountRule rule);

// The model file at `path` opened for reading. Throws std::system_error
// (errno and message naming the path and the reason) when it does not open,
// std::runtime_error when it is neither a regular file nor a folder.
std::ifstream open_for_reading(const std::string& path);
// Reads and checks the whole model file `in` was opened on, whatever `path`
// (which errors name) has come to name since.
std::unique_ptr<RandomForest> read_opened_model(std::istream& in, const std::string& path);

// Fields 1 to 37 of a forest, in file order.
void write_model(const RandomForest& forest, ByteWriter& out);
// Reads and checks a whole model of `size` bytes; errors name `path`.
std::unique_ptr<RandomForest> read_model(std::istream& in, uint64_t size,
                                         const std::string& path);

// Seam for tests: simulated failures of the file writer, since tests run
// with privileges that make real write failures hard to provoke.
struct WriteFaults {
    int64_t fail_after_bytes = -1;  // >= 0: writes beyond this many bytes fail (ENOSPC)
    bool fail_close = false;        // close fails (EIO)
};
WriteFaults& write_faults();

}  // namespace model_file
}  // namespace rf
