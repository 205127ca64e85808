// sd_kantova driven over its protocol as speech-dispatcher drives it: the real module, real
// espeak-ng and the real readings data; its audio is checked against the service's own voice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

#include "kantova/module/message.hpp"
#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "kantova/service/spoken_text.hpp"
#include "kantova/service/synthesizer.hpp"
#include "module_process.hpp"

namespace {

using kantova::module::Language;
using kantova::testing::ModuleProcess;
namespace service = kantova::service;

ModuleProcess started(const std::string& settings = "language=zh\n",
                      const std::string& config = "/dev/null") {
  ModuleProcess m(SD_KANTOVA_PATH, config);
  EXPECT_TRUE(m.start_up(settings));
  return m;
}

ModuleProcess::Speech say(ModuleProcess& m, const std::string& data, const std::string& command = "SPEAK") {
  const auto reply = m.speak(data, command);
  EXPECT_TRUE(reply && reply->code == 200) << (reply ? reply->text() : "no reply");
  return m.collect();
}

std::string ssml(const std::string& text) { return "<speak>" + text + "</speak>"; }

// The service's voice for a text, in this process: the same front-end and synthesis.
std::vector<std::int16_t> service_voice(Language language, const std::string& text,
                                        const service::Prosody& prosody = {}) {
  static const kantova::readings::Lexicon lexicon(SD_KANTOVA_READINGS);
  static const kantova::readings::FrontEnd front_end(lexicon, {});
  static service::Synthesizer synthesizer;
  std::vector<std::int16_t> samples;
  const auto spoken =
      service::spoken_text(language, front_end.segments(service::readings_language(language), text));
  synthesizer.synthesize_markup(
      language, spoken,
      [&](std::span<const std::int16_t> p) { samples.insert(samples.end(), p.begin(), p.end()); }, prosody);
  return samples;
}

// espeak-ng carries a little state from one text to the next (its voice's flutter), so the same
// text comes out up to a few percent longer or shorter each time: the same sound is the same length
// and loudness within that.
::testing::AssertionResult sounds_like(const std::vector<std::int16_t>& a,
                                       const std::vector<std::int16_t>& b) {
  const auto rms = [](const std::vector<std::int16_t>& v) {
    double sum = 0;
    for (const auto s : v) sum += double(s) * s;
    return v.empty() ? 0.0 : std::sqrt(sum / double(v.size()));
  };
  const double la = double(a.size()), lb = double(b.size());
  if (a.empty() || b.empty() || std::abs(la - lb) > 0.05 * lb + 64 || std::abs(rms(a) / rms(b) - 1) > 0.1)
    return ::testing::AssertionFailure()
           << a.size() << " samples at RMS " << rms(a) << ", expected " << b.size() << " at " << rms(b);
  return ::testing::AssertionSuccess();
}

std::string long_text(int sentences) {
  std::string text;
  for (int i = 0; i < sentences; ++i) text += "今天天气很好，我们一起去公园散步，看看湖边的柳树和花。";
  return text;
}

TEST(ModuleProtocol, InitListsBothVoices) {
  auto m = started();
  m.send("LIST VOICES\n");
  const auto r = m.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  ASSERT_EQ(r->lines.size(), 3u);
  EXPECT_EQ(r->lines[0], "Kantova Mandarin\tzh\tnone");
  EXPECT_EQ(r->lines[1], "Kantova Cantonese\tyue\tnone");
  m.send("LOGLEVEL\nlog_level=5\n.\n");
  EXPECT_EQ(m.read()->code, 207);
  EXPECT_EQ(m.read()->code, 203);
  m.send("DEBUG ON /nonexistent/debug.log\n");
  EXPECT_EQ(m.read()->code, 200);
  m.send("DEBUG OFF\n");
  EXPECT_EQ(m.read()->code, 200);
  m.send("INIT\n");
  EXPECT_EQ(m.read()->code, 299);
  m.send("QUIT\n");
  EXPECT_EQ(m.read()->code, 210);
  EXPECT_EQ(m.wait_exit(), 0);
}

// Without its readings the module says why, and speech-dispatcher leaves it out.
TEST(ModuleProtocol, InitFailsClearlyWithoutReadings) {
  const auto dir = std::filesystem::temp_directory_path() / ("sd_kantova_alone_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "lib" / "speech-dispatcher-modules");
  const auto alone = dir / "lib" / "speech-dispatcher-modules" / "sd_kantova";
  std::filesystem::copy_file(SD_KANTOVA_PATH, alone);
  {
    ModuleProcess m(alone.string());
    m.send("INIT\n");
    const auto r = m.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 399);
    ASSERT_EQ(r->lines.size(), 2u);
    EXPECT_NE(r->lines[0].find("readings"), std::string::npos) << r->lines[0];
    EXPECT_EQ(m.wait_exit(), 1);
  }
  std::filesystem::remove_all(dir);
}

// Default settings are the service's default voice in both languages: the same engine settings
// and the same sound; the language names speech-dispatcher sends choose the voice.
TEST(ModuleProtocol, DefaultsSoundExactlyLikeTheService) {
  EXPECT_EQ(kantova::module::Settings{}.prosody(), service::Prosody{});
  const auto engine = service::Synthesizer::engine_parameters(kantova::module::Settings{}.prosody());
  const auto service_engine = service::Synthesizer::engine_parameters(service::Prosody{});
  EXPECT_EQ(engine.rate, service_engine.rate);
  EXPECT_EQ(engine.pitch, service_engine.pitch);
  EXPECT_EQ(engine.range, service_engine.range);
  EXPECT_EQ(engine.volume, service_engine.volume);
  const std::string text = "你好，世界。";
  const auto mandarin = service_voice(Language::mandarin, text);
  const auto cantonese = service_voice(Language::cantonese, text);
  ASSERT_FALSE(sounds_like(mandarin, cantonese));
  const struct {
    std::string settings;
    const std::vector<std::int16_t>* expected;
  } cases[] = {
      {"language=zh\n", &mandarin},
      {"language=zh-CN\n", &mandarin},
      {"language=cmn\n", &mandarin},
      {"language=yue\n", &cantonese},
      {"language=zh-HK\n", &cantonese},
      {"language=en\nsynthesis_voice=Kantova Cantonese\n", &cantonese},
      {"language=yue\nsynthesis_voice=Kantova Mandarin\n", &mandarin},
  };
  auto m = started();
  for (const auto& c : cases) {
    m.send(
        "SET\nrate=0\npitch=0\nvolume=0\npunctuation_mode=none\nspelling_mode=off\nsynthesis_voice=NULL\n" +
        c.settings + ".\n");
    ASSERT_EQ(m.read()->code, 203);
    ASSERT_EQ(m.read()->code, 203);
    const auto speech = say(m, ssml(text));
    EXPECT_EQ(speech.end, 702) << c.settings;
    EXPECT_EQ(speech.sample_rate, 22050);
    EXPECT_TRUE(sounds_like(speech.samples, *c.expected)
                << c.settings << speech.samples.size() << " samples, expected " << c.expected->size());
  }
}

// Rate, pitch and volume land on the dialog's scales; the ends are the dialog's ends.
TEST(ModuleProtocol, SettingsMapOntoTheDialogsScales) {
  const struct {
    int rate, pitch, volume;
    service::Prosody expected;
  } cases[] = {
      {0, 0, 0, {100, 0, 100}},      {100, 100, 100, {300, 12, 200}}, {-100, -100, -100, {50, -12, 0}},
      {50, -50, 20, {200, -6, 120}}, {-50, 25, -30, {75, 3, 70}},
  };
  for (const auto& c : cases) {
    kantova::module::Settings s;
    s.rate = c.rate;
    s.pitch = c.pitch;
    s.volume = c.volume;
    EXPECT_EQ(s.prosody(), c.expected) << c.rate << " " << c.pitch << " " << c.volume;
  }
  // And the module speaks with them: the service's own audio for the same prosody.
  const std::string text = "我们一起去公园。";
  auto m = started("language=zh\nrate=50\npitch=-50\nvolume=20\n");
  EXPECT_TRUE(
      sounds_like(say(m, ssml(text)).samples, service_voice(Language::mandarin, text, {200, -6, 120})));
  m.send("SET\nrate=0\npitch=0\nvolume=-100\n.\n");
  m.read();
  m.read();
  const auto quiet = say(m, ssml(text)).samples;
  ASSERT_FALSE(quiet.empty());
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](auto s) { return s == 0; }));
}

