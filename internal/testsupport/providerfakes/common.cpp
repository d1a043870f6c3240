#include "internal/testsupport/providerfakes/common.h"

#include <algorithm>

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::testsupport::providerfakes {

namespace jsonx = platform::jsonx;

void SetMember(jsonx::Value& object, std::string_view name, jsonx::Value value) {
  RemoveMember(object, name);
  object.Add(std::string(name), std::move(value));
}

void RemoveMember(jsonx::Value& object, std::string_view name) {
  if (!object.is_object()) return;
  auto& members = object.members();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const jsonx::Member& m) { return m.name == name; }),
                members.end());
}

jsonx::Value& Member(jsonx::Value& object, std::string_view name) {
  if (!object.is_object()) object = jsonx::Value::MakeObject();
  for (auto& m : object.members()) {
    if (m.name == name) return m.value;
  }
  return object.Add(std::string(name), jsonx::Value());
}

namespace internal {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text) {
  std::map<std::string, std::string> form;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value || form.contains(*name)) return std::nullopt;
    form.emplace(std::move(*name), std::move(*value));
  }
  return form;
}

std::string FormValue(const std::map<std::string, std::string>& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? "" : it->second;
}

std::optional<jsonx::Value> ParseObject(std::string_view text) {
  jsonx::Value v;
  if (jsonx::Unmarshal(text, v) || !v.is_object()) return std::nullopt;
  return v;
}

std::string BearerToken(const RecordedRequest& request) {
  const std::string value = request.HeaderValue("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!value.starts_with(kPrefix)) return "";
  return value.substr(kPrefix.size());
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Answer Finish(Reply reply, const std::optional<Fault>& fault) {
  Answer answer;
  if (fault) {
    answer.delay = fault->delay;
    if (fault->cut) {
      answer.cut = Answer::Cut::kBeforeHead;
      return answer;
    }
    if (fault->edit) fault->edit(reply.json);
  }
  answer.status = reply.status;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = jsonx::Marshal(reply.json);
  if (fault) {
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
  valid_.clear();
}

std::size_t Tokens::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

}  // namespace internal
}  // namespace kavel::testsupport::providerfakes
