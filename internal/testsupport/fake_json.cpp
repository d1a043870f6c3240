/*
 * Serializes JSON answers and edits object members in place by exact name; setting a member builds
 * on removing it.
 */
#include "internal/testsupport/fake_json.h"

#include <string>
#include <vector>

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::testsupport {

namespace jsonx = platform::jsonx;

Answer JSONAnswer(int status, const jsonx::Value& body) {
  return Answer::JSON(status, jsonx::Marshal(body));
}

void SetMember(jsonx::Value& object, std::string_view name, jsonx::Value value) {
  // Dropping the old entries first keeps Add from leaving two members with one name.
  RemoveMember(object, name);
  object.Add(std::string(name), std::move(value));
}

void RemoveMember(jsonx::Value& object, std::string_view name) {
  if (!object.is_object()) return;
  std::erase_if(object.members(), [&](const jsonx::Member& m) { return m.name == name; });
}

jsonx::Value& Member(jsonx::Value& object, std::string_view name) {
  if (!object.is_object()) object = jsonx::Value::MakeObject();
  // Of duplicate members the first is returned.
  for (auto& m : object.members()) {
    if (m.name == name) return m.value;
  }
  return object.Add(std::string(name), jsonx::Value());
}

}  // namespace kavel::testsupport
