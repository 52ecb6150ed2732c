// The JSON form of a comparison of two states: its objects and its store values.
#include "statediffjson.h"

namespace deskctl {

// Writes the differences between two states into a JsonWriter that the caller owns.
// JsonPlannedObject writes a complete object without a key, so it can stand as an array element or
// as the value of a key, and JsonObjectPlan uses it both ways. JsonObjectPlan and JsonValueChanges
// write a key with its value, so the caller must have an object open and close it afterwards. The
// node of each planned object is followed without a test and must not be null.
void JsonPlannedObject(JsonWriter &out, const xdg::PlannedObject &object)
{
    out.BeginObject();
    out.Key("path");
    out.BeginArray();
    for (const std::string &folder : object.folders)
        out.String(folder);
    out.EndArray();
    out.Key("title");
    out.String(object.node->title);
    out.Key("object_id");
    out.String(object.node->objectId);
    out.Key("class");
    out.String(object.node->className);
    out.Key("locked");
    out.Bool(object.node->locked);
    out.Key("setup");
    out.BeginObject();
    for (const auto &[keyword, value] : object.node->setup) {
        out.Key(keyword);
        out.String(value);
    }
    out.EndObject();
    out.EndObject();
}

void JsonObjectPlan(JsonWriter &out, const xdg::ObjectPlan &objects)
{
    out.Key("objects");
    out.BeginObject();
    // The pairs carry pointers, so the lists are not copied into the loop. Both keys are written
    // even when a list is empty, as an empty array.
    for (const auto &[key, list] : {std::pair{"go", &objects.go}, std::pair{"come", &objects.come}}) {
        out.Key(key);
        out.BeginArray();
        for (const xdg::PlannedObject &object : *list)
            JsonPlannedObject(out, object);
        out.EndArray();
    }
    out.Key("change");
    out.BeginArray();
    for (const xdg::ObjectChange &change : objects.change) {
        out.BeginObject();
        out.Key("before");
        JsonPlannedObject(out, change.before);
        out.Key("after");
        JsonPlannedObject(out, change.after);
        out.Key("fields");
        out.BeginArray();
        for (const std::string &field : change.fields)
            out.String(field);
        out.EndArray();
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

void JsonValueChanges(JsonWriter &out, const char *key, const std::vector<xdg::ValueChange> &changes,
                      ValueSides sides)
{
    out.Key(key);
    out.BeginArray();
    for (const xdg::ValueChange &change : changes) {
        out.BeginObject();
        out.Key("id");
        out.String(change.id);
        out.Key("name");
        out.String(change.name);
        // The one-sided forms share the key "value": a change with after "x" gives "value": "x"
        // under AfterAsValue. There is no default, so a new enumerator would write only "id" and
        // "name" until it gets a case here.
        switch (sides) {
        case ValueSides::Both:
            out.Key("before");
            out.String(change.before);
            out.Key("after");
            out.String(change.after);
            break;
        case ValueSides::BeforeAsValue:
            out.Key("value");
            out.String(change.before);
            break;
        case ValueSides::AfterAsValue:
            out.Key("value");
            out.String(change.after);
            break;
        }
        out.EndObject();
    }
    out.EndArray();
}

} // namespace deskctl
