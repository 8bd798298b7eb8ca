// Deliveries while a run ends: filled in by the delivery tests.
#include "test_support.h"
