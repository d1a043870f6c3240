#pragma once

// JSON answers of the fakes, and the edits tests make to them (Fault::edit).

#include <string_view>

#include "internal/platform/jsonx/value.h"
#include "internal/testsupport/fake_server.h"

namespace kavel::testsupport {

// `body` written out as an application/json answer with `status`.
Answer JSONAnswer(int status, const platform::jsonx::Value& body);

// Sets member `name` of an object, in place of every earlier one and after the others.
void SetMember(platform::jsonx::Value& object, std::string_view name, platform::jsonx::Value value);
// Removes every member `name` of an object; anything else is left as it is.
void RemoveMember(platform::jsonx::Value& object, std::string_view name);
// The member `name` of an object (added as null when absent), made an object first when it
// is not one.
platform::jsonx::Value& Member(platform::jsonx::Value& object, std::string_view name);

}  // namespace kavel::testsupport
