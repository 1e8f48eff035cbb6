// Fixture for tests that use maps as a program does: the real map operations
// registered in dynamic_element_ops for each test, and a check afterwards
// that every map was destroyed (no shared node pool is left registered).
#ifndef KRT_TESTS_SUPPORT_MAP_FIXTURE_H
#define KRT_TESTS_SUPPORT_MAP_FIXTURE_H

#include <gtest/gtest.h>

#include "containers/hashmap.h"
#include "containers/layout.h"
#include "containers/pool_internal.h"

class MapOpsRegistered : public ::testing::Test {
 protected:
  void SetUp() override {
    dynamic_element_ops = DynamicElementOps{};
    map_register_ops();
  }
  void TearDown() override {
    dynamic_element_ops = DynamicElementOps{};
    EXPECT_EQ(pool_registry_head, nullptr) << "a map was not destroyed";
  }
};

#endif
