#pragma once
// Validators for the audio files. An audio file's name is the hash of what it holds, so the
// name itself is a strong entity tag: the same name never names other bytes.

#include <string>
#include <string_view>

namespace kantova::service {

// The quoted ETag of the audio file with this name (e.g. "<hash>.mp3" -> "\"<hash>\"").
std::string audio_etag(std::string_view file_name);

// Whether an If-None-Match header value names `etag`: "*", or a comma-separated list of tags,
// weak ("W/") or strong, compared by their opaque part as RFC 9110 asks for GET.
bool if_none_match_hits(std::string_view header, std::string_view etag);

}  // namespace kantova::service
