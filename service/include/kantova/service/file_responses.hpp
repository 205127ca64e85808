#pragma once
// The shapes of a reply made of an audio file's bytes: small (from memory), whole, one range,
// several ranges, and audio still being made. Each takes the file's descriptor and owns it from
// then on: the reply closes it when done, and when no reply could be made (null) it is closed at
// once. Headers common to every shape (type, caching, tag) are the caller's.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kantova/service/byte_ranges.hpp"
#include "kantova/service/unique_fd.hpp"

struct MHD_Response;
struct MHD_Connection;

namespace kantova::service {

class AudioStream;

// Files up to this size (a few seconds of speech) go out from memory with their headers in
// one write; for short files that beats a send for the headers and a sendfile for the body.
// Replies leave for the kernel's socket buffers at once, so the buffers rarely live long.
inline constexpr std::uint64_t small_file_bytes = 32 * 1024;

// The whole file, read now.
MHD_Response* small_file_response(UniqueFd fd, std::uint64_t size);
// The whole file, sent straight from it.
MHD_Response* whole_file_response(UniqueFd fd, std::uint64_t size);
// One range, with its Content-Range.
MHD_Response* range_response(UniqueFd fd, ByteRange range, std::uint64_t size);
// Several ranges as multipart/byteranges (its Content-Type set), each part of part_type.
MHD_Response* multipart_response(UniqueFd fd, std::span<const ByteRange> ranges, std::uint64_t size,
                                 const std::string& boundary, const std::string& part_type);
// Audio still being made, sent as it grows with chunked transfer. A reader that has caught up
// is suspended and woken by the maker, so it holds no thread; a failure ends the reply without
// its closing chunk, which clients see as an error.
MHD_Response* stream_response(std::shared_ptr<AudioStream> stream, MHD_Connection* connection);

}  // namespace kantova::service
