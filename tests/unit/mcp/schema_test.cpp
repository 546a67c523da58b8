// Schema derivation and property options.
#include <gtest/gtest.h>

#include "mcp/schema.hpp"

namespace kmcp::mcp {
namespace {

TEST(Schema, DerivesFromRecordThenAppliesOptions) {
  // The third value marks "extra" as optional: it is listed under properties but not under
  // required.
  const mcp::RecordProperty props[] = {{"name", PropertyType::String},
                                       {"params", PropertyType::Object},
                                       {"extra", PropertyType::Object, true}};
  json::object schema = deriveSchema(props);
  // In JSON Schema {"not":{}} matches nothing, so unlisted members are refused, while {} lets an
  // Object property hold anything.
  EXPECT_EQ(
      json::write(schema),
      R"({"additionalProperties":{"not":{}},"properties":{"extra":{"additionalProperties":{},"type":"object"},)"
      R"("name":{"type":"string"},"params":{"additionalProperties":{},"type":"object"}},)"
      R"("required":["name","params"],"type":"object"})");
  // The flag decides membership in required: "params" leaves it and "added" joins it. "added"
  // isn't in the record, so it gets a description but no type.
  const PropertyOption options[] = {
      {"name", "N", true}, {"params", "P", false}, {"added", "A", true}};
  applyOptions(schema, options);
  EXPECT_EQ(json::write(schema["required"]), R"(["name","added"])");
  EXPECT_EQ(json::write(schema["properties"].at("added")), R"({"description":"A"})");
  EXPECT_EQ(json::write(schema["properties"].at("params")),
            R"({"additionalProperties":{},"description":"P","type":"object"})");

  // Once the last required name goes, the member itself is removed and no empty array stays
  // behind.
  const PropertyOption drop[] = {{"name", "N", false}, {"added", "A", false}};
  applyOptions(schema, drop);
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(json::write(freeFormSchema()), R"({"additionalProperties":{},"type":"object"})");
}

}  // namespace
}  // namespace kmcp::mcp
