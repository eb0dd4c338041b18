// Host helper: the unpacked size of a file's first .xz stream, read from its
// Index by walking the streams back from the end of the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

std::optional<uint64_t> first_stream_unpacked_size(const uint8_t* data, size_t size);