// Each mark comes when its place is reached: after the audio before it, before the audio
// after it, in order, also where several share a place or come after the last word.
TEST(ModuleProtocol, MarksArriveWhereTheyAreSpoken) {
  auto m = started();
  ASSERT_EQ(m.speak(ssml("你好<mark name=\"a\"/>世界。<mark name=\"b\"/><mark name=\"c\"/>再见&amp;谢谢<mark "
                         "name=\"end\"/>"))
                ->code,
            200);
  std::vector<std::pair<std::string, std::size_t>> seen;  // mark, samples heard before it
  std::size_t samples = 0;
  bool begun = false;
  for (;;) {
    const auto e = m.read();
    ASSERT_TRUE(e);
    if (e->code == 701) begun = true;
    if (e->code == 705) {
      EXPECT_TRUE(begun) << "audio before BEGIN";
      samples += e->samples.size();
    }
    if (e->code == 700) seen.emplace_back(e->lines.front(), samples);
    if (e->code == 702) break;
    ASSERT_NE(e->code, 703);
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "a");
  EXPECT_EQ(seen[1].first, "b");
  EXPECT_EQ(seen[2].first, "c");
  EXPECT_EQ(seen[3].first, "end");
  const auto first_word = service_voice(Language::mandarin, "你好").size();
  // "a" after 你好 is heard (espeak-ng's pause rounding aside) and before 世界.
  EXPECT_GT(seen[0].second, first_word / 2);
  EXPECT_LT(seen[0].second, first_word * 3 / 2);
  EXPECT_GT(seen[1].second, seen[0].second);
  EXPECT_EQ(seen[1].second, seen[2].second);
  EXPECT_GT(seen[3].second, seen[2].second);
  EXPECT_LE(seen[3].second, samples);
}

