#include "internal/platform/runtime/loop.h"

#include <gtest/gtest.h>
