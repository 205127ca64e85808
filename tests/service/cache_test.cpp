// The audio cache on real files: size cap, least recently used first, recovery after a crash.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "kantova/service/audio_cache.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using kantova::service::AudioCache;
using kantova::service::Language;
using kantova::testing::TempDir;

// Every cache test keys its entries as Mandarin with no further key arguments, so the same text
// always maps to the same key and file.
std::string key(const std::string& text) { return AudioCache::key_for(Language::mandarin, text); }

// Looks in the folder itself, not at the cache's own bookkeeping, so the tests can tell what was
// really deleted or kept on disk.
bool on_disk(const fs::path& dir, const std::string& text) {
  return fs::exists(dir / AudioCache::file_name_for(key(text)));
}

// A trailing space gives a different key, so texts are not trimmed before hashing. Changing only
// one character of the fourth argument, or only its leading part, also changes the key.
TEST(AudioCache, KeysSeparateLanguagesAndTexts) {
  EXPECT_NE(AudioCache::key_for(Language::mandarin, "漢語"),
            AudioCache::key_for(Language::cantonese, "漢語"));
  EXPECT_NE(AudioCache::key_for(Language::mandarin, "漢語"),
            AudioCache::key_for(Language::mandarin, "漢語 "));
  EXPECT_EQ(AudioCache::key_for(Language::mandarin, "漢語"), AudioCache::key_for(Language::mandarin, "漢語"));
  // Audio read with other readings data or front-end is other audio.
  EXPECT_NE(AudioCache::key_for(Language::mandarin, "角色", {}, "2-0123456789abcdef"),
            AudioCache::key_for(Language::mandarin, "角色", {}, "2-0123456789abcdee"));
  EXPECT_NE(AudioCache::key_for(Language::mandarin, "角色", {}, "2-0123456789abcdef"),
            AudioCache::key_for(Language::mandarin, "角色", {}, "3-0123456789abcdef"));
  // Names produced by file_name_for must pass the same check the cache applies to the files it
  // finds in its folder.
  EXPECT_TRUE(AudioCache::is_audio_file_name(AudioCache::file_name_for(key("x"))));
  // Each near miss must be refused: an empty name, a dot-file, a path with a parent step, a stem
  // of the wrong case or length, and names with temporary suffixes. The failing name is printed
  // with the assertion.
  for (const std::string& bad : std::vector<std::string>{
           "", ".lock", "../x.mp3", std::string(64, 'A') + ".mp3", std::string(64, 'a') + ".mp3.tmp",
           "." + std::string(64, 'a') + ".1.1.tmp", std::string(63, 'a') + ".mp3"}) {
    EXPECT_FALSE(AudioCache::is_audio_file_name(bad)) << bad;
  }
}