// STOP and PAUSE in the middle of a long text end it where it is, with one event, and the
// module goes on; a STOP after the end changes nothing.
TEST(ModuleProtocol, StopAndPauseInTheMiddleOfALongText) {
  const auto text = long_text(200);  // minutes of speech
  for (const auto& [command, event] : {std::pair{"STOP", 703}, std::pair{"PAUSE", 704}}) {
    auto m = started();
    ASSERT_EQ(m.speak(ssml(text))->code, 200);
    std::size_t samples = 0;
    for (;;) {  // wait for the first audio
      const auto e = m.read();
      ASSERT_TRUE(e);
      if (e->code == 705) {
        samples += e->samples.size();
        break;
      }
    }
    m.send(std::string(command) + "\n");
    const auto rest = m.collect();
    EXPECT_EQ(rest.end, event) << command;
    for (const auto& e : rest.events) EXPECT_NE(e.code, 702);
    samples += rest.samples.size();
    EXPECT_LT(samples, 22050u * 60) << "a minute of audio after " << command;

    const auto next = say(m, ssml("再见。"));
    EXPECT_EQ(next.end, 702);
    EXPECT_FALSE(next.samples.empty());
    m.send("STOP\nPAUSE\nLIST VOICES\n");
    const auto r = m.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200) << "a STOP when idle must not be answered";
  }
}

// A second SPEAK while one is spoken ends the first with STOP before it begins.
TEST(ModuleProtocol, NewSpeechEndsTheOldOne) {
  auto m = started();
  ASSERT_EQ(m.speak(ssml(long_text(100)))->code, 200);
  std::vector<int> codes;
  m.send("SPEAK\n" + ssml("好。") + "\n.\n");
  for (;;) {
    const auto e = m.read();
    ASSERT_TRUE(e);
    if (e->code == 705) continue;
    codes.push_back(e->code);
    if (e->code == 200) break;
  }
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 703), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 702), 0);
  const auto speech = m.collect();
  EXPECT_EQ(speech.end, 702);
  EXPECT_TRUE(sounds_like(speech.samples, service_voice(Language::mandarin, "好。")));
}

