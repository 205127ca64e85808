#pragma once
// POST /tool/readings: the same form body as a speech request, answered with the segments that
// synthesis speaks for it, as JSON.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/service/speech_service.hpp"

namespace kantova::service {

struct ReadingsReply {
  int status;
  std::string content_type;
  std::string body;
};

ReadingsReply readings_reply(SpeechService& speech, std::string_view form_body);

// {"segments":[{"text":"銀行","readings":["yin2","hang2"]},{"text":"，"},{"text":"iPhone","voice":"en"}],
//  "dictionary":"/home/a/.config/kantova/readings-mandarin.txt"}; no "dictionary" when it is empty
// or not UTF-8 (JSON could not carry it).
std::string readings_json(const std::vector<readings::Segment>& segments,
                          const std::filesystem::path& dictionary = {});

}  // namespace kantova::service
