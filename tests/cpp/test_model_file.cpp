// Model file: layout, round trip, predictions of a loaded model, and the
// reader's and writer's handling of bad files and failed writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fit_fixtures.hpp"
#include "model_io.hpp"
#include "random_forest.hpp"
#include "temp_folder.hpp"
#include "bit_checks.hpp"

namespace fs = std::filesystem;

namespace {

// Checks that a forest written by save comes back from load unchanged, and that damaged files and
// failed writes are reported without leaving debris. Small forests built by hand give known
// contents; saving, loading and saving again must reproduce the same bytes. The function walk
// reads the layout on its own and records field offsets, which other tests use to overwrite single
// fields before passing the bytes to load_error. Fitted forests add the check that predictions
// agree after loading. The writer tests switch on simulated faults through shared state, which has
// to be reset before another save can succeed.
constexpr int kSamples = 6, kT = 3, kM = 3, kNodes = 7, kCat = 4;

// Three hand-made classification trees over 3 features (feature 1 categorical
// with 3 categories), labels 3, 7, 9.
std::unique_ptr<rf::RandomForest> classification_forest() {
    rf::RandomForestConfig c;
    c.nsample = kSamples;
    c.ntree = kT;
    c.mdim = kM;
    c.nclass = 3;
    c.maxcat = kCat;
    c.maxnode = kNodes;
    c.compute_proximity = true;
    c.compute_local_importance = true;
    c.compute_proximity_importance = true;
    c.compute_leaf_assignments = true;
    // An empty string makes the stored length 0, so the layout test also covers a string field
    // without payload.
    c.importance_method = "";
    c.iseed = -77;
    // The constructor sizes the arrays from the configuration; the node helper below writes by
    // index and relies on that.
    auto f = std::make_unique<rf::RandomForest>(c);
    auto node = [&](int t, int k, int status, int var, float split, int left, int right, int cls) {
        // Each tree owns kNodes consecutive slots, used or not. Node 1 of tree 2 is slot 2 * 7 + 1
        // = 15, and its two children sit at treemap_ entries 30 and 31. The child numbers
        // themselves count from the start of the tree, not of the array.
        const int s = t * kNodes + k;
        f->nodestatus_[s] = status;
        f->bestvar_[s] = var;
        f->xbestsplit_[s] = split;
        f->treemap_[2 * s] = left;
        f->treemap_[2 * s + 1] = right;
        f->nodeclass_[s] = cls;
        f->tnodewt_[s] = 0.5f * k;
    };
    // Status 1 marks a split and -1 a leaf. Slots not set here keep what the constructor gave
    // them.
    node(0, 0, 1, 0, 0.5f, 1, 2, 0);
    node(0, 1, -1, 0, 0, 0, 0, 0);
    node(0, 2, 1, 1, 0, 3, 4, 0);  // categorical: categories 0 and 2 go left
    node(0, 3, -1, 0, 0, 0, 0, 1);
    node(0, 4, -1, 0, 0, 0, 0, 2);
    node(1, 0, -1, 0, 0, 0, 0, 2);
    node(2, 0, 1, 2, -1.0f, 1, 2, 0);
    node(2, 1, -1, 0, 0, 0, 0, 1);
    node(2, 2, -1, 0, 0, 0, 0, 0);
    // Each node slot has kCat flags, one per category. Node 2 of tree 0 starts at 2 * 4 = 8, so
    // these two lines set entries 8 and 10.
    f->catgoleft_[(0 * kNodes + 2) * kCat + 0] = 1;
    f->catgoleft_[(0 * kNodes + 2) * kCat + 2] = 1;
    // Nodes in use per tree; tree 1 is a lone leaf at its root.
    f->tree_node_counts_ = {5, 1, 3};
    f->cat_ = {1, 3, 1};
    // Negative zero and NaN are chosen because a comparison by value would miss a lost sign of the
    // first and reject an intact copy of the second.
    for (int v = 0; v < kM; ++v) {
        f->importance_[v] = 0.1f * v;
        f->avimp_[v] = -0.0f;
        f->sqsd_[v] = std::numeric_limits<float>::quiet_NaN();
    }
    for (size_t x = 0; x < f->local_importance_.size(); ++x) f->local_importance_[x] = 1.0f / (x + 1);
    for (size_t x = 0; x < f->proximity_importance_.size(); ++x) f->proximity_importance_[x] = x * 0.25f;
    f->sample_importance_ = {1, 2, 3, 4, 5, 6};
    // Stored tree by tree, six samples each: the first six entries are leaves of tree 0, the next
    // six are the root of tree 1, the last six are leaves of tree 2.
    f->leaf_assignments_ = {1, 3, 4, 1, 3, 4, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 1, 2};
    // Each list is strictly ascending and may be empty. The counts on the next line are the
    // lengths of these lists.
    f->oob_trees_ = {{0, 2}, {}, {1}, {0, 1, 2}, {2}, {}};
    f->oob_counts_ = {2, 0, 1, 3, 1, 0};
    // The two label tables must be inverses of each other; the reader refuses a file in which they
    // disagree.
    f->label_to_index_ = {{3, 0}, {7, 1}, {9, 2}};
    f->index_to_label_ = {3, 7, 9};
    f->oob_error_ = 0.25f;
    f->oob_mse_ = 0.125f;
    return f;
}

std::unique_ptr<rf::RandomForest> regression_forest() {
    rf::RandomForestConfig c;
    c.nsample = 5;
    c.ntree = 2;
    c.mdim = 2;
    c.nclass = 1;
    c.maxnode = 3;
    c.task_type = rf::TaskType::REGRESSION;
    c.compute_importance = false;
    auto f = std::make_unique<rf::RandomForest>(c);
    // Two trees of three slots each. Tree 0 splits at its root into two leaves, and tree 1 is a
    // single leaf whose two spare slots have status 0.
    f->nodestatus_ = {1, -1, -1, -1, 0, 0};
    f->bestvar_ = {1, 0, 0, 0, 0, 0};
    f->xbestsplit_ = {2.5f, 0, 0, 0, 0, 0};
    f->treemap_ = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    f->nodepred_ = {0, 1.25f, -3.5f, 0.75f, 0, 0};
    f->tree_node_counts_ = {3, 1};
    f->oob_error_ = f->oob_mse_ = 2.5f;
    return f;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can open the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Offsets of the fields, found by walking the layout independently.
struct Layout {
    size_t nsample = 0, maxnode = 0, task_type = 0, first_bool = 0, quant_mode = 0,
           unsupervised_mode = 0, end = 0;
    std::vector<size_t> counts;  // every 8-byte count or length
    std::vector<std::pair<int32_t, int32_t>> labels;
    // Starts at a value that no test expects, so a result of 0 shows that the length was really
    // read.
    uint64_t importance_method_length = 99;
};

// Steps through a complete model with one running offset that the helpers share, noting where
// fields start. Nothing is checked against the end of the string, so it must be given whole files.
// Any change to the order or width of stored fields has to be repeated here.
Layout walk(const std::string& b) {
    Layout L;
    size_t off = 0;
    auto u64 = [&] {
        uint64_t v;
        // Copied with memcpy because fields are packed and the offset need not be aligned for a
        // 64-bit read.
        std::memcpy(&v, b.data() + off, 8);
        L.counts.push_back(off);
        off += 8;
        return v;
    };
    auto i32 = [&] {
        int32_t v;
        std::memcpy(&v, b.data() + off, 4);
        off += 4;
        return v;
    };
    // A vector is stored as its element count and then its elements. u64() itself advances off by
    // 8 before the payload is added, an order that C++17 guarantees for +=. Three floats move off
    // by 8 + 12 = 20.
    auto vec = [&](size_t elem) { off += u64() * elem; };
    EXPECT_EQ(b.substr(0, 4), "0VAK");
    off = 4;
    EXPECT_EQ(i32(), 1);
    L.nsample = off;
    // Six 4-byte integers. Tests reach later ones from the first: ntree is at nsample + 4 and
    // nclass at nsample + 12.
    off += 6 * 4;
    L.maxnode = off;
    off += 5 * 4;
    L.task_type = off;
    off += 4;
    L.first_bool = off;
    off += 7;
    vec(1);                                  // variant
    L.importance_method_length = u64();      // importance_method
    off += L.importance_method_length;
    off += 4 + 1 + 1;                        // clique_M, use_gpu, use_qlora
    L.quant_mode = off;
    off += 4 + 4 + 4 + 1 + 4 + 4 + 1 + 4 + 4 + 4 + 1 + 4 + 4;
    L.unsupervised_mode = off;
    off += 4 + 4 + 4 + 1;                    // mode, loss, threads, is_sparse_
    for (int v = 0; v < 3; ++v) vec(4);
    for (int v = 0; v < 7; ++v) vec(4);
    for (int v = 0; v < 6; ++v) vec(4);
    vec(2);
    // The number of lists comes first, then each list with its own count, so this part adds one
    // recorded offset per sample on top of the outer one.
    const uint64_t lists = u64();
    for (uint64_t i = 0; i < lists; ++i) vec(4);
    const uint64_t pairs = u64();
    for (uint64_t p = 0; p < pairs; ++p) {
        // The label is read in its own statement because the order in which function arguments are
        // evaluated is unspecified; two reads inside one call could swap the pair.
        const int32_t label = i32();
        L.labels.emplace_back(label, i32());
    }
    vec(4);
    off += 8;
    vec(4);
    L.end = off;
    return L;
}

std::string load_error(const std::string& bytes, const std::string& name = "mem.bin") {
    std::istringstream in(bytes);
    try {
        // The reader is told the true size of the byte string, so counts can be compared with what
        // is left to read.
        rf::model_file::read_model(in, bytes.size(), name);
    } catch (const std::runtime_error& e) {
        // Just std::runtime_error is turned into text. A std::bad_alloc or std::length_error from
        // an oversized allocation would escape and fail the test.
        return e.what();
    }
    return "(loaded)";
}

// Searching backwards from position 0 can match at the start only, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

using bitcheck::same_bits;

// Restores the writer's fault seam whatever the test does.
struct FaultGuard {
    ~FaultGuard() { rf::model_file::write_faults() = {}; }
};

class ModelFile : public TempFolderTest {
protected:
    // Saves into the test's folder and returns the bytes on disk. With the default name a second
    // call replaces the first file, which some tests rely on.
    std::string saved(const rf::RandomForest& f, const std::string& name = "m.bin") {
        f.save(path(name));
        return read_bytes(path(name));
    }
};

TEST_F(ModelFile, LayoutAndByteIdenticalRoundTrip) {
    for (auto make : {classification_forest, regression_forest}) {
        auto original = make();
        const std::string first = saved(*original, "a.bin");
        const Layout L = walk(first);
        // The independent walk must end exactly at the last byte, so a field that was added,
        // dropped or resized shows up here.
        EXPECT_EQ(L.end, first.size());

        auto loaded = rf::RandomForest::load(path("a.bin"));
        const std::string second = saved(*loaded, "b.bin");
        EXPECT_EQ(first, second);
        // The listing has to hold the two saved models and nothing else, which also shows that
        // save removed its temporary. Both are deleted afterwards so that the next forest starts
        // from an empty folder.
        EXPECT_EQ(files(), (std::vector<std::string>{"a.bin", "b.bin"}));
        fs::remove(path("a.bin"));
        fs::remove(path("b.bin"));
    }
    const Layout L = walk(saved(*classification_forest()));
    EXPECT_EQ(L.labels, (std::vector<std::pair<int32_t, int32_t>>{{3, 0}, {7, 1}, {9, 2}}));
    EXPECT_EQ(L.importance_method_length, 0u);
}

TEST_F(ModelFile, LoadedForestHoldsStoredFieldsOnly) {
    auto original = classification_forest();
    original->save(path("m.bin"));
    auto f = rf::RandomForest::load(path("m.bin"));
    EXPECT_EQ(f->config_.iseed, -77);
    EXPECT_TRUE(f->config_.compute_proximity);
    EXPECT_EQ(f->config_.importance_method, "");
    EXPECT_EQ(f->nodestatus_, original->nodestatus_);
    EXPECT_EQ(f->catgoleft_, original->catgoleft_);
    EXPECT_EQ(f->cat_, original->cat_);
    // Compared by bits because sqsd_ holds NaN, which is unequal to itself under ==.
    EXPECT_TRUE(same_bits(f->sqsd_, original->sqsd_));
    EXPECT_EQ(f->leaf_assignments_, original->leaf_assignments_);
    EXPECT_EQ(f->oob_trees_, original->oob_trees_);
    EXPECT_EQ(f->label_to_index_, original->label_to_index_);
    EXPECT_EQ(f->index_to_label_, original->index_to_label_);
    EXPECT_EQ(f->oob_counts_, original->oob_counts_);
    EXPECT_EQ(f->oob_error_, 0.25f);
    // Nothing of training is allocated: no n x n proximity, presort, votes or work arrays.
    EXPECT_TRUE(f->proximity_.empty());
    EXPECT_TRUE(f->presorted_index_.empty());
    EXPECT_TRUE(f->presort_ties_.empty());
    EXPECT_TRUE(f->oob_votes_.empty());
    EXPECT_TRUE(f->win_.empty());
    EXPECT_TRUE(f->classpop_.empty());
    EXPECT_TRUE(f->inbag_sorted_index_.empty());
    EXPECT_FALSE(f->inverted_index_built_);
    // Leaf queries work on the loaded forest.
    EXPECT_EQ(f->get_top_k_similar(3, 2, true).size(),
              original->get_top_k_similar(3, 2, true).size());
}

TEST_F(ModelFile, LoadedPredictionsAreBitIdentical) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Five rows of three features. Besides ordinary values they hold NaN in a numeric feature, a
    // fractional category 2.4, and category 7, which is outside the three known ones; the loaded
    // forest must treat these just as the original does.
    const std::vector<float> rows = {0.2f, 0.0f, 5.0f,  0.9f, 2.0f, -3.0f, 0.9f, 1.0f, nan,
                                     nan,  2.4f, 0.0f,  0.7f, 7.0f, 1.0f};
    const int n_rows = 5;
    auto c = classification_forest();
    c->save(path("c.bin"));
    auto lc = rf::RandomForest::load(path("c.bin"));
    std::vector<int32_t> labels_a(n_rows), labels_b(n_rows);
    c->predict_classes(rows.data(), n_rows, labels_a.data());
    lc->predict_classes(rows.data(), n_rows, labels_b.data());
    EXPECT_EQ(labels_a, labels_b);
    std::vector<float> proba_a(n_rows * 3), proba_b(n_rows * 3);
    c->predict_proba(rows.data(), n_rows, proba_a.data());
    lc->predict_proba(rows.data(), n_rows, proba_b.data());
    EXPECT_TRUE(same_bits(proba_a, proba_b));
    std::vector<int16_t> leaves_a(n_rows * kT), leaves_b(n_rows * kT);
    c->predict_leaf_assignments(rows.data(), n_rows, leaves_a.data());
    lc->predict_leaf_assignments(rows.data(), n_rows, leaves_b.data());
    EXPECT_EQ(leaves_a, leaves_b);

    auto r = regression_forest();
    r->save(path("r.bin"));
    auto lr = rf::RandomForest::load(path("r.bin"));
    std::vector<float> values_a(n_rows), values_b(n_rows);
    // This forest has two features, so five rows take the first 10 of the 15 values, grouped
    // differently than above.
    r->predict_regression(rows.data() , n_rows, values_a.data());
    lr->predict_regression(rows.data(), n_rows, values_b.data());
    EXPECT_TRUE(same_bits(values_a, values_b));
}

// Forests grown by the fits: the reader accepts what the fits produce, the
// round trip is byte-identical, and every prediction of new rows agrees bit
// for bit.
TEST_F(ModelFile, FittedForestsRoundTrip) {
    const fitfix::Table iris = fitfix::iris();
    std::vector<int32_t> labels;
    for (int32_t l : iris.label) labels.push_back(10 * l - 5);  // labels -5, 5, 15
    std::vector<float> petal_width;
    for (int32_t i = 0; i < iris.n; ++i) petal_width.push_back(iris.row(i)[3]);
    std::vector<float> rows;  // 7 new rows, one with a NaN
    for (int32_t i = 0; i < 7; ++i) {
        // Takes rows 0, 21, up to 126 and shifts the four features by 0.05, 0.10, 0.15 and 0.20,
        // so the inputs differ from the training rows they come from.
        for (int32_t v = 0; v < 4; ++v) rows.push_back(iris.row(i * 21)[v] + 0.05f * (v + 1));
    }
    // Entry 9 is feature 1 of row 2, since 2 * 4 + 1 = 9.
    rows[9] = std::numeric_limits<float>::quiet_NaN();
    const int32_t n_rows = 7;

    for (const rf::TaskType task :
         {rf::TaskType::CLASSIFICATION, rf::TaskType::REGRESSION, rf::TaskType::UNSUPERVISED}) {
        rf::RandomForestConfig c = fitfix::config_for(iris, task, 12);
        c.compute_leaf_assignments = true;
        c.compute_local_importance = true;
        c.compute_proximity_importance = task == rf::TaskType::CLASSIFICATION;
        rf::RandomForest f(c);
        if (task == rf::TaskType::CLASSIFICATION) {
            f.fit_dense_classification(iris.x.data(), labels.data(), nullptr);
        } else if (task == rf::TaskType::REGRESSION) {
            f.fit_dense_regression(iris.x.data(), petal_width.data(), nullptr);
        } else {
            f.fit_dense_unsupervised(iris.x.data());
        }
        const std::string first = saved(f, "fit.bin");
        auto loaded = rf::RandomForest::load(path("fit.bin"));
        EXPECT_EQ(saved(*loaded, "again.bin"), first) << static_cast<int>(task);

        // Taken from the fitted forest and not from c, because a fit may set the class count
        // itself; the buffers below are sized by these values.
        const int32_t T = f.config_.ntree;
        const int32_t K = f.config_.nclass;
        // Leaves are compared for all three tasks. The unsupervised forest has no further
        // prediction to compare, so this and the similarity queries are its checks.
        std::vector<int16_t> leaves_a(n_rows * T), leaves_b(n_rows * T);
        f.predict_leaf_assignments(rows.data(), n_rows, leaves_a.data());
        loaded->predict_leaf_assignments(rows.data(), n_rows, leaves_b.data());
        EXPECT_EQ(leaves_a, leaves_b);
        if (task == rf::TaskType::REGRESSION) {
            std::vector<float> a(n_rows), b(n_rows);
            f.predict_regression(rows.data(), n_rows, a.data());
            loaded->predict_regression(rows.data(), n_rows, b.data());
            EXPECT_TRUE(same_bits(a, b));
        } else if (task == rf::TaskType::CLASSIFICATION) {
            std::vector<int32_t> a(n_rows), b(n_rows);
            f.predict_classes(rows.data(), n_rows, a.data());
            loaded->predict_classes(rows.data(), n_rows, b.data());
            EXPECT_EQ(a, b);
            EXPECT_EQ(a[0], -5);  // a setosa row, mapped back to its label
            std::vector<float> pa(n_rows * K), pb(n_rows * K);
            f.predict_proba(rows.data(), n_rows, pa.data());
            loaded->predict_proba(rows.data(), n_rows, pb.data());
            EXPECT_TRUE(same_bits(pa, pb));
        }
        // Leaf queries answer the same on both.
        for (int32_t q : {0, 77, 149}) {
            const auto a = f.get_top_k_similar(q, 5, true);
            const auto b = loaded->get_top_k_similar(q, 5, true);
            // Stops the test before the loop if the lengths differ, since b is indexed by the size
            // of a.
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].index, b[i].index);
        }
    }
}

