#pragma once

// What the tests of the Xiaodu and TCL clients share: a GoogleTest fixture that starts the
// platform's fake and builds a client on its origin, and helpers for what they check.
// Header only, for test executables (they link GoogleTest).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "internal/testsupport/fake_server.h"
#include "internal/testsupport/test_ca.h"

namespace kavel::testsupport::providerfakes {

inline long long NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The body with its timestamp checked against [from, to] and replaced by "TS", so the
// rest can be compared byte for byte.
inline std::string WithoutTimestamp(const std::string& body, long long from, long long to) {
  static const std::regex kTimestamp("timestamp=([0-9]+)");
  std::smatch m;
  if (!std::regex_search(body, m, kTimestamp)) {
    ADD_FAILURE() << "no timestamp in " << body;
    return body;
  }
  const long long ts = std::stoll(m[1].str());
  EXPECT_GE(ts, from);
  EXPECT_LE(ts, to);
  return std::regex_replace(body, kTimestamp, "timestamp=TS");
}

// The deliveries of a voice result as "index:outcome" (OutcomeName is found beside the
// outcome type).
template <class Result>
std::vector<std::string> Deliveries(const Result& result) {
  std::vector<std::string> out;
  for (const auto& d : result.Deliveries) {
    out.push_back(std::to_string(d.Index) + ":" + std::string(OutcomeName(d.Outcome)));
  }
  return out;
}

// A started `Fake` and a `Client` on its origin with the fake's credentials.
template <class Fake, class Client, class Options>
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fakes' authority, for the clients' TLS.
    auto ca = TestCA::Shared();
    ASSERT_TRUE(ca);
    setenv("SSL_CERT_FILE", (*ca)->CAFile().c_str(), 1);
  }

  void SetUp() override {
    auto started = Fake::Start();
    ASSERT_TRUE(started) << started.error().Message();
    fake_ = std::move(started).value();
    client_ = NewClient({.origin = fake_->BaseURL()});
    ASSERT_NE(client_, nullptr);
  }

  std::shared_ptr<const Client> NewClient(Options options) {
    auto client = Client::New(fake_->options().app_id, fake_->options().secret, std::move(options));
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(client).value() : nullptr;
  }

  // Requests other than token requests.
  std::vector<RecordedRequest> CallRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_->Requests()) {
      if (r.path != Fake::kTokenPath) out.push_back(std::move(r));
    }
    return out;
  }

  std::unique_ptr<Fake> fake_;
  std::shared_ptr<const Client> client_;
};

}  // namespace kavel::testsupport::providerfakes
