#include "core/Log.h"

#include <gtest/gtest.h>

TEST(Log, Placeholder) { SUCCEED(); }
