#pragma once

// Turns a platform's control request into backend changes. Pure: the translators check and
// convert, while whether a device exists or can do what is asked is the backend's call.
// Each yields the complete list of changes or an error, never part of a list.
//
// Errors: ErrInvalidControl for malformed or out-of-range parameters, ErrUnsupportedControl
// for anything outside the device vocabulary.

#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "internal/modules/voice/mqtt/dialogue.h"
#include "internal/modules/voice/protocol/protocol.h"
#include "internal/platform/jsonx/value.h"

namespace kavel::modules::voice::mqtt {

// Value readers. Each takes the exact JSON text of one value; empty text is an absent value
// and reads as nothing.

// A JSON number, or a JSON string holding a decimal number as a whole. Anything else, null
// included, is ErrInvalidControl. No range check.
core::Result<double> number(std::string_view raw);
// The content of the "value" member of an object, which may be anything. A non-empty text
// "scale" other than "CELSIUS" is ErrUnsupportedControl.
core::Result<platform::jsonx::RawMessage> value(std::string_view raw);
// A mode word: 1 cool, 2 heat, 3 fan (or dry).
core::Result<double> mode(std::string_view raw);
// A fan word (1 low, 2 middle, 3 high, 4 auto) or a number.
core::Result<double> fan(std::string_view raw);
// A DuerOS fan speed object: a "level" word, or a "value" word or whole number held to 1..3.
core::Result<double> duerFan(std::string_view raw);

// A DuerOS or X2BOS control directive: exactly one change.
core::Result<std::vector<Change>> Duer(const protocol::Header& header,
                                       const protocol::RawMap& payload);
// A TCL set request: one change per entry, in order.
core::Result<std::vector<Change>> TCL(const protocol::TCLRequest& request);
// An AliGenie CONTROL command: the changes of every device entry, in order.
core::Result<std::vector<Change>> Ali(const protocol::AliRequest& request);

}  // namespace kavel::modules::voice::mqtt
