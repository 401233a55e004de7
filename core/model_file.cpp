// The binary model file: magic "0VAK", version 1, configuration, tree arrays,
// importance, leaf assignments, OOB tree lists, label map, OOB error and
// counts. A model file is outside input: every count is checked against the
// configuration and against the bytes left before anything is allocated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "file_replace.hpp"
#include "gpu_limits.hpp"
#include "model_io.hpp"
#include "random_forest.hpp"

namespace rf {

namespace model_file {

namespace {

// Turns a forest into a flat byte stream and back, with both directions walking the same fields in
// the same order. Saving hands replace_file a callback that sends write_model's output through a
// buffered ByteWriter, whose first failure sticks and surfaces at the final flush. Loading opens
// the path, measures the open stream and passes one ByteReader, with its shared position, through
// header, configuration, trees, importances, leaves, OOB lists, label map and summary. The
// configuration has to come before the arrays because ModelShape derives from it the sizes that
// the later steps enforce. A failed check throws, so no half-read forest is returned.
constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
// Serves both as the capacity reserved for ByteWriter's buffer and as the size from which a block
// may bypass that buffer: 1 << 20 is 1,048,576 bytes.
constexpr size_t kWriteBuffer = size_t{1} << 20;

// Reverses the bytes of each element in place (big-endian hosts only).
void swap_elements(unsigned char* data, uint64_t count, size_t elem_size) {
    // Two cursors move inwards until they meet, so a 4-byte element swaps bytes 0 and 3, then 1
    // and 2. With elem_size 1 nothing moves; elem_size 0 would wrap b around and must not be
    // passed.
    for (uint64_t e = 0; e < count; ++e) {
        unsigned char* p = data + e * elem_size;
        for (size_t a = 0, b = elem_size - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
    }
}

// Writes a 64-bit count and then the raw elements, the layout read_elements expects. Three int32_t
// values take 8 + 12 = 20 bytes, an empty vector just its 8-byte count. T must be trivially
// copyable, since its memory is copied as it stands.
template <typename T>
void write_elements(ByteWriter& out, const std::vector<T>& v) {
    out.u64(v.size());
    if (v.empty()) return;
    if (kLittleEndianHost) {
        out.bytes(v.data(), v.size() * sizeof(T));
        return;
    }
    // The swap works on a copy because v is const and still belongs to the forest being saved;
    // this path therefore needs extra memory as large as the vector.
    std::vector<unsigned char> tmp(v.size() * sizeof(T));
    std::memcpy(tmp.data(), v.data(), tmp.size());
    swap_elements(tmp.data(), v.size(), sizeof(T));
    out.bytes(tmp.data(), tmp.size());
}

std::string describe_count(const CountRule& rule) {
    std::string s = rule.may_be_empty ? "0 or " : "";
    // UINT64_MAX is what product returns on overflow, so it is worded as impossible instead of
    // being printed as a count.
    if (rule.expected == UINT64_MAX) return s + "an impossible size (" + rule.meaning + ")";
    return s + std::to_string(rule.expected) + " (" + rule.meaning + ")";
}

// The order matters: the count is matched against the rule, then against the bytes left, and only
// then is the vector resized. A count of 0 passes when the rule allows it, and leaves v empty.
template <typename T>
void read_elements(ByteReader& in, std::vector<T>& v, const char* what, CountRule rule) {
    const uint64_t count = in.u64(what);
    if (!(count == rule.expected || (count == 0 && rule.may_be_empty))) {
        in.fail(std::string(what) + " holds " + std::to_string(count) +
                " entries; expected " + describe_count(rule));
    }
    // Has to precede the resize, which would otherwise allocate on the word of the file alone. It
    // also stops a stored count of UINT64_MAX, which would equal the overflow value of product:
    // for elements of two bytes or more, the bytes left divided by the element size stay below it.
    in.need(count, sizeof(T), what);
    v.resize(static_cast<size_t>(count));
    if (count > 0) in.elements(v.data(), count, sizeof(T), what);
}

// Stored as a 64-bit length and the bytes, without a terminator: "abc" takes 8 + 3 = 11 bytes.
void write_string(ByteWriter& out, const std::string& s) {
    out.u64(s.size());
    if (!s.empty()) out.bytes(s.data(), s.size());
}

// Strings have no CountRule, so the bytes left in the file are the limit on their length; need
// tests that before the string is allocated.
std::string read_string(ByteReader& in, const char* what) {
    const uint64_t len = in.u64(what);
    in.need(len, 1, what);
    std::string s(static_cast<size_t>(len), '\0');
    if (len > 0) in.elements(&s[0], len, 1, what);
    return s;
}

// a x b x c, or UINT64_MAX when the product does not fit (no count can match).
uint64_t product(uint64_t a, uint64_t b, uint64_t c = 1) {
    // For example, 100 x 2047 x 2 gives 409400. If the first multiplication overflows, the ||
    // skips the second, so a wrapped ab is never multiplied further.
    uint64_t ab = 0;
    uint64_t abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
        return UINT64_MAX;
    }
    return abc;
}

// Last step of read_config, ahead of every array read. It throws through in.fail at the first rule
// that is broken.
void check_config(ByteReader& in, const RandomForestConfig& c) {
    // The lower bound of 1 is what allows ModelShape to cast these fields to uint64_t: a -1 would
    // turn into 18446744073709551615 there.
    const std::pair<const char*, int32_t> counts[] = {
        {"nsample", c.nsample}, {"ntree", c.ntree},   {"mdim", c.mdim},
        {"nclass", c.nclass},   {"maxcat", c.maxcat}, {"maxnode", c.maxnode},
    };
    for (const auto& entry : counts) {
        if (entry.second < 1) {
            in.fail(std::string("invalid configuration: ") + entry.first + " is " +
                    std::to_string(entry.second) + ", must be at least 1");
        }
    }
    if (c.maxnode > kMaxNodeLimit) {
        in.fail("invalid configuration: maxnode " + std::to_string(c.maxnode) + " exceeds " +
                std::to_string(kMaxNodeLimit));
    }
    // Compared as an integer because read_config casts whatever number the file holds to the enum,
    // so the value may match no enumerator.
    const int32_t task = static_cast<int32_t>(c.task_type);
    if (task < 0 || task > 2) {
        in.fail("invalid configuration: unknown task_type code " + std::to_string(task));
    }
    const int32_t mode = static_cast<int32_t>(c.unsupervised_mode);
    if (mode < 0 || mode > 1) {
        in.fail("invalid configuration: unknown unsupervised_mode code " + std::to_string(mode));
    }
    // The fits fix the class count of the other tasks; a classifier's count
    // is checked against its label map.
    if (c.task_type == TaskType::REGRESSION && c.nclass != 1) {
        in.fail("invalid configuration: nclass " + std::to_string(c.nclass) +
                " for a regression model (must be 1)");
    }
    if (c.task_type == TaskType::UNSUPERVISED && c.nclass != 2) {
        in.fail("invalid configuration: nclass " + std::to_string(c.nclass) +
                " for an unsupervised model (must be 2)");
    }
    if (c.quant_mode < 0 || c.quant_mode > 3) {
        in.fail("invalid configuration: unknown quant_mode code " +
                std::to_string(c.quant_mode));
    }
}

// Node codes, split variables, children and classes of every tree.
void check_trees(ByteReader& in, const RandomForest& f) {
    // Runs after read_trees has matched every array against its count rule, which is what makes
    // the direct indexing below valid: s stays under ntree x maxnode, and 2 * s + 1 under twice
    // that.
    const RandomForestConfig& c = f.config_;
    const int64_t ntree = c.ntree;
    const int64_t maxnode = c.maxnode;
    for (int64_t t = 0; t < ntree; ++t) {
        const int32_t used = f.tree_node_counts_[static_cast<size_t>(t)];
        if (used < 0 || used > maxnode) {
            in.fail("tree " + std::to_string(t) + " claims " + std::to_string(used) +
                    " nodes; maxnode is " + std::to_string(maxnode));
        }
        // Covers all maxnode slots and not just the first `used` ones, so slots past a tree's node
        // count must hold acceptable values too.
        for (int64_t k = 0; k < maxnode; ++k) {
            // Trees lie one after another in blocks of maxnode slots. With maxnode 7, node 3 of
            // tree 2 is slot 2 * 7 + 3 = 17, and its children sit at treemap_ positions 34 and 35.
            const size_t s = static_cast<size_t>(t * maxnode + k);
            const std::string where = "tree " + std::to_string(t) + " node " + std::to_string(k);
            const int32_t status = f.nodestatus_[s];
            if (status != kNodeTerminal && status != kNodeUnused && status != kNodeInternal &&
                status != kNodeWaiting) {
                in.fail(where + " has unknown status code " + std::to_string(status));
            }
            const int32_t var = f.bestvar_[s];
            // Only an internal node must name a real variable. With mdim 4 it accepts 0 to 3,
            // while the other statuses also accept -1.
            const int32_t low_var = status == kNodeInternal ? 0 : -1;
            if (var < low_var || var >= c.mdim) {
                in.fail(where + " splits on variable " + std::to_string(var) + "; mdim is " +
                        std::to_string(c.mdim));
            }
            // Children lie inside the tree; a split's children come after it,
            // so no walk can loop.
            const int32_t left = f.treemap_[2 * s];
            const int32_t right = f.treemap_[2 * s + 1];
            // With maxnode 7, both children of internal node 2 must lie in 3 to 6, and an internal
            // node in the last slot is refused since no slot follows it. The other statuses accept
            // 0 to 6, so a zero-filled pair passes.
            const int64_t low_child = status == kNodeInternal ? k + 1 : 0;
            if (left < low_child || left >= maxnode || right < low_child || right >= maxnode) {
                in.fail(where + " has children " + std::to_string(left) + ", " +
                        std::to_string(right) + " outside the tree");
            }
            // Checked for every status, not just for terminal nodes. A regression model has nclass
            // 1, so 0 is the one class it can hold.
            const int32_t cls = f.nodeclass_[s];
            if (cls < 0 || cls >= c.nclass) {
                in.fail(where + " has class " + std::to_string(cls) + "; nclass is " +
                        std::to_string(c.nclass));
            }
        }
    }
    // check_category_counts is given no path, so its error is caught and thrown again through
    // fail, which puts the file name in front.
    try {
        check_category_counts(f.cat_, c.mdim, c.maxcat);
    } catch (const std::runtime_error& e) {
        in.fail(std::string("cat_: ") + e.what());
    }
}

}  // namespace

// --- writer -----------------------------------------------------------------

WriteFaults& write_faults() {
    // One instance for the whole process, built on first use and handed out by reference: a change
    // affects every ByteWriter until it is set back.
    static WriteFaults faults;
    return faults;
}

// The descriptor is borrowed and not closed here. Bytes still buffered when the writer is
// destroyed are lost, so the caller must finish with flush. The reserved capacity is enough for
// all buffered data, because bytes() keeps the buffer within kWriteBuffer.
ByteWriter::ByteWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }

// Loops because write may accept fewer bytes than it was given. Returns false after a real error
// or when the simulated limit cut the block short; error_ then holds the errno of the first
// failure.
bool ByteWriter::write_out(const unsigned char* data, size_t size) {
    const int64_t budget = write_faults().fail_after_bytes;
    bool injected = false;
    // A negative budget turns the simulation off. With a budget of 100 and 80 bytes already
    // written, a block of 50 is cut to 20: those 20 really reach the file, and only then is the
    // failure reported, as on a disk that fills up midway.
    if (budget >= 0 && written_ + size > static_cast<uint64_t>(budget)) {
        size = written_ < static_cast<uint64_t>(budget)
                   ? static_cast<size_t>(static_cast<uint64_t>(budget) - written_)
                   : 0;
        injected = true;
    }
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            // A signal interrupted the call before any byte was written, so the same data and size
            // are tried again.
            if (errno == EINTR) continue;
            if (error_ == 0) error_ = errno;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    // An injected fault stands for a full disk.
    if (injected && error_ == 0) error_ = ENOSPC;
    return !injected;
}

// After a failure every call returns at once, which is why write_model need not test each field.
// The buffer goes out before a large block is written directly, or the bytes would change order. A
// block of exactly kWriteBuffer bytes still fits into an empty buffer and is held there.
void ByteWriter::bytes(const void* data, size_t size) {
    if (!ok_) return;
    const auto* p = static_cast<const unsigned char*>(data);
    if (buffer_.size() + size > kWriteBuffer) {
        if (!flush()) return;
        if (size >= kWriteBuffer) {
            ok_ = write_out(p, size);
            return;
        }
    }
    buffer_.insert(buffer_.end(), p, p + size);
}

// Shifting fixes the byte order whatever the host's own order is: 0x4B415630 goes out as 30 56 41
// 4B.
void ByteWriter::u32(uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
    bytes(b, 4);
}

void ByteWriter::u64(uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(b, 8);
}

// Copies the bit pattern instead of converting the value, so the exact float comes back on
// loading: 1.0f is 0x3F800000 and is written as 00 00 80 3F.
void ByteWriter::f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
}

