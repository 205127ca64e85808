// The cache on a nearly full file system, with the real kantova-speechd: a path once handed out
// plays whole, older audio makes room, and what still does not fit is served from memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kantova/protocol.hpp"
#include "mp3_checks.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using kantova::testing::mp3_frames_whole;
using kantova::testing::mp3_is_complete;
using kantova::testing::prose;
using kantova::testing::read_file;
using kantova::testing::Speechd;
using kantova::testing::TempDir;

// A tmpfs of a few megabytes, gone with this.
class SmallDisk {
 public:
  // The mount needs privilege. If it fails, the errno text is kept in why_ instead of throwing, so
  // the fixture can skip the test with a reason. The mount point lies inside a TempDir, so the
  // directory goes away with this object.
  explicit SmallDisk(const std::string& size) : path_(dir_.path() / "disk") {
    fs::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  // The destructor body runs before members are destroyed, so the unmount comes before dir_
  // removes its directory. MNT_DETACH lets the unmount succeed even while files on it are still
  // open.
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return path_; }

  // Fills the disk with a file of its own but for about `leave` bytes.
  void fill(std::size_t leave) {
    // Each call numbers its filler, so a second fill adds a new file instead of truncating the one
    // before it.
    const auto filler = path_ / ("filler" + std::to_string(fillers_++));
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(4096, 'x');
    off_t written = 0;
    // Writes 4096-byte blocks until write returns zero or -1. A last partial write may land just
    // before the disk is full, so `written` counts the bytes actually accepted.
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) written += n;
    EXPECT_EQ(errno, ENOSPC);
    // Gives back `leave` bytes, or everything if fewer were written. For example, 4,100,000
    // written with leave 32768 keeps 4,067,232 bytes. tmpfs frees whole pages, so the room left is
    // only about `leave`.
    ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, written - static_cast<off_t>(leave))), 0);
    ::close(fd);
  }

 private:
  // dir_ must stay declared before path_, because path_ is built from dir_.path() in the
  // constructor's init list and members are set up in declaration order.
  TempDir dir_;
  fs::path path_;
  bool mounted_ = false;
  std::string why_;
  int fillers_ = 0;
};

// status stays 0 when no reply arrived, for example when the connection failed or the read timed
// out.
struct Got {
  int status = 0;
  bool chunked = false;
  std::string body;
  std::string cache;  // X-Cache of a speech reply
};

// `path` is what a speech reply's body holds, such as "audio/<key>.mp3", so "/tool/" is put in
// front. chunked tells audio still being streamed apart from a finished file.
Got get(int port, const std::string& path, const httplib::Headers& headers = {}) {
  httplib::Client c("127.0.0.1", port);
  // Sixty seconds, because a GET for fresh audio waits while synthesis goes on.
  c.set_read_timeout(60, 0);
  Got got;
  if (auto res = c.Get("/tool/" + path, headers)) {
    got.status = res->status;
    got.chunked = res->get_header_value("Transfer-Encoding") == "chunked";
    got.body = res->body;
  }
  return got;
}

// Posts the form as the desktop client encodes it, with language 2. The reply body is the audio
// path and X-Cache says whether it was already known.
Got speak(int port, const std::string& text) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  Got got;
  auto res = c.Post(std::string(kantova::protocol::speech_path),
                    kantova::testing::speech_body(2, kantova::testing::encode_like_client(text)),
                    std::string(kantova::protocol::form_content_type));
  if (res) {
    got.status = res->status;
    got.body = res->body;
    got.cache = res->get_header_value("X-Cache");
  }
  return got;
}

// Speaks the text and reads its audio through to the end, as a player would.
std::string spoken_and_played(int port, const std::string& text, std::string* streamed = nullptr) {
  const auto reply = speak(port, text);
  EXPECT_EQ(reply.status, 200) << reply.body;
  const auto played = get(port, reply.body);
  EXPECT_EQ(played.status, 200);
  // A chunked reply comes from audio still being made, so only whole frames can be demanded of it.
  // A plain reply must be a complete MP3.
  EXPECT_TRUE(played.chunked ? mp3_frames_whole(played.body) : mp3_is_complete(played.body))
      << reply.body << ": " << played.body.size() << " bytes, cut short";
  if (streamed) *streamed = played.body;
  // The returned relative path also names the file under the data folder, which is how the tests
  // find it with data() / path.
  return reply.body;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted())
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk_.why() << "); needs root";
  }
  // The service's data folder sits inside the tmpfs, so everything it stores competes for the same
  // 4 MiB.
  fs::path data() const { return disk_.path() / "data"; }

  SmallDisk disk_{"4m"};
};

