// An image sink that streams each job's image into a temporary file beside its
// destination and puts it in place when the job is complete: the image is
// never held in memory (vxsim --image-out).
#pragma once

#include <cstdio>
#include <string>

#include "sim/image_sink.h"

namespace vx::sim {

class ImageFileSink final : public IImageSink {
public:
    explicit ImageFileSink(std::string path) : m_path(std::move(path)) {}
    ~ImageFileSink() override { Discard(); }
    ImageFileSink(const ImageFileSink&) = delete;
    ImageFileSink& operator=(const ImageFileSink&) = delete;

    void BeginImage(uint64_t announcedSize) override;
    void ImageBytes(uint64_t offset, const uint8_t* data, size_t count) override;
    void EndImage(bool complete) override;
    // errno of the last complete job's image that could not be saved; 0 if
    // it was saved. Reading it clears it.
    int TakeFailure();

private:
    void Discard();

    std::string m_path;
    std::string m_partPath;
    std::FILE* m_file = nullptr;
    int m_error = 0;   // of the image being written
    int m_failed = 0;  // of the last complete one
};

}  // namespace vx::sim