// CHAR says a Han character by its reading and punctuation by its name; KEY says key names;
// SOUND_ICON plays the named file through the server, or a short tone when there is none.
TEST(ModuleProtocol, CharKeyAndSoundIcon) {
  const auto dir = std::filesystem::temp_directory_path() / ("sd_kantova_icons_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "bell.wav") << "RIFF";
  const auto config = dir / "kantova.conf";
  std::ofstream(config) << "# test\nKantovaSoundIconFolder \"" << dir.string() << "\"\n";
  auto m = started("language=zh\n", config.string());

  const struct {
    std::string command, data, same_as;
  } spoken[] = {
      {"CHAR", "好", "好"},        {"CHAR", "，", "逗号"},   {"CHAR", "space", "空格"},
      {"CHAR", " ", "空格"},       {"KEY", "enter", "回车"}, {"KEY", "shift_a", "上档 a"},
      {"KEY", "kp-5", "小键盘 5"},
  };
  for (const auto& c : spoken) {
    const auto speech = say(m, c.data, c.command);
    EXPECT_EQ(speech.end, 702) << c.command << " " << c.data;
    EXPECT_TRUE(sounds_like(speech.samples, service_voice(Language::mandarin, c.same_as)))
        << c.command << " " << c.data;
  }

  auto icon = say(m, "bell.wav", "SOUND_ICON");
  ASSERT_EQ(icon.end, 702);
  ASSERT_EQ(icon.events.size(), 3u);  // BEGIN, ICON, END
  EXPECT_EQ(icon.events[1].code, 706);
  EXPECT_EQ(icon.events[1].lines.front(), (dir / "bell.wav").string());
  for (const auto& name : {"no-such-icon", "../bell.wav"}) {
    const auto tone = say(m, name, "SOUND_ICON");
    EXPECT_EQ(tone.end, 702);
    EXPECT_EQ(tone.samples.size(), 22050u / 20) << name;
    for (const auto& e : tone.events) EXPECT_NE(e.code, 706) << name;
  }
  std::filesystem::remove_all(dir);
}

// Punctuation levels speak the marks they name; spelling says each character on its own.
TEST(ModuleProtocol, PunctuationAndSpelling) {
  auto m = started();
  const std::string text = "价格是100元@商店，好吗？";
  const auto level = [&](const std::string& mode) {
    m.send("SET\npunctuation_mode=" + mode + "\n.\n");
    m.read();
    m.read();
    return say(m, ssml(text)).samples;
  };
  EXPECT_TRUE(sounds_like(level("none"), service_voice(Language::mandarin, text)));
  EXPECT_TRUE(
      sounds_like(level("some"), service_voice(Language::mandarin, "价格是100元，艾特，商店，好吗？")));
  EXPECT_TRUE(sounds_like(level("all"),
                          service_voice(Language::mandarin, "价格是100元，艾特，商店，逗号，好吗，问号，")));
  m.send("SET\npunctuation_mode=none\nspelling_mode=on\n.\n");
  m.read();
  m.read();
  EXPECT_TRUE(
      sounds_like(say(m, ssml("你好 ab")).samples, service_voice(Language::mandarin, "你，好，a，b，")));
}

// Bad input gets an error reply, and the module goes on speaking.
TEST(ModuleProtocol, BadInputIsRefusedAndTheModuleGoesOn) {
  auto m = started();
  const auto expect_reply = [&](const std::string& input, int code, const std::string& what) {
    m.send(input);
    std::optional<ModuleProcess::Message> r;
    do r = m.read();
    while (r &&
           (r->code == 202 || (r->code == 203 && r->text() == "OK RECEIVING SETTINGS") || r->code == 207));
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->code, code) << what << ": " << r->text();
  };
  expect_reply("HELLO\n", 300, "unknown command");
  expect_reply(std::string(100000, 'X') + "\n", 300, "a command line of 100 KB");
  expect_reply("SET\nrate=abc\n.\n", 303, "rate not a number");
  expect_reply("SET\nrate=101\n.\n", 303, "rate out of range");
  expect_reply("SET\npunctuation_mode=loud\n.\n", 303, "unknown punctuation mode");
  expect_reply("SET\nno equals sign\n.\n", 302, "line without =");
  expect_reply("SET\n=5\n.\n", 302, "empty name");
  expect_reply("AUDIO\naudio_output_method=alsa\n.\n", 303, "audio played by the module");
  expect_reply("SPEAK\n.\n", 301, "empty message");
  expect_reply("SPEAK\n<speak> </speak>\n.\n", 301, "blank message");
  expect_reply("SPEAK\n<speak>\xe4\xbd\xa0\xff\xfe</speak>\n.\n", 301, "invalid UTF-8");
  expect_reply("SPEAK\n<speak>a<mark name=\"\xff\"/></speak>\n.\n", 301, "invalid UTF-8 in a mark");
  expect_reply(
      "SPEAK\n<speak>" + std::string(1 << 20, 'a') + "\n" + std::string(1 << 20, 'b') + "</speak>\n.\n", 301,
      "2 MB message");
  expect_reply("CHAR\na\nb\n.\n", 305, "two-line CHAR");
  expect_reply("CHAR\n\xff\n.\n", 301, "invalid UTF-8 CHAR");

  // The settings that were refused changed nothing; the module speaks as before.
  const auto speech = say(m, ssml("好的。"));
  EXPECT_EQ(speech.end, 702);
  EXPECT_TRUE(sounds_like(speech.samples, service_voice(Language::mandarin, "好的。")));
  // Entities and unknown tags come through as text; a line that starts with a dot is not the end.
  const auto tags = say(m, "<speak>好<voice name=\"x\">的</voice>&lt;&#x597D;&gt;</speak>");
  EXPECT_TRUE(sounds_like(tags.samples, service_voice(Language::mandarin, "好的<好>")));
  const auto dots = say(m, "<speak>好\n.\n..好</speak>");
  EXPECT_EQ(dots.end, 702);
  EXPECT_TRUE(sounds_like(dots.samples, say(m, "<speak>好\n&#46;\n&#46;&#46;好</speak>").samples));
}