// The buffer is emptied even after a failure, so a later call just returns the same false. The
// data is handed to the descriptor by write; syncing and closing are left to the owner of the
// descriptor.
bool ByteWriter::flush() {
    if (ok_ && !buffer_.empty()) ok_ = write_out(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok_;
}

// Gives other source files access to the layout of write_elements, which is local to this one.
void write_float_vector(ByteWriter& out, const std::vector<float>& v) { write_elements(out, v); }

void write_int_vector(ByteWriter& out, const std::vector<int32_t>& v) { write_elements(out, v); }

// No field carries a tag, so this order is the format. A change here needs the same change, at the
// same place, in read_config or the matching read function, and a new kVersion to keep older files
// from being misread. Write failures are not reported here; they wait in the ByteWriter until
// flush.
void write_model(const RandomForest& f, ByteWriter& out) {
    const RandomForestConfig& c = f.config_;
    out.u32(kMagic);
    out.u32(kVersion);
    // Eleven 32-bit integers after the 8 header bytes, so task_type starts at byte 8 + 44 = 52.
    for (int32_t v : {c.nsample, c.ntree, c.mdim, c.nclass, c.maxcat, c.mtry, c.maxnode,
                      c.minndsize, c.ncsplit, c.ncmax, c.iseed}) {
        out.i32(v);
    }
    out.i32(static_cast<int32_t>(c.task_type));
    // One byte each, strictly 0 or 1, because ByteReader::boolean refuses other values.
    for (bool b : {c.compute_proximity, c.compute_importance, c.compute_local_importance,
                   c.compute_proximity_importance, c.compute_leaf_assignments, c.use_rfgap,
                   c.use_casewise}) {
        out.u8(b ? 1 : 0);
    }
    write_string(out, c.variant);
    write_string(out, c.importance_method);
    out.i32(c.clique_M);
    out.u8(c.use_gpu ? 1 : 0);
    out.u8(c.use_qlora ? 1 : 0);
    out.i32(c.quant_mode);
    out.i32(c.rank);
    out.i32(c.power_iterations);
    out.u8(c.use_sparse ? 1 : 0);
    out.f32(c.sparsity_threshold);
    out.i32(c.batch_size);
    out.u8(c.use_histogram ? 1 : 0);
    out.i32(c.n_bins);
    out.i32(c.nodesize);
    out.f32(c.cutoff);
    out.u8(c.use_unsupervised ? 1 : 0);
    out.f32(c.outlier_threshold);
    out.f32(c.synthetic_ratio);
    out.i32(static_cast<int32_t>(c.unsupervised_mode));
    out.i32(c.loss_function);
    out.i32(c.n_threads_cpu);

    out.u8(f.is_sparse_ ? 1 : 0);
    write_float_vector(out, f.tnodewt_);
    write_float_vector(out, f.nodepred_);
    write_float_vector(out, f.xbestsplit_);
    write_int_vector(out, f.nodestatus_);
    write_int_vector(out, f.bestvar_);
    write_int_vector(out, f.treemap_);
    write_int_vector(out, f.catgoleft_);
    write_int_vector(out, f.nodeclass_);
    write_int_vector(out, f.tree_node_counts_);
    write_int_vector(out, f.cat_);
    write_float_vector(out, f.importance_);
    write_float_vector(out, f.avimp_);
    write_float_vector(out, f.sqsd_);
    write_float_vector(out, f.sample_importance_);
    write_float_vector(out, f.local_importance_);
    write_float_vector(out, f.proximity_importance_);
    // Uses the template directly because these entries are int16_t, two bytes each, and fit
    // neither the float nor the int32_t wrapper.
    write_elements(out, f.leaf_assignments_);
    // A count of lists, then each list with its own count. Lists {0, 2} and {} take 8 + (8 + 8) +
    // 8 = 32 bytes.
    out.u64(f.oob_trees_.size());
    for (const auto& trees : f.oob_trees_) write_int_vector(out, trees);
    out.u64(f.label_to_index_.size());
    // read_label_map insists on strictly ascending labels, so the iteration order of this map is
    // part of the format.
    for (const auto& entry : f.label_to_index_) {
        out.i32(entry.first);
        out.i32(entry.second);
    }
    write_int_vector(out, f.index_to_label_);
    out.f32(f.oob_error_);
    out.f32(f.oob_mse_);
    write_int_vector(out, f.oob_counts_);
}

// --- reader -----------------------------------------------------------------

ByteReader::ByteReader(std::istream& in, uint64_t size, std::string path)
    : in_(in), size_(size), path_(std::move(path)) {}

// Never returns, and the checks depend on that: the code after a failed test goes on as if the
// value were valid.
void ByteReader::fail(const std::string& detail) const {
    throw std::runtime_error("Error reading from file: " + path_ + ": " + detail);
}

// Divides instead of multiplying, so a huge count cannot overflow into a small one. With 100 bytes
// left and 8-byte elements, 100 / 8 = 12 elements pass and 13 fail. Nothing is consumed, and
// elem_size must not be 0.
void ByteReader::need(uint64_t count, uint64_t elem_size, const char* what) {
    if (count > remaining() / elem_size) {
        fail(std::string("file ends early while reading ") + what + " (" +
             std::to_string(count) + " element(s) of " + std::to_string(elem_size) +
             " byte(s) announced, " + std::to_string(remaining()) + " byte(s) left)");
    }
}

void ByteReader::elements(void* out, uint64_t count, size_t elem_size, const char* what) {
    need(count, elem_size, what);
    // Cannot overflow, since need has just shown that the product is no larger than the bytes
    // left.
    const uint64_t total = count * elem_size;
    auto* dst = static_cast<unsigned char*>(out);
    uint64_t done = 0;
    // Chunked so a stream size beyond std::streamsize is never asked for.
    while (done < total) {
        // At most 1 GiB per read, so 2.5 GiB arrive as 1, 1 and 0.5 GiB.
        const uint64_t chunk = std::min<uint64_t>(total - done, uint64_t{1} << 30);
        in_.read(reinterpret_cast<char*>(dst + done), static_cast<std::streamsize>(chunk));
        // need relies on the size given at construction. This catches a stream that delivers less,
        // for instance because the file was shortened after it was measured.
        if (static_cast<uint64_t>(in_.gcount()) != chunk) {
            fail(std::string("file ends early while reading ") + what);
        }
        done += chunk;
    }
    // Moves once the whole block has arrived, keeping remaining() in step with the stream. Reading
    // from in_ by another way would break that.
    pos_ += total;
    if (!kLittleEndianHost && elem_size > 1) swap_elements(dst, count, elem_size);
}

uint8_t ByteReader::u8(const char* what) {
    uint8_t v = 0;
    elements(&v, 1, 1, what);
    return v;
}

// A byte such as 7 ends the load instead of counting as true, which also exposes many cases of
// reading out of step with the file.
bool ByteReader::boolean(const char* what) {
    const uint8_t v = u8(what);
    if (v > 1) fail(std::string(what) + " holds " + std::to_string(v) + ", not a bool (0 or 1)");
    return v == 1;
}

// Needs no shifting, unlike the writer's u32: elements has already put the bytes into host order.
uint32_t ByteReader::u32(const char* what) {
    uint32_t v = 0;
    elements(&v, 1, 4, what);
    return v;
}

uint64_t ByteReader::u64(const char* what) {
    uint64_t v = 0;
    elements(&v, 1, 8, what);
    return v;
}

float ByteReader::f32(const char* what) {
    float v = 0.0f;
    elements(&v, 1, 4, what);
    return v;
}

void read_float_vector(ByteReader& in, std::vector<float>& v, const char* what, CountRule rule) {
    read_elements(in, v, what, rule);
}

void read_int_vector(ByteReader& in, std::vector<int32_t>& v, const char* what, CountRule rule) {
    read_elements(in, v, what, rule);
}

namespace {

// Shorter than magic and version together counts as a wrong magic.
void read_header(ByteReader& r, uint64_t size, const std::string& path) {
    uint32_t magic = 0;
    uint32_t version = 0;
    if (size >= 8) {
        magic = r.u32("magic");
        version = r.u32("version");
    }
    // Tested before the version, since a version number means nothing in a file of another kind.
    if (magic != kMagic) {
        throw std::runtime_error("Invalid KAV model file (bad magic number): " + path);
    }
    if (version != kVersion) {
        throw std::runtime_error("Unsupported KAV model version: " + std::to_string(version) +
                                 " (expected " + std::to_string(kVersion) + ")");
    }
}

// Mirrors the configuration part of write_model, and the names passed along only serve error
// messages. The enum casts accept any stored number, so nothing may depend on c until check_config
// has run at the end.
RandomForestConfig read_config(ByteReader& r) {
    RandomForestConfig c;
    c.nsample = r.i32("nsample");
    c.ntree = r.i32("ntree");
    c.mdim = r.i32("mdim");
    c.nclass = r.i32("nclass");
    c.maxcat = r.i32("maxcat");
    c.mtry = r.i32("mtry");
    c.maxnode = r.i32("maxnode");
    c.minndsize = r.i32("minndsize");
    c.ncsplit = r.i32("ncsplit");
    c.ncmax = r.i32("ncmax");
    c.iseed = r.i32("iseed");
    c.task_type = static_cast<TaskType>(r.i32("task_type"));
    c.compute_proximity = r.boolean("compute_proximity");
    c.compute_importance = r.boolean("compute_importance");
    c.compute_local_importance = r.boolean("compute_local_importance");
    c.compute_proximity_importance = r.boolean("compute_proximity_importance");
    c.compute_leaf_assignments = r.boolean("compute_leaf_assignments");
    c.use_rfgap = r.boolean("use_rfgap");
    c.use_casewise = r.boolean("use_casewise");
    c.variant = read_string(r, "variant");
    c.importance_method = read_string(r, "importance_method");
    c.clique_M = r.i32("clique_M");
    c.use_gpu = r.boolean("use_gpu");
    c.use_qlora = r.boolean("use_qlora");
    c.quant_mode = r.i32("quant_mode");
    c.rank = r.i32("rank");
    c.power_iterations = r.i32("power_iterations");
    c.use_sparse = r.boolean("use_sparse");
    c.sparsity_threshold = r.f32("sparsity_threshold");
    c.batch_size = r.i32("batch_size");
    c.use_histogram = r.boolean("use_histogram");
    c.n_bins = r.i32("n_bins");
    c.nodesize = r.i32("nodesize");
    c.cutoff = r.f32("cutoff");
    c.use_unsupervised = r.boolean("use_unsupervised");
    c.outlier_threshold = r.f32("outlier_threshold");
    c.synthetic_ratio = r.f32("synthetic_ratio");
    c.unsupervised_mode = static_cast<UnsupervisedMode>(r.i32("unsupervised_mode"));
    c.loss_function = r.i32("loss_function");
    c.n_threads_cpu = r.i32("n_threads_cpu");
    check_config(r, c);
    return c;
}

// The counts of a model's arrays, from its configuration.
struct ModelShape {
    // Unsigned 64-bit, so that the counts can go into product and be compared with stored counts
    // without mixing signs.
    uint64_t nsample;
    uint64_t ntree;
    uint64_t mdim;
    uint64_t maxnode;
    uint64_t nclass;
    uint64_t maxcat;

    // Only valid for a configuration that has passed check_config, which guarantees that all six
    // fields are at least 1.
    explicit ModelShape(const RandomForestConfig& c)
        : nsample(static_cast<uint64_t>(c.nsample)), ntree(static_cast<uint64_t>(c.ntree)),
          mdim(static_cast<uint64_t>(c.mdim)), maxnode(static_cast<uint64_t>(c.maxnode)),
          nclass(static_cast<uint64_t>(c.nclass)), maxcat(static_cast<uint64_t>(c.maxcat)) {}
};

// None of these arrays may be empty. check_trees comes last because it compares entries across
// several of them.
void read_trees(ByteReader& r, RandomForest& f, const ModelShape& s) {
    const CountRule per_node{product(s.ntree, s.maxnode), false, "ntree x maxnode"};
    f.is_sparse_ = r.boolean("is_sparse_");
    read_float_vector(r, f.tnodewt_, "tnodewt_", per_node);
    read_float_vector(r, f.nodepred_, "nodepred_", per_node);
    read_float_vector(r, f.xbestsplit_, "xbestsplit_", per_node);
    read_int_vector(r, f.nodestatus_, "nodestatus_", per_node);
    read_int_vector(r, f.bestvar_, "bestvar_", per_node);
    // With 10 trees of maxnode 31, the per-node arrays hold 310 entries and this one 620, a left
    // and a right child per node. With maxcat 4, catgoleft_ holds 1240.
    read_int_vector(r, f.treemap_, "treemap_",
                    {product(s.ntree, s.maxnode, 2), false, "ntree x maxnode x 2"});
    read_int_vector(r, f.catgoleft_, "catgoleft_",
                    {product(s.ntree, s.maxnode, s.maxcat), false, "ntree x maxnode x maxcat"});
    read_int_vector(r, f.nodeclass_, "nodeclass_", per_node);
    read_int_vector(r, f.tree_node_counts_, "tree_node_counts_", {s.ntree, false, "ntree"});
    read_int_vector(r, f.cat_, "cat_", {s.mdim, false, "mdim"});
    check_trees(r, f);
}

// Each array is either complete or empty. The rule does not look at the compute_ flags, so users
// of a loaded forest should test the size of an array before indexing it.
void read_importances(ByteReader& r, RandomForest& f, const ModelShape& s) {
    const CountRule per_feature{s.mdim, true, "mdim"};
    const CountRule per_cell{product(s.nsample, s.mdim), true, "nsample x mdim"};
    read_float_vector(r, f.importance_, "importance_", per_feature);
    read_float_vector(r, f.avimp_, "avimp_", per_feature);
    read_float_vector(r, f.sqsd_, "sqsd_", per_feature);
    read_float_vector(r, f.sample_importance_, "sample_importance_",
                      {s.nsample, true, "nsample"});
    read_float_vector(r, f.local_importance_, "local_importance_", per_cell);
    read_float_vector(r, f.proximity_importance_, "proximity_importance_", per_cell);
}

void read_leaf_assignments(ByteReader& r, RandomForest& f, const ModelShape& s) {
    read_elements(r, f.leaf_assignments_, "leaf_assignments_",
                  {product(s.ntree, s.nsample), true, "ntree x nsample"});
    // An empty array skips the loop. The sign is tested first, because a negative int16_t cast to
    // uint64_t would become a huge number.
    for (size_t x = 0; x < f.leaf_assignments_.size(); ++x) {
        const int16_t leaf = f.leaf_assignments_[x];
        if (leaf < 0 || static_cast<uint64_t>(leaf) >= s.maxnode) {
            r.fail("leaf_assignments_ entry " + std::to_string(x) + " is node " +
                   std::to_string(leaf) + ", outside the tree");
        }
    }
}

void read_oob_tree_lists(ByteReader& r, RandomForest& f, const ModelShape& s) {
    const uint64_t n_lists = r.u64("oob_trees_");
    if (n_lists != 0 && n_lists != s.nsample) {
        r.fail("oob_trees_ holds " + std::to_string(n_lists) + " lists; expected 0 or " +
               std::to_string(s.nsample) + " (nsample)");
    }
    r.need(n_lists, 8, "oob_trees_");  // every list has at least its count
    f.oob_trees_.resize(static_cast<size_t>(n_lists));
    for (uint64_t i = 0; i < n_lists; ++i) {
        std::vector<int32_t>& trees = f.oob_trees_[static_cast<size_t>(i)];
        const uint64_t len = r.u64("oob_trees_ list");
        // A strictly ascending list of trees below ntree cannot be longer than ntree, so an
        // overlong one is refused before its memory is allocated.
        if (len > s.ntree) {
            r.fail("oob_trees_ list of sample " + std::to_string(i) + " holds " +
                   std::to_string(len) + " trees; ntree is " + std::to_string(s.ntree));
        }
        r.need(len, 4, "oob_trees_ list");
        trees.resize(static_cast<size_t>(len));
        if (len > 0) r.elements(trees.data(), len, 4, "oob_trees_ list");
        for (size_t a = 0; a < trees.size(); ++a) {
            const int32_t t = trees[a];
            // Strict ascent also rules out duplicates. With ntree 6, {0, 3, 5} passes, while {0,
            // 3, 3} and {0, 6} fail.
            if (t < 0 || static_cast<uint64_t>(t) >= s.ntree || (a > 0 && t <= trees[a - 1])) {
                r.fail("oob_trees_ list of sample " + std::to_string(i) +
                       " is not an ascending list of trees below ntree");
            }
        }
    }
}

// The label map: distinct labels in ascending order, each mapped to its
// class index; the inverse table must agree with it.
void read_label_map(ByteReader& r, RandomForest& f, const ModelShape& s) {
    const uint64_t n_labels = r.u64("label_to_index_");
    const bool classification = f.config_.task_type == TaskType::CLASSIFICATION;
    // A classifier must have one label per class; for the other tasks the map may also be missing.
    if (classification ? n_labels != s.nclass : (n_labels != 0 && n_labels != s.nclass)) {
        r.fail("label_to_index_ holds " + std::to_string(n_labels) + " labels; expected " +
               (classification ? "" : "0 or ") + std::to_string(s.nclass) + " (nclass)");
    }
    // Each pair is two 32-bit integers, hence 8 bytes per label.
    r.need(n_labels, 8, "label_to_index_");
    // The pairs wait here because index_to_label_ follows them in the file, and each pair is
    // entered into the map only after it has been compared with that table.
    std::vector<std::pair<int32_t, int32_t>> pairs(static_cast<size_t>(n_labels));
    for (auto& p : pairs) {
        p.first = r.i32("label_to_index_ label");
        p.second = r.i32("label_to_index_ index");
    }
    read_int_vector(r, f.index_to_label_, "index_to_label_",
                    {n_labels, n_labels == 0, "entries of label_to_index_"});
    for (size_t a = 0; a < pairs.size(); ++a) {
        const int32_t label = pairs[a].first;
        const int32_t index = pairs[a].second;
        if (a > 0 && label <= pairs[a - 1].first) {
            r.fail("label_to_index_ labels are not strictly ascending");
        }
        // The range test has to come first, as it guards the lookup: whenever pairs exist, the
        // table has n_labels = nclass entries. Labels 3 and 7 with indexes 0 and 1 need the table
        // {3, 7}. Since a table slot holds a single label, two labels cannot share a class.
        if (index < 0 || static_cast<uint64_t>(index) >= s.nclass ||
            f.index_to_label_[static_cast<size_t>(index)] != label) {
            r.fail("label_to_index_ maps label " + std::to_string(label) + " to class " +
                   std::to_string(index) + ", which index_to_label_ does not map back");
        }
        // Labels arrive in ascending order, so the end is the right hint and no search for the
        // position is needed.
        f.label_to_index_.emplace_hint(f.label_to_index_.end(), label, index);
    }
}

// OOB error, squared error and counts: the last fields of the file.
void read_oob_summary(ByteReader& r, RandomForest& f, const ModelShape& s) {
    f.oob_error_ = r.f32("oob_error_");
    f.oob_mse_ = r.f32("oob_mse_");
    read_int_vector(r, f.oob_counts_, "oob_counts_", {s.nsample, false, "nsample"});
    for (int32_t count : f.oob_counts_) {
        if (count < 0 || static_cast<uint64_t>(count) > s.ntree) {
            r.fail("oob_counts_ entry " + std::to_string(count) + " outside 0 .. ntree");
        }
    }
    // The file must be used up exactly. Leftover bytes mean that it does not have the layout just
    // read, even if every field passed its own check.
    if (r.remaining() != 0) {
        r.fail(std::to_string(r.remaining()) + " unexpected byte(s) after the last field");
    }
}

}  // namespace

// Expects `in` to stand at the first byte and `size` to be the full length. The forest is held by
// a unique_ptr while it is filled, so a throw from any step frees it.
std::unique_ptr<RandomForest> read_model(std::istream& in, uint64_t size,
                                         const std::string& path) {
    ByteReader r(in, size, path);
    read_header(r, size, path);
    const RandomForestConfig c = read_config(r);
    // Only what the file holds: no training copies, work arrays, presort,
    // OOB votes or n x n proximity.
    auto f = std::make_unique<RandomForest>(c, RandomForest::NoArraySetup{});
    const ModelShape shape(c);
    read_trees(r, *f, shape);
    read_importances(r, *f, shape);
    read_leaf_assignments(r, *f, shape);
    read_oob_tree_lists(r, *f, shape);
    read_label_map(r, *f, shape);
    read_oob_summary(r, *f, shape);
    return f;
}

}  // namespace model_file

