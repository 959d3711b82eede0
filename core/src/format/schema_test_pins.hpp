// Test helper: pins the exact schema found at JSON Pointers of a document.
#pragma once

#include <initializer_list>

#include <gtest/gtest.h>

#include "format/json.hpp"
#include "format/schema.hpp"

namespace trovant::testing_pins {

struct Pin {
  const char* pointer;  // into the document
  const char* exact;    // the value found there, as JSON text
};

inline void expect_pins(const Json& doc, std::initializer_list<Pin> pins) {
  for (const Pin& pin : pins) {
    const Json* at = json_pointer_get(doc, pin.pointer);
    if (at == nullptr) {
      ADD_FAILURE() << "nothing at " << pin.pointer;
      continue;
    }
    EXPECT_EQ(*at, Json::parse(pin.exact)) << pin.pointer;
  }
}

}  // namespace trovant::testing_pins
