/*
 * Builds libmicrohttpd responses for file and audio replies. Small files are copied into memory,
 * whole files and single ranges are served straight from the descriptor, several ranges become a
 * multipart/byteranges reply produced by a read callback, and a live AudioStream is streamed with
 * an unknown length. The descriptor's UniqueFd is released only after the response has been
 * created, so on failure the descriptor stays with the UniqueFd. Callback state is heap-allocated
 * and handed to the response's free callback.
 */
#include "kantova/service/file_responses.hpp"

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kantova/service/audio_stream.hpp"

namespace kantova::service {

namespace {

// The part headers and closing line of a multipart/byteranges reply, and where each part's
// bytes go, so the reply can be streamed from the file with a known length.
struct MultipartReply {
  UniqueFd fd;
  struct Piece {
    std::string text;       // literal bytes, or
    ByteRange range{0, 0};  // bytes of the file when text is empty
  };
  std::vector<Piece> pieces;
  std::uint64_t total = 0;
};

// Walks the pieces in order, adding up their lengths to find the piece holding pos, and returns at
// most the rest of that piece. For example, with an 80-byte header followed by range {100,199},
// pos 120 gives offset 80 and within 40, so the read starts at file offset 140.
ssize_t multipart_read(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
  auto& reply = *static_cast<MultipartReply*>(cls);
  std::uint64_t offset = 0;
  for (const auto& piece : reply.pieces) {
    const std::uint64_t len = piece.text.empty() ? piece.range.length() : piece.text.size();
    if (pos < offset + len) {
      const std::uint64_t within = pos - offset;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, len - within));
      if (!piece.text.empty()) {
        std::memcpy(buf, piece.text.data() + within, n);
        return static_cast<ssize_t>(n);
      }
      const auto got = ::pread(reply.fd.get(), buf, n, static_cast<off_t>(piece.range.first + within));
      // A failed read or a zero-byte read, such as when the file has shrunk, ends the reply with
      // an error.
      return got > 0 ? got : MHD_CONTENT_READER_END_WITH_ERROR;
    }
    offset += len;
  }
  return MHD_CONTENT_READER_END_OF_STREAM;
}

// libmicrohttpd calls this when the response is destroyed, freeing the MultipartReply and with it
// the descriptor.
void multipart_free(void* cls) { delete static_cast<MultipartReply*>(cls); }

struct StreamReply {
  std::shared_ptr<AudioStream> stream;
  MHD_Connection* connection;
};

ssize_t stream_read(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
  auto& reply = *static_cast<StreamReply*>(cls);
  MHD_Connection* c = reply.connection;
  const auto got = reply.stream->read(
      pos, buf, max, [c] { MHD_suspend_connection(c); }, [c] { MHD_resume_connection(c); });
  if (got.bytes > 0) return static_cast<ssize_t>(got.bytes);
  switch (got.state) {
    case AudioStream::State::complete: return MHD_CONTENT_READER_END_OF_STREAM;
    case AudioStream::State::failed: return MHD_CONTENT_READER_END_WITH_ERROR;
    // No data yet while running: the connection was just suspended, and the next append or end
    // resumes it.
    case AudioStream::State::running: return 0;
  }
  // Reached only for a state value outside the enumerators.
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

void stream_free(void* cls) { delete static_cast<StreamReply*>(cls); }

std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

}  // namespace

MHD_Response* small_file_response(UniqueFd fd, std::uint64_t size) {
  // At least one byte is allocated, so a zero-size file still gets a buffer to hand over.
  void* bytes = std::malloc(std::max<std::size_t>(size, 1));
  if (!bytes) return nullptr;
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::pread(fd.get(), static_cast<char*>(bytes) + done, size - done, static_cast<off_t>(done));
    // An interrupted read is retried. Any other failure, or end of file, stops the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  MHD_Response* response =
      done == size ? MHD_create_response_from_buffer(size, bytes, MHD_RESPMEM_MUST_FREE) : nullptr;
  if (!response) std::free(bytes);
  return response;
}

MHD_Response* whole_file_response(UniqueFd fd, std::uint64_t size) {
  MHD_Response* response = MHD_create_response_from_fd64(size, fd.get());
  if (response) fd.release();
  return response;
}

MHD_Response* range_response(UniqueFd fd, ByteRange range, std::uint64_t size) {
  // For example, range {100,199} of a 1000-byte file sends 100 bytes from offset 100 with
  // "Content-Range: bytes 100-199/1000".
  MHD_Response* response = MHD_create_response_from_fd_at_offset64(range.length(), fd.get(), range.first);
  if (!response) return nullptr;
  fd.release();
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                          content_range(range.first, range.last, size).c_str());
  return response;
}

MHD_Response* multipart_response(UniqueFd fd, std::span<const ByteRange> ranges, std::uint64_t size,
                                 const std::string& boundary, const std::string& part_type) {
  auto multi = std::make_unique<MultipartReply>();
  multi->fd = std::move(fd);
  for (const auto& r : ranges) {
    // Each part is a literal header piece followed by a file piece with empty text, which is how
    // multipart_read tells the two apart.
    multi->pieces.push_back({"\r\n--" + boundary + "\r\nContent-Type: " + part_type +
                                 "\r\nContent-Range: " + content_range(r.first, r.last, size) + "\r\n\r\n",
                             {}});
    multi->pieces.push_back({"", r});
  }
  multi->pieces.push_back({"\r\n--" + boundary + "--\r\n", {}});
  // The total is computed up front, so the reply has a known length.
  for (const auto& p : multi->pieces) multi->total += p.text.empty() ? p.range.length() : p.text.size();
  MHD_Response* response =
      MHD_create_response_from_callback(multi->total, 64 * 1024, multipart_read, multi.get(), multipart_free);
  if (!response) return nullptr;
  // Ownership passes to the response only once it exists. Before that, the unique_ptr frees the
  // reply on failure.
  multi.release();  // the response frees it
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                          ("multipart/byteranges; boundary=" + boundary).c_str());
  return response;
}

MHD_Response* stream_response(std::shared_ptr<AudioStream> stream, MHD_Connection* connection) {
  auto reader = std::make_unique<StreamReply>(StreamReply{std::move(stream), connection});
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, stream_read, reader.get(), stream_free);
  if (response) reader.release();  // the response frees it
  return response;
}

}  // namespace kantova::service
