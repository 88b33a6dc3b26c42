#include "client/json.h"

#include "base/json/json.h"

namespace client {

using base::json::Encoder;
using base::json::Kind;
using base::json::Value;

namespace {

base::Result<Value> ParseObject(std::string_view text, std::string_view what) {
  auto v = Value::Parse(text);
  if (!v.ok()) return v.error();
  if (v->kind() != Kind::kObject) {
    return base::Errorf(base::ErrorKind::kInvalid, "console: {} is not a JSON object", what);
  }
  return v;
}

}  // namespace

base::Result<std::string> DaemonLists(std::string_view topology,
                                      std::span<const std::string_view> members) {
  auto topo = ParseObject(topology, "topology");
  if (!topo.ok()) return topo.error();
  Value daemons;
  {
    auto it = topo->Members();
    std::string key;
    Value v;
    while (it.Next(key, v)) {
      if (key == "daemons") daemons = v;
    }
  }
  Encoder e;
  e.BeginArray();
  if (daemons.kind() == Kind::kArray) {
    auto elems = daemons.Elements();
    Value d;
    while (elems.Next(d)) {
      if (d.kind() != Kind::kObject) continue;
      std::string name = "\"\"";
      std::vector<std::string> lists(members.size(), "[]");
      auto it = d.Members();
      std::string key;
      Value v;
      while (it.Next(key, v)) {
        if (key == "name") name = std::string(v.raw());
        for (size_t i = 0; i < members.size(); i++) {
          if (key == members[i] && !v.IsNull()) lists[i] = std::string(v.raw());
        }
      }
      e.BeginObject();
      e.Key("name");
      e.Raw(name);
      for (size_t i = 0; i < members.size(); i++) {
        e.Key(members[i]);
        e.Raw(lists[i]);
      }
      e.EndObject();
    }
  }
  e.EndArray();
  return std::move(e).Finish();
}

base::Result<std::string> Member(std::string_view object, std::string_view name) {
  auto obj = ParseObject(object, "answer");
  if (!obj.ok()) return obj.error();
  std::string out = "null";
  auto it = obj->Members();
  std::string key;
  Value v;
  while (it.Next(key, v)) {
    if (key == name) out = std::string(v.raw());
  }
  Encoder e;
  e.Raw(out);
  return std::move(e).Finish();
}

base::Result<std::string> Document(
    std::span<const std::pair<std::string_view, std::string_view>> members) {
  Encoder e;
  e.BeginObject();
  for (const auto& [name, text] : members) {
    e.Key(name);
    e.Raw(text);
  }
  e.EndObject();
  return std::move(e).Finish();
}

std::string JsonString(std::string_view s) {
  Encoder e;
  e.String(s);
  auto out = std::move(e).Finish();
  return out.ok() ? *out : "\"\"";
}

}  // namespace client
