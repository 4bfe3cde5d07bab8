#include "core/lookahead_plan.hpp"