TEST_F(ModelFile, MagicAndVersionMessages) {
    std::string good = saved(*regression_forest());
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    EXPECT_EQ(load_error(bad_magic), "Invalid KAV model file (bad magic number): mem.bin");
    // The values on either side of the supported version 1. The four version bytes follow directly
    // after the four magic bytes.
    for (uint32_t version : {0u, 2u}) {
        std::string b = good;
        std::memcpy(&b[4], &version, 4);
        EXPECT_EQ(load_error(b), "Unsupported KAV model version: " + std::to_string(version) +
                                     " (expected 1)");
    }
    // The length is passed explicitly because the literal contains zero bytes, and a plain C
    // string would end after the first character.
    bad_magic.replace(4, 4, std::string("\x02\0\0\0", 4));  // wrong magic wins over version
    EXPECT_EQ(load_error(bad_magic), "Invalid KAV model file (bad magic number): mem.bin");

    const std::string missing = path("none.bin");
    try {
        rf::RandomForest::load(missing);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open file for reading: " + missing + ": No such file or directory");
    }
}

// A save that renames another model into place after a load has opened the
// path leaves the load reading, whole, the file it opened, larger or smaller.
TEST_F(ModelFile, LoadReadsTheFileItOpenedWhileASaveReplacesIt) {
    const std::unique_ptr<rf::RandomForest> forests[] = {classification_forest(),
                                                         regression_forest()};
    for (int first = 0; first < 2; ++first) {
        // The order of the steps is the point: the first model is saved, its file is opened,
        // another model is saved under the same path, and the open stream is read last. A rename
        // on a POSIX system leaves the stream attached to the old file.
        const std::string expected = saved(*forests[first]);
        std::ifstream opened = rf::model_file::open_for_reading(path("m.bin"));
        const std::string replacement = saved(*forests[1 - first]);
        // With equal sizes, a reader that took the size from the path instead of the open stream
        // would go unnoticed. Running both orders makes the replacement smaller once and larger
        // once.
        ASSERT_NE(replacement.size(), expected.size());
        auto loaded = rf::model_file::read_opened_model(opened, path("m.bin"));
        // Saving the loaded forest again and comparing bytes shows that it is wholly the first
        // model and not a mixture.
        EXPECT_EQ(saved(*loaded, "again.bin"), expected) << first;
    }
}

