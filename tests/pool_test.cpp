#include "runner/pool.h"
#include <gtest/gtest.h>
