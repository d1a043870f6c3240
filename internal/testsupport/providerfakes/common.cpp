/*
 * Provides the steps for answering a provider call: reading a form, a JSON object or a bearer
 * token from the request, building a Reply, and turning that into an Answer with a fault laid over
 * it. Input that does not parse comes back as nullopt or an empty string, leaving the refusal to
 * the caller. Faults and Tokens each guard their state with their own mutex, so a test can change
 * them while requests are being served.
 */
#include "internal/testsupport/providerfakes/common.h"

#include <algorithm>
#include <set>

#include "internal/platform/jsonx/jsonx.h"
#include "internal/testsupport/fake_form.h"

namespace kavel::testsupport::providerfakes {

namespace jsonx = platform::jsonx;

namespace internal {

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text) {
  // An empty pair ("a=1&&b=2") stays, as an empty name no call expects.
  auto pairs = ParseFormPairs(text, /*keep_empty=*/true);
  if (!pairs) return std::nullopt;
  std::map<std::string, std::string> form;
  for (auto& [name, value] : *pairs) {
    // emplace keeps the first value and reports the clash, so "a=1&a=2" fails as a whole rather
    // than one value winning.
    if (!form.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }
  return form;
}

std::string FormValue(const std::map<std::string, std::string>& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? "" : it->second;
}

std::optional<jsonx::Value> ParseObject(std::string_view text) {
  jsonx::Value v;
  // Unmarshal's result tests true when parsing failed.
  if (jsonx::Unmarshal(text, v) || !v.is_object()) return std::nullopt;
  return v;
}

std::string StringMember(const jsonx::Value& object, std::string_view name) {
  const jsonx::Value* v = object.Find(name);
  return v != nullptr && v->is_string() ? v->AsString() : "";
}

std::string BearerToken(const RecordedRequest& request) {
  const std::string value = request.HeaderValue("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The match is case-sensitive and takes one space; a second space would stay in the token.
  if (!value.starts_with(kPrefix)) return "";
  return value.substr(kPrefix.size());
}

bool IsDecimal(std::string_view s) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsStampedForm(const std::map<std::string, std::string>& form, std::string_view id_name,
                   std::string_view source, std::string_view version) {
  std::set<std::string> names;
  for (const auto& [name, value] : form) names.insert(name);
  const std::set<std::string> want = {std::string(id_name), "paramJson", "source", "timestamp",
                                      "v"};
  // Comparing whole sets refuses a missing name as well as an extra one. The values of id_name and
  // "paramJson" are not looked at here.
  return names == want && FormValue(form, "source") == source && FormValue(form, "v") == version &&
         IsDecimal(FormValue(form, "timestamp"));
}

Reply Coded(std::string_view member, long long n, std::string_view msg, int status) {
  jsonx::Value json = jsonx::Value::MakeObject();
  json.Add(std::string(member), n);
  json.Add("msg", msg);
  return {status, std::move(json)};
}

Reply ServeToken(const RecordedRequest& request, const std::map<std::string, std::string>& want,
                 long long refused_errno, Tokens& tokens, long long expires_in) {
  if (request.method != "GET") return Coded("errno", 405, "method", 405);
  auto query = ParseForm(request.query);
  // Both sides are decoded maps, so the order of the parameters does not matter, while an extra or
  // missing one is refused.
  if (!query || *query != want || !request.body.empty()) {
    return Coded("errno", refused_errno, "invalid client", 401);
  }
  Reply reply = Coded("errno", 0, "ok");
  jsonx::Value data = jsonx::Value::MakeObject();
  data.Add("access_token", tokens.Issue());
  data.Add("expires_in", expires_in);
  reply.json.Add("data", std::move(data));
  return reply;
}

Answer Finish(Reply reply, const std::optional<Fault>& fault) {
  // A cut ends here: edit is not run and the other replacements are ignored, but the delay still
  // counts.
  if (fault && fault->cut) {
    Answer answer;
    answer.delay = fault->delay;
    answer.cut = Answer::Cut::kBeforeHead;
    return answer;
  }
  // Must precede JSONAnswer, which is built from the edited object.
  if (fault && fault->edit) fault->edit(reply.json);
  Answer answer = JSONAnswer(reply.status, reply.json);
  if (fault) {
    answer.delay = fault->delay;
    // Later settings override earlier ones. A status alone brings the small error body; with a
    // body too, that status goes out with the given bytes; body_size then replaces either body but
    // keeps the status.
    if (fault->status) {
      answer.status = *fault->status;
      answer.body = R"({"error":"fault"})";
    }
    if (fault->body) answer.body = *fault->body;
    if (fault->body_size) {
      answer.body.clear();
      answer.generated_body = fault->body_size;
    }
  }
  return answer;
}

void Faults::Set(const std::string& key, Fault fault) {
  std::lock_guard lock(mu_);
  faults_.insert_or_assign(key, std::move(fault));
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<Fault> Faults::Take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(key);
  if (it == faults_.end()) return std::nullopt;
  // Copied before the entry may be erased. With times = 2, the first Take leaves 1, the second
  // erases the entry and the third finds nothing. A times of 0 or less is not counted down, so
  // that fault lasts until Set or Clear.
  Fault fault = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return fault;
}

std::string Tokens::Issue() {
  std::lock_guard lock(mu_);
  std::string token = prefix_ + "-" + std::to_string(++issued_);
  valid_.insert(token);
  return token;
}

bool Tokens::Valid(const std::string& token) const {
  std::lock_guard lock(mu_);
  return valid_.contains(token);
}

void Tokens::RevokeAll() {
  std::lock_guard lock(mu_);
  // issued_ is left alone, so numbering goes on: after "-1" and "-2" are revoked the next token
  // ends in "-3" and cannot match a revoked one.
  valid_.clear();
}

std::size_t Tokens::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

}  // namespace internal
}  // namespace kavel::testsupport::providerfakes