TEST(ModuleProtocol, CommandsBeforeInitAndEndOfInput) {
  ModuleProcess m(SD_KANTOVA_PATH);
  m.send("SPEAK\n");
  auto r = m.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 300);
  ASSERT_TRUE(m.start_up());
  ASSERT_EQ(m.speak(ssml(long_text(50)))->code, 200);
  m.send("QUIT\n");
  const auto rest = m.collect();
  EXPECT_EQ(rest.end, 703);
  EXPECT_EQ(m.read()->code, 210);
  EXPECT_EQ(m.wait_exit(), 0);

  // The server gone in the middle of a text: the module stops and ends.
  ModuleProcess orphan(SD_KANTOVA_PATH);
  ASSERT_TRUE(orphan.start_up());
  ASSERT_EQ(orphan.speak(ssml(long_text(50)))->code, 200);
  orphan.close_input();
  EXPECT_EQ(orphan.collect().end, 703);
  EXPECT_EQ(orphan.wait_exit(), 2);
}

TEST(Ssml, TakenApart) {
  const struct {
    std::string in;
    std::optional<std::string> text;
    std::vector<std::pair<std::size_t, std::string>> marks;
  } cases[] = {
      {"<speak>你好</speak>", "你好", {}},
      {"<speak>a<mark name=\"x\"/>b</speak>", "ab", {{1, "x"}}},
      {"<speak><mark name='q'/>&amp;&lt;&gt;&quot;&apos;&#20320;&#x597D;</speak>", "&<>\"'你好", {{0, "q"}}},
      {"<speak>a &amp b &unknown; c</speak>", "a &amp b &unknown; c", {}},
      {"<speak>x<mark name=\"a&amp;b\"/></speak>", "x", {{1, "a&b"}}},
      {"<speak>\xff</speak>", std::nullopt, {}},
      {"<speak>&#0;&#x110000;</speak>", "&#0;&#x110000;", {}},
      {"<speak>cut <mark name=\"x\"", "cut ", {}},
  };
  for (const auto& c : cases) {
    const auto m = kantova::module::parse_ssml(c.in);
    ASSERT_EQ(m.has_value(), c.text.has_value()) << c.in;
    if (!m) continue;
    EXPECT_EQ(m->text, *c.text) << c.in;
    std::vector<std::pair<std::size_t, std::string>> marks;
    for (const auto& k : m->marks) marks.emplace_back(k.offset, k.name);
    EXPECT_EQ(marks, c.marks) << c.in;
  }
}

}  // namespace
