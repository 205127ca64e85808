#pragma once
// POST /tool/readings: the same form body as a speech request, answered with the segments that
// synthesis speaks for it, as JSON.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/service/speech_service.hpp"
#include "kantova/service/text_marks.hpp"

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
// With marks (the request asked for them): the segment of marks[i] is mark_segments[i], shown as
// {"text":"[停顿 1秒]","mark":"pause","pause_ms":1000} or {"text":"[声音 女声一]","mark":"voice",
// "voice_name":"女声一"}; `text` is the text as sent.
std::string readings_json(const std::vector<readings::Segment>& segments,
                          const std::filesystem::path& dictionary = {}, std::string_view text = {},
                          const std::vector<TextMark>& marks = {},
                          const std::vector<std::size_t>& mark_segments = {});

}  // namespace kantova::service