// A file cut at any byte is refused; before the version is complete the
// magic test fails.
TEST_F(ModelFile, TruncatedAtEveryOffset) {
    const std::string good = saved(*classification_forest());
    // Covers each proper prefix, the empty one included. The first 8 bytes are magic and version,
    // so a cut below that gives the magic message and a later cut a read error.
    for (size_t len = 0; len < good.size(); ++len) {
        const std::string msg = load_error(good.substr(0, len));
        if (len < 8) {
            EXPECT_EQ(msg, "Invalid KAV model file (bad magic number): mem.bin") << len;
        } else {
            EXPECT_TRUE(starts_with(msg, "Error reading from file: mem.bin")) << len << ": " << msg;
        }
    }
    // Repeats one cut through the public load, where the message must carry the real path.
    write_bytes(path("cut.bin"), good.substr(0, good.size() - 3));
    try {
        rf::RandomForest::load(path("cut.bin"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(starts_with(e.what(), "Error reading from file: " + path("cut.bin")));
    }
}

// Every 8-byte count set to a huge value is refused before any allocation.
TEST_F(ModelFile, HugeCountsAreRefused) {
    const std::string good = saved(*classification_forest());
    const Layout L = walk(good);
    // The terms add up to 29: two strings, 3 + 7 + 6 vectors of 4-byte elements, the 2-byte
    // vector, the outer list count, one count for each of 6 samples, the label pairs, and two
    // final vectors. A mismatch means that walk missed a count and the loop below would not cover
    // it.
    ASSERT_EQ(L.counts.size(), 2u + 3 + 7 + 6 + 1 + 1 + kSamples + 1 + 1 + 1);
    for (size_t off : L.counts) {
        // Multiplied by an element size of 4, 2^63 wraps to 0 in 64 bits and would look like an
        // empty vector, so the count must be tested before multiplying. The other values reach
        // down to the file size itself, which is already more than can follow any count.
        for (uint64_t huge : {~uint64_t{0}, uint64_t{1} << 63, uint64_t{1} << 40,
                              uint64_t{1} << 31, uint64_t{good.size()}}) {
            std::string b = good;
            std::memcpy(&b[off], &huge, 8);
            const std::string msg = load_error(b);
            EXPECT_TRUE(starts_with(msg, "Error reading from file: mem.bin: ")) << off << ": " << msg;
        }
    }
}

// Fields that are present but wrong: configuration ranges and codes.
TEST_F(ModelFile, BadConfigurationFields) {
    const std::string good = saved(*classification_forest());
    const Layout L = walk(good);
    struct Patch {
        size_t offset;
        int32_t value;
        size_t width;
        const char* expected;
    };
    const Patch patches[] = {
        {L.nsample, 0, 4, "nsample is 0"},
        {L.nsample + 4, -3, 4, "ntree is -3"},
        {L.maxnode, 40000, 4, "maxnode 40000 exceeds 32767"},
        {L.task_type, 3, 4, "unknown task_type code 3"},
        {L.first_bool, 2, 1, "compute_proximity holds 2"},
        {L.quant_mode, 4, 4, "unknown quant_mode code 4"},
        {L.unsupervised_mode, 2, 4, "unknown unsupervised_mode code 2"},
    };
    for (const auto& p : patches) {
        std::string b = good;
        // Copies the first width bytes of the value. On a little-endian machine a width of 1 takes
        // the low byte, so the bool field receives 2.
        std::memcpy(&b[p.offset], &p.value, p.width);
        const std::string msg = load_error(b);
        EXPECT_NE(msg.find(p.expected), std::string::npos) << msg;
    }
    EXPECT_NE(load_error(good + "x").find("1 unexpected byte(s) after the last field"),
              std::string::npos);

    // Regression and unsupervised models have the class counts their fits set.
    std::string regression = saved(*regression_forest());
    const int32_t two = 2;
    // Offset nsample + 12 is nclass. The value 2 would be fine for a classifier, so the refusal
    // depends on the stored task type.
    std::memcpy(&regression[walk(regression).nsample + 12], &two, 4);
    EXPECT_NE(load_error(regression).find("nclass 2 for a regression model (must be 1)"),
              std::string::npos);
}

// Tree structure, leaf tables and label map of a file are checked.
TEST_F(ModelFile, BadStructureIsRefused) {
    // Each case damages a forest in memory and saves it, so the file is well formed byte by byte
    // and only the contents contradict each other. The expected text is a fragment of the message.
    struct Case {
        std::function<void(rf::RandomForest&)> corrupt;
        const char* expected;
    };
    // Indices follow the flat arrays: bestvar_ entry kNodes * 2 is the root of tree 2, and setting
    // treemap_ entry 0 to 0 makes a root its own child. For oob_counts_ the 4 in the message is
    // the bad value kT + 1, stored at index 2.
    const Case cases[] = {
        {[](rf::RandomForest& f) { f.nodestatus_[1] = 5; }, "tree 0 node 1 has unknown status code 5"},
        {[](rf::RandomForest& f) { f.treemap_[1] = kNodes; }, "tree 0 node 0 has children"},
        {[](rf::RandomForest& f) { f.treemap_[0] = 0; }, "tree 0 node 0 has children"},
        {[](rf::RandomForest& f) { f.bestvar_[kNodes * 2] = kM; }, "tree 2 node 0 splits on variable 3"},
        {[](rf::RandomForest& f) { f.bestvar_[0] = -1; }, "tree 0 node 0 splits on variable -1"},
        {[](rf::RandomForest& f) { f.nodeclass_[3] = 3; }, "tree 0 node 3 has class 3"},
        {[](rf::RandomForest& f) { f.tree_node_counts_[1] = kNodes + 1; }, "tree 1 claims 8 nodes"},
        {[](rf::RandomForest& f) { f.cat_[0] = 0; }, "cat_:"},
        {[](rf::RandomForest& f) { f.cat_[1] = kCat + 1; }, "cat_:"},
        {[](rf::RandomForest& f) { f.cat_.pop_back(); }, "cat_ holds 2 entries; expected 3 (mdim)"},
        {[](rf::RandomForest& f) { f.nodestatus_.pop_back(); }, "nodestatus_ holds 20 entries"},
        {[](rf::RandomForest& f) { f.catgoleft_.push_back(0); }, "catgoleft_ holds"},
        {[](rf::RandomForest& f) { f.importance_.push_back(1); }, "importance_ holds 4 entries; expected 0 or 3"},
        {[](rf::RandomForest& f) { f.leaf_assignments_[4] = kNodes; }, "leaf_assignments_ entry 4"},
        {[](rf::RandomForest& f) { f.leaf_assignments_.pop_back(); }, "leaf_assignments_ holds 17"},
        {[](rf::RandomForest& f) { f.oob_trees_[0] = {2, 1}; }, "oob_trees_ list of sample 0"},
        {[](rf::RandomForest& f) { f.oob_trees_[5] = {kT}; }, "oob_trees_ list of sample 5"},
        {[](rf::RandomForest& f) { f.oob_trees_.pop_back(); }, "oob_trees_ holds 5 lists"},
        {[](rf::RandomForest& f) { f.label_to_index_[7] = 2; }, "maps label 7 to class 2"},
        {[](rf::RandomForest& f) { f.label_to_index_.erase(9); }, "label_to_index_ holds 2 labels"},
        {[](rf::RandomForest& f) {
             // Both tables are emptied together, so they still agree with each other and the
             // missing labels are what gets reported.
             f.label_to_index_.clear();
             f.index_to_label_.clear();
         },
         "label_to_index_ holds 0 labels; expected 3 (nclass)"},
        {[](rf::RandomForest& f) { f.index_to_label_.pop_back(); }, "index_to_label_ holds 2 entries"},
        {[](rf::RandomForest& f) { f.oob_counts_[2] = kT + 1; }, "oob_counts_ entry 4"},
        {[](rf::RandomForest& f) { f.oob_counts_.clear(); }, "oob_counts_ holds 0 entries"},
    };
    for (const auto& c : cases) {
        // A fresh forest for each case, so one damage cannot hide or cause the next message.
        auto f = classification_forest();
        c.corrupt(*f);
        const std::string msg = load_error(saved(*f), "bad.bin");
        EXPECT_TRUE(starts_with(msg, "Error reading from file: bad.bin: ")) << msg;
        EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    }
}

// Save and load errors end with the operating system's reason, and a failed
// save leaves nothing behind.
TEST_F(ModelFile, OpenErrorsNameTheReason) {
    // An ordinary file used as a folder in a path gives "Not a directory"; a real folder used as
    // the target gives "Is a directory".
    write_bytes(path("plain"), "x");
    fs::create_directory(path("folder"));
    // One byte above the usual limit of 255 for a single path component.
    const std::string too_long = path(std::string(256, 'n'));
    struct Case {
        bool save;
        std::string target;
        const char* reason;
    };
    const Case cases[] = {
        {true, path("no_such_folder/m.bin"), "No such file or directory"},
        {true, path("plain/m.bin"), "Not a directory"},
        {true, path("folder"), "Is a directory"},
        {true, too_long, "File name too long"},
        {false, path("none.bin"), "No such file or directory"},
        {false, path("folder"), "Is a directory"},
        {false, too_long, "File name too long"},
    };
    for (const Case& c : cases) {
        try {
            if (c.save) {
                regression_forest()->save(c.target);
            } else {
                rf::RandomForest::load(c.target);
            }
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.target << ": no error";
        } catch (const std::runtime_error& e) {
            const std::string start =
                c.save ? "Cannot open file for writing: " : "Cannot open file for reading: ";
            EXPECT_EQ(std::string(e.what()), start + c.target + ": " + c.reason);
        }
    }
    // Nothing besides the two entries made above may exist, and the folder that was a save target
    // must still be empty.
    EXPECT_EQ(files(), (std::vector<std::string>{"folder", "plain"}));
    EXPECT_TRUE(fs::is_empty(path("folder")));
}

// The temporary file's name does not grow with the target's: names up to the
// folder's limit of 255 bytes save and load, and no temporary stays.
TEST_F(ModelFile, LongestNamesSaveAndLoad) {
    const std::string good = saved(*classification_forest());
    // Removed so that each listing in the loop can be compared with the one long name.
    fs::remove(path("m.bin"));
    // At 255 bytes nothing can be appended to the target's name, so a temporary named by adding a
    // suffix to it could not be created; the shorter lengths sit just below the limit.
    for (size_t length : {244u, 250u, 255u}) {
        const std::string name(length, 'a');
        classification_forest()->save(path(name));
        EXPECT_EQ(read_bytes(path(name)), good) << length;
        EXPECT_EQ(rf::RandomForest::load(path(name))->nodestatus_,
                  classification_forest()->nodestatus_);
        EXPECT_EQ(files(), std::vector<std::string>{name});
        fs::remove(path(name));
    }
}

// A write that fails keeps its errno for the message: a full device.
TEST(ModelFileWriter, FullDeviceIsNoSpace) {
    // Linux fails each write to this device with ENOSPC, which gives a real full-disk error
    // without filling a disk.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    rf::model_file::ByteWriter out(fd);
    out.u32(1);
    // The failure is asserted at flush, after which error() must still return the errno of the
    // write.
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.error(), ENOSPC);
    ::close(fd);
}

// Without write permission on the folder (root has it everywhere).
TEST_F(ModelFile, ReadOnlyFolderIsPermissionDenied) {
    // The superuser bypasses permission bits, so save would succeed and the expected error would
    // not appear.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    fs::create_directory(path("ro"));
    // Read and execute let the path be searched but no entry be created, so opening the temporary
    // fails.
    fs::permissions(path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    try {
        regression_forest()->save(path("ro/m.bin"));
        // Does not return from the test, unlike FAIL, so the permissions are restored below in
        // either case.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open file for writing: " + path("ro/m.bin") + ": Permission denied");
    }
    fs::permissions(path("ro"), fs::perms::owner_all);
}

// A failed write leaves the earlier file as it was and no temporary behind.
TEST_F(ModelFile, FailedWriteKeepsEarlierFile) {
    // This save has to come before any fault is set; its bytes are the earlier file that must
    // survive.
    const std::string good = saved(*classification_forest());
    FaultGuard guard;
    // An injected write fault stands for a full disk, a failed close for EIO.
    struct Fault {
        int64_t fail_after_bytes;
        bool fail_close;
        const char* reason;
    };
    // The write faults strike before the first byte, part way, and with one byte left to write. In
    // the last case -1 turns the byte limit off, so the failure comes from the close alone.
    const Fault faults[] = {{0, false, "No space left on device"},
                            {100, false, "No space left on device"},
                            {int64_t(good.size()) - 1, false, "No space left on device"},
                            {-1, true, "Input/output error"}};
    for (const Fault& fault : faults) {
        rf::model_file::write_faults().fail_after_bytes = fault.fail_after_bytes;
        rf::model_file::write_faults().fail_close = fault.fail_close;
        try {
            classification_forest()->save(path("m.bin"));
            // FAIL returns at once with a fault still set; the guard declared above then clears
            // it, so later tests can save.
            FAIL() << "no error for fault " << fault.fail_after_bytes;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Error writing to file: " + path("m.bin") + ": " + fault.reason);
        }
        // Checked after each fault, so the target must keep its old bytes even when nearly all of
        // the new file had been written.
        EXPECT_EQ(read_bytes(path("m.bin")), good);
        EXPECT_EQ(files(), std::vector<std::string>{"m.bin"});
    }
    // Faults are cleared by hand because the guard acts at the end of the test, and the save below
    // must succeed. It shows that the earlier failures do not block a later replacement.
    rf::model_file::write_faults() = {};
    const std::string replaced = saved(*regression_forest());
    EXPECT_NE(replaced, good);
    EXPECT_EQ(files(), std::vector<std::string>{"m.bin"});
}

}  // namespace
