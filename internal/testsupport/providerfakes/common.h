#pragma once

// Package-internal machinery of the provider fakes.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/platform/jsonx/value.h"
#include "internal/testsupport/fake_server.h"
#include "internal/testsupport/providerfakes/fault.h"

namespace kavel::testsupport::providerfakes::internal {

// A decoded application/x-www-form-urlencoded text; nullopt when malformed or when a name
// occurs twice.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text);

// The value of `name` in a parsed form, "" when absent.
std::string FormValue(const std::map<std::string, std::string>& form, const std::string& name);

// A JSON object from text; nullopt when the text is not one.
std::optional<platform::jsonx::Value> ParseObject(std::string_view text);

// The string member `name` of an object; "" when absent or not a string.
std::string StringMember(const platform::jsonx::Value& object, std::string_view name);

// The token of "Authorization: Bearer <token>", or "" when the header has another form.
std::string BearerToken(const RecordedRequest& request);

bool IsDecimal(std::string_view s);

// A form of an open call: exactly the members `id_name`, "paramJson", "source",
// "timestamp" and "v", with this source and version and a decimal timestamp.
bool IsStampedForm(const std::map<std::string, std::string>& form, std::string_view id_name,
                   std::string_view source, std::string_view version);

// The key of an endpoint's faults.
template <class Endpoint>
std::string FaultKey(Endpoint endpoint) {
  return "endpoint/" + std::to_string(static_cast<int>(endpoint));
}

// The model's answer before faults.
struct Reply {
  int status = 200;
  platform::jsonx::Value json;
};

// {member: n, "msg": msg}, with `status`.
Reply Coded(std::string_view member, long long n, std::string_view msg, int status = 200);

// The answer to send: the reply with the fault, if any, applied.
Answer Finish(Reply reply, const std::optional<Fault>& fault);

// Faults by key, handed out as their `times` allow.
class Faults {
 public:
  void Set(const std::string& key, Fault fault);
  void Clear();
  std::optional<Fault> Take(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, Fault> faults_;
};

// Access tokens issued by a token endpoint: prefix + "-1", "-2", ...
class Tokens {
 public:
  explicit Tokens(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string Issue();
  bool Valid(const std::string& token) const;
  // Every token issued so far is refused from now on.
  void RevokeAll();
  std::size_t Issued() const;

 private:
  mutable std::mutex mu_;
  std::string prefix_;
  std::set<std::string> valid_;
  std::size_t issued_ = 0;
};

// The token endpoint: a GET with exactly the query `want` and no body is given a new token
// of `tokens` that lasts `expires_in` seconds ("errno" 0, "data" with "access_token" and
// "expires_in"). Another method is errno 405 with status 405, another query or a body
// `refused_errno` with status 401.
Reply ServeToken(const RecordedRequest& request, const std::map<std::string, std::string>& want,
                 long long refused_errno, Tokens& tokens, long long expires_in);

}  // namespace kavel::testsupport::providerfakes::internal