// Worked numbers: the cap is 350,000 and each blob is 100,000, so three blobs (300,000) fit and a
// fourth (400,000) does not. After the contains and read calls, the order from oldest to newest
// use is b, a, c. Storing d therefore evicts only b and brings the total back to 300,000.
TEST(AudioCache, DropsTheLeastRecentlyUsedPastTheCap) {
  TempDir tmp;
  const std::string blob(100'000, 'x');
  AudioCache cache(tmp.path(), 350'000);
  cache.store(key("a"), blob);
  cache.store(key("b"), blob);
  cache.store(key("c"), blob);
  // The read of c on the next line counts as a use as well, so neither of these lookups leaves a
  // or c as the eviction victim.
  EXPECT_TRUE(cache.contains(key("a")));  // a is now more recent than b
  EXPECT_TRUE(cache.read(AudioCache::file_name_for(key("c"))));
  cache.store(key("d"), blob);

  EXPECT_TRUE(on_disk(tmp.path(), "a"));
  EXPECT_FALSE(on_disk(tmp.path(), "b"));
  EXPECT_TRUE(on_disk(tmp.path(), "c"));
  EXPECT_TRUE(on_disk(tmp.path(), "d"));
  EXPECT_FALSE(cache.contains(key("b")));
  // The 300,000 is a, c and d at 100,000 each. The evicted b no longer counts.
  EXPECT_EQ(cache.size_bytes(), 300'000u);
  EXPECT_EQ(cache.read(AudioCache::file_name_for(key("d"))), blob);

  // A file bigger than the whole cap still stays until the next one comes.
  cache.store(key("huge"), std::string(400'000, 'y'));
  // The single 400,000 file exceeds the cap alone. Eviction removes every older entry but keeps
  // the file just stored, leaving a count of one.
  EXPECT_TRUE(on_disk(tmp.path(), "huge"));
  EXPECT_EQ(cache.file_count(), 1u);
}

// The first cache goes out of scope before the second one opens, because a folder admits only one
// owner at a time. Its three 100,000-byte files are then given staggered modification times, so
// reopening must rank them by those times.
TEST(AudioCache, OpeningRecoversFromAKilledWriterAndKeepsTheNewest) {
  TempDir tmp;
  {
    AudioCache cache(tmp.path(), 1'000'000);
    for (const char* t : {"old", "mid", "new"}) cache.store(key(t), std::string(100'000, 'x'));
  }
  // The times are set after the writer has closed, so only the reopening cache's scan of the
  // folder can see them.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(tmp.path() / AudioCache::file_name_for(key("old")), now - std::chrono::hours(3));
  fs::last_write_time(tmp.path() / AudioCache::file_name_for(key("mid")), now - std::chrono::hours(2));
  fs::last_write_time(tmp.path() / AudioCache::file_name_for(key("new")), now - std::chrono::hours(1));
  // What a kill during a write leaves: a temporary file; a crash of the machine could also
  // leave an empty file under a final name.
  const auto temp = tmp.path() / ("." + key("cut") + ".4242.1.tmp");
  // The name follows the cache's temporary pattern: a leading dot, the key, two numbers and
  // ".tmp". Opening the cache must delete it.
  std::ofstream(temp) << "ID3 half";
  std::ofstream(tmp.path() / AudioCache::file_name_for(key("empty")));
  std::ofstream(tmp.path() / "notes.txt") << "not ours";

  // The 250,000 cap with 300,000 already present forces one eviction during opening, and the
  // oldest time picks which file goes.
  AudioCache cache(tmp.path(), 250'000);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(on_disk(tmp.path(), "empty"));
  EXPECT_FALSE(cache.contains(key("empty")));
  EXPECT_FALSE(on_disk(tmp.path(), "old")) << "the oldest should go first";
  EXPECT_TRUE(cache.contains(key("mid")));
  EXPECT_TRUE(cache.contains(key("new")));
  EXPECT_TRUE(fs::exists(tmp.path() / "notes.txt"));
  // The 200,000 is mid plus new. The removed empty file and temporary file add nothing, and
  // notes.txt is never counted.
  EXPECT_EQ(cache.size_bytes(), 200'000u);
}

// While the first cache lives, a second one on the same folder throws. A file deleted from outside
// is neither reported as present nor counted in the size. Dropping the owner releases the folder.
TEST(AudioCache, OneOwnerPerFolderAndFilesRemovedBehindItsBackAreMadeAgain) {
  TempDir tmp;
  auto first = std::make_unique<AudioCache>(tmp.path(), 1'000'000);
  // The temporary constructed here is the second owner, and its constructor must throw
  // std::runtime_error.
  EXPECT_THROW(AudioCache(tmp.path(), 1'000'000), std::runtime_error);

  first->store(key("gone"), "data");
  fs::remove(tmp.path() / AudioCache::file_name_for(key("gone")));
  EXPECT_FALSE(first->contains(key("gone")));
  EXPECT_EQ(first->size_bytes(), 0u);

  first.reset();
  EXPECT_NO_THROW(AudioCache(tmp.path(), 1'000'000));
}

}  // namespace
