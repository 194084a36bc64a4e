#include "runner/plan.h"
#include <gtest/gtest.h>
