// Reads through one page-locked block: every byte lands where it belongs
// when the reads need several rounds, and a failed copy or a read past a
// buffer's end is reported, not swallowed.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/staged_download.cuh"
#include "tests/standin/standin_fixture.hpp"

namespace {

using rf::cuda::DeviceBuffer;
using rf::cuda::StagedDownload;

class StagedDownloadTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped()) return;
        ints_host.resize(1000);
        std::iota(ints_host.begin(), ints_host.end(), -300);
        floats_host.resize(77);
        for (size_t i = 0; i < floats_host.size(); ++i) floats_host[i] = 0.25f * i - 3.0f;
        ASSERT_EQ(ints.assign(ints_host.data(), ints_host.size()), cudaSuccess);
        ASSERT_EQ(floats.assign(floats_host.data(), floats_host.size()), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    }
    void TearDown() override {
        if (stream != nullptr) cudaStreamDestroy(stream);
        ints.reset();
        floats.reset();
        DeviceTest::TearDown();
    }
    std::vector<int32_t> ints_host;
    std::vector<float> floats_host;
    DeviceBuffer<int32_t> ints;
    DeviceBuffer<float> floats;
    cudaStream_t stream = nullptr;
};

TEST_F(StagedDownloadTest, EveryByteArrivesWhateverTheBlockSize) {
    // Blocks smaller than one element's run, than one piece, and larger than all.
    for (const size_t block : {size_t{3}, size_t{64}, size_t{1000}, size_t{1} << 20}) {
        SCOPED_TRACE(block);
        std::vector<int32_t> got_ints(ints_host.size(), 7);
        std::vector<float> got_floats(floats_host.size(), 7.0f);
        std::vector<int32_t> got_prefix(10, 7);
        StagedDownload read(block);
        read.add(ints, got_ints.data(), got_ints.size());
        read.add(floats, got_floats.data(), got_floats.size());
        read.add(ints, got_prefix.data(), got_prefix.size());
        read.add(ints, static_cast<int32_t*>(nullptr), 5);  // no home: not read
        ASSERT_EQ(read.run(stream), cudaSuccess);
        EXPECT_EQ(got_ints, ints_host);
        EXPECT_EQ(got_floats, floats_host);
        EXPECT_EQ(got_prefix, std::vector<int32_t>(ints_host.begin(), ints_host.begin() + 10));
    }
}

TEST_F(StagedDownloadTest, ReadPastTheEndIsRefusedBeforeAnyCopy) {
    std::vector<int32_t> got(ints_host.size() + 1, 7);
    std::vector<float> first(floats_host.size(), 7.0f);
    StagedDownload read;
    read.add(floats, first.data(), first.size());
    read.add(ints, got.data(), got.size());
    EXPECT_EQ(read.run(stream), cudaErrorInvalidValue);
    EXPECT_EQ(first, std::vector<float>(floats_host.size(), 7.0f));
}

#if defined(KAV_STANDIN)
TEST_F(StagedDownloadTest, FailedCopyOrWaitIsReported) {
    struct Case {
        const char* name;
        int64_t kav_standin::Controls::*fail_at;
        cudaError_t expected;
    };
    // The second round's copy, and the first round's wait.
    const Case cases[] = {{"copy", &kav_standin::Controls::fail_copy_at, cudaErrorIllegalAddress},
                          {"sync", &kav_standin::Controls::fail_sync_at, cudaErrorLaunchFailure}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kav_standin::Controls controls = with_device();
        controls.*c.fail_at = c.fail_at == &kav_standin::Controls::fail_copy_at ? 2 : 1;
        kav_standin::set_controls(controls);
        std::vector<int32_t> got(ints_host.size(), 7);
        StagedDownload read(ints_host.size() * sizeof(int32_t) / 2);
        read.add(ints, got.data(), got.size());
        EXPECT_EQ(read.run(stream), c.expected);
        kav_standin::set_controls(with_device());
        cudaGetLastError();
    }
}
#endif

}  // namespace
