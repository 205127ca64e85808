#pragma once
// A suite whose tests share one fresh kantova-speechd, with the requests they all make.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "kantova/protocol.hpp"
#include "service_process.hpp"

namespace kantova::testing {

class SharedSpeechdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { speechd_ = new FreshSpeechd; }
  static void TearDownTestSuite() {
    delete speechd_;
    speechd_ = nullptr;
  }

  static httplib::Client client() {
    httplib::Client c("127.0.0.1", speechd_->port());
    c.set_read_timeout(60, 0);
    return c;
  }
  static httplib::Result post(int language, const std::string& text, const std::string& fields = "") {
    return client().Post(std::string(protocol::speech_path),
                         speech_body(language, encode_like_client(text)) + fields,
                         std::string(protocol::form_content_type));
  }
  // The reply path, failing the test on anything but 200.
  static std::string speak(int language, const std::string& text, const std::string& fields = "") {
    auto res = post(language, text, fields);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }

  static inline FreshSpeechd* speechd_ = nullptr;
};

}  // namespace kantova::testing
