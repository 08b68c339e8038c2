// Common fixture of the plug-in's unit tests: fresh doubles and fresh module state for every test.
#pragma once

#include <gtest/gtest.h>

#include "doubles.h"
#include "host_state.h"

class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dbl::reset();
        host_state_reset_for_tests();
    }
};
