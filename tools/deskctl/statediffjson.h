// The JSON form of a comparison of two states, as deskctl plan and deskctl domain diff write
// it: the objects that go, come and change, and the store values.
#pragma once

#include <vector>

#include "json.h"
#include "review/statediff.h"

namespace deskctl {

// One object as a JSON object: "path" (its folders), "title", "object_id", "class",
// "locked" and "setup" (keyword → value).
void JsonPlannedObject(JsonWriter &out, const xdg::PlannedObject &object);

// The member "objects": {"go": [...], "come": [...], "change": [{"before", "after",
// "fields"}...]}.
void JsonObjectPlan(JsonWriter &out, const xdg::ObjectPlan &objects);

// Which texts of a value change its JSON object carries: both as "before" and "after", or
// the one that exists as "value".
enum class ValueSides { Both,
                        BeforeAsValue,
                        AfterAsValue };

// The member key: an array of {"id", "name", then the texts sides names}.
void JsonValueChanges(JsonWriter &out, const char *key, const std::vector<xdg::ValueChange> &changes,
                      ValueSides sides);

} // namespace deskctl
