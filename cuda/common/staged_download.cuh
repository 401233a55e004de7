// Device-to-host reads of several arrays through one page-locked block: the
// copies are queued on the caller's stream, the host waits once, then copies
// the pieces to their pageable homes on every core. Reads larger than the
// block go in rounds of one block each, so the page-locked memory stays
// bounded whatever the batch; a fit keeps one block for all its reads
// (ReadBackBlock).
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/parallel_copy.hpp"
#include "cuda/common/pinned_buffer.cuh"

namespace rf {
namespace cuda {

// The page-locked block of a fit's reads, kept across its batches so that
// a fit pins its memory once, not once per batch.
struct ReadBackBlock {
    PinnedBuffer<unsigned char> block;
};

class StagedDownload {
public:
    static constexpr size_t kDefaultBlockBytes = size_t{64} << 20;

    // Without `kept` the read pins a block of its own for its rounds; with
    // it, the read stages through the kept block, growing it (up to
    // block_bytes) when it is smaller than one round.
    explicit StagedDownload(size_t block_bytes = kDefaultBlockBytes, ReadBackBlock* kept = nullptr)
        : block_bytes_(std::max<size_t>(block_bytes, 1)), kept_(kept) {}
    explicit StagedDownload(ReadBackBlock* kept) : StagedDownload(kDefaultBlockBytes, kept) {}

    // The first count elements of `device` into `host` (nothing for a null
    // host or count 0); read when run() is called.
    template <typename T>
    void add(const DeviceBuffer<T>& device, T* host, size_t count) {
        if (host == nullptr || count == 0) return;
        if (count > device.size()) oversized_ = true;
        pieces_.push_back({device.get(), host, count * sizeof(T)});
    }

    // Every read added; the first failed CUDA call's code, after which
    // nothing more is read. Without page-locked memory the reads are plain
    // synchronous copies. It never returns while a copy into the block may
    // still run: the block is freed or reused after it.
    cudaError_t run(cudaStream_t stream) {
        if (oversized_) return cudaErrorInvalidValue;
        size_t total = 0;
        for (const Piece& p : pieces_) total += p.bytes;
        if (total == 0) return cudaSuccess;
        PinnedBuffer<unsigned char> own;
        PinnedBuffer<unsigned char>& block = kept_ != nullptr ? kept_->block : own;
        const size_t round = std::min(total, block_bytes_);
        if (block.size() < round && block.allocate(round) != cudaSuccess) return run_pageable();

        std::vector<CopyPiece> queued;  // this round's copy-out, from `block`
        size_t filled = 0;
        const auto drain = [&]() -> cudaError_t {
            if (queued.empty()) return cudaSuccess;
            const cudaError_t err = cudaStreamSynchronize(stream);
            if (err != cudaSuccess) return err;
            parallel_copy(queued.data(), queued.size());
            queued.clear();
            filled = 0;
            return cudaSuccess;
        };
        for (const Piece& p : pieces_) {
            size_t done = 0;
            while (done < p.bytes) {
                if (filled == block.size()) {
                    const cudaError_t err = drain();
                    if (err != cudaSuccess) return err;
                }
                const size_t bytes = std::min(p.bytes - done, block.size() - filled);
                unsigned char* staged = block.get() + filled;
                const cudaError_t err =
                    cudaMemcpyAsync(staged, static_cast<const unsigned char*>(p.device) + done,
                                    bytes, cudaMemcpyDeviceToHost, stream);
                if (err != cudaSuccess) {
                    // This round's earlier copies may still be running into
                    // the block: wait for them before it can be freed.
                    if (!queued.empty()) cudaStreamSynchronize(stream);
                    return err;
                }
                queued.push_back({static_cast<unsigned char*>(p.host) + done, staged, bytes});
                filled += bytes;
                done += bytes;
            }
        }
        return drain();
    }

private:
    struct Piece {
        const void* device;
        void* host;
        size_t bytes;
    };

    cudaError_t run_pageable() {
        for (const Piece& p : pieces_) {
            const cudaError_t err = cudaMemcpy(p.host, p.device, p.bytes, cudaMemcpyDeviceToHost);
            if (err != cudaSuccess) return err;
        }
        return cudaSuccess;
    }

    size_t block_bytes_;
    ReadBackBlock* kept_;
    std::vector<Piece> pieces_;
    bool oversized_ = false;
};

}  // namespace cuda
}  // namespace rf
