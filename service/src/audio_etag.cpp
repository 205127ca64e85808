/*
 * Builds a quoted entity tag from a file name and checks it against an If-None-Match header value,
 * which is either "*" or a comma-separated list of tags that may carry a weak "W/" prefix.
 */
#include "kantova/service/audio_etag.hpp"

namespace kantova::service {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string audio_etag(std::string_view file_name) {
  // Only the last extension is dropped, so "clip.v2.ogg" gives "\"clip.v2\"", and a name with no
  // dot is quoted whole.
  if (const auto dot = file_name.rfind('.'); dot != std::string_view::npos)
    file_name = file_name.substr(0, dot);
  return "\"" + std::string(file_name) + "\"";
}

bool if_none_match_hits(std::string_view header, std::string_view etag) {
  header = trim(header);
  if (header == "*") return true;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view tag = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    // The weak prefix is removed before comparing, so "W/\"a\"" matches the tag "\"a\"" just as
    // "\"a\"" does.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (!tag.empty() && tag == etag) return true;
  }
  return false;
}

}  // namespace kantova::service