TEST_F(FullDisk, OlderAudioMakesRoomForNewAudio) {
  // Order matters here: the first text is played first, so it is the least recently used file and
  // the one to go first.
  Speechd speechd(data());
  // Two long older texts, the first one used longest ago.
  const auto oldest = spoken_and_played(speechd.port(), prose(400, 1));
  const auto older = spoken_and_played(speechd.port(), prose(400, 2));
  ASSERT_TRUE(fs::exists(data() / oldest));
  ASSERT_TRUE(fs::exists(data() / older));
  // Measured before the fill, because once the file is removed its size can no longer be read.
  const auto oldest_size = fs::file_size(data() / oldest);
  // Leaves about 32 KiB free, too little for the new audio without removing something.
  disk_.fill(32 * 1024);

  std::string streamed;
  const auto path = spoken_and_played(speechd.port(), prose(150, 3), &streamed);
  // If the new audio were larger than the oldest file, a second file would have to go and the
  // check that `older` survives would no longer hold.
  ASSERT_LT(streamed.size(), oldest_size) << "the text must fit in the room the oldest audio leaves";
  // A second fetch that is not chunked shows the audio now comes from a finished store and not
  // from a stream in progress.
  const auto again = get(speechd.port(), path);
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.chunked);
  EXPECT_TRUE(mp3_is_complete(again.body));
  ASSERT_TRUE(fs::exists(data() / path)) << "stored once there was room";
  EXPECT_EQ(read_file(data() / path), again.body);

  EXPECT_FALSE(fs::exists(data() / oldest));
  EXPECT_EQ(get(speechd.port(), oldest).status, 404);
  EXPECT_TRUE(fs::exists(data() / older)) << "no more was dropped than needed";
  EXPECT_NE(speechd.log().find("audio folder full: removed 1 older audio file(s)"), std::string::npos)
      << speechd.log();
}

TEST_F(FullDisk, AudioThatCannotBeStoredIsServedFromMemory) {
  Speechd speechd(data());
  // A short text, so that removing it cannot free enough room for the long one that follows.
  const auto older = spoken_and_played(speechd.port(), prose(100, 1));
  // No room is left at all. Even after the older audio is dropped, the 400-character text cannot
  // be stored.
  disk_.fill(0);

  const auto text = prose(400, 4);
  const auto path = spoken_and_played(speechd.port(), text);
  // The path has the form "audio/<key>.mp3". The 64 characters after the slash are taken as the
  // key.
  const auto key = path.substr(path.find('/') + 1, 64);

  // Whole, from memory, as often as asked, with ranges, subtitles and timings.
  const auto whole = get(speechd.port(), path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.chunked);
  ASSERT_TRUE(mp3_is_complete(whole.body)) << whole.body.size();
  // Byte ranges are inclusive, so 1000-1999 is 1000 bytes.
  const auto range = get(speechd.port(), path, {{"Range", "bytes=1000-1999"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, whole.body.substr(1000, 1000));
  // Two separate ranges give a multipart body, so only the presence of the second part's bytes is
  // checked.
  const auto ranges = get(speechd.port(), path, {{"Range", "bytes=0-9,2000-2009"}});
  EXPECT_EQ(ranges.status, 206);
  EXPECT_NE(ranges.body.find(whole.body.substr(2000, 10)), std::string::npos);
  const auto timings = get(speechd.port(), "audio/" + key + ".json");
  EXPECT_EQ(timings.status, 200);
  EXPECT_NE(timings.body.find("\"complete\":true"), std::string::npos) << timings.body;
  EXPECT_EQ(get(speechd.port(), "audio/" + key + ".srt").status, 200);
  // The same text again must map to the same path with X-Cache "hit", which shows the in-memory
  // copy is looked up like a stored file.
  const auto asked_again = speak(speechd.port(), text);
  EXPECT_EQ(asked_again.body, path);
  EXPECT_EQ(asked_again.cache, "hit") << "kept in memory, not made again";

  // Nothing of it on disk, not even a part; the older audio went trying.
  for (const auto& item : fs::directory_iterator(data() / "audio"))
    EXPECT_EQ(item.path().filename().string().find(key), std::string::npos) << item.path();
  EXPECT_FALSE(fs::exists(data() / older));
  const auto log = speechd.log();
  EXPECT_NE(log.find("removed 1 older audio file(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot store " + key +
                     ".mp3 in the audio folder (No space left on device): served from "
                     "memory, not cached"),
            std::string::npos)
      << log;
}

}  // namespace