// The unnamed tag argument selects this overload, which copies the configuration and leaves the
// arrays for read_model to fill.
RandomForest::RandomForest(const RandomForestConfig& config, NoArraySetup)
    : config_(config), as_constructed_(false) {}

void RandomForest::save(const std::string& path) const {
    // A failed save never leaves a partial file where a good one was.
    replace_file(path, [this](int fd) {
        model_file::ByteWriter out(fd);
        model_file::write_model(*this, out);
        // The only test of the whole write: a failure in any earlier field shows up here too.
        if (!out.flush()) {
            // Sets errno again from the stored value, because calls made since the failed write
            // may have changed it.
            errno = out.error();
            return false;
        }
        // Comes after a successful flush, so that the simulated close failure strikes when all
        // data has already been written.
        if (model_file::write_faults().fail_close) {
            errno = EIO;
            return false;
        }
        return true;
    });
}

std::ifstream model_file::open_for_reading(const std::string& path) {
    // The system's reason ends the message ("...: No such file or directory"),
    // and its errno travels with it.
    const std::string cannot_open = "Cannot open file for reading: " + path;
    const auto failed = [&](int error) {
        return std::system_error(error, std::generic_category(), cannot_open);
    };
    // Looked at before opening, since opening a FIFO would wait for a writer.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw failed(errno);
    // Opening a folder for reading can succeed on POSIX systems and fail only at the first read,
    // so it is reported here with its own errno.
    if (S_ISDIR(st.st_mode)) throw failed(EISDIR);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(cannot_open + ": not a regular file");
    // Cleared because the standard does not promise that ifstream sets errno: an old value would
    // name a wrong reason. If it is still 0 after a failed open, EIO is used.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw failed(errno != 0 ? errno : EIO);
    return in;
}

std::unique_ptr<RandomForest> model_file::read_opened_model(std::istream& in,
                                                            const std::string& path) {
    // The size of the file opened, not of whatever the path names now: a
    // save may have renamed another file into place since.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    // One test for all three calls above: a failed seek leaves the stream in a failed state, and
    // tellg returns -1 on failure. It must precede the cast to uint64_t, which would turn -1 into
    // an enormous size.
    if (!in || end < 0)
        throw std::system_error(EIO, std::generic_category(),
                                "Cannot open file for reading: " + path);
    return read_model(in, static_cast<uint64_t>(end), path);
}

// The stream is local, so the file is closed on return and also when a check throws.
std::unique_ptr<RandomForest> RandomForest::load(const std::string& path) {
    std::ifstream in = model_file::open_for_reading(path);
    return model_file::read_opened_model(in, path);
}

}  // namespace rf
